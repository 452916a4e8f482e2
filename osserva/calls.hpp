// The calls osserva traces, one row each: its name, its family and its reader, which turns the
// parser's Event into one typed value (a fork with its child, an open with its path and end, a
// kill with its target). Each call is read once, here, and only here are strace's words for flags,
// errors and argument positions known: the builder takes typed calls. The list of calls that the
// engine asks strace to trace is made from this table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "call_kind.hpp"
#include "trace.hpp"

namespace osserva {

// What a call does, one family each. A shake's schedule delays calls by family (schedule.cpp): the
// families are as fine as the kinds of calls whose order between processes it shakes.
enum class Family {
    Forks,       // a process or a thread made
    Processes,   // ends, sessions and groups
    Programs,    // execs
    Waits,       // waits for a child
    Descriptors, // pipes, copies, flags and looks at descriptors
    Closes,
    Opens,
    Files,       // FIFOs made, names removed
    Reads,
    Writes,
    Sends,       // signals sent
    Handlers,    // dispositions set
    Masks,       // signals blocked and unblocked
    Pauses,      // waits for any signal: pause, sigsuspend
    Signals,     // the rest of signals: a wait for given ones, a handler's return
    Time,
};


// A call that makes nothing the model keeps (an exit, a call whose arguments it cannot read).
struct Other {};

// The kernel's own name for a call taken up again after a handler: still the same call.
struct Resumed {};

// fork, vfork, clone, clone3: a process or a thread, told once as it begins (begun: the child's
// own lines may come before the call returns) and once as it returns with the child.
struct Fork {
    int child = 0; // the child's pid, once returned
    bool thread = false, vfork = false;
    bool begun = false;
};

// execve, execveat.
struct ExecCall {
    Exec program;        // the program, as the model keeps it when the exec works
    Word given;          // the path as given (a failed try names it so)
    bool has_path = false;
    std::string error_name; // "ENOENT", when it failed
};

// wait4, waitid.
struct Wait {
    std::optional<ChildState> state; // what it says of the child it returned for
    int collected = 0;  // the child it returned for, or 0 (none yet, with WNOHANG; or it failed)
    int target = -1;    // the pid it waits for, or -1 for any child
    bool peek = false;  // WNOWAIT: only looks, the child stays to be collected
};

// pipe, pipe2: the two ends made.
struct Pipe {
    Descriptor read, write;
    bool cloexec = false;
};

// dup, dup2, dup3, fcntl's F_DUPFD: a copy of from, at the call's result.
struct Dup {
    int from = -1;
    std::optional<Descriptor> from_descriptor;
    int named_to = -1;     // dup2, dup3: the descriptor asked for
    bool cloexec = false;
};

// fcntl's F_SETFD, ioctl's FIOCLEX and FIONCLEX: close-on-exec set or cleared.
struct SetCloexec {
    int fd = -1;
    bool on = false;
    bool by_fcntl = false; // an fcntl names the descriptor the way a program uses it; an ioctl does not
};

// Another fcntl on a descriptor (F_GETFL, F_SETFL...): it names the descriptor, and changes
// nothing the model keeps.
struct Touch {
    int fd = -1;
};

struct Close {
    int fd = -1;
    std::optional<Descriptor> descriptor; // as the record annotates it
};

// fstat, and newfstatat or statx of a descriptor itself (an empty path, AT_EMPTY_PATH): a look at
// what it is. A C library's stream makes one as it begins its buffer, at its first output. Also
// ioctl's TCGETS: whether it is a terminal, which that stream asks only of a device.
struct Ask {
    int fd = -1;
    Descriptor::Kind kind = Descriptor::Unknown; // as the record annotates it
    bool terminal = false;                       // TCGETS
};

// close_range(first, last, flags).
struct CloseRange {
    long first = 0;
    unsigned long last = 0;
    bool cloexec = false; // CLOSE_RANGE_CLOEXEC: marked to close at the next exec, not closed
};

// open, openat.
struct Open {
    std::optional<std::string> path; // made whole from its folder, when the call names a string
    int end = NoEnd;                  // the end a FIFO would be opened for, by the flags
    bool cloexec = false;
    std::optional<Descriptor> opened; // the descriptor it gave
    std::optional<std::string> folder; // the process's current folder, as openat's AT_FDCWD shows it
};

// mknod, mknodat with S_IFIFO.
struct MakeFifo {
    std::string path;
};

// unlink, unlinkat.
struct Unlink {
    std::string path;
};

// read, write.
struct Transfer {
    bool writing = false;
    std::optional<Descriptor> descriptor; // as the record annotates it
    int fd = -1;                          // its number, annotated or not (-1: no argument)
    std::optional<long> asked;            // the bytes asked for
    std::optional<std::string> data;      // a write's bytes, as far as the record shows them
    // A read of a signalfd: the signals it took, as far as the record shows the bytes read.
    std::vector<int> signals_taken;
};

// kill, tkill, tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo.
struct Kill {
    enum Target { Process, OwnGroup, Group, Everyone } target = Process;
    int pid = 0; // Process: the pid
    int signal = 0;
    std::string error_name; // "ESRCH", when it failed
};

// rt_sigaction with a new action.
struct Action {
    int signal = 0;
    Disposition how = Disposition::Default;
    bool no_child_wait = false; // SA_NOCLDWAIT: the kernel collects the children itself
    SignalSet handler_mask;     // blocked besides while its handler runs (sa_mask)
    bool no_defer = false;      // SA_NODEFER: the signal itself is not blocked in its handler
};

// rt_sigreturn: a handler returns, and the mask it put in place with it goes.
struct HandlerReturn {
    std::optional<SignalSet> mask; // the mask put back
};

// rt_sigprocmask with a new set.
struct Mask {
    enum How { Block, Unblock, Set } how = Set;
    SignalSet set;
};

// pause, rt_sigsuspend.
struct Suspend {
    bool sigsuspend = false;
    std::optional<SignalSet> during; // sigsuspend's mask while it waits
};

// rt_sigtimedwait.
struct TimedWait {
    SignalSet set;
    double seconds = -1; // -1: no limit
};

// alarm, and setitimer(ITIMER_REAL), its kin: SIGALRM in seconds (0: cancelled), again every
// interval seconds.
struct Alarm {
    double seconds = 0;
    double interval = 0;
    bool timer = false; // setitimer
};

// timer_create: a POSIX timer, and what it does when it runs out. It starts unset.
struct TimerMake {
    int timer = -1;   // its number, as the call gave it
    enum Notify { Signal, Thread, None } notify = Signal;
    int signal = 0;   // Signal: the signal it sends (SIGALRM unless the program names one)
};

// timer_settime: a POSIX timer set to run out in seconds (0: unset), again every interval.
struct TimerSet {
    int timer = -1;
    double seconds = 0;
    double interval = 0;
    bool absolute = false; // TIMER_ABSTIME: seconds is a time of its clock, not a length
};

// timer_delete.
struct TimerDelete {
    int timer = -1;
};

// setsid.
struct Session {
    std::string error_name;
};

// setpgid(pid, pgid): pid 0 is the caller, pgid 0 the pid's own.
struct Group {
    int pid = 0, pgid = 0;
    std::string error_name;
};

// nanosleep, clock_nanosleep.
struct Sleep {
    double seconds = 0;
    bool until = false; // TIMER_ABSTIME: until a set time
};

using CallValue = std::variant<Other, Resumed, Fork, ExecCall, Wait, Pipe, Dup, SetCloexec, Touch, Close, Ask, CloseRange,
                               Open, MakeFifo, Unlink, Transfer, Kill, Action, Mask, Suspend, TimedWait, Alarm, Sleep,
                               Session, Group, HandlerReturn, TimerMake, TimerSet, TimerDelete>;

struct CallRow;

// One call as the builder takes it: when, its result, and its typed value.
struct Call {
    const CallRow *row = nullptr; // nullptr: a call the table does not have
    double time = 0, end = 0;
    bool returned = false; // it has a result (a process that ends inside a call has none)
    bool begun = false;    // only its first half: it has begun, and is still going
    bool delayed = false;  // the tracer held it a moment, as a shake's schedule asked ("(DELAYED)")
    long result = 0;
    Error error = Error::None;
    CallValue what;

    bool worked() const { return returned && result == 0; }
};

struct CallRow {
    CallKind kind;
    std::string_view name;
    Family family;
    CallValue (*read)(const Event &e);
    // Asked of strace, so that it stops the command at each: restart_syscall comes by itself, and a
    // call whose row says false is still read in a record that has it (one made before).
    bool traced = true;
};

// The row of a call by its name, or nullptr.
const CallRow *call_row(std::string_view name);

// The Event of a call, read by its row's reader.
Call read_call(const Event &e);

// The calls strace is asked to trace, by commas, in the table's order: "fork,vfork,...".
std::string traced_calls();
// Those of one family, the same way: "kill,tgkill,tkill,rt_sigqueueinfo,rt_tgsigqueueinfo".
std::string traced_calls(Family family);

} // namespace osserva
