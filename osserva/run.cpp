#include "run.hpp"

#include <algorithm>

#include <fcntl.h>
#include <signal.h>

namespace osserva {

namespace {

// A signal whose default action leaves the process alone.
bool ignored_by_default(int sig) { return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT; }

bool stops(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// A string argument as the model keeps it (a bare word, such as NULL, as it stands).
Word word(const Arg &a) { return {a.string.value_or(a.text), a.cut}; }

} // namespace

bool role_before(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
            long x = strtol(a.c_str() + i, nullptr, 10), y = strtol(b.c_str() + j, nullptr, 10);
            if (x != y)
                return x < y;
            while (i < a.size() && isdigit(static_cast<unsigned char>(a[i])))
                i++;
            while (j < b.size() && isdigit(static_cast<unsigned char>(b[j])))
                j++;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        i++;
        j++;
    }
    return a.size() - i < b.size() - j;
}

bool is_signal_step(const Step &s)
{
    return s.kind == Step::Handler || s.kind == Step::Mask || s.kind == Step::Pause || s.kind == Step::TimedWait ||
           (s.kind == Step::Alarm && s.seconds > 0);
}

Run::Run(Limits limits) : limits_(limits) {}

void Run::initial_fd(int fd, const Fd &f) { initial_[fd] = f; }

std::vector<const Process *> Run::processes() const
{
    std::vector<const Process *> out;
    for (const auto &p : shown_)
        out.push_back(p.get());
    return out;
}

Process *Run::process_of(int pid)
{
    auto it = live_.find(pid);
    return it == live_.end() ? nullptr : it->second;
}

Process *Run::create(int pid, Process *parent, double time)
{
    auto owned = std::make_unique<Process>();
    Process *p = owned.get();
    p->pid = pid;
    p->start = time;
    if (parent) {
        p->role = parent->role + "." + std::to_string(++parent->children);
        p->parent = parent->role;
        p->fds = parent->fds;
        for (auto &[fd, f] : p->fds)
            hold(f);
        p->disposition = parent->disposition;
        p->mask = parent->mask;
        p->masks = {{time, parent->mask}};
        p->fork_step = parent->last_step;
    } else {
        p->role = "P";
        p->fds = initial_;
    }
    if (shown_.size() < limits_.processes) {
        shown_.push_back(std::move(owned));
    } else {
        hidden_processes++;
        extra_[pid] = std::move(owned);
    }
    live_[pid] = p;
    return p;
}

void Run::add(const Event &e)
{
    Process *p = process_of(e.pid);
    if (!p && !root_) {
        root_ = create(e.pid, nullptr, e.time);
        root_->hidden = skip_first_exec_;
        p = root_;
        if (!skip_first_exec_) {
            started = true;
            origin = e.time;
        }
    }
    if (!p) {
        // A child's first lines can come before its parent's fork has returned: keep them until then.
        waiting_[e.pid].push_back(e);
        return;
    }
    apply(*p, e);
}

const std::map<std::string, Run::Family, std::less<>> &Run::families()
{
    static const std::map<std::string, Family, std::less<>> table = {
        {"fork", &Run::process_call},        {"vfork", &Run::process_call},
        {"clone", &Run::process_call},       {"clone3", &Run::process_call},
        {"execve", &Run::exec_call},         {"wait4", &Run::wait_call},
        {"waitid", &Run::wait_call},         {"pipe", &Run::pipe_call},
        {"pipe2", &Run::pipe_call},          {"dup", &Run::dup_call},
        {"dup2", &Run::dup_call},            {"dup3", &Run::dup_call},
        {"fcntl", &Run::dup_call},           {"close", &Run::close_call},
        {"open", &Run::open_call},           {"openat", &Run::open_call},
        {"mknod", &Run::fifo_call},          {"mknodat", &Run::fifo_call},
        {"read", &Run::data_call},           {"write", &Run::data_call},
        {"kill", &Run::kill_call},           {"tkill", &Run::kill_call},
        {"tgkill", &Run::kill_call},         {"rt_sigaction", &Run::action_call},
        {"rt_sigprocmask", &Run::mask_call}, {"pause", &Run::suspend_call},
        {"rt_sigsuspend", &Run::suspend_call}, {"rt_sigtimedwait", &Run::timedwait_call},
        {"alarm", &Run::alarm_call},         {"nanosleep", &Run::sleep_call},
        {"clock_nanosleep", &Run::sleep_call},
    };
    return table;
}

void Run::apply(Process &p, const Event &e)
{
    switch (e.kind) {
    case Event::Call: {
        auto family = families().find(e.name);
        // Until the command's own exec, the launcher's calls are not part of the story, but its
        // forks and execs are: they make the command's processes.
        if (family != families().end() && (!p.hidden || family->second == &Run::process_call ||
                                           family->second == &Run::exec_call))
            (this->*family->second)(p, e);
        break;
    }
    case Event::Signal: signal(p, e); break;
    case Event::Exited:
    case Event::Killed: ended(p, e); break;
    }
}

int Run::step(Process &p, Step::Kind kind, double time)
{
    std::vector<int> released = std::move(p.released), saw_end = std::move(p.saw_end);
    p.released.clear();
    p.saw_end.clear();
    if (p.hidden)
        return -1;
    if (steps.size() >= limits_.steps) {
        hidden_steps++;
        Step s;
        s.kind = kind;
        if (is_signal_step(s) || kind == Step::Alarm)
            hidden_signal_steps++;
        return -1;
    }
    Step s;
    s.kind = kind;
    s.time = time;
    s.role = p.role;
    if (p.first_step == -1 && p.fork_step >= 0)
        s.after.push_back(p.fork_step);
    steps.push_back(s);
    int index = static_cast<int>(steps.size() - 1);
    if (p.first_step == -1)
        p.first_step = index;
    p.last_step = index;
    // End of file on a pipe or FIFO is the effect of the last write end let go: whoever read it
    // goes on only after that close or exit, whichever order the engine logged the two in.
    for (int c : saw_end) {
        if (channels[c].writers == 0)
            merge_after(steps[index], channels[c].last_release);
        else
            channels[c].end_seen.push_back(index);
    }
    for (int c : released) {
        Channel &ch = channels[c];
        ch.last_release = index;
        for (int waiting : ch.end_seen)
            merge_after(steps[waiting], index);
        ch.end_seen.clear();
    }
    return index;
}

void Run::merge_after(Step &s, int before)
{
    if (before >= 0 && std::find(s.after.begin(), s.after.end(), before) == s.after.end())
        s.after.push_back(before);
}

void Run::hold(const Fd &f)
{
    if (f.channel >= 0 && (f.end & WriteEnd))
        channels[f.channel].writers++;
}

void Run::let_go(Process &p, const Fd &f)
{
    if (f.channel < 0)
        return;
    Channel &ch = channels[f.channel];
    if ((f.end & WriteEnd) && ch.writers > 0 && --ch.writers == 0)
        p.released.push_back(f.channel);
}

void Run::set_fd(Process &p, int fd, Fd f)
{
    close_fd(p, fd);
    hold(f);
    p.fds[fd] = f;
}

void Run::close_fd(Process &p, int fd)
{
    auto it = p.fds.find(fd);
    if (it == p.fds.end())
        return;
    let_go(p, it->second);
    p.fds.erase(it);
}

int Run::new_channel(Channel::Kind kind, const std::string &path, Process *maker, double time)
{
    if (channels.size() >= limits_.channels) {
        hidden_channels++;
        return -1;
    }
    Channel c;
    c.kind = kind;
    c.letter = static_cast<int>(channels.size() + hidden_channels);
    c.path = path;
    if (maker && !maker->hidden)
        c.maker = maker->role;
    c.made = time;
    channels.push_back(c);
    return static_cast<int>(channels.size() - 1);
}

int Run::channel_of(const Descriptor &d)
{
    if (d.kind == Descriptor::Pipe) {
        auto it = pipes_.find(d.inode);
        return it == pipes_.end() ? -1 : it->second;
    }
    auto it = fifos_.find(d.path);
    return it == fifos_.end() ? -1 : it->second;
}

namespace {

// The number of a descriptor argument, annotated ("3<pipe:[7]>") or not ("3").
int fd_number(const Arg &a) { return a.fd ? a.fd->fd : static_cast<int>(a.number()); }

} // namespace

// fork, vfork, clone and clone3 make a process, or a thread of this one.
void Run::process_call(Process &p, const Event &e)
{
    if (!e.returned || e.result <= 0)
        return;
    int child = static_cast<int>(e.result);
    if (!e.args.empty() && e.args[0].flag("CLONE_THREAD")) {
        live_[child] = &p; // a thread shares everything that the report tells about
    } else {
        Process *c = create(child, &p, e.end);
        if (!p.hidden) {
            int i = step(p, Step::Fork, e.end);
            if (i >= 0)
                steps[i].child = c->role;
            c->fork_step = i;
        }
    }
    auto w = waiting_.find(child);
    if (w != waiting_.end()) {
        std::vector<Event> early = std::move(w->second);
        waiting_.erase(w);
        for (const Event &x : early)
            add(x);
    }
}

// An exec that worked: the descriptors marked close-on-exec go, handlers fall back to the
// default (their code is gone), and every end the new program holds is recorded.
void Run::exec_call(Process &p, const Event &e)
{
    if (!e.returned || e.result != 0)
        return;
    if (p.hidden) {
        // The launcher's own exec comes first; the next one is the command's.
        if (skip_first_exec_ && p.execs.empty()) {
            p.execs.push_back({});
            return;
        }
        p.hidden = false;
        p.execs.clear();
        p.start = e.end;
        started = true;
        origin = e.time;
    }
    for (auto it = p.fds.begin(); it != p.fds.end();) {
        if (it->second.cloexec) {
            let_go(p, it->second);
            it = p.fds.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &[sig, how] : p.disposition)
        if (how == Disposition::Handler)
            how = Disposition::Default;
    Exec x;
    if (!e.args.empty())
        x.path = word(e.args[0]);
    if (e.args.size() > 1)
        for (const Arg &a : e.args[1].items) {
            if (a.more)
                x.more = true;
            else
                x.argv.push_back(word(a));
        }
    if (p.execs.size() < 16)
        p.execs.push_back(x);
    int i = step(p, Step::Exec, e.time);
    if (i >= 0)
        steps[i].program = x;
    for (const auto &[fd, f] : p.fds) {
        if (f.channel >= 0)
            channels[f.channel].holders.push_back({p.role, x.path, fd, f.end});
        if (fd > 2 && inherited.size() < limits_.channels)
            inherited.push_back({p.role, x.path, fd, f});
    }
}

// A wait that collected a child.
void Run::wait_call(Process &p, const Event &e)
{
    if (!e.returned || e.result <= 0)
        return;
    Process *c = nullptr;
    for (auto &s : shown_)
        if (s->pid == static_cast<int>(e.result) && s->parent == p.role)
            c = s.get();
    int i = step(p, Step::Wait, e.end);
    if (i >= 0 && c) {
        steps[i].child = c->role;
        merge_after(steps[i], c->exit_step);
    }
}

void Run::pipe_call(Process &p, const Event &e)
{
    if (!e.returned || e.result != 0 || e.args.empty() || e.args[0].items.size() != 2)
        return;
    const Arg &r = e.args[0].items[0], &w = e.args[0].items[1];
    if (!r.fd || !w.fd)
        return;
    bool cloexec = e.args.size() > 1 && e.args[1].flag("O_CLOEXEC");
    int c = new_channel(Channel::Pipe, "", &p, e.time);
    if (c >= 0) {
        pipes_[r.fd->inode] = c;
        channels[c].read_fd = r.fd->fd;
        channels[c].write_fd = w.fd->fd;
        int i = step(p, Step::Pipe, e.time);
        if (i >= 0)
            steps[i].channel = c;
    }
    set_fd(p, r.fd->fd, Fd{c, ReadEnd, cloexec, Descriptor::Pipe, ""});
    set_fd(p, w.fd->fd, Fd{c, WriteEnd, cloexec, Descriptor::Pipe, ""});
}

// dup, dup2, dup3 and fcntl's F_DUPFD make a copy; fcntl's F_SETFD sets close-on-exec.
void Run::dup_call(Process &p, const Event &e)
{
    const auto &a = e.args;
    if (a.empty() || !e.returned || e.result < 0)
        return;
    bool fcntl = e.name == "fcntl";
    if (fcntl && a.size() > 2 && a[1].flag("F_SETFD") && e.result == 0) {
        auto it = p.fds.find(fd_number(a[0]));
        if (it != p.fds.end())
            it->second.cloexec = a[2].flag("FD_CLOEXEC");
        return;
    }
    if (fcntl && !(a.size() > 1 && (a[1].flag("F_DUPFD") || a[1].flag("F_DUPFD_CLOEXEC"))))
        return;
    int from = fd_number(a[0]), to = static_cast<int>(e.result);
    if (from == to)
        return;
    auto it = p.fds.find(from);
    Fd f = it != p.fds.end() ? it->second : Fd{};
    if (it == p.fds.end() && a[0].fd)
        f = Fd{channel_of(*a[0].fd), NoEnd, false, a[0].fd->kind, a[0].fd->path};
    f.cloexec = (e.name == "dup3" && a.size() > 2 && a[2].flag("O_CLOEXEC")) || (fcntl && a[1].flag("F_DUPFD_CLOEXEC"));
    set_fd(p, to, f);
    if (to <= 2 && f.channel >= 0) {
        int i = step(p, Step::Dup, e.time);
        if (i >= 0) {
            steps[i].call = e.name;
            steps[i].fd = to;
            steps[i].channel = f.channel;
            steps[i].end = f.end;
        }
    }
}

void Run::close_call(Process &p, const Event &e)
{
    if (!e.returned || e.result != 0 || e.args.empty())
        return;
    int fd = fd_number(e.args[0]);
    auto it = p.fds.find(fd);
    if (it == p.fds.end() || it->second.channel < 0) {
        close_fd(p, fd);
        return;
    }
    Fd f = it->second;
    close_fd(p, fd);
    int i = step(p, Step::Close, e.time);
    if (i >= 0) {
        steps[i].fd = fd;
        steps[i].channel = f.channel;
        steps[i].end = f.end;
    }
}

void Run::open_call(Process &p, const Event &e)
{
    size_t path_arg = e.name == "openat" ? 1 : 0;
    if (!e.returned || e.result < 0 || e.args.size() <= path_arg + 1 || !e.result_fd)
        return;
    const Descriptor &d = *e.result_fd;
    const Arg &flags = e.args[path_arg + 1];
    int end = flags.flag("O_RDWR") ? BothEnds : flags.flag("O_WRONLY") ? WriteEnd : ReadEnd;
    Fd f{-1, end, flags.flag("O_CLOEXEC"), d.kind, d.path};
    auto fifo = fifos_.find(d.path);
    if (fifo == fifos_.end() && d.kind == Descriptor::Path && is_fifo && is_fifo(d.path)) {
        int c = new_channel(Channel::Fifo, d.path, nullptr, e.time);
        if (c >= 0)
            fifo = fifos_.emplace(d.path, c).first;
    }
    if (fifo == fifos_.end()) {
        f.end = NoEnd;
        set_fd(p, d.fd, f);
        return;
    }
    f.channel = fifo->second;
    set_fd(p, d.fd, f);
    int i = step(p, Step::FifoOpen, e.end);
    if (i >= 0) {
        steps[i].channel = f.channel;
        steps[i].fd = d.fd;
        steps[i].end = end;
    }
}

void Run::fifo_call(Process &p, const Event &e)
{
    size_t path_arg = e.name == "mknodat" ? 1 : 0;
    const auto &a = e.args;
    if (!e.returned || e.result != 0 || a.size() <= path_arg + 1 || !a[path_arg + 1].flag("S_IFIFO"))
        return;
    // Relative to the folder that the engine shows beside AT_FDCWD or the descriptor, and spelled
    // as the kernel names the FIFO's descriptors: "./f" and "sub/../f" are one FIFO.
    std::string path = normal_path(e.name == "mknodat" && a[0].fd ? a[0].fd->path : "", word(a[path_arg]).text);
    int c = new_channel(Channel::Fifo, path, &p, e.time);
    if (c >= 0) {
        fifos_[path] = c;
        int i = step(p, Step::FifoMake, e.time);
        if (i >= 0)
            steps[i].channel = c;
    }
}

void Run::data_call(Process &p, const Event &e)
{
    bool writing = e.name == "write";
    if (!writing && e.returned && e.result == 0 && !e.args.empty() && e.args[0].fd) {
        int c = channel_of(*e.args[0].fd);
        if (c >= 0)
            p.saw_end.push_back(c);
    }
    count_bytes(p, e, writing);
}

void Run::count_bytes(Process &p, const Event &e, bool writing)
{
    if (e.args.empty() || !e.args[0].fd || !e.returned || e.result <= 0 || p.hidden)
        return;
    int c = channel_of(*e.args[0].fd);
    if (c < 0)
        return;
    Channel &ch = channels[c];
    auto &list = writing ? ch.written : ch.read;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto &x) { return x.first == p.role; });
    if (it == list.end())
        list.push_back({p.role, e.result});
    else
        it->second += e.result;
    // Consecutive reads (or writes) of one process on one channel make one step.
    Step::Kind kind = writing ? Step::Write : Step::Read;
    double time = writing ? e.time : e.end;
    int index;
    if (p.last_step >= 0 && steps[p.last_step].kind == kind && steps[p.last_step].channel == c &&
        (writing || steps[p.last_step].writer == ch.last_writer)) {
        index = p.last_step;
        steps[index].bytes += e.result;
    } else {
        index = step(p, kind, time);
        if (index >= 0) {
            steps[index].channel = c;
            steps[index].bytes = e.result;
            if (!writing)
                steps[index].writer = ch.last_writer;
        }
    }
    (writing ? ch.written_total : ch.read_total) += e.result;
    if (index < 0)
        return;
    if (writing) {
        // The engine may log a reader's return before the write that woke it: a read that took
        // more than had been written so far waits for the writes still to come.
        for (int r : ch.reads_ahead)
            if (steps[r].role != p.role) {
                merge_after(steps[r], index);
                if (steps[r].writer.empty())
                    steps[r].writer = p.role;
            }
        if (ch.read_total <= ch.written_total)
            ch.reads_ahead.clear();
        ch.last_write = index;
        ch.last_writer = p.role;
    } else {
        if (ch.last_writer != p.role)
            merge_after(steps[index], ch.last_write);
        if (ch.read_total > ch.written_total && (ch.reads_ahead.empty() || ch.reads_ahead.back() != index))
            ch.reads_ahead.push_back(index);
    }
}

