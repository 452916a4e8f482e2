// The engine: strace, found on the search path, checked to be recent enough, and started with the
// command under the launcher; and what osserva takes over of its caller's state first, to give it
// back to the command.
#pragma once

#include <csignal>
#include <string>

#include <sys/types.h>

#include "options.hpp"
#include "builder.hpp"

// The strace that the search path finds, or "" when there is none.
std::string find_strace();
// Ends osserva (status_old_engine) when that strace is older than the options it is given need.
void check_version(const std::string &strace);

// What osserva changed of its own state, to be given back to the command: which of 0, 1 and 2
// it found closed (and now holds on /dev/null, so that nothing of its own lands there), the
// signal mask, and SIGCHLD if the caller had it ignored (we need our child's status).
// Under job control, osserva leads its process group (a shell made it so for the job), and the
// command, which would have led it bare, gets a group of its own to lead; terminal is then the
// descriptor of the controlling terminal whose foreground osserva's group was, or -1.
struct CallerState {
    bool closed[3] = {false, false, false};
    sigset_t mask, taken; // the caller's mask; the signals osserva now takes through its signalfd
    bool chld_ignored = false;
    bool leader = false;
    int terminal = -1;
};
CallerState take_over();

struct Engine {
    pid_t command = -1;       // our child: strace first, then the launcher, then the command
    bool own_group = false;   // the command leads a process group of its own
    int terminal = -1;        // the terminal whose foreground is the command's group, or -1
    int record = -1, errors = -1; // read ends: strace's record and its own messages
};
// strace started on the command, under the launcher.
Engine start(const Options &o, const std::string &strace, const CallerState &in);

// The descriptors the command will start with: ours, as we have them now.
void initial_fds(osserva::Builder &run);

// Whether this system lets osserva trace a process of its own: false when ptrace is refused.
bool may_trace();
// Ends osserva (status_no_tracing) before the command runs when osserva is traced by a tracer that
// follows its children (strace -f, osserva itself): strace could not trace the command, which would
// run unwatched.
void check_not_traced();
