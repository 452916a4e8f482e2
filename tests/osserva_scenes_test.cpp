// osserva held against the kernel itself. Each scene is a short script of processes, pipes and
// signals, drawn from a seed (or kept in tests/scenes), that scene_interp.x runs under
// osserva.x --no-times --json; at each checkpoint a process of the scene wrote down what /proc said
// of it, and every call's result. The judge holds osserva's document against that:
//   - each process's parent (pids mapped to roles through the fork results and the checkpoints);
//   - each process's end, against the status its parent's wait collected (or its own exit);
//   - the timeline's order against the order the kernel forces: a fork before its child's steps, an
//     exit before the wait that collects it, a send before the delivery it makes, a write before the
//     read that takes its last byte;
//   - the bytes written and read in all, against what the calls returned;
//   - at each checkpoint, the pipe and FIFO ends the process held (which channel, which end), as the
//     JSON's steps build them up (pipe, dup, close, fifo_open, fork, exec), against /proc/self/fd
//     and fdinfo; and its handlers, ignored signals and mask (handler and mask steps, fork, exec)
//     against SigCgt, SigIgn and SigBlk.
// What is not judged, because the JSON does not carry it (a table of each process's descriptors,
// dispositions, mask and pending signals at every step would let all of it be):
//   - close-on-exec: no step says which descriptors have it; it shows only in which ends a process
//     still held when it started a program (channels[].holders), and that is how the judge applies
//     an exec. A holder is named by the program's path, so a process that starts a second program
//     leaves its table unknown from then on (the generator makes at most one exec per process).
//   - descriptors that are no pipe or FIFO (files, sockets, a signalfd): the model keeps no channel
//     for them.
//   - pending signals (the checkpoints write SigPnd and ShdPnd down): no step says a signal is
//     pending, and a send to oneself while blocked, an unblock, a sigsuspend's own mask and a
//     fork's empty set would have to be replayed from sends and masks alone; a signal from another
//     process is ordered against the receiver's checkpoint only as the record's lines came, which
//     the kernel does not force.
//   - a thread's own mask: only the first thread's mask steps build the process's mask.
// The CI list is a fixed set of seeds and the kept scenes; tests/scenes/known.txt names the scenes
// that still disagree, kept out of it until the model is mended. OSSERVA_SCENES_SECONDS=N (make
// scenes SECONDS=N) runs random seeds for N seconds and prints each disagreement, shrunk.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "watching.hpp"

using nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------------
// The scene's text: operations, one a line; a line that ends in "{" opens a block closed by "}".

struct Line {
    std::string text;
    std::vector<Line> body;
    bool block = false;
};

std::vector<std::string> words_of(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::vector<Line> parse_script(const std::string &text)
{
    std::vector<Line> top;
    std::vector<std::vector<Line> *> open = {&top};
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);) {
        auto w = words_of(raw);
        if (w.empty() || w[0][0] == '#')
            continue;
        if (w[0] == "}") {
            if (open.size() > 1)
                open.pop_back();
            continue;
        }
        bool block = w.back() == "{";
        if (block)
            w.pop_back();
        std::string t;
        for (const auto &x : w)
            t += (t.empty() ? "" : " ") + x;
        open.back()->push_back({t, {}, block});
        if (block)
            open.push_back(&open.back()->back().body);
    }
    return top;
}

void print_lines(const std::vector<Line> &lines, int depth, std::string &out)
{
    for (const Line &l : lines) {
        out += std::string(depth * 2, ' ') + l.text + (l.block ? " {" : "") + "\n";
        if (l.block) {
            print_lines(l.body, depth + 1, out);
            out += std::string(depth * 2, ' ') + "}\n";
        }
    }
}

std::string print_script(const std::vector<Line> &lines)
{
    std::string out;
    print_lines(lines, 0, out);
    return out;
}

size_t count_ops(const std::vector<Line> &lines)
{
    size_t n = 0;
    for (const Line &l : lines)
        n += 1 + count_ops(l.body);
    return n;
}