// kill, tkill and tgkill: a signal sent, to a process or to a group.
void Run::kill_call(Process &p, const Event &e)
{
    const auto &a = e.args;
    // A kill that ends its own caller never returns.
    if (a.size() < 2 || (e.returned && e.result != 0) || a.back().signal == 0)
        return;
    int target = static_cast<int>(a[0].number());
    SignalRecord s;
    s.signal = a.back().signal;
    s.sender = {Peer::Role, p.role};
    s.sender_pid = p.pid;
    s.sent = e.time;
    if (e.name == "tgkill" || target > 0) {
        Process *r = process_of(target);
        s.receiver = r ? Peer{Peer::Role, r->role} : Peer{Peer::Outside, ""};
        s.receiver_pid = r ? r->pid : -1;
    } else {
        s.receiver = {target == 0 ? Peer::OwnGroup : target == -1 ? Peer::Everyone : Peer::Group, ""};
        s.receiver_pid = 0;
    }
    int i = step(p, Step::Send, e.time);
    if (i >= 0) {
        steps[i].peer = s.receiver;
        steps[i].signal = s.signal;
    }
    s.send_step = i;
    if (signals.size() < limits_.signals)
        signals.push_back(s);
    else
        hidden_signals++;
}

// A change of a signal's disposition. Consecutive changes of one kind in one process, with no
// other step between them, make one step that lists the signals.
void Run::action_call(Process &p, const Event &e)
{
    const auto &a = e.args;
    if (a.size() < 2 || !a[1].action || !e.returned || e.result != 0)
        return;
    int sig = a[0].signal;
    Disposition how = *a[1].action;
    auto before = p.disposition.find(sig);
    if ((before == p.disposition.end() ? Disposition::Default : before->second) == how) {
        p.disposition[sig] = how;
        return;
    }
    p.disposition[sig] = how;
    if (p.last_step >= 0 && p.last_step == p.handler_step && steps[p.handler_step].how == how) {
        steps[p.handler_step].signals.push_back(sig);
        return;
    }
    p.handler_step = step(p, Step::Handler, e.time);
    if (p.handler_step >= 0) {
        steps[p.handler_step].how = how;
        steps[p.handler_step].signals = {sig};
    }
}

