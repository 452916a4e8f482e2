// The plain values that the record tells and every later stage keeps: what a descriptor refers
// to, a set of signals, a disposition, what a wait says of a child, a string of the record, the
// ends of a channel, the errors told apart, a program started; and the signals' names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace osserva {

// What a descriptor refers to, as the record shows it.
struct Descriptor {
    enum Kind { Unknown, Pipe, Path, Device, Other } kind = Unknown;
    int fd = -1;
    unsigned long inode = 0; // a pipe's inode
    std::string path;        // a file's or device's path; for Other the whole text ("socket:[9]")
};

// Signals as a set: bit n-1 for signal n, up to 64.
struct SignalSet {
    uint64_t bits = 0;
    bool has(int sig) const { return sig >= 1 && sig <= 64 && (bits >> (sig - 1) & 1); }
    bool operator==(const SignalSet &) const = default;
};
uint64_t signal_bit(int sig);

enum class Disposition { Default, Ignore, Handler };

// What a wait says of the child it returns for: "[{WIFSTOPPED(s) && WSTOPSIG(s) == SIGTSTP}]",
// or waitid's "{si_signo=SIGCHLD, si_code=CLD_EXITED, ..., si_status=0, ...}".
struct ChildState {
    enum Kind { Exited, Killed, Stopped, Continued } kind = Exited;
    int value = 0; // Exited: the status; Killed, Stopped: the signal
    int pid = 0;   // waitid: the child's pid (a wait4 returns it as its result)
    bool operator==(const ChildState &) const = default;
};

// A string of the record, and whether the engine cut it short.
struct Word {
    std::string text;
    bool cut = false;
};

enum End { NoEnd = 0, ReadEnd = 1, WriteEnd = 2, BothEnds = 3 };

// The errors the model tells apart; a call that failed otherwise is Other (its name is kept where
// the report names it: a failed exec).
enum class Error { None, Interrupted, Restart, BrokenPipe, NoEntry, Access, NotExecutable, NoProcess, NotPermitted,
                   TextBusy, TooLong, Other };

// A program started: its path and arguments as the exec gave them.
struct Exec {
    Word path;
    std::vector<Word> argv;
    bool more = false; // the engine left out the rest of the arguments
};

// Signal numbers by the names the record gives them ("SIGUSR1", "SIGRT_2") and back, as the
// system names them (SIGRTMIN+N for real-time signals).
int signal_number(std::string_view name);
std::string signal_name(int number);

} // namespace osserva