// The script with its op-th operation (counted in order, blocks included) left out.
bool drop_op(std::vector<Line> &lines, size_t &op)
{
    for (size_t n = 0; n < lines.size(); n++) {
        if (op == 0) {
            lines.erase(lines.begin() + static_cast<long>(n));
            return true;
        }
        op--;
        if (drop_op(lines[n].body, op))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The generator: scenes that cannot hang. Every blocking call has a partner that is sure to come:
// a read of exactly the bytes its writer writes, a FIFO opened at both ends, a signal waited for
// that the parent sends and that stays blocked until then, waits only for children that end on
// their own or are killed. Signals that reach processes the generator does not follow step by step
// (a group's, a sibling's) are ignored everywhere (SIGHUP, ignored before the first fork and never
// changed), or handled (SIGUSR1, in processes that never exec).

// The generator can leave out a shape of scene (resethand, recvfd, fd_path, pidfd_send,
// close_range, clone_parent, raw_clone), each by its name in tests/scenes/known.txt: while osserva gets one wrong, the
// suite's seeded scenes leave it out (the kept scene of that name shows it), so that the seeds
// still judge everything else.
class Generator {
public:
    Generator(uint64_t seed, std::string dir, std::set<std::string> left_out = {})
        : rng_(seed), dir_(std::move(dir)), left_out_(std::move(left_out))
    {
    }
    std::string scene();

private:
    bool shape(const char *name) const { return !left_out_.count(name); }
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return pick(100) < percent; }
    void emit(const std::string &line) { out_ += std::string(depth_ * 2, ' ') + line + "\n"; }
    void open_block(const std::string &line) { emit(line + " {"), depth_++; }
    void close_block() { depth_--, emit("}"); }
    void spare_ops(int count);
    void own_signal_ops(bool may_exec);
    void child(int n, bool execs);
    void child_sends(int n);
    void parents_end();
    std::string signal_send(const std::string &to, const char *sig);

    std::mt19937_64 rng_;
    std::string dir_, out_;
    std::set<std::string> left_out_;
    int depth_ = 0;
    int spares_ = 0;                  // spare pipes made by the first process: sp0r/sp0w, ...
    std::vector<std::string> spare_fds; // names of descriptors that copies made, closable freely
    // Spare ends closed: their numbers may be a later pipe's, so their names are used no more.
    std::set<std::string> closed_;
    struct Child {
        std::string name, data_read, data_write, fifo;
        long bytes = 0;
        bool writes = true;    // the child writes to its parent (else reads from it)
        bool waits_usr2 = false; // waits for SIGUSR2 from its parent
        bool killed = false;   // its parent ends it with SIGTERM once the data is through
        bool vfork_exit = false;
        bool own_session = false; // it made a session of its own (setsid): out of the scene's group
        bool beside = false; // made by clone with CLONE_PARENT: a child of P's parent, not of P
    };
    std::vector<Child> children_;
    bool chld_ignored_ = false;
};

std::string Generator::signal_send(const std::string &to, const char *sig)
{
    static const char *calls[] = {"kill", "sigqueue", "pidfd_send"};
    return std::string(calls[pick(shape("pidfd_send") ? 3 : 2)]) + " " + to + " " + sig;
}

// Copies, closes and flags on the spare pipes, which no data goes through.
void Generator::spare_ops(int count)
{
    for (int i = 0; i < count && spares_ > 0; i++) {
        std::string p = "sp" + std::to_string(pick(spares_));
        std::string end = p + (chance(50) ? "r" : "w");
        std::string copy = "cp" + std::to_string(rng_() % 1000);
        if (closed_.count(end))
            continue;
        switch (pick(9)) {
        case 0: emit("dup " + end + " " + copy), spare_fds.push_back(copy); break;
        case 1: emit("dup2 " + end + " " + std::to_string(100 + pick(20))); break;
        case 2: emit("dup3 " + end + " " + std::to_string(100 + pick(20)) + (chance(50) ? " cloexec" : "")); break;
        case 3: emit("dupfd " + end + " " + std::to_string(60 + pick(10)) + " " + copy + (chance(50) ? " cloexec" : "")),
                spare_fds.push_back(copy);
                break;
        case 4: emit("setfd " + end + " " + std::to_string(pick(2))); break;
        case 5:
            if (shape("close_range"))
                emit("close_range 100 119" + std::string(chance(30) ? " cloexec" : ""));
            break;
        case 6:
            if (shape("fd_path")) {
                emit("open " + copy + (chance(50) ? " fd:" : " procfd:") + end + (end.back() == 'r' ? " r" : " w"));
                spare_fds.push_back(copy);
            }
            break;
        case 7:
            if (!spare_fds.empty()) {
                size_t which = static_cast<size_t>(pick(static_cast<int>(spare_fds.size())));
                emit("close " + spare_fds[which]);
                spare_fds.erase(spare_fds.begin() + static_cast<long>(which));
            }
            break;
        default: emit("close " + end), closed_.insert(end); break;
        }
    }
}

// A process's own handlers, masks and signals to itself; none of them ends it.
void Generator::own_signal_ops(bool may_exec)
{
    for (int i = pick(4); i > 0; i--) {
        switch (pick(8)) {
        case 0: emit("handler TERM " + std::string(chance(50) ? "ignore" : "default")); break;
        case 1: emit("handler WINCH handle" + std::string(chance(50) ? " restart" : "") +
                     (chance(30) ? " mask=URG" : "") + (chance(30) ? " nodefer" : ""));
                break;
        case 2: emit("block URG WINCH"); break;
        case 3: emit("unblock WINCH"); break;
        case 4: emit("raise WINCH"); break;
        case 5: emit("tgkill self URG"); break;
        case 6:
            if (shape("resethand"))
                emit("handler URG handle resethand"), emit("raise URG");
            break;
        default: emit(may_exec ? "exec_missing" : "setmask USR2 URG"); break;
        }
    }
}

// A child's signals to its sibling, its parent and the scene's group, and a pipe end it passes
// itself over a socket.
void Generator::child_sends(int n)
{
    const Child &c = children_[static_cast<size_t>(n)];
    // A sibling is signalled only while its pid is sure to be the scene's: it was not collected yet,
    // because this child writes to their parent, who reads that before any wait; and it has not
    // ended either when SIGCHLD is ignored (the kernel would have reaped it at once).
    const Child &sibling = children_[static_cast<size_t>(n > 0 ? n - 1 : 0)];
    bool sibling_lasts = !sibling.vfork_exit && (sibling.waits_usr2 || sibling.killed);
    // A sibling beside P is collected by P's parent, outside the scene, whenever it ends.
    if (n > 0 && c.writes && (!(chld_ignored_ || sibling.beside) || sibling_lasts) && chance(40))
        emit("kill " + sibling.name + " HUP");
    // P's parent is outside the scene: a child beside P has no parent it may signal.
    if (!c.beside && chance(30))
        emit(signal_send("parent", chance(50) ? "HUP" : "USR1"));
    if (!c.own_session && chance(20))
        emit("kill group HUP");
    if (shape("recvfd") && !closed_.count("sp0r") && chance(20)) {
        emit("socketpair so" + std::to_string(n) + "a so" + std::to_string(n) + "b");
        emit("sendfd so" + std::to_string(n) + "a sp0r");
        emit("recvfd so" + std::to_string(n) + "b got" + std::to_string(n));
        emit("checkpoint");
    }
}

void Generator::child(int n, bool execs)
{
    Child &c = children_[static_cast<size_t>(n)];
    emit("checkpoint");
    if (chance(20))
        emit("setsid"), emit("checkpoint"), c.own_session = true;
    // The other ends of the data channel are its parent's: closed here, as a program that only
    // writes (or only reads) does, or kept.
    if (c.fifo.empty() && chance(60))
        emit("close " + (c.writes ? c.data_read : c.data_write));
    spare_ops(pick(3));
    own_signal_ops(true);
    child_sends(n);
    emit("checkpoint");
    if (execs) {
        emit("exec scene-exec-" + std::to_string(n));
        emit("checkpoint");
    }
    std::string data_fd = c.writes ? c.data_write : c.data_read;
    if (!c.fifo.empty()) {
        emit("open ff" + std::to_string(n) + " " + c.fifo + (c.writes ? " w" : " r"));
        data_fd = "ff" + std::to_string(n);
    }
    if (c.writes && !execs && chance(30)) {
        open_block("thread");
        emit("write " + data_fd + " 10");
        close_block();
        emit("write " + data_fd + " " + std::to_string(c.bytes - 10));
    } else {
        emit(std::string(c.writes ? "write " : "read ") + data_fd + " " + std::to_string(c.bytes));
    }
    emit("checkpoint");
    if (chance(25)) {
        open_block("fork g" + std::to_string(n));
        emit("checkpoint");
        if (!c.own_session && chance(50))
            emit("kill parent HUP");
        emit("exit " + std::to_string(pick(5)));
        close_block();
        emit(chance(50) ? "waitpid g" + std::to_string(n) : "wait");
    }
    if (c.waits_usr2) {
        switch (pick(3)) {
        case 0: emit("sigwaitinfo USR2"); break;
        case 1: emit("signalfd sf USR2"), emit("sfdread sf"); break;
        default: emit("handler USR2 handle"), emit("sigsuspend URG"); break;
        }
        emit("checkpoint");
    }
    if (c.killed) {
        // Its parent's SIGTERM may come only once every call before has been written down: a
        // child killed between a read and its line in the log would leave the judge a read that
        // the log does not have. It says so by a byte on a pipe of its own.
        emit("ready rdy" + std::to_string(n) + "w");
        emit("sleep 5000");
    } else if (chance(20)) {
        emit("handler ALRM handle"), emit("setitimer 5 5"), emit("pause"), emit("setitimer 0");
    }
    emit("checkpoint");
    switch (pick(6)) {
    case 0: emit("abort"); break;
    case 1: emit("kill self TERM"), emit("exit 9"); break;
    case 2: emit("_exit " + std::to_string(pick(100))); break;
    default: emit("exit " + std::to_string(pick(100))); break;
    }
}

std::string Generator::scene()
{
    // A group of its own, which the group's signals may reach; osserva starts the command as the
    // leader of a group already (so setsid would fail), and setpgid keeps that group.
    emit("setpgid");
    emit("checkpoint");
    emit("handler HUP ignore");
    emit("handler USR1 handle" + std::string(chance(50) ? " restart" : ""));
    emit("block USR2");
    if (chance(20))
        emit("alarm 30");
    chld_ignored_ = chance(15);
    if (chld_ignored_)
        emit("handler CHLD ignore");
    spares_ = 1 + pick(2);
    for (int i = 0; i < spares_; i++) {
        std::string p = "sp" + std::to_string(i);
        emit((chance(50) ? "pipe " : "pipe2 ") + p + "r " + p + "w" + (chance(40) ? " cloexec" : ""));
    }
    spare_ops(pick(4));
    own_signal_ops(false);
    if (chance(20)) {
        // A write into a pipe that no one can read any more, with SIGPIPE ignored: EPIPE, no bytes.
        emit("handler PIPE ignore"), emit("pipe ep0r ep0w"), emit("close ep0r"), emit("write ep0w 10");
    }
    emit("checkpoint");
    int count = 1 + pick(3);
    for (int n = 0; n < count; n++) {
        Child c;
        c.name = "c" + std::to_string(n);
        c.bytes = shape("big_write") && chance(40) ? 65536 + 1 + pick(100000) : 11 + pick(1000);
        c.writes = chance(60);
        c.waits_usr2 = chance(40);
        c.killed = !c.waits_usr2 && chance(25);
        c.vfork_exit = chance(10);
        std::string pipe = "d" + std::to_string(n);
        c.data_read = pipe + "r", c.data_write = pipe + "w";
        if (chance(20)) {
            c.fifo = dir_ + "/fifo" + std::to_string(n);
            emit("mkfifo " + c.fifo);
        } else {
            emit("pipe " + c.data_read + " " + c.data_write);
        }
        if (c.killed && !c.vfork_exit)
            emit("pipe rdy" + std::to_string(n) + "r rdy" + std::to_string(n) + "w");
        children_.push_back(c);
        if (c.vfork_exit) {
            emit("vfork_exit " + c.name + " " + std::to_string(pick(10)));
            children_.back().bytes = 0;
            continue;
        }
        bool execs = chance(30);
        const char *call = execs && chance(50) ? "vfork" : shape("raw_clone") && chance(20) ? "clone" : "fork";
        // A clone with CLONE_PARENT: P makes a child of its own parent, which P cannot wait for.
        children_.back().beside = std::string(call) == "clone" && chance(30) && shape("clone_parent");
        // The copies a child makes are names of the child's only.
        std::vector<std::string> parents_copies = spare_fds;
        std::set<std::string> parents_closed = closed_;
        open_block(std::string(call) + " " + c.name + (children_.back().beside ? " parent" : ""));
        child(n, execs && std::string(call) != "vfork");
        close_block();
        spare_fds = parents_copies;
        closed_ = parents_closed;
        if (c.fifo.empty() && chance(70))
            emit("close " + (c.writes ? c.data_write : c.data_read));
        if (!c.fifo.empty()) {
            emit("open pf" + std::to_string(n) + " " + c.fifo + (c.writes ? " r" : " w"));
            if (chance(50))
                emit("unlink " + c.fifo);
        }
    }
    parents_end();
    return out_;
}

// P's part once its children are made: their data, their signals, their collection, its exit.
void Generator::parents_end()
{
    emit("checkpoint");
    for (const Child &c : children_) {
        if (c.vfork_exit)
            continue;
        std::string n = c.name.substr(1);
        std::string fd = c.fifo.empty() ? (c.writes ? c.data_read : c.data_write) : "pf" + n;
        emit(std::string(c.writes ? "read " : "write ") + fd + " " + std::to_string(c.bytes));
    }
    emit("checkpoint");
    for (const Child &c : children_) {
        // A child that ended at once is signalled while it waits to be collected, not once the
        // kernel has reaped it (SIGCHLD ignored).
        if (c.waits_usr2 && !(c.vfork_exit && chld_ignored_))
            emit(signal_send(c.name, "USR2"));
        if (c.killed && !c.vfork_exit)
            emit("read rdy" + c.name.substr(1) + "r 1"), emit(signal_send(c.name, "TERM"));
    }
    if (chance(30))
        emit("kill group HUP");
    for (const Child &c : children_) {
        switch (pick(4)) {
        case 0: emit("waitpid " + c.name + " nohang"), emit("waitpid " + c.name); break;
        case 1: emit("waitid " + c.name); break;
        case 2: emit("wait"); break;
        default: emit("waitpid " + c.name); break;
        }
    }
    emit("waitall");
    emit("checkpoint");
    // Not 1, 2 or 123 to 127, which osserva.x itself ends with when it could not watch.
    emit("exit " + std::to_string(3 * pick(4)));
}

// ---------------------------------------------------------------------------------------------
// What the kernel wrote down: the scene's log.

struct Checkpoint {
    int pid = 0, number = 0, ppid = 0;
    uint64_t blocked = 0, ignored = 0, caught = 0, pending = 0;
    struct Held {
        std::string target;
        int access = 0; // O_ACCMODE of its flags
        bool cloexec = false;
        long inode = 0;
    };
    std::map<int, Held> fds;
};

struct OpResult {
    int pid = 0, index = 0;
    std::string call;
    long value = 0;
    int error = 0;
};

struct Log {
    Checkpoint start; // the scene's first process as it started, before its first operation
    std::vector<Checkpoint> checkpoints;
    std::vector<OpResult> ops;
    std::map<int, std::string> waited; // child pid: "exited N", "killed S", "killed S core"
    std::map<int, int> ended;          // pid: the status it chose to end with
    std::vector<std::string> invalid;
};

Log read_log(const std::string &text)
{
    Log log;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto w = words_of(line);
        if (w.empty())
            continue;
        if (w[0] == "op" && w.size() >= 6) {
            log.ops.push_back({std::stoi(w[1]), std::stoi(w[2]), w[3], std::stol(w[4]), std::stoi(w[5])});
        } else if (w[0] == "waited" && w.size() >= 5 && w[4] != "none") {
            std::string how;
            for (size_t n = 4; n < w.size(); n++)
                how += (how.empty() ? "" : " ") + w[n];
            log.waited[std::stoi(w[3])] = how;
        } else if (w[0] == "end" && w.size() >= 3) {
            log.ended[std::stoi(w[1])] = std::stoi(w[2]);
        } else if (w[0] == "invalid") {
            log.invalid.push_back(line);
        } else if ((w[0] == "cp" || w[0] == "start") && w.size() >= 3) {
            Checkpoint c;
            c.pid = std::stoi(w[1]);
            c.number = std::stoi(w[2]);
            for (size_t n = 3; n < w.size(); n++) {
                size_t eq = w[n].find('=');
                std::string key = w[n].substr(0, eq), v = w[n].substr(eq + 1);
                if (key == "ppid")
                    c.ppid = std::stoi(v);
                else if (key == "blk")
                    c.blocked = std::stoull(v, nullptr, 16);
                else if (key == "ign")
                    c.ignored = std::stoull(v, nullptr, 16);
                else if (key == "cgt")
                    c.caught = std::stoull(v, nullptr, 16);
                else if (key == "pnd" || key == "shd")
                    c.pending |= std::stoull(v, nullptr, 16);
                else if (key == "fd") {
                    // fd=N:target:flags:inode (a target's spaces written as '_')
                    size_t a = v.find(':'), z = v.rfind(':'), y = v.rfind(':', z - 1);
                    Checkpoint::Held h;
                    h.target = v.substr(a + 1, y - a - 1);
                    long flags = std::stol(v.substr(y + 1, z - y - 1), nullptr, 8);
                    h.access = static_cast<int>(flags & 3);
                    h.cloexec = flags & 02000000;
                    h.inode = std::atol(v.substr(z + 1).c_str());
                    c.fds[std::stoi(v.substr(0, a))] = h;
                }
            }
            (w[0] == "cp" ? log.checkpoints.push_back(c) : void(log.start = c));
        }
    }
    return log;
}