void Run::mask_call(Process &p, const Event &e)
{
    const auto &a = e.args;
    if (a.size() < 2 || !a[1].set || !e.returned || e.result != 0)
        return;
    uint64_t set = a[1].set->bits, mask = p.mask;
    if (a[0].flag("SIG_BLOCK"))
        mask |= set;
    else if (a[0].flag("SIG_UNBLOCK"))
        mask &= ~set;
    else
        mask = set;
    // Only the signals that a mask can hold: SIGKILL and SIGSTOP never are.
    mask &= ~(signal_bit(SIGKILL) | signal_bit(SIGSTOP));
    if (mask == p.mask)
        return;
    uint64_t added = mask & ~p.mask, removed = p.mask & ~mask;
    set_mask(p, e.time, mask);
    int i = step(p, Step::Mask, e.time);
    if (i >= 0) {
        steps[i].set.bits = added;
        steps[i].unblocked.bits = removed;
    }
}

// pause, and sigsuspend, which puts another mask in place only while it waits.
void Run::suspend_call(Process &p, const Event &e)
{
    bool suspend = e.name == "rt_sigsuspend";
    SignalSet opened;
    if (suspend && !e.args.empty() && e.args[0].set) {
        uint64_t during = e.args[0].set->bits & ~(signal_bit(SIGKILL) | signal_bit(SIGSTOP));
        opened.bits = p.mask & ~during;
        // The mask of the wait, then back to the usual one when it returns.
        uint64_t usual = p.mask;
        set_mask(p, e.time, during);
        set_mask(p, e.end, usual);
    }
    int i = step(p, Step::Pause, e.time);
    if (i >= 0) {
        steps[i].call = suspend ? "sigsuspend" : "pause";
        steps[i].set = opened;
    }
}

