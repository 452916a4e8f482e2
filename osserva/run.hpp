// The run model, built from Events only: the processes by their role in the run (P, P.1, P.1.2),
// each one's descriptor table and signal state, the channels (pipes and FIFOs) with who held which
// end and how many bytes went through, the signals from sender to receiver, and the short list of
// steps the timeline shows. Only this file knows what a fork, a dup2 or a close means. It holds
// facts, never sentences: the renderers word them, each in its own way.
//
// It keeps what the report shows and no more: ended processes keep their story but lose their
// descriptor tables, and past fixed limits (processes, channels, signals, steps) the model counts
// instead of keeping, so its memory does not grow with the length of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "trace.hpp"

namespace osserva {

enum End { NoEnd = 0, ReadEnd = 1, WriteEnd = 2, BothEnds = 3 };

// What a signal did when it came.
enum class Outcome { Handler, Ignored, IgnoredByDefault, Stopped, Continued, Ends, EndedIt, TakenByWait };

// A string of the record, and whether the engine cut it short.
struct Word {
    std::string text;
    bool cut = false;
};

struct Fd {
    int channel = -1;     // index into Run::channels, or -1
    int end = NoEnd;      // which end of the channel, or how a file was opened
    bool cloexec = false; // closed by the next exec
    Descriptor::Kind kind = Descriptor::Unknown;
    std::string path;     // what a file or device is; empty for a pipe
    bool initial = false; // the run started with it, where its caller had it open
    bool inherited = false; // came with the fork, never made, opened or copied by this process
};

// The call a process was inside when it ended, or when the record ended: a wait cut short.
struct Blocked {
    enum Call { None, Read, Write, Wait, Open, Pause } call = None;
    std::string name;  // the system call: read, wait4, openat, pause, rt_sigsuspend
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
};

// The first bytes a process wrote into one file, pipe or terminal.
struct FirstBytes {
    std::string target; // what was written into: "pipe:7801", a path
    double time = 0;
    std::string bytes;  // at most 64 of them
    long length = 0;    // how many that write wrote in all
    int fd = -1;        // the descriptor it wrote through
};

// A channel end past 2 that a program started with.
struct Unused {
    int fd = -1;
    int channel = -1;
    int end = NoEnd;
    bool inherited = false; // had come with the fork rather than been made by the process itself
};

struct Exec {
    Word path;
    std::vector<Word> argv;
    bool more = false; // the engine left out the rest of the arguments
};

// Tries to start a program that failed, one after another: a search path tried folder by folder.
struct FailedExec {
    Word name;          // the program's name as the last try put it (the file name of its path)
    int tries = 0;
    std::string error;  // the error of the last try: "ENOENT", "EACCES"
    bool searched = false; // the tries were in different folders
};

struct Process {
    std::string role, parent;
    double start = 0, end = 0;
    bool ended = false, killed = false, core = false;
    int status = 0;         // exit status, or the number of the signal that killed it
    std::vector<Exec> execs;
    std::vector<FailedExec> failed_execs;
    // Stops and continues, in order: the signal that stopped it, or SIGCONT.
    std::vector<int> stops;
    int threads = 0;      // threads it started besides its main one
    // Each thread has a mask of its own: the other threads' (by number), and each one's latest step.
    std::map<int, uint64_t> thread_masks;
    // By thread (0 the main one): the step that blocked each signal it has blocked, and whether
    // it changed its mask yet.
    std::map<int, std::map<int, int>> blocked_by;
    std::set<int> mask_changed;
    std::map<int, int> thread_last;
    // Live state, dropped when the process ends.
    int pid = 0;
    std::map<int, Fd> fds;
    std::map<int, Disposition> disposition;
    uint64_t mask = 0;                              // blocked signals (bit n-1 for signal n)
    std::vector<std::pair<double, uint64_t>> masks; // recent mask changes, to judge "blocked"
    int children = 0;
    int first_step = -1, last_step = -1, fork_step = -1, exit_step = -1;
    bool hidden = false; // the launcher before the command's own exec: not part of the story
    double alarm_set = -1;
    long alarm_seconds = 0;
    // For the order without times: channels whose last write end this process has just let go,
    // and channels on which it has just read end of file; its next step settles both.
    std::vector<int> released, saw_end, released_read;
    // Its latest change of dispositions, while it lasts: consecutive changes of one kind (a
    // program that sets up eleven handlers at its start) make one step, with the signals listed.
    int handler_step = -1;
    int broken_pipe = -1; // the channel of its latest write that failed with EPIPE
    // Its latest failed exec, while more tries of the same search may follow: the tries so far,
    // their step (or -1 past the limit) and their place in failed_execs (or -1 past its bound).
    FailedExec failing;
    bool joining = false;
    int trying = -1, failed_at = -1;
    int last_exec_step = -1;
    // Its vfork child, while its own next step is still to come: that step follows the child's
    // exec or exit, since a vfork parent is suspended until then.
    int vfork_child = 0;
    // A vfork child: its parent's first step after the fork, when the record told that step
    // before this child's exec (the kernel lets the parent go as the exec takes over): it is
    // made to follow the exec, or this child's exit, once they come.
    int vfork_parent_step = -1;
    // Inside a call that makes a process (not a thread), from its first half to its return.
    bool creating = false;
    bool made_early = false; // made from its own first lines, before its parent's fork returned
    // Signals it took (a wait that returned one, an end it caused) before the record showed who
    // sent them: the sender's kill, logged later, is matched to them.
    struct Take {
        int signal, step;
        double time;
        Outcome outcome;
    };
    std::vector<Take> early_takes;
    // Channels on which it was counted among the writers (or readers) left out of the lists.
    std::vector<int> counted_writing, counted_reading;
    // Its latest changes of mask since a signal came or went, newest last: a change undone by a
    // later one makes both quiet and is taken off.
    std::vector<int> told;
    // For each signal, the told step that last changed its disposition: a later change back to
    // what it had before that step, with no signal between, undoes that step for this signal.
    std::map<int, int> changed_by;
    // Its handlers put back to their default since its latest exec or delivery: an exec would
    // have done it, so they are quiet when an exec follows.
    std::vector<int> resets;

