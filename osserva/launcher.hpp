// The launcher: osserva.x itself, started by strace as the traced process with
// "--osserva-launch COPY CLOSE -- COMMAND...", which puts the command's descriptors back and then
// becomes the command. Its first word on strace's message pipe is the line that names the tracer.
#pragma once

inline constexpr const char *launch_option = "--osserva-launch";
inline constexpr const char *tracer_line = "osserva.x launcher: traced by "; // and the tracer's pid

// Runs the launcher on main's arguments (argv[1] is launch_option): never returns.
[[noreturn]] void launch(int argc, char **argv);
