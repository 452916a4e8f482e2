// The model of a run: facts that the diagnosis and the renderers read, and nothing else. A
// process, a step and a write's step are named by ids; a process's role is kept for display. The builder (builder.hpp) makes them from the record; its working state stays its own.
// The facts are never sentences: each renderer words them in its own way.
//
// The words osserva uses for its own things:
//   record     what strace writes as the run goes: a line per call, signal and end (trace.hpp)
//   tracer     the strace process that makes the record
//   launcher   osserva.x itself, run by strace as the traced process, before it execs the
//              command: its own calls are not part of the story
//   watcher    osserva, reading the record as it comes and ending the run when asked
//   role       a process by its place in the tree: P the command, P.1 its first child, P.1.2 the
//              second child of P.1 (pids come back; roles do not)
//   channel    a pipe or a FIFO of the run
//   step       one thing a process did that the timeline tells
//   quiet      a step that changed nothing the run shows (a mask undone before anything happened):
//              left out unless every step is asked for
//   moot       of a change of handlers, a signal whose change was undone with no signal between
//   told       a change of mask kept in view, so that a later change that undoes it makes both quiet
//   left       a process still there when the end of the run began, or ended by it
//   woken by the end   a wait that returned only because the end of the run ended what it waited
//              for: the process was still waiting when that end began
//   more       what the model counts instead of keeping, past its limits ("... and 3 more")
//
// It keeps what the report shows and no more: ended processes keep their story but lose their
// descriptor tables, and past fixed limits (processes, channels, signals, steps) the model counts
// instead of keeping, so its memory does not grow with the length of the run.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "call_kind.hpp"
#include "values.hpp"

namespace osserva {

// Ids, not names: a process, a channel or a step by its place in the run's list of them. A role is
// worked out once, from the tree, for display; nothing finds a process by parsing it.
struct ProcessId {
    int index = -1;
    auto operator<=>(const ProcessId &) const = default;
};
struct ChannelId {
    int index = -1;
    auto operator<=>(const ChannelId &) const = default;
};
struct StepId {
    int index = -1;
    auto operator<=>(const StepId &) const = default;
};

// What a signal did when it came.
enum class Outcome { Handler, Ignored, IgnoredByDefault, Stopped, Continued, NotStopped, Ends, EndedIt, TakenByWait,
                     TakenByRead };

// A descriptor as a process holds it.
struct Fd {
    int channel = -1;     // index into Run::channels, or -1
    int end = NoEnd;      // which end of the channel, or how a file was opened
    bool cloexec = false; // closed by the next exec
    Descriptor::Kind kind = Descriptor::Unknown;
    std::string path;     // what a file or device is; empty for a pipe
    bool initial = false; // the run started with it, where its caller had it open
    bool inherited = false; // came with the fork, never made, opened or copied by this process
};

// The call a process was waiting inside when it ended, or when the record ended.
struct Waiting {
    enum Call { None, Read, Write, Wait, Open, Pause } call = None;
    std::optional<CallKind> name; // the call: read, wait4, openat, pause, rt_sigsuspend
    double time = 0;
    int fd = -1;       // Read, Write: the descriptor
    int channel = -1;  // Read, Write, Open: the pipe or FIFO, or -1
    int end = NoEnd;   // Open: the end it asked for
    int target = -1;   // Wait: the pid waited for, or -1 for any child
    // Pause: the latest signal whose handler ran outside any wait for a signal, before this one.
    int caught = 0;
    double caught_at = -1;
    std::string caught_from; // the process that sent it ("" when not one of the run)
    // It returned, as another process ended or let go of its end: end of file, a short write,
    // the child collected (target).
    bool woken = false;
    double woken_at = -1; // when that call returned
    // Woken once the end of the run had begun (at ending, or -1: not begun): the end of the run
    // ended what it waited for, so it was still waiting when that end began.
    bool woken_by_end(double ending) const { return woken && ending >= 0 && woken_at >= ending; }
    // Cut short by the signal that began the end of the run, which the program caught (a Python
    // program's KeyboardInterrupt): it was waiting then, whatever its handler did after.
    bool cut_by_end = false;
};

// The first bytes a process wrote into one file, pipe or terminal.
struct FirstBytes {
    // What was written into: a pipe, by its inode, or else a file or a terminal, by its path.
    unsigned long pipe = 0;
    std::string path;
    bool same_target(const FirstBytes &other) const { return pipe == other.pipe && path == other.path; }
    double time = 0;
    std::string bytes;  // at most 64 of them
    long length = 0;    // how many that write wrote in all
    int fd = -1;        // the descriptor it wrote through
    // What the writer's C library had done with that descriptor before this write, as far as its
    // looks at it (fstat) show: a stream begins its buffer with one, at its first output.
    enum Buffer {
        Unknown, // no look at it since its fork, or since its program started
        Own,     // a look of its own since then: a buffer begun after the fork, with its own bytes
        // It came with the fork, and its parent had looked at it after its latest write through
        // it: a buffer begun and not written out since, copied with the rest of the memory.
        Copied,
    } buffer = Unknown;
};

// A channel end past 2 that a program started with and has not named in a call since.
struct UnusedEnd {
    int fd = -1;
    int channel = -1;
    int end = NoEnd;
    bool inherited = false; // had come with the fork rather than been made by the process itself
};

// Tries to start a program that failed, one after another: a search path tried folder by folder.
struct FailedExec {
    Word name;          // the program's name as the last try put it (the file name of its path)
    Word path;          // the path the last try gave, as it gave it
    int tries = 0;
    Error error = Error::None; // the error of the last try
    std::string error_name;    // its name, for an error the model does not tell apart
    bool searched = false;     // the tries were in different folders
    // ENOENT for a file that is there: the interpreter its first line names ("#!/usr/bin/nosuch"),
    // or "" for a program whose own loader is missing; unset when the file is not there.
    std::optional<std::string> interpreter;
    size_t after_execs = 0;    // how many programs the process had started before these tries
};

struct Process {
    ProcessId id;
    std::string role;                 // for display, worked out from the tree as it was made
    std::optional<ProcessId> parent;  // none for the command
    int depth = 0;                    // how far down the tree: 0 for the command, 1 for its children
    int pid = 0;
    double start = 0, end = 0;
    bool ended = false, killed = false, core = false;
    int status = 0;         // exit status, or the number of the signal that killed it
    std::vector<Exec> execs;
    std::vector<FailedExec> failed_execs;
    // Stops and continues, in order: the signal that stopped it, or SIGCONT.
    std::vector<int> stops;
    int threads = 0;        // threads it started besides its main one
    // The launcher, until the command's own exec: not part of the story.
    bool launcher = false;