// A wait with a time limit that takes a blocked signal without running its handler.
void Run::timedwait_call(Process &p, const Event &e)
{
    const auto &a = e.args;
    if (a.size() < 3 || !a[0].set)
        return;
    int i = step(p, Step::TimedWait, e.time);
    int sig = e.returned && e.result > 0 ? static_cast<int>(e.result) : e.returned ? 0 : -1;
    if (i >= 0) {
        steps[i].set = *a[0].set;
        steps[i].seconds = a[2].seconds.value_or(0);
        steps[i].signal = sig;
    }
    if (sig > 0)
        taken(p, sig, e.end, Outcome::TakenByWait);
}

void Run::alarm_call(Process &p, const Event &e)
{
    if (e.args.empty())
        return;
    long seconds = e.args[0].number();
    if (seconds <= 0 && p.alarm_set < 0)
        return;
    p.alarm_set = seconds > 0 ? e.time : -1;
    p.alarm_seconds = seconds;
    int i = step(p, Step::Alarm, e.time);
    if (i >= 0)
        steps[i].seconds = static_cast<double>(seconds > 0 ? seconds : 0);
}

void Run::sleep_call(Process &p, const Event &e)
{
    size_t duration = e.name == "nanosleep" ? 0 : 2;
    if (e.args.size() <= duration)
        return;
    int i = step(p, Step::Sleep, e.time);
    if (i >= 0)
        steps[i].seconds = e.args[duration].seconds.value_or(0);
}

