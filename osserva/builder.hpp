// The builder: makes the model of a run (model.hpp) from the record's Events, each call read once
// by its row of the call table (calls.hpp). Only the builder knows what a fork, a dup2 or a close
// means; what it needs to work that out (each live process's descriptor table, masks and
// dispositions, the channels' counts of ends, the signals not yet delivered) is its own, and never
// part of the model. Its routines are in one file per family:
//   build_processes.cpp   processes, programs, waits and ends; the steps and their order links
//   build_channels.cpp    descriptors, pipes and FIFOs, and the data through them
//   build_signals.cpp     signals sent, delivered and taken; handlers, masks, waits for a signal
//   build_time.cpp        alarms, interval and POSIX timers, and sleeps
//   build_evidence.cpp    what the diagnosis watches: the call each process waits inside, the ends
//                         its program never used, its first bytes written
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "calls.hpp"
#include "model.hpp"
#include "trace.hpp"

namespace osserva {

class Builder {
public:
    explicit Builder(Limits limits = {});
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;

    // The launcher that starts the command runs one exec of its own first: leave it out.
    void skip_first_exec() { skip_first_exec_ = true; }
    // The descriptors the command starts with (what the watcher itself had, bar its own).
    void initial_fd(int fd, const Fd &f);
    // Whether a path is a FIFO, for FIFOs made before the run, which the record cannot tell from
    // files; the watcher asks the file system as the record comes. By default none is.
    std::function<bool(const std::string &)> is_fifo;
    // The first bytes of the file at a path, or nothing when it is not there: a start that failed
    // with ENOENT for a file that is there lacks its interpreter. The watcher asks the file system
    // as the record comes; by default nothing is known.
    std::function<std::optional<std::string>(const std::string &path)> file_start;
    // The folder the command starts in, for the relative paths of the run.
    void folder(const std::string &path) { folder_ = path; }
    // The record has each handler's return (rt_sigreturn), so the mask in force is known inside
    // handlers too; a record without them keeps each sigsuspend's mask to the call itself.
    void handler_returns_traced() { returns_traced_ = true; }
    // The watcher's own pid: a signal from it is its, not a stranger's.
    void watcher(int pid) { watcher_ = pid; }

    void add(const Event &e);
    // The same, with its call read already (the pipeline reads each call once, for every stage).
    void add(const Event &e, const Call &call);
    // The end of the record: the moot changes of masks made quiet, the lines of processes whose
    // creation was never seen made processes of their own, under the command, and what each
    // process still held told to the diagnosis.
    void finish();

    const Run &run() const { return run_; }
    // The pids (threads too) of the run's processes not seen ending, for the watcher to reach every
    // one of them when it ends the run.
    std::vector<int> live_pids() const;

private:
    // A process as the builder works on it: its facts, and its live state.
    struct Live {
        explicit Live(Process &f) : fact(f) {}
        Process &fact;
        std::unique_ptr<Process> own; // the facts of a process past the limit, which the model does not keep
        // Its number among every process made, kept or not, and its parent's (0: none): past
        // the limit a process has no id in the model, and its parent may have none either.
        long serial = 0, parent_serial = 0;

