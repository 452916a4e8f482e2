// The engine's text, and nothing else: strace's lines become Events, with every argument decoded
// once into what it means (a descriptor with its kind and path, a string without its quotes, a
// signal set as a set, a time as seconds, a signal's disposition), so that nothing after this
// layer reads strace's syntax. A call that another process interrupted comes as two halves,
// "name(args <unfinished ...>" and later "<... name resumed>rest"; they are joined here into one
// Event, which carries the time the call began and the time it returned.
//
// The record is made by `strace -DD -f -ttt -T -y -q -s 128 --seccomp-bpf -e trace=...` (see
// engine.cpp): each line starts with the pid and the time in seconds, a call that returned ends with
// how long it took (" <0.300124>"), descriptors carry their path in angle brackets
// ("3<pipe:[7801]>", "5</tmp/f_from_P_to_F>", "0</dev/null<char 1:3>>"), strings are cut after
// 128 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "values.hpp"

namespace osserva {

// One argument of a call, decoded by its form. Only the fields that its form has are set.
struct Arg {
    std::string text;                      // as the engine wrote it
    std::optional<Descriptor> fd;          // "3<pipe:[7801]>"
    std::optional<std::string> string;     // "\"ls\"" gives ls
    bool cut = false;                      // the string went on past what the engine shows
    std::vector<Arg> items;                // a list "[a, b]"
    std::optional<SignalSet> set;          // "[USR1 ALRM]", "~[]"; a sigaction's sa_mask, rt_sigreturn's mask
    std::optional<double> seconds;         // "{tv_sec=2, tv_nsec=500000000}"
    std::optional<Disposition> action;     // a sigaction "{sa_handler=SIG_IGN, ...}"
    std::optional<ChildState> child;       // a wait's status of the child
    int signal = 0;                        // "SIGUSR1" gives 10
    bool more = false;                     // "...": the engine left out the rest of a list

    // A word of a flags argument: O_CLOEXEC in "O_RDONLY|O_CLOEXEC", CLONE_THREAD in clone3's
    // "{flags=CLONE_VM|CLONE_THREAD, ...}".
    bool flag(std::string_view word) const;
    long number() const;
    unsigned long unsigned_number() const;
    bool null() const { return text == "NULL"; }
};

struct Event {
    // Stopped: the process was stopped by signal (until a SIGCONT).
    enum Kind { Call, Signal, Exited, Killed, Stopped } kind = Call;
    int pid = 0;
    double time = 0; // when the call began (or the signal, exit or kill happened)
    double end = 0;  // when the call returned
    // Calls.
    std::string name;
    std::vector<Arg> args;
    bool returned = false;  // the call has a result (a process that ends inside a call has none)
    // The first half of a call that makes a process, or of a sigsuspend, told as it begins: the
    // child's own lines may come before the call returns in its parent (a vfork parent waits for
    // its child's exec), and a signal let in by sigsuspend's mask comes before it returns.
    bool begun = false;
    bool delayed = false;   // strace held it a while, as a shake's schedule asked ("= 0 (DELAYED)")
    long result = 0;        // the number before any annotation ("3<pipe:[7801]>" gives 3)
    std::optional<Descriptor> result_fd; // a descriptor the call gave ("3</tmp/x>")
    std::string error;      // "ENOENT" when the call failed, or "ERESTARTNOHAND" when a signal cut it short
    // Signals: the signal, and who sent it as the kernel tells.
    // Timer: a POSIX timer of the receiver's own ran out (si_code SI_TIMER).
    enum Source { Process, Kernel, Child, Timer, Other } source = Other;
    int signal = 0;
    int sender = 0;   // the sending pid, when source is Process
    int timer = -1;   // the timer's number, when source is Timer
    // Exited: the status. Killed: signal is the signal; core when a core was dumped.
    int status = 0;
    bool core = false;
};


// A path as the kernel names the file: relative to folder when it does not start with '/', and
// with ".", ".." and repeated slashes worked out from the text alone ("./f" and "sub/../f" in
// /tmp are both "/tmp/f"). Without a folder a relative path stays relative. A symbolic link on
// the way is not followed: the text cannot tell one.
std::string normal_path(const std::string &folder, const std::string &path);

// Reads the engine's text as it comes, in pieces of any size, and hands over each complete Event.
// A line it cannot read is counted, and the first one kept, so that the report can say so; so is a
// line whose time lies outside the run's span, which only the command can have written there.
class Parser {
public:
    explicit Parser(std::function<void(const Event &)> sink) : sink_(std::move(sink)) {}
    void feed(const char *data, size_t n);
    // The end of the text: a last line without a newline, and calls left unfinished.
    void finish();
    // One complete line (without its newline).
    void line(const std::string &text);

    long not_understood() const { return not_understood_; }

    // What a record can make the parser hold, whatever the command writes into it: a line is read
    // up to max_line bytes, and the first halves of calls not yet resumed hold max_pending at most.
    static constexpr size_t max_line = 1 << 20, max_pending = 8 << 20;
    const std::string &first_not_understood() const { return first_not_understood_; }

    // The run's span opens at the time of the record's first line, which strace wrote before the
    // command could, and strace writes its lines in the order of their times: a line whose time
    // comes before the latest line's was not written by strace, nor was one that ends more than
    // max_span seconds after the first (far longer than anyone watches a run, far shorter than
    // what would overflow a count of microseconds), nor a time that is no number (inf, nan).
    static constexpr double max_span = 1e8;

private:
    struct Pending {
        double time;
        std::string head;        // "name(args so far"
        bool superseded = false; // a thread's exec that took over this process: it worked
    };
    // worked: the call is known to have worked, whatever result the line shows (an exec that a
    // thread made, which took over its process).
    void call(int pid, double time, double end, const std::string &text, const std::string &line, bool worked = false);
    void status_line(int pid, double time, const std::string &rest, const std::string &line);
    void signal_line(int pid, double time, const std::string &rest, const std::string &line);
    void flush_pending(int pid);
    static size_t cost(const Pending &p);
    Pending take_pending(std::map<int, Pending>::iterator it);
    void keep_pending(int pid, Pending p);
    void keep_partial(const char *data, size_t n);
    void end_partial();
    void skip(const std::string &line);
    bool in_span(double time);

    std::function<void(const Event &)> sink_;
    std::string partial_;
    bool overlong_ = false; // the line in partial_ went on past max_line
    std::map<int, Pending> pending_;
    size_t pending_bytes_ = 0; // what pending_ costs, up to max_pending
    long not_understood_ = 0;
    std::string first_not_understood_;
    std::optional<double> start_; // the time of the first line
    double latest_ = 0;           // the time of the latest line taken
};

} // namespace osserva