    // What the diagnosis (diagnose.*) reads, kept past the process's end.
    Blocked blocked;           // the call it was inside when it ended or the record ended
    std::map<int, Fd> held;    // its channel ends as they were, when it ended inside such a call
    bool collected = false;    // its parent's wait collected it, or the kernel did for the parent
    bool kernel_collects = false; // SIGCHLD ignored or SA_NOCLDWAIT: no child of it stays a zombie
    std::vector<Unused> unused; // channel ends past 2 that its latest program started with and never used
    std::vector<std::pair<int, double>> handlers_set; // each signal it set a handler for, first when
    std::vector<FirstBytes> first_writes;  // its first write into each target (a few targets)
    std::vector<FirstBytes> parent_writes; // its parent's first into each, after this one's fork
    double exec_time = -1;     // when its latest program started
    // Live state for the above.
    Blocked early;             // a signal caught outside a wait for one (caught, caught_at, caught_from)
    bool in_signal_wait = false; // its latest call was a pause or sigsuspend that a signal cut short
    Process *latest_child = nullptr;
};

struct Holding {
    std::string role;
    Word program;
    int fd = -1;
    int end = NoEnd;
};

struct Channel {
    enum Kind { Pipe, Fifo } kind = Pipe;
    int letter = 0;        // a pipe's place among the pipes: 0 is pipe A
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
    int writers = 0;     // write ends in live processes: a reader sees end of file only when none is left
    int readers = 0;     // read ends in live processes: a writer gets SIGPIPE only when none is left
    int last_reader_gone = -1;   // the step that let go of the last read end
    std::vector<int> pipe_seen;  // SIGPIPEs logged before the close of the last read end
    int last_release = -1;          // the step that let go of the last write end
    std::vector<int> end_seen;      // steps that follow a read of end of file not yet explained
    int last_write = -1; // the step of its latest write, for the order without times
    std::string last_writer;
    long written_total = 0, read_total = 0;
    std::vector<int> reads_ahead; // read steps logged before the writes that fed them
    FirstBytes first_write;       // the first write into it (target: the writer's role)
};

// A descriptor past 0, 1 and 2 that a program started with.
struct Inherited {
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
};


struct SignalRecord {
    int signal = 0;
    Peer sender, receiver;
    std::string got;      // a signal sent to a group: the process of the run that got it
    double sent = -1, delivered = -1;
    bool is_delivered = false;
    bool blocked = false; // blocked in the receiver when sent: it waited, pending
    bool to_ended = false; // sent to a child that had ended and was not yet collected
    // Delivered before the record showed the sender's kill (the receiver's line came first):
    // the kill, when it comes, is this one's send.
    bool awaiting_send = false;
    int deliver_step = -1;
    Outcome outcome = Outcome::Handler;
    long alarm_seconds = -1; // from an alarm of this many seconds
    double alarm_set = -1;
    int send_step = -1;
    // Matching a delivery to its send.
    int sender_pid = 0, receiver_pid = 0;
};

struct Step {
    enum Kind { Fork, Exec, ExecFailed, Pipe, Dup, Close, FifoMake, FifoOpen, FifoRemove, Write, Read, Send, Deliver,
                Mask, Handler, Sleep, TimedWait, Alarm, Pause, Wait, Stop, Thread, Exit } kind = Exit;
    double time = 0;
    std::string role;
    std::string child;   // Fork: the child made; Wait: the child collected ("" when not known)
    ChildState state;    // Wait: what the wait says of the child (ended, stopped, continued)
    int thread = 0;      // the thread that took the step: 0 the main one, 1 the first one started
    int new_thread = 0;  // Thread: the number of the thread started
    osserva::Exec program; // Exec: the program started
    FailedExec failed;     // ExecFailed
    std::string call;    // Fork: fork or vfork; Dup: dup, dup2, dup3 or fcntl; Pause: pause or sigsuspend
    int channel = -1;    // Pipe, Dup, Close, FifoMake, FifoOpen, FifoRemove, Write, Read
    std::string path;    // Dup: the file or device put there, when it is no channel
    int fd = -1;         // Dup: the descriptor made; Close: the one closed; FifoOpen: the one opened
    int end = NoEnd;     // Dup, Close, FifoOpen
    long bytes = 0;      // Write, Read
    std::string writer;  // Read: the latest writer into the channel
    int signal = 0;      // Send, Deliver; TimedWait: the signal it took (0 none, -1 never returned)
    Peer peer;           // Send: the receiver; Deliver: the sender
    Outcome outcome = Outcome::Handler; // Deliver
    bool blocked = false;               // Deliver: it had waited blocked
    SignalSet set;       // Mask: the signals blocked; Pause: those let in; TimedWait: those waited for
    SignalSet unblocked; // Mask: the signals unblocked
    Disposition how = Disposition::Default;    // Handler
    Disposition before = Disposition::Default; // Handler: what the signals had before
    std::vector<int> signals;                  // Handler: the signals, in the order they were set
    // Handler: of those, the ones set back later, or setting back an earlier change, with no
    // signal between: moot, and not told. When all are, the step is quiet.
    std::vector<int> moot;
    // Sleep, TimedWait: how long (-1: no limit); Alarm: in how long (0: the alarm cancelled).
    double seconds = 0;
    bool until = false;  // Sleep: until a set time (seconds is then how long it took)
    long left = 0;       // Alarm cancelled: the seconds the earlier alarm still had to go
    int status = 0;      // Exit: the status, or the signal that killed it
    bool killed = false; // Exit
    std::vector<int> after; // steps of other processes that come before this one
    // A step that changes nothing the run shows: a mask or handler change undone before anything
    // else happened, or a handler put back to its default just before an exec (which does that
    // itself). The report leaves it out unless asked for every step.
    bool quiet = false;
};

struct Limits {
    size_t processes = 500, channels = 200, signals = 500, steps = 1000;
    size_t per_channel = 50; // holders, writers and readers listed for one channel
};

class Run {
public:
    explicit Run(Limits limits = {});
    // The launcher that starts the command runs one exec of its own first: leave it out.
    void skip_first_exec() { skip_first_exec_ = true; }
    // The descriptors the command starts with (what the watcher itself had, bar its own).
    void initial_fd(int fd, const Fd &f);
    // Whether a path is a FIFO, for FIFOs made before the run, which the record cannot tell from
    // files; the watcher asks the file system as the record comes. By default none is.
    std::function<bool(const std::string &)> is_fifo;

