// What the user asked for on the command line, as main reads it: the engine takes the command
// from it, the watcher the time limit, and the ending the report's form and where each form goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Options {
    bool diagram = false, times = true, all = false;
    std::string output;  // -o FILE, or empty: standard error
    double timeout = 0;  // --timeout SECS, or 0: none
    bool check = false;  // --check: only what went wrong, and the status says whether anything did
    // The other forms, each into its own file as well as the report: --json FILE, --html FILE,
    // --trace-event FILE (empty: not asked for).
    std::string json, html, trace_event;
    // --color=WHEN: Auto colours the report only when it goes to a terminal and NO_COLOR is unset.
    enum class Color { Auto, Never, Always } color = Color::Auto;
    // --shake N: the command run N times, each under another schedule of delays, and the runs
    // compared; --shake-seed S: the schedule of seed S (with --shake, the first of N seeds).
    int shake = 0;
    std::optional<uint32_t> seed;
    std::vector<std::string> inject; // strace's options for this run's schedule, if any
    std::vector<std::string> command;
};