// ---------------------------------------------------------------------------------------------
// The judge.

int signal_number(const std::string &name)
{
    for (int s = 1; s < 65; s++) {
        const char *abbrev = sigabbrev_np(s);
        if (abbrev && name == std::string("SIG") + abbrev)
            return s;
    }
    // Names that sigabbrev_np does not give: the real-time range's ends, and SIGIO (as SIGPOLL).
    if (name == "SIGRTMIN")
        return SIGRTMIN;
    if (name == "SIGRTMAX")
        return SIGRTMAX;
    if (name == "SIGIO" || name == "SIGPOLL")
        return SIGIO;
    if (name.rfind("SIGRTMIN+", 0) == 0)
        return SIGRTMIN + std::stoi(name.substr(9));
    if (name.rfind("signal ", 0) == 0)
        return std::stoi(name.substr(7));
    return 0;
}

// A signal's bit in /proc's masks; none for a name the judge does not know (0).
uint64_t bit(int sig) { return sig > 0 && sig < 65 ? 1ull << (sig - 1) : 0; }

// The bits a process's own calls decide: not SIGKILL and SIGSTOP, nor the C library's own (32, 33),
// whose handlers osserva leaves out on purpose.
const uint64_t judged_bits = ~(bit(SIGKILL) | bit(SIGSTOP) | bit(32) | bit(33));

