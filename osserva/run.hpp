// The run model, built from Events only: the processes by their role in the run (P, P.1, P.1.2),
// each one's descriptor table and signal state, the channels (pipes and FIFOs) with who held which
// end and how many bytes went through, the signals from sender to receiver, and the short list of
// steps the timeline shows. Only this file knows what a fork, a dup2 or a close means.
//
// It keeps what the report shows and no more: ended processes keep their story but lose their
// descriptor tables, and past fixed limits (processes, channels, signals, steps) the model counts
// instead of keeping, so its memory does not grow with the length of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "trace.hpp"

namespace osserva {

enum End { NoEnd = 0, ReadEnd = 1, WriteEnd = 2, BothEnds = 3 };

struct Fd {
    int channel = -1;     // index into Run::channels, or -1
    int end = NoEnd;      // which end of the channel
    bool cloexec = false; // closed by the next exec
    std::string what;     // as the engine describes it: a path, "pipe:[7801]", "/dev/pts/0"
};

struct Exec {
    std::string path;
    std::vector<std::string> argv;
};

struct Process {
    std::string role, parent;
    double start = 0, end = 0;
    bool ended = false, killed = false, core = false;
    int status = 0;         // exit status, or the number of the signal that killed it
    std::vector<Exec> execs;
    // Live state, dropped when the process ends.
    int pid = 0;
    std::map<int, Fd> fds;
    std::map<int, int> disposition;  // signal -> 0 default, 1 ignored, 2 handler
    uint64_t mask = 0;               // blocked signals (bit n-1 for signal n)
    std::vector<std::pair<double, uint64_t>> masks; // recent mask changes, to judge "blocked"
    int children = 0;
    int first_step = -1, last_step = -1, fork_step = -1, exit_step = -1;
    bool hidden = false; // the launcher before the command's own exec: not part of the story
    double alarm_set = -1;
    long alarm_seconds = 0;
    // For the order without times: channels whose last write end this process has just let go,
    // and channels on which it has just read end of file; its next step settles both.
    std::vector<int> released, saw_end;
    // Its latest change of dispositions, while it lasts: consecutive changes of one kind (a
    // program that sets up eleven handlers at its start) make one line, so the signals listed.
    std::vector<std::string> handler_signals;
    int handler_how = -1, handler_step = -1, handler_call = -1;
};

struct Holding {
    std::string role, program;
    int fd = -1;
    int end = NoEnd;
};

struct Channel {
    std::string name;      // "pipe A", or "FIFO /tmp/f_from_P_to_F"
    bool fifo = false;
    std::string maker;     // the process that made it ("" for a FIFO made before the run)
    double made = 0;
    int read_fd = -1, write_fd = -1; // as the maker got them (pipes)
    std::vector<Holding> holders;    // who held an end when it started a program
    std::vector<std::pair<std::string, long>> written, read; // bytes by process, first come first
    int open = 0;        // descriptors on it in live processes
    int writers = 0;     // of those, write ends: a reader sees end of file only when none is left
    int last_release = -1;          // the step that let go of the last write end
    std::vector<int> end_seen;      // steps that follow a read of end of file not yet explained
    int last_write = -1; // the step of its latest write, for the order without times
    std::string last_writer;
    long written_total = 0, read_total = 0;
    std::vector<int> reads_ahead; // read steps logged before the writes that fed them
};

struct Inherited {
    std::string role, program, what;
    int fd = -1;
};

struct SignalRecord {
    std::string name;
    std::string sender;   // a role, "the kernel", "the alarm", or "a process outside the run"
    std::string receiver; // a role, or a description of a group
    double sent = -1, delivered = -1;
    bool is_delivered = false;
    bool blocked = false; // blocked in the receiver when sent: it waited, pending
    std::string outcome;  // "its handler ran", "ignored", "killed it", ...
    long alarm_seconds = -1; // from an alarm of this many seconds
    double alarm_set = -1;
    int send_step = -1;
    // Matching a delivery to its send.
    int sender_pid = 0, receiver_pid = 0;
};

struct SignalCall {
    std::string role, text; // "blocks SIGUSR1", "sets a handler for SIGUSR1", "waits in sigsuspend..."
    double time = 0;
};

struct Step {
    enum Kind { Fork, Exec, Pipe, Dup, Close, FifoMake, FifoOpen, Write, Read, Send, Deliver,
                Mask, Handler, Sleep, Alarm, Pause, Wait, Exit } kind = Exit;
    double time = 0;
    std::string role, text;
    std::string peer;    // Fork: the child; Send: the receiver; Deliver: the sender; Read: the writer; Wait: the child
    std::string signal;  // Send, Deliver: the signal's name
    std::string outcome; // Deliver: what it did ("its handler ran")
    int channel = -1;
    long bytes = 0;
    std::vector<int> after; // steps of other processes that come before this one
};

struct Limits {
    size_t processes = 500, channels = 200, signals = 500, steps = 1000, signal_calls = 300;
};

class Run {
public:
    explicit Run(Limits limits = {});
    // The launcher that starts the command runs one exec of its own first: leave it out.
    void skip_first_exec() { skip_first_exec_ = true; }
    // The descriptors the command starts with (what the watcher itself had, bar its own).
    void initial_fd(int fd, const std::string &what, int end);
    // Whether a path is a FIFO (for FIFOs made before the run); by default the file system says.
    std::function<bool(const std::string &)> is_fifo;