        std::map<int, Fd> fds;
        // The ends it holds just as its fork gave them: by descriptor, the programs up the tree
        // that held the end there before and passed it on (each one's facts, and when that program
        // started). A program that uses an end under the number it got tells that the programs
        // which passed it on did so on purpose (make's jobserver, named in MAKEFLAGS), not leaked it.
        struct Passer {
            Process *fact;
            double exec_time;
        };
        std::map<int, std::vector<Passer>> passed;
        std::string folder; // its current folder, as far as the record shows it ("" unknown)
        std::map<int, Disposition> disposition;
        std::map<int, uint64_t> handler_masks; // by signal: what its handler runs with blocked besides
        uint64_t mask = 0;                              // blocked signals (bit n-1 for signal n)
        std::vector<std::pair<double, uint64_t>> masks; // recent mask changes, to judge "blocked"
        // Each thread has a mask of its own: the other threads' (by number), and each one's latest step.
        std::map<int, uint64_t> thread_masks;
        std::map<int, int> thread_last;
        // By thread (0 the main one): the step that blocked each signal it has blocked, and whether
        // it changed its mask yet.
        std::map<int, std::map<int, int>> blocked_by;
        std::set<int> mask_changed;
        int children = 0;
        // Its first and latest step kept (latest: -1 once a step of it was left out past the limit,
        // so that nothing is added to a step it took before), and those the order links to.
        int first_step = -1, last_step = -1, fork_step = -1, exit_step = -1;
        // Its latest step left out past the limit: the reads or writes that would have joined it
        // join it in the count too.
        struct Dropped {
            enum Kind { Other, Write, Read } kind = Other;
            int channel = -1, thread = 0;
            std::string writer;
        } dropped;
        // Its alarm (alarm, setitimer): when it was set (-1: none to ring), in how long, how often.
        double alarm_at = -1, alarm_seconds = 0, alarm_every = 0;
        // Its POSIX timers by number: what each sends, and when it was set to run out, the same.
        struct Timer {
            int signal = SIGALRM; // 0: it starts a thread; -1: it sends nothing
            double at = -1, seconds = 0, every = 0;
        };
        std::map<int, Timer> timers;
        bool kernel_collects = false; // SIGCHLD ignored, or SA_NOCLDWAIT: its children are collected at once
        // For the order without times: channels whose last write end (or read end) this process has
        // just let go, and channels on which it has just read end of file; its next step settles them.
        std::vector<int> released, saw_end, released_read;
        // Its latest change of dispositions, while it lasts: consecutive changes of one kind (a
        // program that sets up eleven handlers at its start) make one step, with the signals listed.
        int handler_step = -1;
        int broken_pipe = -1; // the channel of its latest write that failed with EPIPE
        // Its latest failed exec, while more tries of the same search may follow: the tries so far,
        // their step (or -1 past the limit) and their place in failed_execs (or -1 past its bound).
        std::unique_ptr<FailedExec> failing; // while a search may go on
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
        // Made from its own first lines, before its parent's fork returned.
        bool made_before_fork = false;
        // Signals it took (a wait that returned one, an end it caused) before the record showed who
        // sent them: the sender's kill, logged later, is matched to them.
        struct Take {
            int signal, step;
            double time;
            Outcome outcome;
        };
        std::vector<Take> taken_before_send;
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
        // The latest signal its handler caught outside a wait for one: which, when, and from
        // which process of the run ("" none).
        struct Caught {
            int signal = 0;
            double at = -1;
            std::string from;
        } caught_outside;
        bool in_signal_wait = false; // its latest call was a pause or sigsuspend that a signal cut short
        // Its latest event was a write into a pipe that returned having written only part of its
        // bytes: a signal that comes next is what cut it short (the record tells the call's return
        // before the signal that ended it).
        bool short_write = false;
        // Inside a sigsuspend begun: the mask it had before, put back when the sigsuspend returns.
        bool suspended = false;
        uint64_t mask_before_suspend = 0;
        int ends_by = 0; // a signal delivered to it whose default action ends it: its end is that delivery
        Live *latest_child = nullptr;
        // By descriptor, what its C library did with it since its fork or its program's start, up
        // to its next write through it (FirstBytes::Buffer): a look of its own, or a buffer from
        // its parent that nothing was written out of yet.
        std::map<int, FirstBytes::Buffer> buffers;
    };