std::string signal_list(uint64_t bits)
{
    std::string out;
    for (int s = 1; s < 65; s++)
        if (bits & bit(s))
            out += (out.empty() ? "" : ",") + (sigabbrev_np(s) ? std::string(sigabbrev_np(s)) : std::to_string(s));
    return out.empty() ? "none" : out;
}

struct Verdict {
    bool valid = true;             // the scene ran as written (else: no judgement)
    std::string why_invalid;
    std::vector<std::string> disagreements; // each "kind: details"
};

// A process as the JSON's steps have built it up so far.
struct Built {
    std::map<int, std::pair<int, std::string>> fds; // fd: channel, end
    bool fds_known = true;
    std::map<int, std::string> disposition;         // signal: "handler" or "ignore"
    uint64_t mask = 0;
    int execs = 0;
};

class Judge {
public:
    Judge(const json &doc, const Log &log) : doc_(doc), log_(log) {}
    Verdict judge();

private:
    void disagree(const std::string &kind, const std::string &what) { verdict_.disagreements.push_back(kind + ": " + what); }
    void map_pids();
    void parents();
    void ends();
    void order();
    void bytes();
    void tables();
    void compare(const std::string &role, const Built &b, const Checkpoint &c, int step);
    // The number of a signal the JSON names; a name that stands for no signal is a disagreement.
    int known_signal(const json &name)
    {
        int n = signal_number(name);
        if (n == 0)
            disagree("signal name", "the JSON names a signal " + name.dump() + " that is no signal's name");
        return n;
    }
    std::string role_of(int pid) const
    {
        auto it = role_.find(pid);
        return it == role_.end() ? "" : it->second;
    }

    const json &doc_;
    const Log &log_;
    Verdict verdict_;
    std::map<int, std::string> role_; // pid: role
    std::map<std::string, int> pid_;  // role: pid
    std::map<std::pair<int, int>, int> marker_step_; // (pid % 10000, checkpoint): step id
    std::map<int, long> inode_of_channel_;
    std::map<long, int> channel_of_inode_;
    std::set<long> outside_; // the pipes the run started with, its caller's (standard input, output, error)
    std::set<std::string> said_; // each descriptor's disagreement once per process, not at every checkpoint
};

// Pids to roles: the root is P; each fork step of a process is its fork calls' results in order;
// each checkpoint's sleep (whose length names the pid) confirms the role that made it.
void Judge::map_pids()
{
    std::map<int, std::vector<int>> forked; // pid: children, in the order its calls made them
    for (const OpResult &op : log_.ops)
        if ((op.call == "fork" || op.call == "vfork" || op.call == "clone" || op.call == "vfork_exit") && op.value > 0)
            forked[op.pid].push_back(static_cast<int>(op.value));
    role_[log_.start.pid] = "P";
    std::map<std::string, size_t> forks_seen;
    for (const json &s : doc_["steps"]) {
        if (s["kind"] != "fork" || s["child"].is_null())
            continue;
        std::string parent = s["role"];
        auto p = std::find_if(role_.begin(), role_.end(), [&](const auto &r) { return r.second == parent; });
        if (p == role_.end())
            continue;
        size_t n = forks_seen[parent]++;
        const auto &children = forked[p->first];
        if (n < children.size())
            role_[children[n]] = s["child"];
    }
    for (const auto &[pid, role] : role_)
        pid_[role] = pid;
    for (const json &s : doc_["steps"]) {
        if (s["kind"] != "sleep" || !s["seconds"].is_number())
            continue;
        long ns = std::lround(s["seconds"].get<double>() * 1e9) - 1000000;
        if (ns < 0 || ns >= 1000000)
            continue;
        int pid_part = static_cast<int>(ns / 100), number = static_cast<int>(ns % 100);
        std::string role = s["role"];
        auto pid = pid_.find(role);
        if (pid == pid_.end() || pid->second % 10000 != pid_part)
            disagree("checkpoint", "step " + std::to_string(s["id"].get<int>()) + " of " + role +
                                       " is a checkpoint of pid " + std::to_string(pid_part) + " (mod 10000), which is " +
                                       (pid == pid_.end() ? "no process of the run" : "pid " + std::to_string(pid->second)));
        marker_step_[{pid_part, number}] = s["id"];
    }
    std::set<int> pids;
    for (const auto &[parent, children] : forked)
        pids.insert(children.begin(), children.end());
    size_t shown = doc_["processes"].size();
    if (shown != pids.size() + 1) {
        std::string roles;
        for (const json &p : doc_["processes"])
            roles += " " + p["role"].get<std::string>() + (p["threads"].is_number() ? "(threads " + p["threads"].dump() + ")" : "");
        disagree("processes", "the scene made " + std::to_string(pids.size() + 1) + " processes, the JSON has " +
                                  std::to_string(shown) + ":" + roles);
    }
}

