// Running a shake: the command run again and again, each run watched as osserva watches one, under
// the schedule of its seed. Each run's standard output and error go into files of osserva's own
// that no name reaches (memfd), so that the runs can be compared and none of them writes over the
// caller's output; each run reads the same standard input from its start.
#pragma once

#include <string>

#include "engine.hpp"
#include "options.hpp"
#include "shake.hpp"

struct Shaken {
    osserva::ShakeReport report;
    int status = 0;     // the command's status in the most common outcome (128+N: killed by N)
    int interrupt = 0;  // the signal that stopped the shake before its last run, or 0
    bool not_started = false; // the command never started: status says why, as for one run
};

// Runs the shake that o asks for; signals is osserva's signalfd.
Shaken shake(const Options &o, const std::string &strace, const CallerState &in, int signals);

// A random first seed for a shake that was given none.
uint32_t fresh_seed();