void Run::signal(Process &p, const Event &e)
{
    int sig = e.signal;
    auto d = p.disposition.find(sig);
    Disposition how = d == p.disposition.end() ? Disposition::Default : d->second;
    // A child's end, told by the kernel's SIGCHLD, is left to the child's exit and the wait that
    // collects it. Whether that SIGCHLD is delivered at all, and when, depends on timing (a parent
    // that blocks it may end with it still pending), so showing it would make two runs differ.
    if (sig == SIGCHLD && (how != Disposition::Handler || e.source == Event::Child))
        return;
    if (p.hidden)
        return;
    Outcome outcome = how == Disposition::Handler ? Outcome::Handler : how == Disposition::Ignore ? Outcome::Ignored :
                      ignored_by_default(sig) ? Outcome::IgnoredByDefault : stops(sig) ? Outcome::Stopped : Outcome::Ends;
    SignalRecord *match = record_of(p, e);
    int i = -1;
    if (match) {
        deliver(*match, p, e.time, outcome);
        // Blocked when it was sent: it waited, pending, until the mask let it in.
        // An alarm's moment of sending is reckoned from when it was set, a little late: it counts
        // as blocked only if it waited longer than that could explain.
        double slack = match->alarm_seconds >= 0 ? 0.05 : 0;
        if (match->sent >= 0 && match->sent + slack < e.time && (mask_at(p, match->sent + slack) & signal_bit(sig)))
            match->blocked = true;
    }
    i = step(p, Step::Deliver, e.time);
    if (i < 0)
        return;
    steps[i].signal = sig;
    steps[i].outcome = outcome;
    if (match) {
        steps[i].peer = match->sender;
        steps[i].blocked = match->blocked;
        merge_after(steps[i], match->send_step);
    }
}