const json *process(const json &doc, const std::string &role)
{
    for (const json &p : doc["processes"])
        if (p["role"] == role)
            return &p;
    return nullptr;
}

void Judge::parents()
{
    for (const Checkpoint &c : log_.checkpoints) {
        std::string role = role_of(c.pid);
        const json *p = process(doc_, role);
        if (!p)
            continue;
        std::string parent = role_of(c.ppid);
        // P's own parent, outside the run, is the parent of a child that P made beside itself
        // (CLONE_PARENT): the JSON then names no process of the run as its parent.
        bool beside = role != "P" && c.ppid == log_.start.ppid;
        if (beside)
            parent = "none";
        // A parent outside the run otherwise: one that ended and left the child to a reaper.
        if (parent.empty())
            continue;
        std::string told = p->at("parent").is_null() ? "none" : p->at("parent").get<std::string>();
        if (told != parent && said_.insert(role + " parent").second)
            disagree("parent", role + " (pid " + std::to_string(c.pid) + ") at checkpoint " + std::to_string(c.number) +
                                   ": /proc says its parent is " +
                                   (beside ? "P's own parent, outside the run" : parent) + ", the JSON says " + told);
    }
}

void Judge::ends()
{
    for (const auto &[pid, role] : role_) {
        const json *p = process(doc_, role);
        if (!p)
            continue;
        std::string told = "running";
        const json &e = p->at("ended");
        if (!e.is_null())
            told = e["how"] == "exited" ? "exited " + std::to_string(e["status"].get<int>())
                                        : "killed " + std::to_string(signal_number(e["signal"])) + (e["core"].get<bool>() ? " core" : "");
        std::string kernel;
        if (auto w = log_.waited.find(pid); w != log_.waited.end())
            kernel = w->second;
        else if (auto x = log_.ended.find(pid); x != log_.ended.end())
            kernel = "exited " + std::to_string(x->second);
        // Killed and collected by no one (the kernel reaped it, or a reaper outside the run): the
        // scene cannot say how it ended.
        if (!kernel.empty() && kernel != told)
            disagree("end", role + " (pid " + std::to_string(pid) + "): the kernel says " + kernel + ", the JSON says " + told);
    }
}

// The order the timeline tells, as the JSON gives it: each process's steps in the order of the
// array, and each step after the steps it follows (its "follows", which osserva's timeline obeys;
// two steps that neither orders may be told either way). Whether step a is told before step b.
class Told {
public:
    explicit Told(const json &steps) : steps_(steps), before_(steps.size())
    {
        std::map<int, size_t> place;
        for (size_t i = 0; i < steps.size(); i++)
            place[steps[i]["id"]] = i;
        std::map<std::string, size_t> previous;
        edges_.resize(steps.size());
        for (size_t i = 0; i < steps.size(); i++) {
            std::string role = steps[i]["role"];
            if (auto p = previous.find(role); p != previous.end())
                edges_[i].push_back(p->second);
            previous[role] = i;
            for (const json &f : steps[i]["follows"])
                if (auto p = place.find(f.get<int>()); p != place.end())
                    edges_[i].push_back(p->second);
        }
        std::vector<int> state(steps.size(), 0);
        for (size_t i = 0; i < steps.size(); i++)
            visit(i, state);
    }
    bool before(size_t a, size_t b) const { return before_[b].count(a) > 0; }

private:
    // Every step that comes before step i, through its edges (a cycle is cut where it closes).
    void visit(size_t i, std::vector<int> &state)
    {
        if (state[i])
            return;
        state[i] = 1;
        for (size_t e : edges_[i]) {
            visit(e, state);
            if (state[e] == 2) {
                before_[i].insert(e);
                before_[i].insert(before_[e].begin(), before_[e].end());
            }
        }
        state[i] = 2;
    }
    const json &steps_;
    std::vector<std::vector<size_t>> edges_;
    std::vector<std::set<size_t>> before_;
};

// The order the kernel forces, held against the order the timeline tells: the JSON must put the
// first before the second (not merely leave them unordered).
void Judge::order()
{
    const json &steps = doc_["steps"];
    Told told(steps);
    auto id = [&](size_t i) { return steps[i]["id"].dump(); };
    std::map<std::string, size_t> forked_at, first_step, exited_at;
    for (size_t i = 0; i < steps.size(); i++) {
        const json &s = steps[i];
        std::string role = s["role"];
        first_step.try_emplace(role, i);
        if (s["kind"] == "fork" && s["child"].is_string())
            forked_at[s["child"]] = i;
        if (s["kind"] == "exit" && s["thread"] == 0)
            exited_at[role] = i;
    }
    for (const auto &[child, at] : forked_at)
        if (auto f = first_step.find(child); f != first_step.end() && !told.before(at, f->second))
            disagree("order", "step " + id(f->second) + " of " + child + " is not told after its fork (step " + id(at) + ")");
    for (size_t i = 0; i < steps.size(); i++) {
        const json &s = steps[i];
        if (s["kind"] == "wait" && s["child"].is_string() && (s["state"] == "exited" || s["state"] == "killed")) {
            auto x = exited_at.find(s["child"]);
            if (x != exited_at.end() && !told.before(x->second, i))
                disagree("order", "the wait (step " + id(i) + ") that collects " + s["child"].get<std::string>() +
                                      " is not told after its exit (step " + id(x->second) + ")");
        }
        if (s["kind"] == "deliver" && s["from"]["kind"] == "process") {
            std::string from = s["from"]["role"], to = s["role"];
            bool sent = false;
            for (size_t j = 0; j < steps.size() && !sent; j++) {
                const json &t = steps[j];
                sent = t["kind"] == "send" && t["role"] == from && t["signal"] == s["signal"] &&
                       (t["to"]["kind"] != "process" || t["to"]["role"] == to) && told.before(j, i);
            }
            if (!sent)
                disagree("order", "the delivery of " + s["signal"].get<std::string>() + " from " + from + " to " + to +
                                      " (step " + id(i) + ") is told after no send of it");
        }
    }
    // Bytes through a channel that one process writes and one reads: the read that takes a write's
    // last byte comes after that write. (With several writers the JSON's order of their writes is
    // the only account of which bytes came first, so those channels are not judged.)
    std::map<int, std::vector<size_t>> writes, reads;
    std::map<int, std::set<std::string>> writers, readers;
    for (size_t i = 0; i < steps.size(); i++) {
        const json &s = steps[i];
        if ((s["kind"] == "write" || s["kind"] == "read") && s["channel"].is_number() && s["bytes"].get<long>() > 0) {
            int c = s["channel"];
            (s["kind"] == "write" ? writes : reads)[c].push_back(i);
            (s["kind"] == "write" ? writers : readers)[c].insert(s["role"]);
        }
    }
    for (const auto &[c, ws] : writes) {
        if (writers[c].size() != 1 || readers[c].size() != 1)
            continue;
        long written = 0;
        for (size_t w : ws) {
            written += steps[w]["bytes"].get<long>();
            long read = 0;
            for (size_t r : reads[c]) {
                read += steps[r]["bytes"].get<long>();
                if (read < written)
                    continue;
                if (!told.before(w, r))
                    disagree("order", "the read (step " + id(r) + ") that takes the last byte of the write (step " + id(w) +
                                          ") into channel " + std::to_string(c) + " is not told after it");
                break;
            }
        }
    }
}