    // A channel's live state: its ends held, and the steps of the order without times.
    struct ChannelState {
        int writers = 0;   // write ends in live processes: a reader sees end of file only when none is left
        int readers = 0;   // read ends in live processes: a writer gets SIGPIPE only when none is left
        int last_reader_gone = -1;   // the step that let go of the last read end
        std::vector<int> pipe_seen;  // SIGPIPEs logged before the close of the last read end
        int last_release = -1;       // the step that let go of the last write end
        std::vector<int> end_seen;   // steps that follow a read of end of file not yet explained
        int last_write = -1;         // the step of its latest write
        std::string last_writer;
        std::vector<int> reads_ahead; // read steps logged before the writes that fed them
        // A FIFO's opens: the latest for reading, and those for writing logged before any for
        // reading. An open for writing returns only once a reader has opened, whichever the
        // record tells first.
        int read_open = -1;
        std::vector<int> write_opens_ahead;
    };

    // Matching a signal's delivery to its send.
    struct SignalState {
        int sender_pid = 0, receiver_pid = 0; // receiver 0: a group
        std::vector<int> reached;             // a group's: the pids it was delivered to
        int send_step = -1;
        // Delivered before the record showed the sender's kill (the receiver's line came first):
        // the kill, when it comes, is this one's send.
        bool awaiting_send = false;
        int deliver_step = -1;
    };

    // build_processes.cpp
    Live *process_of(int pid);
    Live *shown_by_pid(int pid);
    // The process made, or nullptr past every bound (it is only counted).
    Live *create(int pid, Live *parent, double time, int thread = 0);
    void forget(Live *p);
    static size_t weight(const Event &e);
    void adopt(std::map<int, std::vector<Event>>::iterator it);
    void apply(Live &p, const Event &e);
    void apply(Live &p, const Event &e, const Call &call);
    void take(Live &p, const Call &c);
    int step(Live &p, Step s);
    void drop_step(Live &p, const Step &s);
    void order_by_ends(int index, const std::vector<int> &saw_end, const std::vector<int> &released_read,
                       const std::vector<int> &released);
    void merge_after(Step &s, int before);
    void on(Live &p, const Call &c, const Fork &f);
    void on(Live &p, const Call &c, const ExecCall &x);
    void failed_exec(Live &p, const Call &c, const ExecCall &x);
    void found_after_search(Live &p);
    void on(Live &p, const Call &c, const Wait &w);
    void ended(Live &p, const Event &e);
    void stopped(Live &p, const Event &e);

    // build_channels.cpp
    void on(Live &p, const Call &c, const Pipe &x);
    void on(Live &p, const Call &c, const Dup &d);
    void on(Live &p, const Call &c, const SetCloexec &s);
    void on(Live &p, const Call &c, const Close &x);
    void on(Live &p, const Call &c, const CloseRange &r);
    void on(Live &p, const Call &c, const Open &o);
    void on(Live &p, const Call &c, const MakeFifo &m);
    void on(Live &p, const Call &c, const Unlink &u);
    void on(Live &p, const Call &c, const Transfer &t);
    void count_bytes(Live &p, const Call &c, const Transfer &t);
    void hold(const Fd &f);
    void let_go(Live &p, const Fd &f);
    void set_fd(Live &p, int fd, Fd f);
    void close_fd(Live &p, int fd);
    int channel_of(const Descriptor &d);
    int new_channel(Channel::Kind kind, const std::string &path, Live *maker, double time);

    // build_signals.cpp
    void on(Live &p, const Call &c, const Kill &k);
    void on(Live &p, const Call &c, const Action &a);
    void on(Live &p, const Call &c, const Mask &m);
    void on(Live &p, const Call &c, const Suspend &s);
    void on(Live &p, const Call &c, const TimedWait &w);
    void on(Live &p, const Call &c, const Session &s);
    void on(Live &p, const Call &c, const Group &g);
    void tell(Live &p, int index);
    void quiet_before_exec(Live &p);
    void signal(Live &p, const Event &e);
    int record_of(Live &p, const Event &e);
    bool may_take(size_t signal, int sig, const Live &p) const;
    int group_send(Live &p, const SignalRecord &s, int step);
    bool send_of_delivery(Live &p, const SignalRecord &s, int receiver_pid, int step);
    void taken_already(const SignalRecord &s, int receiver_pid, int step);
    void after_last_reader(Live &p, int deliver);
    void deliver(int signal, const Live &p, double time, Outcome outcome);
    void taken(Live &p, int sig, double time, Outcome outcome, int step = -1);
    void set_mask(Live &p, double time, uint64_t mask);
    void mask_in_force(Live &p, double time, uint64_t mask);
    void on(Live &p, const Call &c, const HandlerReturn &r);
    uint64_t mask_at(const Live &p, double time) const;
    ChildSignals *child_signals_of(const std::string &parent);

