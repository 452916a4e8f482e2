// The launcher: osserva.x itself, started by strace as the traced process with
// "--osserva-launch COPY CLOSE -- COMMAND...", which puts the command's descriptors back and then
// becomes the command. Its first word on strace's message pipe is the line that names the tracer.
#pragma once

inline constexpr const char *launch_option = "--osserva-launch";
inline constexpr const char *tracer_line = "osserva.x launcher: traced by "; // and the tracer's pid
// strace stamps every line of the record with the time (-ttt), and the C library, asked for the
// local time with TZ unset, looks at /etc/localtime again each time to see whether it changed:
// two file system calls of the tracer for each line, while the command waits. The engine gives
// strace this TZ when the caller has none: the same zone, a name that the C library takes once,
// and that no caller spells so; the launcher takes it away again before the command starts.
inline constexpr const char *strace_tz = ":/etc/./localtime";

// Runs the launcher on main's arguments (argv[1] is launch_option): never returns.
[[noreturn]] void launch(int argc, char **argv);