    // What the diagnosis reads.
    Waiting waiting;           // the call it was inside when it ended or the record ended
    // The channel ends it held at the end: when the record ended, or when it ended inside a wait.
    std::map<int, Fd> held;
    std::vector<UnusedEnd> unused; // channel ends past 2 its latest program never named
    bool collected = false;    // a wait (or the kernel) collected it once it ended
    std::vector<std::pair<int, double>> handlers_set; // each signal's first handler, and when
    std::vector<FirstBytes> first_writes;  // its first write into each target (a few targets)
    std::vector<FirstBytes> parent_writes; // its parent's first into each, after this one's fork
    double exec_time = -1;     // when its latest program started
    // When the alarm it still had to ring was set (alarm, setitimer, or a POSIX timer that sends
    // a signal; the latest of those), or -1.
    double alarm_set = -1;
    // It detached itself from its parent on purpose: a session or a process group of its own
    // (setsid, setpgid), or SIGHUP ignored (nohup), or SIGINT and SIGQUIT ignored as a shell's
    // background job does. Outliving its parent is then its design, not a mistake.
    bool detached = false;
};

// A process that held an end of a channel when it started a program.
struct Holding {
    std::string role;
    Word program;
    int fd = -1;
    int end = NoEnd;
};

struct Channel {
    enum Kind { Pipe, Fifo } kind = Pipe;
    int letter = 0;        // a pipe's place among the pipes: 0 is pipe A
    unsigned long inode = 0; // a pipe's, as the record names it ("pipe:[7801]")
    std::string path;      // a FIFO's path
    std::string maker;     // the process that made it ("" for a FIFO made before the run)
    double made = 0;
    int read_fd = -1, write_fd = -1; // as the maker got them (pipes)
    std::vector<Holding> holders;    // who held an end when it started a program
    std::vector<std::pair<std::string, long>> written, read; // bytes by process, first come first
    // Past the limit of the lists above: how many more holders, and the writers and readers left
    // out with their bytes.
    size_t more_holders = 0;
    std::pair<size_t, long> more_written{0, 0}, more_read{0, 0};
    long written_total = 0, read_total = 0;
    std::optional<FirstBytes> first_write; // the first write into it
};

// A descriptor past 0, 1 and 2 that a program started with.
struct StartedWith {
    std::string role;
    Word program;
    int fd = -1;
    Fd what;
};

// Who sent a signal, or whom it was sent to: a process of the run, or what stands for one.
struct Peer {
    // The kernel's own causes: a write into a pipe that no one can read (SIGPIPE), a fault of
    // the program (SIGSEGV, SIGBUS, SIGFPE, SIGILL), a child's change of state (SIGCHLD).
    // Watcher: osserva itself, passing on an interrupt or ending the run.
    enum Kind { Nobody, Role, Alarm, Terminal, Kernel, NoReader, Fault, ChildState, Watcher, Outside, OwnGroup,
                Everyone, Group } kind = Nobody;
    std::string role; // Role: the process
    bool operator==(const Peer &) const = default;
};

struct SignalRecord {
    int signal = 0;
    Peer sender, receiver;
    // A signal sent to a group: each process of the run that got it, what it did there, and when.
    struct Got {
        std::string role;
        Outcome outcome = Outcome::Handler;
        double at = -1;
    };
    std::vector<Got> got;
    Error failed = Error::None; // the kill failed: no such process, not permitted...
    std::string failed_name;    // its error's name, for an error the model does not tell apart
    double sent = -1, delivered = -1; // delivered: the first delivery
    bool is_delivered = false;
    bool waited_blocked = false; // blocked in the receiver when sent: it waited, pending
    bool to_ended = false; // sent to a child that had ended and was not yet collected
    Outcome outcome = Outcome::Handler;
    double alarm_seconds = -1; // from an alarm (or an interval timer) of this many seconds
    double alarm_set = -1;
    int timer = -1;            // the alarm was the receiver's POSIX timer of this number
};

// The kernel's SIGCHLD to a process with a handler for it, told once per parent: whether its
// handler ran for it, and whether SIGCHLD was blocked when a child ended (then whether, when and
// how often the handler runs depends on timing: pending signals of one kind merge).
struct ChildSignals {
    std::string parent;
    int deliveries = 0;
    bool blocked = false;
};

// One thing a process did that the timeline tells: what every step has, and its kind, which
// carries its own facts (compared as values, for the tests). A renderer visits the kind with one case for each (Overload below), so
// that a renderer that leaves a kind out does not compile.
struct Step {
    // fork or vfork (clone and clone3 as they behave): the child made.
    struct Fork {
        std::string child;
        bool vfork = false;
        bool operator==(const Fork &) const = default;
    };
    // A program started: its index in Run::programs, so that a step stays small.
    struct Exec {
        int program = -1;
        bool operator==(const Exec &) const = default;
    };
    // Tries to start a program that failed, one after another: their index in Run::failed_starts.
    struct ExecFailed {
        int failed = -1;
        bool operator==(const ExecFailed &) const = default;
    };
    struct Pipe {
        ChannelId channel;
        bool operator==(const Pipe &) const = default;
    };
    // dup, dup2, dup3 or fcntl: fd is now a copy of an end of a channel, or of a file or device.
    struct Dup {
        CallKind call = CallKind::dup;
        int fd = -1;
        ChannelId channel;
        int end = NoEnd;
        std::string path; // the file or device, when it is no channel
        bool operator==(const Dup &) const = default;
    };
    struct Close {
        int fd = -1;
        ChannelId channel;
        int end = NoEnd;
        bool operator==(const Close &) const = default;
    };
    struct FifoMake {
        ChannelId channel;
        bool operator==(const FifoMake &) const = default;
    };
    struct FifoOpen {
        ChannelId channel;
        int fd = -1;  // the descriptor it opened
        int end = NoEnd;
        bool operator==(const FifoOpen &) const = default;
    };
    struct FifoRemove {
        ChannelId channel;
        bool operator==(const FifoRemove &) const = default;
    };
    // Consecutive writes (or reads) of one thread on one channel make one step.
    struct Write {
        ChannelId channel;
        long bytes = 0;
        bool operator==(const Write &) const = default;
    };
    struct Read {
        ChannelId channel;
        long bytes = 0;
        std::optional<StepId> write; // the latest write into the channel, whose bytes it read
        bool operator==(const Read &) const = default;
    };
    // A kill, and why it failed when it did (its error's name, for an error the model does not
    // tell apart).
    struct Send {
        int signal = 0;
        Peer to;
        Error failed_with = Error::None;
        std::string failed_name;
        bool operator==(const Send &) const = default;
    };
    struct Deliver {
        int signal = 0;
        Peer from;
        int timer = -1; // from an alarm: the POSIX timer, by the number the process knows it by
        Outcome outcome = Outcome::Handler;
        bool waited_blocked = false; // it had waited blocked
        bool operator==(const Deliver &) const = default;
    };
    struct Mask {
        SignalSet blocked, unblocked;
        // A child's or thread's first: the signals it unblocked that its creator had blocked only
        // while making it. They change nothing the run shows, and are told only with every step.
        SignalSet given_back;
        bool operator==(const Mask &) const = default;
    };
    // A change of dispositions: consecutive changes of one kind make one step.
    struct Handler {
        Disposition how = Disposition::Default;
        Disposition before = Disposition::Default; // what the signals had before
        std::vector<int> signals;                  // in the order they were set
        // Of those, the ones set back later, or setting back an earlier change, with no signal
        // between: moot, and not told. When all are, the step is quiet.
        std::vector<int> moot;
        bool operator==(const Handler &) const = default;
    };
    struct Sleep {
        double seconds = 0;
        bool until = false; // until a set time: seconds is then how long it took
        bool operator==(const Sleep &) const = default;
    };
    struct TimedWait {
        SignalSet set;        // the signals waited for
        double seconds = 0;   // how long it waits at most (-1: no limit)
        int signal = 0;       // the signal it took (0 none, -1 never returned)
        bool operator==(const TimedWait &) const = default;
    };
    // A read of a signalfd, which took a signal.
    struct SignalRead {
        int signal = 0;
        double seconds = 0; // how long the read waited
        bool operator==(const SignalRead &) const = default;
    };
    // alarm, setitimer, timer_settime or timer_delete.
    struct Alarm {
        CallKind call = CallKind::alarm;
        // The signal it will send (0: a POSIX timer that starts a thread instead, -1: one that
        // does nothing but run out).
        int signal = 0;
        int timer = -1;      // the POSIX timer, by the number the process knows it by
        double seconds = 0;  // in how long (0: the alarm cancelled)
        double every = 0;    // from an interval timer: again every this many seconds (0: once)
        bool until = false;  // a POSIX timer set to run out at a time of its clock, not in seconds
        long left = 0;       // cancelled: the seconds the earlier alarm still had to go
        bool operator==(const Alarm &) const = default;
    };
    // pause or sigsuspend.
    struct Pause {
        CallKind call = CallKind::pause;
        SignalSet let_in; // sigsuspend's: the signals let in while it waits
        bool operator==(const Pause &) const = default;
    };
    // A wait that returned for a child.
    struct Wait {
        std::string child; // "" when not known
        ChildState state;  // what the wait says of the child (ended, stopped, continued)
        bool operator==(const Wait &) const = default;
    };
    struct Stop {
        int signal = 0;
        bool operator==(const Stop &) const = default;
    };
    // A thread started, or ended: its number (1 the first one started).
    struct Thread {
        int thread = 0;
        bool operator==(const Thread &) const = default;
    };
    struct ThreadEnd {
        int thread = 0;
        bool operator==(const ThreadEnd &) const = default;
    };
    struct Session {
        Error failed_with = Error::None;
        std::string failed_name;
        bool operator==(const Session &) const = default;
    };
    struct Group {
        // The process moved ("" for the one that called, "pid N" for one not of the run).
        std::string moved;
        Peer leader; // the group's leader (Nobody: its own)
        Error failed_with = Error::None;
        std::string failed_name;
        bool operator==(const Group &) const = default;
    };
    struct Exit {
        int status = 0; // the status, or the signal that killed it
        bool killed = false;
        bool operator==(const Exit &) const = default;
    };
    using Kind = std::variant<Fork, Exec, ExecFailed, Pipe, Dup, Close, FifoMake, FifoOpen, FifoRemove, Write, Read, Send,
                              Deliver, Mask, Handler, Sleep, TimedWait, SignalRead, Alarm, Pause, Wait, Stop, Thread,
                              ThreadEnd, Session, Group, Exit>;

