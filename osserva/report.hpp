// The text report of a run, from the model only: 1. the process tree, 2. the channels and the
// descriptors that started programs inherited, 3. the signals, 4. a short timeline.
#pragma once

#include <string>

#include "run.hpp"

namespace osserva {

struct ReportOptions {
    bool times = true;        // false: no times at all, so that the same run reads the same
    std::string command;      // the command line as given, for the title
    bool interrupted = false; // the watcher was asked to stop the run before it ended
    std::string ended_by;     // what asked, when not the user: "the time limit of 5 s"
};

std::string report(const Run &run, const ReportOptions &options);

// A time as the report tells it: seconds from the start of the command, "2.001 s".
std::string at(const Run &run, double time);

} // namespace osserva