    void add(const Event &e);
    // The end of the trace: the moot changes of masks made quiet, and the lines of processes whose
    // creation was never seen made processes of their own, under the command.
    void finish();

    // The model, for the renderers.
    std::vector<const Process *> processes() const;
    std::vector<Channel> channels;
    std::vector<Inherited> inherited;
    // The descriptors past 2 that the run started with (its caller's), told once: what each is,
    // and how many of the programs started inherited it as it was.
    std::map<int, std::pair<Fd, int>> started_with;
    int programs_started = 0;
    std::vector<SignalRecord> signals;
    // The kernel's SIGCHLD to a process with a handler for it, told once per parent: whether its
    // handler ran for it, and whether SIGCHLD was blocked when a child ended (then whether, when
    // and how often the handler runs depends on timing: pending signals of one kind merge).
    struct ChildSignals {
        std::string parent;
        int deliveries = 0;
        bool blocked = false;
    };
    std::vector<ChildSignals> child_signals;
    std::vector<Step> steps;
    size_t hidden_processes = 0, hidden_channels = 0, hidden_signals = 0, hidden_steps = 0, hidden_inherited = 0;
    // Of the steps not kept, those about handlers, masks and waits for a signal.
    size_t hidden_signal_steps = 0;
    int watcher = 0;        // the watcher's own pid: a signal from it is its, not a stranger's
    double ending = -1;     // when the end of the run from outside began (its first signal), or -1
    bool started = false;   // the command's own program started
    double origin = 0;      // when it started: times are told from here
    const Process *root() const { return root_; }
    // The pids (threads too) of the run's processes not seen ending, for the watcher to reach every
    // one of them when it ends the run.
    std::vector<int> live_pids() const;
    // The steps in the order the timeline tells them: by time, or (without times) in an order
    // that follows cause and effect and does not depend on scheduling.
    std::vector<int> order(bool by_time) const;

private:
    std::vector<int> order_by_time() const;
    using Family = void (Run::*)(Process &, const Event &);
    static const std::map<std::string, Family, std::less<>> &families();

