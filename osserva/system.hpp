// What every stage of the tool itself (the launcher, the engine, the watcher, main) shares: its
// own statuses, ending on a failure with a message of its own, reading a field of a process's
// /proc status, and writing a text whole.
#pragma once

#include <string>

// Statuses of osserva's own failures, apart from the command's own 126 and 127.
constexpr int status_usage = 2;
constexpr int status_old_engine = 123; // the strace found is older than the options it is given need
constexpr int status_no_tracing = 125;

// Says "osserva.x: MESSAGE" on standard error and ends with status.
[[noreturn]] void fail(int status, const std::string &message);
// The same, the message followed by errno's text.
[[noreturn]] void fail_errno(int status, const std::string &what);

// A number from a line "Name:\tN" of /proc/PID/status, or -1 when there is no such process.
long status_field(int pid, const char *name);

// Writes every byte of text, however many writes it takes; false when a write fails.
bool write_all(int fd, const std::string &text);