// The bytes every write and read call returned, against the channels' totals: every write and
// read of a scene goes through a pipe or a FIFO.
void Judge::bytes()
{
    long written = 0, read = 0, told_written = 0, told_read = 0;
    for (const OpResult &op : log_.ops) {
        if (op.call == "write" && op.value > 0)
            written += op.value;
        if (op.call == "read" && op.value > 0)
            read += op.value;
    }
    for (const json &c : doc_["channels"])
        told_written += c["written_total"].get<long>(), told_read += c["read_total"].get<long>();
    if (written != told_written)
        disagree("bytes", "the scene's writes returned " + std::to_string(written) + " bytes in all, the JSON's channels say " +
                              std::to_string(told_written) + " written");
    if (read != told_read)
        disagree("bytes", "the scene's reads returned " + std::to_string(read) + " bytes in all, the JSON's channels say " +
                              std::to_string(told_read) + " read");
}

void Judge::compare(const std::string &role, const Built &b, const Checkpoint &c, int step)
{
    std::string where = role + " at checkpoint " + std::to_string(c.number) + " (step " + std::to_string(step) + ")";
    uint64_t handled = 0, ignored = 0;
    for (const auto &[sig, how] : b.disposition)
        (how == "handler" ? handled : ignored) |= sig > 0 && sig < 65 ? bit(sig) : 0;
    if ((handled ^ c.caught) & judged_bits)
        disagree("handlers", where + ": /proc says handlers for " + signal_list(c.caught & judged_bits) + ", the JSON's steps give " +
                                 signal_list(handled & judged_bits));
    if ((ignored ^ c.ignored) & judged_bits)
        disagree("ignored", where + ": /proc says ignored " + signal_list(c.ignored & judged_bits) + ", the JSON's steps give " +
                                signal_list(ignored & judged_bits));
    if ((b.mask ^ c.blocked) & judged_bits)
        disagree("mask", where + ": /proc says blocked " + signal_list(c.blocked & judged_bits) + ", the JSON's steps give " +
                             signal_list(b.mask & judged_bits));
    if (!b.fds_known)
        return;
    auto end_of = [](int access) { return access == 0 ? "read" : access == 1 ? "write" : "both"; };
    auto once = [&](int fd, const std::string &what) {
        if (said_.insert(role + " " + std::to_string(fd)).second)
            disagree("descriptors", where + ": " + what);
    };
    for (const auto &[fd, held] : c.fds) {
        bool channel = held.target.rfind("pipe:", 0) == 0 || held.target.find("/fifo") != std::string::npos;
        if (!channel || outside_.count(held.inode))
            continue;
        auto it = b.fds.find(fd);
        if (it == b.fds.end()) {
            once(fd, "/proc says fd " + std::to_string(fd) + " is " + held.target + " (" + end_of(held.access) +
                         " end), the JSON's steps give it no channel");
            continue;
        }
        auto [ch, end] = it->second;
        auto known = inode_of_channel_.find(ch);
        auto taken = channel_of_inode_.find(held.inode);
        if (known == inode_of_channel_.end() && taken == channel_of_inode_.end()) {
            inode_of_channel_[ch] = held.inode, channel_of_inode_[held.inode] = ch;
        } else if (known == inode_of_channel_.end() || known->second != held.inode) {
            once(fd, "fd " + std::to_string(fd) + " is " + held.target + ", the JSON's steps say channel " +
                         std::to_string(ch) + (known != inode_of_channel_.end() ? ", which is inode " +
                         std::to_string(known->second) : ""));
        }
        if (end != end_of(held.access))
            once(fd, "fd " + std::to_string(fd) + " is the " + end_of(held.access) + " end by /proc, the JSON's steps say " + end);
    }
    for (const auto &[fd, what] : b.fds) {
        auto it = c.fds.find(fd);
        bool channel = it != c.fds.end() &&
                       (it->second.target.rfind("pipe:", 0) == 0 || it->second.target.find("/fifo") != std::string::npos);
        if (!channel)
            once(fd, "the JSON's steps give fd " + std::to_string(fd) + " channel " + std::to_string(what.first) + " (" +
                         what.second + " end), /proc says it is " + (it == c.fds.end() ? "closed" : it->second.target));
    }
}

