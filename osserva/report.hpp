// The text report of a run, from the model and the problems only: 1. the process tree, 2. the
// channels and the descriptors that started programs inherited, 3. the signals, 4. a short
// timeline, 5. what went wrong.
#pragma once

#include <string>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"

namespace osserva {

// What a renderer is asked for.
struct ReportOptions {
    bool times = true;        // false: no times at all, so that the same run reads the same
    std::string command;      // the command line as given, for the title
    std::vector<std::string> argv; // the same, word by word, for the forms that keep bytes as bytes
    bool interrupted = false; // the watcher was asked to stop the run before it ended
    bool all = false;         // every step, the quiet ones too
    // Lines of the record that the parser could not read: how many, and the first.
    long not_understood = 0;
    std::string first_not_understood;
    std::string ended_by;     // what asked, when not the user: "the time limit (--timeout 5)"
    // Set-user-ID or set-group-ID programs the run started, which would have gained privileges
    // started bare, and under the tracer did not.
    std::vector<std::string> unprivileged;
    bool color = false;       // the text report coloured for a terminal (words.hpp's paint)
};

std::string report(const Run &run, const std::vector<Problem> &problems, const ReportOptions &options);

// A signal as the report's section 3 tells it, on one line: "P -> P.1: SIGTERM, sent at ...".
std::string signal_text(const Run &run, const SignalRecord &s, bool times);

} // namespace osserva