    Process *process_of(int pid);
    Process *create(int pid, Process *parent, double time);
    void apply(Process &p, const Event &e);

    // One routine per family of calls, chosen by the call's name.
    void process_call(Process &p, const Event &e);    // fork, clone, vfork, clone3
    void exec_call(Process &p, const Event &e);       // execve, execveat
    void failed_exec(Process &p, const Event &e);
    void found_after_search(Process &p);
    void wait_call(Process &p, const Event &e);       // wait4, waitid
    void pipe_call(Process &p, const Event &e);       // pipe, pipe2
    void dup_call(Process &p, const Event &e);        // dup, dup2, dup3, fcntl
    void close_call(Process &p, const Event &e);      // close
    void open_call(Process &p, const Event &e);       // open, openat
    void fifo_call(Process &p, const Event &e);       // mknod, mknodat
    void unlink_call(Process &p, const Event &e);     // unlink, unlinkat
    void range_call(Process &p, const Event &e);      // close_range
    void ioctl_call(Process &p, const Event &e);      // ioctl: FIOCLEX, FIONCLEX
    void data_call(Process &p, const Event &e);       // read, write
    void kill_call(Process &p, const Event &e);       // kill, tkill, tgkill, rt_(tg)sigqueueinfo
    void action_call(Process &p, const Event &e);     // rt_sigaction
    void mask_call(Process &p, const Event &e);       // rt_sigprocmask
    void suspend_call(Process &p, const Event &e);    // pause, rt_sigsuspend
    void timedwait_call(Process &p, const Event &e);  // rt_sigtimedwait
    void alarm_call(Process &p, const Event &e);      // alarm
    // For the diagnosis: the call a process is inside, the ends it uses, the bytes it writes.
    void watch_call(Process &p, const Event &e);
    void watch_blocked(Process &p, const Event &e);
    void watch_used(Process &p, const Event &e);
    void watch_write(Process &p, const Event &e);
    void watch_signal(Process &p, const Event &e);
    void watch_end(Process &p);
    Process *shown_by_pid(int pid);
    void sleep_call(Process &p, const Event &e);      // nanosleep, clock_nanosleep