    // build_time.cpp
    void on(Live &p, const Call &c, const Alarm &a);
    void on(Live &p, const Call &c, const TimerMake &t);
    void on(Live &p, const Call &c, const TimerSet &t);
    void on(Live &p, const Call &c, const TimerDelete &t);
    void on(Live &p, const Call &c, const Sleep &s);
    void alarms_pending(Live &p);
    bool rang(Live &p, const Event &e, SignalRecord &s);

    // build_evidence.cpp
    void note_evidence(Live &p, const Call &c);
    void note_waiting(Live &p, const Call &c);
    void note_used(Live &p, const Call &c);
    void note_first_bytes(Live &p, const Call &c, const Transfer &t);
    void note_buffers(Live &p, const Call &c);
    void note_signal(Live &p, const Event &e);
    void note_end(Live &p);

    // Calls that make nothing the model keeps.
    void on(Live &, const Call &, const Other &) {}
    void on(Live &, const Call &, const Resumed &) {}
    void on(Live &, const Call &, const Touch &) {}
    void on(Live &, const Call &, const Ask &) {}

    Run run_;
    Limits limits_;
    bool skip_first_exec_ = false;
    int watcher_ = 0;
    bool returns_traced_ = false;
    std::string folder_;
    std::vector<ChannelState> channel_states_; // by channel, as Run::channels
    std::vector<SignalState> signal_states_;   // by signal, as Run::signals
    std::vector<std::unique_ptr<Live>> shown_; // in creation order, up to the limit
    std::map<int, std::unique_ptr<Live>> extra_; // alive beyond the limit, by pid
    static constexpr size_t max_extra = 1 << 13;
    // Inside a call that makes a process (not a thread), from its first half to its return.
    // By the thread that called: a child starts with that thread's mask.
    std::map<Live *, int> creating_;
    std::map<int, Live *> live_;                 // by pid (threads too)
    std::map<int, Live *> ended_;                // ended, not yet collected by a wait, by pid
    std::map<int, int> threads_;                 // a thread's pid -> its number in its process
    // Sends past the limit of signals, by sender, signal and receiver (0: a group), not yet delivered.
    std::map<std::tuple<int, int, int>, int> more_sends_;
    int thread_ = 0;                             // the thread of the event being applied
    bool delayed_ = false;                       // the call being applied was held by the tracer
    std::map<int, std::vector<Event>> waiting_;  // events of pids not yet known to be created
    size_t waiting_bytes_ = 0;                   // about what they cost, up to max_waiting
    static constexpr size_t max_waiting = 4 << 20;
    std::map<int, Live *> made_before_fork_;     // made from their own first lines, fork not yet returned
    // A child's or thread's first change of mask that only unblocks, and the creator's steps that
    // had blocked those signals.
    struct Restore {
        int step;
        std::vector<std::pair<int, int>> blocks; // signal, the step that blocked it (-1: none known)
    };
    std::vector<Restore> restores_;
    std::map<unsigned long, int> pipes_;         // inode -> channel
    std::map<std::string, int> fifos_;           // path -> channel
    std::map<int, Fd> initial_;
    Live *root_ = nullptr;
    long made_ = 0; // processes made so far, kept or not
};

} // namespace osserva