// The send that a delivery to p answers: the oldest one of that signal from its sender not yet
// delivered. A signal that no traced call sent (an alarm, the terminal, the kernel) gets a record
// of its own, with its cause as the sender.
SignalRecord *Run::record_of(Process &p, const Event &e)
{
    for (auto &s : signals)
        if (!s.is_delivered && s.signal == e.signal && s.sender_pid == e.sender && e.sender != 0 &&
            (s.receiver_pid == p.pid || s.receiver_pid == 0))
            return &s;
    SignalRecord s;
    s.signal = e.signal;
    s.receiver = {Peer::Role, p.role};
    s.receiver_pid = p.pid;
    s.sent = e.time;
    if (e.signal == SIGALRM && e.source == Event::Kernel && p.alarm_set >= 0) {
        s.sender = {Peer::Alarm, ""};
        s.alarm_set = p.alarm_set;
        s.alarm_seconds = p.alarm_seconds;
        s.sent = p.alarm_set + p.alarm_seconds;
        p.alarm_set = -1;
    } else if (e.source == Event::Kernel && (e.signal == SIGINT || e.signal == SIGQUIT || e.signal == SIGTSTP)) {
        s.sender = {Peer::Terminal, ""}; // Ctrl-C, Ctrl-\ or Ctrl-Z
    } else if (e.source == Event::Process && process_of(e.sender)) {
        s.sender = {Peer::Role, process_of(e.sender)->role};
    } else if (e.source == Event::Process) {
        s.sender = {Peer::Outside, ""};
    } else {
        s.sender = {Peer::Kernel, ""}; // a child's change of state, a fault, a write with no reader
    }
    if (signals.size() >= limits_.signals) {
        hidden_signals++;
        return nullptr;
    }
    signals.push_back(s);
    return &signals.back();
}

