// What the user asked for on the command line, as main reads it: the engine takes the command
// from it, the watcher the time limit, and the ending the report's form and where it goes.
#pragma once

#include <string>
#include <vector>

struct Options {
    bool diagram = false, times = true, all = false;
    std::string output;  // -o FILE, or empty: standard error
    double timeout = 0;  // --timeout SECS, or 0: none
    bool check = false;  // --check: only what went wrong, and the status says whether anything did
    std::vector<std::string> command;
};
