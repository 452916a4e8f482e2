// What every stage of the tool itself (the launcher, the engine, the watcher, main) shares: its
// own statuses, ending on a failure with a message of its own or by a signal, reading a field of
// a process's /proc status, and writing a text whole without waiting where a signal cannot end it.
#pragma once

#include <string>

// Statuses of osserva's own failures, apart from the command's own 126 and 127.
constexpr int status_usage = 2;
constexpr int status_old_engine = 123; // the strace found is older than the options it is given need
constexpr int status_no_tracing = 125;

// Says "osserva.x: MESSAGE" on standard error and ends with status.
[[noreturn]] void fail(int status, const std::string &message);
// Where fail says it from now on: fd, or standard error again with -1. A shake points it at its
// own copy of the caller's standard error while 0, 1 and 2 hold a run's files, so that a failure
// there is said to the caller, not into the run's output.
void say_failures_on(int fd);
// The same, the message followed by errno's text.
[[noreturn]] void fail_errno(int status, const std::string &what);

// A number from a line "Name:\tN" of /proc/PID/status, or -1 when there is no such process.
long status_field(int pid, const char *name);

// Whether a signal's default action ends a process (or ends it with a core): every one but
// SIGCHLD, SIGCONT, SIGURG, SIGWINCH and the four that stop it.
bool ends_by_default(int sig);
// Ends osserva by sig as the command ended, without a core of its own: a shell that started us
// then sees a child killed by sig, as it would have seen the command.
[[noreturn]] void end_by_signal(int sig);

// Stops osserva by sig, which it has blocked (SIGSTOP as itself); returns once it is continued.
void stop_as(int sig);
// Reads one signal from osserva's signalfd: its number when it would end osserva (but our own
// SIGPIPE), 0 for any other; a signal that would stop osserva stops it here first.
int taken_signal(int signals);

// What a wait on a descriptor that osserva's signals may end gave: done, the descriptor's own
// error (errno says which), or the number of the signal that came first.
struct Waited {
    bool done = false;
    int signal = 0;
};
// Writes every byte of text, however many writes it takes, waiting for room only together with
// osserva's signals (signals: its signalfd, or -1): a reader that never reads (a full pipe, a
// stopped terminal) holds it only until a signal that would end osserva comes.
Waited write_all(int fd, const std::string &text, int signals = -1);