// Each process's descriptors and signal state built up from the steps, held at each checkpoint
// against what /proc said there.
void Judge::tables()
{
    std::map<std::string, Built> built;
    std::map<std::pair<int, int>, const Checkpoint *> by_marker;
    for (const Checkpoint &c : log_.checkpoints)
        by_marker[{c.pid % 10000, c.number}] = &c;
    std::map<int, const json *> channel;
    for (const json &c : doc_["channels"])
        channel[c["id"]] = &c;
    // What each process held when it started a program, channel by channel.
    std::map<std::string, std::set<std::pair<int, int>>> holding; // role: (fd, channel)
    for (const json &c : doc_["channels"])
        for (const json &h : c["holders"])
            holding[h["role"]].insert({h["fd"].get<int>(), c["id"].get<int>()});
    // Each process from the state its parent had at its fork, parents first (a child's steps may
    // stand before its fork in the array: a vfork's child runs while its parent waits).
    std::map<std::string, std::vector<const json *>> of_role;
    for (const json &s : doc_["steps"])
        of_role[s["role"]].push_back(&s);
    std::vector<std::string> roles;
    for (const auto &[role, list] : of_role)
        roles.push_back(role);
    std::stable_sort(roles.begin(), roles.end(), [](const std::string &a, const std::string &b) {
        return std::count(a.begin(), a.end(), '.') < std::count(b.begin(), b.end(), '.');
    });
    for (const std::string &role : roles) {
        Built &b = built[role];
        for (const json *step : of_role[role]) {
            const json &s = *step;
            std::string kind = s["kind"];
            if (kind == "pipe" && s["channel"].is_number()) {
                const json &c = *channel[s["channel"]];
                if (c["read_fd"].is_number())
                    b.fds[c["read_fd"]] = {s["channel"], "read"};
                if (c["write_fd"].is_number())
                    b.fds[c["write_fd"]] = {s["channel"], "write"};
            } else if (kind == "dup" || kind == "fifo_open") {
                if (s["channel"].is_number())
                    b.fds[s["fd"]] = {s["channel"], s["end"]};
                else
                    b.fds.erase(s["fd"].get<int>());
            } else if (kind == "close") {
                b.fds.erase(s["fd"].get<int>());
            } else if (kind == "fork" && s["child"].is_string()) {
                Built child = b;
                child.execs = 0;
                built[s["child"]] = child;
            } else if (kind == "exec") {
                for (auto it = b.disposition.begin(); it != b.disposition.end();)
                    it = it->second == "handler" ? b.disposition.erase(it) : std::next(it);
                b.fds_known = b.fds_known && ++b.execs == 1;
                for (auto it = b.fds.begin(); it != b.fds.end();)
                    it = holding[role].count({it->first, it->second.first}) ? std::next(it) : b.fds.erase(it);
            } else if (kind == "handler") {
                for (const json &sig : s["signals"]) {
                    int n = known_signal(sig);
                    if (s["how"] == "default")
                        b.disposition.erase(n);
                    else
                        b.disposition[n] = s["how"];
                }
            } else if (kind == "mask" && s["thread"] == 0) {
                for (const json &sig : s["blocked"])
                    b.mask |= bit(known_signal(sig));
                for (const json &sig : s["unblocked"])
                    b.mask &= ~bit(known_signal(sig));
            } else if (kind == "sleep" && s["seconds"].is_number()) {
                long ns = std::lround(s["seconds"].get<double>() * 1e9) - 1000000;
                auto c = by_marker.find({static_cast<int>(ns / 100), static_cast<int>(ns % 100)});
                if (ns >= 0 && ns < 1000000 && c != by_marker.end())
                    compare(role, b, *c->second, s["id"]);
            }
        }
    }
    // A checkpoint the timeline does not show.
    for (const Checkpoint &c : log_.checkpoints)
        if (!marker_step_.count({c.pid % 10000, c.number}))
            disagree("checkpoint", "checkpoint " + std::to_string(c.number) + " of pid " + std::to_string(c.pid) + " (" +
                                       (role_of(c.pid).empty() ? "no role" : role_of(c.pid)) + ") is no step of the timeline");
}

Verdict Judge::judge()
{
    if (!log_.invalid.empty()) {
        verdict_.valid = false;
        verdict_.why_invalid = log_.invalid.front();
        return verdict_;
    }
    if (log_.start.pid == 0) {
        verdict_.valid = false;
        verdict_.why_invalid = "the scene never started";
        return verdict_;
    }
    for (const auto &[fd, held] : log_.start.fds)
        if (held.target.rfind("pipe:", 0) == 0)
            outside_.insert(held.inode);
    map_pids();
    parents();
    ends();
    order();
    bytes();
    tables();
    return verdict_;
}

// ---------------------------------------------------------------------------------------------
// A scene run under osserva and judged.

struct Outcome {
    Verdict verdict;
    std::string report; // osserva's report, for a failure's message
};

// Bounds on every process of a scene's run (osserva.x, strace, the interpreter), inherited from
// this test: the size of a file any of them writes, and their address space but under
// AddressSanitizer, whose programs reserve terabytes at their start (the interpreter bounds itself
// there too, see scene_interp.cpp).
void limit_resources()
{
    auto limit = [](int resource, rlim_t most) {
        rlimit now;
        if (getrlimit(resource, &now) == 0 && (now.rlim_cur == RLIM_INFINITY || now.rlim_cur > most)) {
            now.rlim_cur = most;
            setrlimit(resource, &now);
        }
    };
#ifndef __SANITIZE_ADDRESS__
    limit(RLIMIT_AS, 2048ul << 20);
#endif
    limit(RLIMIT_FSIZE, 256ul << 20);
}

Outcome run_scene(const std::string &script)
{
    static bool limited = (limit_resources(), true);
    (void)limited;
    harness::TempDir dir;
    // The generator's FIFO paths name a folder of their own: the scene's is this run's.
    std::string text = watching::replace_all(script, "@DIR@", dir.path());
    std::string script_file = dir.file("scene.txt"), log = dir.file("scene.log"), doc = dir.file("run.json");
    harness::write_file(script_file, text);
    harness::write_file(log, "");
    // A scene takes well under a second alone; the limit leaves room for a machine loaded by two
    // runs of the suite at once, under the sanitizers.
    auto r = harness::run("osserva.x", {.args = {"--no-times", "--json", doc, "--timeout", "30", "-o", dir.file("report"),
                                                 "--", SCENE_INTERP, script_file, log},
                                        .timeout = 90});
    Outcome out;
    // A file that a run did not write (osserva.x failed before it) reads as nothing.
    auto contents = [&](const std::string &name) {
        return std::filesystem::exists(dir.file(name)) ? harness::read_file(dir.file(name)) : std::string();
    };
    out.report = contents("report");
    // By hand: OSSERVA_SCENES_KEEP=FOLDER keeps each scene's files there, in a folder named by the
    // test's process and the scene's count, to look into.
    if (const char *keep = getenv("OSSERVA_SCENES_KEEP"); keep && *keep) {
        static int scenes = 0;
        std::string kept = std::string(keep) + "/" + std::to_string(getpid()) + "-" + std::to_string(scenes++);
        std::filesystem::create_directories(kept);
        for (const char *name : {"scene.txt", "scene.log", "run.json", "report"})
            harness::write_file(kept + "/" + name, contents(name) + (name == std::string("report") ? r.err : ""));
    }
    Log kernel = read_log(contents("scene.log"));
    if (r.timed_out || r.status == 1 || r.status == 125 || r.status == 126 || r.status == 127) {
        out.verdict.valid = false;
        out.verdict.why_invalid = "osserva.x " + r.ending() + ": " + r.err;
        return out;
    }
    json parsed = json::parse(contents("run.json"), nullptr, false);
    if (parsed.is_discarded()) {
        out.verdict.valid = false;
        out.verdict.why_invalid = "no JSON document";
        return out;
    }
    if (parsed["interrupted"].get<bool>()) {
        out.verdict.valid = false;
        out.verdict.why_invalid = "the scene was ended by --timeout";
        return out;
    }
    out.verdict = Judge(parsed, kernel).judge();
    // osserva ends as the command ended: the scene's first process ends with exit.
    if (out.verdict.valid) {
        auto root = kernel.ended.find(kernel.start.pid);
        if (root != kernel.ended.end() && !r.exited(root->second))
            out.verdict.disagreements.push_back("status: the scene's first process exited with " +
                                                std::to_string(root->second) + ", osserva.x " + r.ending());
    }
    return out;
}