    void add(const Event &e);
    // The end of the trace: processes never seen ending are marked so.
    void finish();

    // The model, for the renderers.
    std::vector<const Process *> processes() const;
    std::vector<Channel> channels;
    std::vector<Inherited> inherited;
    std::vector<SignalRecord> signals;
    std::vector<SignalCall> signal_calls;
    std::vector<Step> steps;
    size_t hidden_processes = 0, hidden_channels = 0, hidden_signals = 0, hidden_steps = 0,
           hidden_signal_calls = 0;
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
    Process *process_of(int pid);
    Process *create(int pid, Process *parent, double time);
    void apply(Process &p, const Event &e);
    void call(Process &p, const Event &e);
    void ended(Process &p, const Event &e);
    void signal(Process &p, const Event &e);
    void deliver(SignalRecord &s, const Process &p, double time, const std::string &outcome);
    void taken(Process &p, const std::string &name, double time, const std::string &outcome);
    int step(Process &p, Step::Kind kind, double time, const std::string &text);
    void merge_after(Step &s, int before);
    void hold(const Fd &f);
    void let_go(Process &p, const Fd &f);
    void set_fd(Process &p, int fd, Fd f);
    void close_fd(Process &p, int fd);
    int channel_of(const Descriptor &d);
    int new_channel(const std::string &name, bool fifo, Process *maker, double time);
    void count_bytes(Process &p, const Event &e, bool writing);
    void exec(Process &p, const Event &e);
    void set_mask(Process &p, double time, uint64_t mask);
    uint64_t mask_at(const Process &p, double time) const;
    int signal_call(Process &p, double time, const std::string &text);
    std::string describe(const Fd &f) const;

    Limits limits_;
    bool skip_first_exec_ = false;
    std::vector<std::unique_ptr<Process>> shown_;   // in creation order, up to the limit
    std::map<int, std::unique_ptr<Process>> extra_; // alive beyond the limit, by pid
    std::map<int, Process *> live_;                 // by pid (threads too)
    std::map<int, std::vector<Event>> waiting_;     // events of pids not yet known to be created
    std::map<unsigned long, int> pipes_;            // inode -> channel
    std::map<std::string, int> fifos_;              // path -> channel
    std::map<int, Fd> initial_;
    Process *root_ = nullptr;
    int root_pid_ = 0;
};

// Roles in the order of the tree: P, P.1, P.1.1, P.1.2, P.2 (numbers compared as numbers).
bool role_before(const std::string &a, const std::string &b);

std::string end_name(int end);

// Arguments as a shell would take them back: "sh -c 'echo x | cat'".
std::string join_args(const std::vector<std::string> &argv);

// An exec as the report and the timeline tell it: "exec ./karsk.x (arguments: karsk.x 3)", the
// arguments left out when they are the path alone.
std::string exec_text(const Exec &x);

// "1 byte", "17 bytes".
std::string bytes_text(long n);

} // namespace osserva