    void ended(Process &p, const Event &e);
    void stopped(Process &p, const Event &e);
    ChildSignals *child_signals_of(const std::string &parent);
    void signal(Process &p, const Event &e);
    SignalRecord *record_of(Process &p, const Event &e);
    void after_last_reader(Process &p, int deliver);
    void deliver(SignalRecord &s, const Process &p, double time, Outcome outcome);
    void taken(Process &p, int sig, double time, Outcome outcome, int step = -1);
    int step(Process &p, Step::Kind kind, double time);
    void merge_after(Step &s, int before);
    void hold(const Fd &f);
    void let_go(Process &p, const Fd &f);
    void set_fd(Process &p, int fd, Fd f);
    void close_fd(Process &p, int fd);
    int channel_of(const Descriptor &d);
    int new_channel(Channel::Kind kind, const std::string &path, Process *maker, double time);
    void count_bytes(Process &p, const Event &e, bool writing);
    void set_mask(Process &p, double time, uint64_t mask);
    void tell(Process &p, int index);
    void quiet_before_exec(Process &p);
    uint64_t mask_at(const Process &p, double time) const;

    Limits limits_;
    bool skip_first_exec_ = false;
    int pipes_made_ = 0;
    std::vector<std::unique_ptr<Process>> shown_;   // in creation order, up to the limit
    std::map<int, std::unique_ptr<Process>> extra_; // alive beyond the limit, by pid
    std::map<int, Process *> live_;                 // by pid (threads too)
    std::map<int, Process *> ended_;                // ended, not yet collected by a wait, by pid
    std::map<int, int> threads_;                    // a thread's pid -> its number in its process
    // Sends past the limit of signals, by sender, signal and receiver (0: a group), not yet delivered.
    std::map<std::tuple<int, int, int>, int> hidden_sends_;
    int thread_ = 0;                                // the thread of the event being applied
    std::map<int, std::vector<Event>> waiting_;     // events of pids not yet known to be created
    std::map<int, Process *> made_early_;           // made from their own first lines, fork not yet returned
    // A child's or thread's first change of mask that only unblocks, and the creator's steps that
    // had blocked those signals.
    struct Restore {
        int step;
        std::vector<std::pair<int, int>> blocks; // signal, the step that blocked it (-1: none known)
    };
    std::vector<Restore> restores_;
    std::map<unsigned long, int> pipes_;            // inode -> channel
    std::map<std::string, int> fifos_;              // path -> channel
    std::map<int, Fd> initial_;
    Process *root_ = nullptr;
};

// Roles in the order of the tree: P, P.1, P.1.1, P.1.2, P.2 (numbers compared as numbers).
bool role_before(const std::string &a, const std::string &b);

// Whether a step is one of the calls that set handlers, block signals or wait for one.
bool is_signal_step(const Step &s);

} // namespace osserva