// The kind of a disagreement: the word before its colon.
std::string kind_of(const std::string &disagreement)
{
    return disagreement.substr(0, disagreement.find(':'));
}

// The scene with operations left out one at a time, as long as it still disagrees the same way
// (its first disagreement's kind), down to the fewest that do.
std::string shrink(const std::string &script, const std::string &kind)
{
    std::vector<Line> lines = parse_script(script);
    for (bool shorter = true; shorter;) {
        shorter = false;
        for (size_t op = 0; op < count_ops(lines); op++) {
            std::vector<Line> fewer = lines;
            size_t n = op;
            drop_op(fewer, n);
            Verdict v = run_scene(print_script(fewer)).verdict;
            bool same = v.valid && std::any_of(v.disagreements.begin(), v.disagreements.end(),
                                               [&](const std::string &d) { return kind_of(d) == kind; });
            if (same) {
                lines = fewer, shorter = true;
                op--;
            }
        }
    }
    return print_script(lines);
}

// The shapes osserva still gets wrong: those that tests/scenes/known.txt names.
std::set<std::string> known_shapes()
{
    std::set<std::string> known;
    std::istringstream in(harness::read_file(std::string(SCENES_DIR) + "/known.txt"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            known.insert(line.substr(0, line.find(':')));
    return known;
}

std::string scene_of_seed(uint64_t seed, const std::set<std::string> &left_out)
{
    return Generator(seed, "@DIR@", left_out).scene();
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const auto &l : lines)
        out += "  " + l + "\n";
    return out;
}

} // namespace

// The seeds that CI runs: each its own case, so that ctest runs them side by side.
class Seeds : public testing::TestWithParam<int> {};

TEST_P(Seeds, AgreeWithTheKernel)
{
    NEED_TRACING();
    // Under valgrind, osserva and the interpreter run many times slower and valgrind cannot pass
    // on every signal as the kernel does; the scenes judge osserva, not memory, so they skip.
    if (watching::under_valgrind())
        GTEST_SKIP() << "the scenes are judged without valgrind: it changes how signals reach the scene";
    std::string script = scene_of_seed(static_cast<uint64_t>(GetParam()), known_shapes());
    Outcome o = run_scene(script);
    ASSERT_TRUE(o.verdict.valid) << o.verdict.why_invalid << "\nthe scene:\n" << script << "osserva's report:\n" << o.report;
    EXPECT_TRUE(o.verdict.disagreements.empty()) << joined(o.verdict.disagreements) << "the scene:\n" << script
                                                 << "osserva's report:\n" << o.report;
}

INSTANTIATE_TEST_SUITE_P(OsservaScenes, Seeds, testing::Range(1, 101));

// The scenes kept in tests/scenes, each a shrunk scene that once disagreed, but for those that
// known.txt names: osserva still gets those wrong, and they wait there for the model's mending.
std::vector<std::string> kept_scenes()
{
    std::set<std::string> known = known_shapes();
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(SCENES_DIR)) {
        std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".txt" && name != "known.txt" && !known.count(entry.path().stem().string()))
            names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Kept : public testing::TestWithParam<std::string> {};

TEST_P(Kept, AgreesWithTheKernel)
{
    NEED_TRACING();
    if (watching::under_valgrind())
        GTEST_SKIP() << "the scenes are judged without valgrind: it changes how signals reach the scene";
    std::string script = harness::read_file(std::string(SCENES_DIR) + "/" + GetParam() + ".txt");
    Outcome o = run_scene(script);
    ASSERT_TRUE(o.verdict.valid) << o.verdict.why_invalid << "\nthe scene:\n" << script << "osserva's report:\n" << o.report;
    EXPECT_TRUE(o.verdict.disagreements.empty()) << joined(o.verdict.disagreements) << "the scene:\n" << script;
}

INSTANTIATE_TEST_SUITE_P(OsservaScenes, Kept, testing::ValuesIn(kept_scenes()),
                         [](const auto &info) { return info.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Kept);

// By hand (make scenes SECONDS=N): random seeds for N seconds, each disagreement printed with its
// seed and its scene shrunk. OSSERVA_SCENES_FILE=SCRIPT judges that one scene instead, and prints
// what the judge found and the files it judged.
TEST(OsservaScenesByHand, RandomSeeds)
{
    const char *file = getenv("OSSERVA_SCENES_FILE");
    const char *seconds = getenv("OSSERVA_SCENES_SECONDS");
    if ((!file || !*file) && (!seconds || !*seconds))
        GTEST_SKIP() << "by hand only: make scenes SECONDS=N (or OSSERVA_SCENES_FILE=SCRIPT)";
    NEED_TRACING();
    if (file && *file) {
        Outcome o = run_scene(harness::read_file(file));
        ASSERT_TRUE(o.verdict.valid) << o.verdict.why_invalid;
        EXPECT_TRUE(o.verdict.disagreements.empty()) << joined(o.verdict.disagreements);
        return;
    }
    double until = harness::now() + atof(seconds);
    // The shapes that known.txt names are left out, so that the time goes to finding new
    // disagreements; OSSERVA_SCENES_LEAVE_OUT=a,b leaves out those instead (empty: none).
    std::set<std::string> left_out = known_shapes();
    if (const char *names = getenv("OSSERVA_SCENES_LEAVE_OUT"); names && (left_out.clear(), true))
        for (std::istringstream in(names); !in.eof();) {
            std::string name;
            std::getline(in, name, ',');
            if (!name.empty())
                left_out.insert(name);
        }
    std::random_device device;
    int scenes = 0, invalid = 0;
    while (harness::now() < until) {
        uint64_t seed = device() % 1000000;
        std::string script = scene_of_seed(seed, left_out);
        Verdict v = run_scene(script).verdict;
        scenes++;
        if (!v.valid) {
            invalid++;
            printf("seed %llu: no judgement (%s)\n", static_cast<unsigned long long>(seed), v.why_invalid.c_str());
            continue;
        }
        if (v.disagreements.empty())
            continue;
        std::string kind = kind_of(v.disagreements.front());
        std::string small = shrink(script, kind);
        Verdict again = run_scene(small).verdict;
        ADD_FAILURE() << "seed " << seed << " disagrees (" << kind << "), shrunk to:\n" << small << joined(again.disagreements);
        fflush(stdout);
    }
    printf("%d scenes, %d with no judgement\n", scenes, invalid);
}
