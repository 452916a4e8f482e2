// The engine's text, and nothing else: strace's lines (one per call, signal, exit or kill of a
// traced process) become Events. A call that another process interrupted comes as two halves,
// "name(args <unfinished ...>" and later "<... name resumed>rest"; they are joined here into one
// Event, which carries the time the call began and the time it returned.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace osserva {

struct Event {
    enum Kind { Call, Signal, Exited, Killed } kind = Call;
    int pid = 0;
    double time = 0;  // when the call began (or the signal, exit or kill happened)
    double end = 0;   // when the call returned
    std::string name; // the call, or the signal's name (SIGUSR1)
    std::vector<std::string> args; // the call's arguments as strace writes them, split at top level
    bool returned = false; // the call has a result (a process that ends inside a call has none)
    long result = 0;       // the number before any annotation ("3<pipe:[7801]>" gives 3)
    std::string result_text; // the whole result, "3<pipe:[7801]>", "-1 ENOENT (No such ...)"
    std::string error;       // "ENOENT" when the call failed, else empty
    // Signals: si_code and si_pid as strace shows them (si_pid 0 when there is none).
    std::string code;
    int sender = 0;
    int status = 0; // Exited: the status; Killed: the signal number
    bool core = false; // Killed, and the kernel wrote a core dump
};

// What a descriptor argument says with -yy: "3<pipe:[7801]>" gives fd 3, pipe inode 7801;
// "5</tmp/f_from_P_to_F>" gives fd 5, path /tmp/f_from_P_to_F.
struct Descriptor {
    int fd = -1;
    unsigned long inode = 0; // a pipe's inode, or 0
    std::string path;        // what the descriptor is, as strace shows it ("pipe:[7801]", a path)
};
Descriptor descriptor(const std::string &text);

// The text of a quoted argument without its quotes and escapes ("\"ls\"" gives ls); a truncated
// one keeps a trailing "...".
std::string unquote(const std::string &text);

// The items of a bracketed list ("[\"ls\", \"-l\"]" gives "\"ls\"", "\"-l\"").
std::vector<std::string> list_items(const std::string &text);

// Signal numbers by name, for the few places that need one (SIGUSR1 is 10 here).
int signal_number(const std::string &name);
std::string signal_name(int number);

// Reads the engine's text as it comes, in pieces of any size, and hands over each complete Event.
class Parser {
public:
    explicit Parser(std::function<void(const Event &)> sink) : sink_(std::move(sink)) {}
    void feed(const char *data, size_t n);
    // The end of the text: a last line without a newline, and calls left unfinished.
    void finish();
    // One complete line (without its newline).
    void line(const std::string &text);

private:
    struct Pending {
        double time;
        std::string head; // "name(args so far"
    };
    void call(int pid, double time, double end, const std::string &text);
    void flush_pending(int pid);

    std::function<void(const Event &)> sink_;
    std::string partial_;
    std::map<int, Pending> pending_;
};

} // namespace osserva