    Step() = default;
    Step(double at, Kind kind) : time(at), what(std::move(kind)) {}

    StepId id; // its place in Run::steps
    double time = 0;
    std::string role;
    int thread = 0; // the thread that took the step: 0 the main one, 1 the first one started
    // Read, Write, Wait, FifoOpen: when its call began and when it returned (of consecutive
    // reads or writes made one step, the first's start and the last's return); -1 unknown.
    double began = -1, returned = -1;
    std::vector<int> follows; // steps of other processes that must come before this one
    // A step that changes nothing the run shows: a mask or handler change undone before anything
    // else happened, or a handler put back to its default just before an exec (which does that
    // itself). The report leaves it out unless asked for every step.
    bool quiet = false;
    // The tracer held the call a moment before it ran (strace's "(DELAYED)"), as a shake asks.
    bool delayed = false;
    Kind what;

    // Read: the process that wrote what it read, or nullptr.
    const std::string *writer(const std::vector<Step> &steps) const;

    template <typename K> bool is() const { return std::holds_alternative<K>(what); }
    template <typename K> const K *as() const { return std::get_if<K>(&what); }
    template <typename K> K *as() { return std::get_if<K>(&what); }
};

// One case for each kind of a variant, for std::visit: a kind left out does not compile.
template <typename... Case> struct Overload : Case... {
    using Case::operator()...;
};
template <typename... Case> Overload(Case...) -> Overload<Case...>;

struct Limits {
    size_t processes = 500, channels = 200, signals = 500, steps = 1000;
    size_t per_channel = 50; // holders, writers and readers listed for one channel
};

// The whole run, as the builder leaves it once the record has ended.
struct Run {
    // In the order they were made, up to the limit.
    std::vector<const Process *> processes() const;
    // In the order of the tree: each process, then its children's subtrees in the order they
    // were made (P, P.1, P.1.1, P.1.2, P.2).
    std::vector<const Process *> tree() const;
    const Process *root() const { return process_facts.empty() ? nullptr : &process_facts.front(); }
    std::deque<Process> process_facts; // the builder fills it; a deque, so that each stays in place
    const Process &process(ProcessId id) const { return process_facts[static_cast<size_t>(id.index)]; }
    // Its parent, or nullptr for the command; and the parent's role ("" for none).
    const Process *parent(const Process &p) const { return p.parent ? &process(*p.parent) : nullptr; }
    const std::string &parent_role(const Process &p) const;
    // A process by its role, or by its pid (the latest with that pid: pids come back); or nullptr.
    const Process *find(const std::string &role) const;
    const Process *find_pid(int pid) const;
    std::map<std::string, ProcessId> role_index; // the builder fills it, for find