// Marks a signal delivered to p: when, and what it did there.
void Run::deliver(SignalRecord &s, const Process &p, double time, Outcome outcome)
{
    s.is_delivered = true;
    s.delivered = time;
    s.outcome = outcome;
    if (s.receiver_pid == 0)
        s.got = p.role;
}

// A signal sent to p, or to a group p was in, that it took without a delivery of its own (the
// end it caused, a wait that took it): the oldest one of that signal not yet delivered.
void Run::taken(Process &p, int sig, double time, Outcome outcome)
{
    for (auto &s : signals)
        if (!s.is_delivered && s.signal == sig && (s.receiver_pid == p.pid || s.receiver_pid == 0)) {
            deliver(s, p, time, outcome);
            return;
        }
}

void Run::set_mask(Process &p, double time, uint64_t mask)
{
    p.mask = mask;
    p.masks.push_back({time, mask});
    if (p.masks.size() > 32)
        p.masks.erase(p.masks.begin());
}

uint64_t Run::mask_at(const Process &p, double time) const
{
    uint64_t mask = p.masks.empty() ? 0 : p.masks.front().second;
    for (const auto &[t, m] : p.masks)
        if (t <= time)
            mask = m;
    return mask;
}

void Run::ended(Process &p, const Event &e)
{
    if (p.pid != e.pid) {
        live_.erase(e.pid); // a thread of p
        return;
    }
    p.ended = true;
    p.end = e.time;
    p.killed = e.kind == Event::Killed;
    p.core = e.core;
    p.status = p.killed ? e.signal : e.status;
    // A signal that ends the process at once (SIGKILL) is never shown as delivered.
    if (p.killed)
        taken(p, e.signal, e.time, Outcome::EndedIt);
    // Its descriptors close as it ends: the exit step lets go of them.
    for (auto &[fd, f] : p.fds)
        let_go(p, f);
    p.fds.clear();
    if (!p.hidden) {
        p.exit_step = step(p, Step::Exit, e.time);
        if (p.exit_step >= 0) {
            steps[p.exit_step].killed = p.killed;
            steps[p.exit_step].status = p.status;
        }
    }
    p.masks.clear();
    p.disposition.clear();
    for (auto it = live_.begin(); it != live_.end();)
        it = it->second == &p ? live_.erase(it) : std::next(it);
    // Past the limit, an ended process is only counted.
    extra_.erase(e.pid);
}

