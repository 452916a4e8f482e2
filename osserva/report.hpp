// The text report of a run, from the model only: 1. the process tree, 2. the channels and the
// descriptors that started programs inherited, 3. the signals, 4. a short timeline. Also the
// words that the report and the diagram share: how a channel, a program, a signal's sender or
// a step is said.
#pragma once

#include <string>
#include <vector>

#include "run.hpp"

namespace osserva {

struct ReportOptions {
    bool times = true;        // false: no times at all, so that the same run reads the same
    std::string command;      // the command line as given, for the title
    bool interrupted = false; // the watcher was asked to stop the run before it ended
    bool all = false;         // every step, the quiet ones too
    // Lines of the record that the parser could not read: how many, and the first.
    long not_understood = 0;
    std::string first_not_understood;
    std::string ended_by;     // what asked, when not the user: "the time limit (--timeout 5)"
};

std::string report(const Run &run, const ReportOptions &options);

// A time as the report tells it: seconds from the start of the command, "2.001 s".
std::string at(const Run &run, double time);

// Arguments as a shell would take them back, control bytes escaped ("sh -c 'echo x | cat'",
// "echo $'\e[31mred'"), in one line: those that do not fit are counted ("... and 126 more").
std::string join_args(const std::vector<std::string> &argv);
// "exec ./karsk.x (arguments: karsk.x 3)", the arguments left out when they are the path alone;
// a list the engine cut ends in "... and more" (or "... and over N more"). The arguments are cut
// to fit a line of about 130 characters, or of width.
std::string exec_text(const Exec &x);
std::string exec_text(const Exec &x, size_t width);
// A program or a path as a shell would take it back, cut to fit a line; a cut is marked "[...]".
std::string word_text(const Word &w);
std::string failed_exec_text(const FailedExec &f);
// "1 byte", "17 bytes".
std::string bytes_text(long n);
std::string end_name(int end);
// "pipe A", "FIFO /tmp/f_from_P_to_F".
std::string channel_name(const Channel &c);
// "P.1", "the alarm", "a process outside the run", "its own process group".
std::string peer_text(const Peer &p);
// "its handler ran", "ignored", ...
std::string outcome_text(Outcome o);
// A step in words, without who took it: "fork: creates P.1", "closes 3 (pipe A, read end)".
std::string step_text(const Run &run, const Step &s, bool times = true);

} // namespace osserva