    std::vector<Channel> channels;
    const Channel &channel(ChannelId id) const { return channels[static_cast<size_t>(id.index)]; }
    std::vector<StartedWith> inherited; // descriptors past 2 that started programs had, but the run's own
    // The descriptors past 2 that the run started with (its caller's), told once: what each is,
    // and how many of the programs started inherited it as it was.
    std::map<int, std::pair<Fd, int>> started_with;
    int programs_started = 0;
    std::vector<SignalRecord> signals;
    std::vector<ChildSignals> child_signals;
    std::vector<Step> steps;
    std::vector<Exec> programs;            // the programs the Exec steps started, by Step::Exec::program
    std::vector<FailedExec> failed_starts; // the tries the ExecFailed steps tell, by Step::ExecFailed::failed
    // What was counted instead of kept, past the limits.
    size_t more_processes = 0, more_channels = 0, more_signals = 0, more_steps = 0, more_inherited = 0;
    // Of the steps not kept, those about handlers, masks and waits for a signal.
    size_t more_signal_steps = 0;
    double ending = -1;     // when the end of the run from outside began (its first signal), or -1
    bool started = false;   // the command's own program started
    double origin = 0;      // when it started: times are told from here
};

// Roles in the order of the tree: P, P.1, P.1.1, P.1.2, P.2 (numbers compared as numbers).
bool role_before(const std::string &a, const std::string &b);

// The signals a change of handlers tells: those whose change was not moot, or all of them when
// every one was (a quiet step, told only when every step is asked for).
std::vector<int> told_signals(const Step::Handler &h);

// Whether a step is one of the calls that set handlers, block signals or wait for one.
bool is_signal_step(const Step &s);

} // namespace osserva