void Run::finish()
{
    // Lines of pids whose creation was never seen: they belong to nobody we know.
    while (!waiting_.empty()) {
        auto it = waiting_.begin();
        std::vector<Event> events = std::move(it->second);
        int pid = it->first;
        waiting_.erase(it);
        Process *p = create(pid, root_, events.front().time);
        for (const Event &x : events)
            apply(*p, x);
    }
}

std::vector<int> Run::order(bool by_time) const
{
    std::vector<int> out;
    if (by_time) {
        for (size_t i = 0; i < steps.size(); i++)
            out.push_back(static_cast<int>(i));
        std::stable_sort(out.begin(), out.end(), [this](int a, int b) { return steps[a].time < steps[b].time; });
        return out;
    }
    // Without times: each process's steps in its own order, one process at a time in the order of
    // the tree, moving on only where a step of another process must come first (a fork before the
    // child's first step, a send before its delivery, a write before the read, the close of the
    // last write end before whatever follows the end of file it caused, an exit before the wait). The same run gives the same order, however the processes were scheduled.
    std::map<std::string, std::vector<int>> queues;
    for (size_t i = 0; i < steps.size(); i++)
        queues[steps[i].role].push_back(static_cast<int>(i));
    std::vector<std::string> roles;
    for (const auto &[role, q] : queues)
        roles.push_back(role);
    std::sort(roles.begin(), roles.end(), role_before);
    std::map<std::string, size_t> next;
    std::map<std::string, bool> asleep; // its last step lets time pass (a sleep, a wait for a signal)
    std::string preferred;              // the receiver of the signal just sent
    std::vector<bool> done(steps.size());
    auto ready = [&](const std::string &role) {
        const std::vector<int> &q = queues.at(role);
        size_t k = next[role];
        if (k == q.size())
            return false;
        const Step &s = steps[q[k]];
        return std::all_of(s.after.begin(), s.after.end(), [&](int b) { return b < 0 || done[b]; });
    };
    auto take = [&](const std::string &role) {
        int i = queues.at(role)[next[role]++];
        done[i] = true;
        out.push_back(i);
        const Step &s = steps[i];
        asleep[role] = s.kind == Step::Sleep || s.kind == Step::TimedWait || s.kind == Step::Pause;
        preferred = s.kind == Step::Send && s.peer.kind == Peer::Role ? s.peer.role : "";
    };
    while (out.size() < steps.size()) {
        // Those awake go first, in the order of the tree; a sleeper moves on only when nobody else can.
        std::string pick;
        if (!preferred.empty() && queues.count(preferred) && ready(preferred))
            pick = preferred;
        for (int pass = 0; pass < 2 && pick.empty(); pass++)
            for (const std::string &role : roles)
                if (asleep[role] == (pass == 1) && ready(role)) {
                    pick = role;
                    break;
                }
        if (pick.empty()) {
            // Only a cycle could stop here, and every edge points backwards; take the earliest.
            for (const std::string &role : roles)
                if (next[role] < queues[role].size()) {
                    pick = role;
                    break;
                }
        }
        take(pick);
    }
    return out;
}

} // namespace osserva
