// The vocabulary every renderer shares: how a time, a program, a path, a channel, a signal's
// sender, a step or a byte string is said; joining "A, B and C"; folding long lines. One escaping
// policy serves them all: a byte shows as itself only when a terminal shows it as itself
// (printable ASCII, or a whole UTF-8 character that is not a control), and as an escape otherwise
// ("\n", "\e", "\x9b").
#pragma once

#include <string>
#include <vector>

#include "model.hpp"

namespace osserva {

// How long the words of one line may grow. With the indentation, the time and the role around
// them, no line of the report passes about line_width columns.
constexpr size_t line_width = 160; // a wide terminal: no line of the report is longer
constexpr size_t exec_width = 130; // "exec PATH (arguments: ...)"

// A time as the report tells it: seconds from the start of the command, "2.001 s".
std::string at(const Run &run, double time);
// " at 2.001 s", or "" without times or without a time (-1).
std::string when(const Run &run, double time, bool times);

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
// A program by the file name of its path, as a participant or a track names it: "sort".
std::string program_name(const Exec &x);
std::string failed_exec_text(const FailedExec &f);
// Bytes shown as a terminal shows them, every other byte escaped.
std::string escaped(const std::string &text);
// How many bytes the UTF-8 character at i takes (a control character too), or 0 when the byte at
// i begins no valid one: for the renderers whose formats hold text, not bytes.
size_t utf8_at(const std::string &text, size_t i);
// Bytes of the run quoted as C would write them, so that a newline shows: "the parent starts a child\n".
std::string quoted(const std::string &text);
// How a process ended: "exited with status 0", "killed by SIGPIPE", "still running when the trace ended".
std::string end_text(const Process &p);
// "P", "P and P.1", "P, P.1 and P.2".
std::string list_text(const std::vector<std::string> &items);
// A paragraph folded at width columns, its lines after the first indented by three spaces.
std::string fold(const std::string &text, size_t width);
// A text broken at spaces into at most most lines of about width columns (a word too long is cut,
// never inside a character of several bytes); cut is set when some of it did not fit.
std::vector<std::string> break_lines(const std::string &words, size_t width, size_t most, bool &cut);
// Why a call failed: "no such process", "not permitted"; an error told by its name otherwise.
std::string error_text(Error error, const std::string &name);
// What a set-user-ID or set-group-ID program the run started lost under the tracer.
std::string unprivileged_text(const std::string &program);
// "1 byte", "17 bytes".
std::string bytes_text(long n);
// "2 s", "0.25 s".
std::string seconds_text(double seconds);
std::string end_name(int end);
// "pipe A", "FIFO /tmp/f_from_P_to_F".
std::string channel_name(const Channel &c);
// What a descriptor is: "pipe A, read end", "/dev/null", "socket:[9]".
std::string fd_text(const Run &run, const Fd &f);
// "P.1", "the alarm", "a process outside the run", "its own process group".
std::string peer_text(const Peer &p);
// "its handler ran", "ignored", ...
std::string outcome_text(Outcome o);
// What a colour marks in the text report on a terminal: a heading, a role, an end that went well
// or badly, a process still running, what went wrong.
enum class Paint { Heading, Role, Good, Bad, Running, Problem };
// The text between the terminal's codes for that colour and for plain text again; the text alone
// when not color, so that a report without colour has not one byte more.
std::string paint(const std::string &text, Paint p, bool color);

// A call as a program calls it: "dup2", "sigsuspend" (strace's rt_sigsuspend); "" for none.
std::string call_text(CallKind call);
std::string call_text(const std::optional<CallKind> &call);
// "fork" or "vfork".
std::string fork_text(const Step::Fork &f);
// A step in words, without who took it: "fork: creates P.1", "closes 3 (pipe A, read end)".
std::string step_text(const Run &run, const Step &s, bool times = true);

} // namespace osserva
