#include "run.hpp"

#include <algorithm>
#include <cstdlib>
#include <queue>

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

void Run::initial_fd(int fd, const Fd &f)
{
    initial_[fd] = f;
    initial_[fd].initial = true;
}

std::vector<const Process *> Run::processes() const
{
    std::vector<const Process *> out;
    for (const auto &p : shown_)
        out.push_back(p.get());
    return out;
}

std::vector<int> Run::live_pids() const
{
    std::vector<int> out;
    for (const auto &entry : live_)
        out.push_back(entry.first);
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
        for (auto &[fd, f] : p->fds) {
            hold(f);
            f.inherited = true;
        }
        p->disposition = parent->disposition;
        p->mask = parent->mask;
        p->blocked_by[0] = parent->blocked_by[thread_];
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
    if (parent)
        parent->latest_child = extra_.count(pid) ? nullptr : p; // one past the limit goes at its end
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
        // A child's first lines can come before its parent's fork has returned. When only one
        // process is inside such a call, the child is its; else keep the lines until a fork
        // returns with this pid.
        Process *parent = nullptr;
        int creating = 0;
        for (const auto &[pid, q] : live_)
            if (q->creating && q->pid == pid) {
                parent = q;
                creating++;
            }
        if (creating != 1) {
            waiting_[e.pid].push_back(e);
            return;
        }
        p = create(e.pid, parent, e.time);
        p->made_early = true;
        made_early_[e.pid] = p;
    }
    apply(*p, e);
}

const std::map<std::string, Run::Family, std::less<>> &Run::families()
{
    static const std::map<std::string, Family, std::less<>> table = {
        {"fork", &Run::process_call},        {"vfork", &Run::process_call},
        {"clone", &Run::process_call},       {"clone3", &Run::process_call},
        {"execve", &Run::exec_call},         {"execveat", &Run::exec_call},         {"wait4", &Run::wait_call},
        {"waitid", &Run::wait_call},         {"pipe", &Run::pipe_call},
        {"pipe2", &Run::pipe_call},          {"dup", &Run::dup_call},
        {"dup2", &Run::dup_call},            {"dup3", &Run::dup_call},
        {"fcntl", &Run::dup_call},           {"close", &Run::close_call},
        {"open", &Run::open_call},           {"openat", &Run::open_call},
        {"mknod", &Run::fifo_call},          {"mknodat", &Run::fifo_call},
        {"read", &Run::data_call},           {"write", &Run::data_call},
        {"kill", &Run::kill_call},           {"tkill", &Run::kill_call},
        {"tgkill", &Run::kill_call},         {"rt_sigqueueinfo", &Run::kill_call},
        {"rt_tgsigqueueinfo", &Run::kill_call},         {"rt_sigaction", &Run::action_call},
        {"rt_sigprocmask", &Run::mask_call}, {"pause", &Run::suspend_call},
        {"rt_sigsuspend", &Run::suspend_call}, {"rt_sigtimedwait", &Run::timedwait_call},
        {"alarm", &Run::alarm_call},         {"nanosleep", &Run::sleep_call},
        {"clock_nanosleep", &Run::sleep_call}, {"unlink", &Run::unlink_call},
        {"unlinkat", &Run::unlink_call},     {"close_range", &Run::range_call},
        {"ioctl", &Run::ioctl_call},
    };
    return table;
}

void Run::apply(Process &p, const Event &e)
{
    // Failed execs one right after another are one search; anything else ends it. A search that
    // found its program at last is no failure: its tries are left out.
    bool exec = e.kind == Event::Call && (e.name == "execve" || e.name == "execveat") && e.returned;
    if (exec && e.result == 0 && p.joining)
        found_after_search(p);
    if (!(exec && e.result == -1))
        p.joining = false;
    auto thread = threads_.find(e.pid);
    thread_ = thread == threads_.end() ? 0 : thread->second;
    switch (e.kind) {
    case Event::Call: {
        auto family = families().find(e.name);
        // Until the command's own exec, the launcher's calls are not part of the story, but its
        // forks and execs are: they make the command's processes.
        if (family != families().end() && (!p.hidden || family->second == &Run::process_call ||
                                           family->second == &Run::exec_call))
            (this->*family->second)(p, e);
        if (!p.hidden)
            watch_call(p, e);
        break;
    }
    case Event::Signal: signal(p, e); break;
    case Event::Exited:
    case Event::Killed: ended(p, e); break;
    case Event::Stopped: stopped(p, e); break;
    }
}

int Run::step(Process &p, Step::Kind kind, double time)
{
    std::vector<int> released = std::move(p.released), saw_end = std::move(p.saw_end),
                     released_read = std::move(p.released_read);
    p.released.clear();
    p.saw_end.clear();
    p.released_read.clear();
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
    s.thread = thread_;
    if (p.first_step == -1 && p.fork_step >= 0)
        s.after.push_back(p.fork_step);
    Process *vforked = nullptr;
    if (p.vfork_child) {
        if (Process *child = shown_by_pid(p.vfork_child)) {
            int released = child->last_exec_step >= 0 ? child->last_exec_step : child->exit_step;
            if (released >= 0)
                s.after.push_back(released);
            else
                vforked = child;
        }
        p.vfork_child = 0;
    }
    steps.push_back(s);
    int index = static_cast<int>(steps.size() - 1);
    if (p.first_step == -1)
        p.first_step = index;
    p.last_step = index;
    if (thread_ > 0)
        p.thread_last[thread_] = index;
    if (vforked)
        vforked->vfork_parent_step = index;
    // This child's exec or exit, which its vfork parent waited for.
    if (p.vfork_parent_step >= 0 && (kind == Step::Exec || kind == Step::Exit)) {
        merge_after(steps[p.vfork_parent_step], index);
        p.vfork_parent_step = -1;
    }
    // A signal that came or went, or a wait for one, makes every change before it count.
    if (kind == Step::Deliver || kind == Step::Send || kind == Step::Pause || kind == Step::TimedWait ||
        kind == Step::Exec || kind == Step::Alarm) {
        p.told.clear();
        p.changed_by.clear();
    }
    // End of file on a pipe or FIFO is the effect of the last write end let go: whoever read it
    // goes on only after that close or exit, whichever order the engine logged the two in.
    for (int c : saw_end) {
        if (channels[c].writers == 0)
            merge_after(steps[index], channels[c].last_release);
        else
            channels[c].end_seen.push_back(index);
    }
    for (int c : released_read) {
        Channel &ch = channels[c];
        ch.last_reader_gone = index;
        for (int waiting : ch.pipe_seen)
            merge_after(steps[waiting], index);
        ch.pipe_seen.clear();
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
    if (f.channel >= 0 && (f.end & ReadEnd))
        channels[f.channel].readers++;
}

void Run::let_go(Process &p, const Fd &f)
{
    if (f.channel < 0)
        return;
    Channel &ch = channels[f.channel];
    if ((f.end & WriteEnd) && ch.writers > 0 && --ch.writers == 0)
        p.released.push_back(f.channel);
    if ((f.end & ReadEnd) && ch.readers > 0 && --ch.readers == 0)
        p.released_read.push_back(f.channel);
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
    bool thread = std::any_of(e.args.begin(), e.args.end(), [](const Arg &a) { return a.flag("CLONE_THREAD"); });
    if (e.begun) {
        p.creating = !thread;
        return;
    }
    p.creating = false;
    if (!e.returned || e.result <= 0)
        return;
    int child = static_cast<int>(e.result);
    if (thread) {
        // A thread shares everything that the report tells about: its calls are its process's.
        live_[child] = &p;
        p.threads++;
        // A new thread starts with its creator's mask.
        uint64_t creator = thread_ > 0 ? p.thread_masks[thread_] : p.mask;
        p.thread_masks[p.threads] = creator;
        p.blocked_by[p.threads] = p.blocked_by[thread_];
        int i = p.hidden ? -1 : step(p, Step::Thread, e.end);
        if (i >= 0)
            steps[i].new_thread = p.threads;
        threads_[child] = p.threads;
    } else {
        // Made already, when its first lines came while this call was still going (it may even
        // have ended since).
        auto made = made_early_.find(child);
        Process *c = made == made_early_.end() ? nullptr : made->second;
        if (made != made_early_.end())
            made_early_.erase(made);
        bool early = c && c->made_early && c->parent == p.role;
        if (!early)
            c = create(child, &p, e.end);
        bool vfork = e.name == "vfork" ||
                     std::any_of(e.args.begin(), e.args.end(), [](const Arg &a) { return a.flag("CLONE_VFORK"); });
        if (!p.hidden) {
            // Told when the fork began: a vfork child runs, and may exec, before the call returns.
            int i = step(p, Step::Fork, vfork ? e.time : e.end);
            if (i >= 0) {
                steps[i].child = c->role;
                steps[i].call = vfork ? "vfork" : "fork";
            }
            c->fork_step = i;
            if (early && c->first_step >= 0)
                merge_after(steps[c->first_step], i);
        }
        c->made_early = false;
        if (vfork)
            p.vfork_child = child;
        if (early && c->ended)
            extra_.erase(child); // past the limit, it was kept only for this fork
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
    if (e.returned && e.result == -1 && !p.hidden)
        return failed_exec(p, e);
    if (!e.returned || e.result != 0)
        return;
    p.trying = -1;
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
    // The channel ends past 2 that the program starts with: those it never names are leaks.
    p.exec_time = e.time;
    p.unused.clear();
    for (const auto &[fd, f] : p.fds)
        if (fd > 2 && f.channel >= 0 && p.unused.size() < 16)
            p.unused.push_back({fd, f.channel, f.end, f.inherited});
    // execveat(dirfd, path, argv, ...): an empty path with AT_EMPTY_PATH runs the file dirfd is
    // open on (fexecve).
    size_t path_arg = e.name == "execveat" ? 1 : 0;
    Exec x;
    if (e.args.size() > path_arg)
        x.path = word(e.args[path_arg]);
    if (path_arg == 1 && x.path.text.empty() && e.args[0].fd)
        x.path = {e.args[0].fd->path, false};
    if (e.args.size() > path_arg + 1)
        for (const Arg &a : e.args[path_arg + 1].items) {
            if (a.more)
                x.more = true;
            else
                x.argv.push_back(word(a));
        }
    programs_started++;
    if (p.execs.size() < 16)
        p.execs.push_back(x);
    quiet_before_exec(p);
    int i = step(p, Step::Exec, e.time);
    p.last_exec_step = i;
    if (i >= 0)
        steps[i].program = x;
    for (const auto &[fd, f] : p.fds) {
        if (f.channel >= 0 && channels[f.channel].holders.size() < limits_.per_channel)
            channels[f.channel].holders.push_back({p.role, x.path, fd, f.end});
        else if (f.channel >= 0)
            channels[f.channel].more_holders++;
        if (fd > 2 && f.initial)
            started_with.try_emplace(fd, f, 0).first->second.second++;
        else if (fd > 2 && inherited.size() < limits_.channels)
            inherited.push_back({p.role, x.path, fd, f});
        else if (fd > 2)
            hidden_inherited++;
    }
}

// A try to start a program that failed. Tries one after another for one name (a search path,
// folder by folder) make one step: "tried nosuchcmd in 12 folders of the search path".
void Run::failed_exec(Process &p, const Event &e)
{
    if (e.args.empty())
        return;
    Word path = word(e.args[e.name == "execveat" && e.args.size() > 1 ? 1 : 0]);
    Word name{path.text.substr(path.text.rfind('/') + 1), path.cut};
    if (p.joining && p.failing.name.text == name.text) {
        p.failing.tries++;
        p.failing.searched = true;
        p.failing.error = e.error;
        if (p.trying >= 0)
            steps[p.trying].failed = p.failing;
        if (p.failed_at >= 0)
            p.failed_execs[static_cast<size_t>(p.failed_at)] = p.failing;
        return;
    }
    p.failing = {name, 1, e.error, false};
    p.joining = true;
    p.failed_at = -1;
    if (p.failed_execs.size() < 16) {
        p.failed_at = static_cast<int>(p.failed_execs.size());
        p.failed_execs.push_back(p.failing);
    }
    p.trying = step(p, Step::ExecFailed, e.time);
    if (p.trying >= 0)
        steps[p.trying].failed = p.failing;
}

void Run::found_after_search(Process &p)
{
    if (p.trying >= 0)
        steps[p.trying].quiet = true;
    if (p.failed_at >= 0 && static_cast<size_t>(p.failed_at) + 1 == p.failed_execs.size())
        p.failed_execs.pop_back();
    p.trying = p.failed_at = -1;
}

namespace {

// The child a wait returned for, or 0 (none yet, with WNOHANG): wait4 gives its pid as the result,
// waitid in the status it fills (its result is 0).
int waited_pid(const Event &e)
{
    if (!e.returned || e.result < 0)
        return 0;
    if (e.name != "waitid")
        return static_cast<int>(e.result);
    for (const Arg &a : e.args)
        if (a.child)
            return a.child->pid;
    return 0;
}

} // namespace

// A wait that returned for a child: one that ended, and is collected, or one that was stopped or
// continued (a shell's wait with WUNTRACED or WCONTINUED), which goes on being the parent's.
void Run::wait_call(Process &p, const Event &e)
{
    if (!e.returned || e.result < 0)
        return;
    std::optional<ChildState> state;
    for (const Arg &a : e.args)
        if (a.child)
            state = a.child;
    int pid = waited_pid(e);
    // A wait with WNOWAIT only looks: the child stays to be collected by a later wait.
    bool peek = std::any_of(e.args.begin(), e.args.end(), [](const Arg &a) { return a.flag("WNOWAIT"); });
    if (pid <= 0 || peek)
        return;
    Process *c = nullptr;
    for (auto &s : shown_)
        if (s->pid == pid && s->parent == p.role)
            c = s.get();
    bool collected = !state || state->kind == ChildState::Exited || state->kind == ChildState::Killed;
    if (collected) {
        ended_.erase(pid);
        if (c)
            c->collected = true;
    }
    int i = step(p, Step::Wait, e.end);
    if (i < 0)
        return;
    steps[i].state = state.value_or(ChildState{});
    if (c) {
        steps[i].child = c->role;
        if (collected)
            merge_after(steps[i], c->exit_step);
        else if (c->last_step >= 0)
            merge_after(steps[i], c->last_step);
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
    f.initial = false; // a copy the run made itself
    f.inherited = false;
    set_fd(p, to, f);
    // A channel or a file put onto 0, 1 or 2: a redirection, the shell's way of wiring a program.
    bool file = f.kind == Descriptor::Path || f.kind == Descriptor::Device;
    if (to <= 2 && (f.channel >= 0 || file)) {
        int i = step(p, Step::Dup, e.time);
        if (i >= 0) {
            steps[i].call = e.name;
            steps[i].fd = to;
            steps[i].channel = f.channel;
            steps[i].end = f.end;
            steps[i].path = f.channel >= 0 ? "" : f.path;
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

namespace {

// The end of a FIFO that an open asks for, by its flags.
int end_of(const Arg &flags) { return flags.flag("O_RDWR") ? BothEnds : flags.flag("O_WRONLY") ? WriteEnd : ReadEnd; }

} // namespace

void Run::open_call(Process &p, const Event &e)
{
    size_t path_arg = e.name == "openat" ? 1 : 0;
    if (!e.returned || e.result < 0 || e.args.size() <= path_arg + 1 || !e.result_fd)
        return;
    const Descriptor &d = *e.result_fd;
    const Arg &flags = e.args[path_arg + 1];
    int end = end_of(flags);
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

namespace {

// The path a call names, made absolute with the folder that the engine shows beside AT_FDCWD or
// the descriptor of a call that takes one ("...at").
std::string path_of(const Event &e, size_t path_arg)
{
    // Spelled as the kernel names the FIFO's descriptors: "./f" and "sub/../f" are one FIFO.
    std::string folder = path_arg > 0 && e.args[0].fd ? e.args[0].fd->path : "";
    return normal_path(folder, word(e.args[path_arg]).text);
}

} // namespace

void Run::fifo_call(Process &p, const Event &e)
{
    size_t path_arg = e.name == "mknodat" ? 1 : 0;
    const auto &a = e.args;
    if (!e.returned || e.result != 0 || a.size() <= path_arg + 1 || !a[path_arg + 1].flag("S_IFIFO"))
        return;
    std::string path = path_of(e, path_arg);
    int c = new_channel(Channel::Fifo, path, &p, e.time);
    if (c >= 0) {
        fifos_[path] = c;
        int i = step(p, Step::FifoMake, e.time);
        if (i >= 0)
            steps[i].channel = c;
    }
}

// The removal of a FIFO of the run (gandry removes its two when it is done).
void Run::unlink_call(Process &p, const Event &e)
{
    size_t path_arg = e.name == "unlinkat" ? 1 : 0;
    if (!e.returned || e.result != 0 || e.args.size() <= path_arg)
        return;
    auto fifo = fifos_.find(path_of(e, path_arg));
    if (fifo == fifos_.end())
        return;
    // Its open descriptors go on working: the path stays known for them, and a FIFO made again
    // at that path replaces it there (mknod makes a new channel).
    int i = step(p, Step::FifoRemove, e.time);
    if (i >= 0)
        steps[i].channel = fifo->second;
}

// close_range(first, last, flags): every descriptor from first to last closes, or with
// CLOSE_RANGE_CLOEXEC is marked to close at the next exec (Python's subprocess does this).
void Run::range_call(Process &p, const Event &e)
{
    if (!e.returned || e.result != 0 || e.args.size() < 2)
        return;
    long first = e.args[0].number();
    unsigned long last = strtoul(e.args[1].text.c_str(), nullptr, 0);
    bool cloexec = e.args.size() > 2 && e.args[2].flag("CLOSE_RANGE_CLOEXEC");
    std::vector<int> closing;
    for (auto &[fd, f] : p.fds)
        if (fd >= first && static_cast<unsigned long>(fd) <= last) {
            if (cloexec)
                f.cloexec = true;
            else
                closing.push_back(fd);
        }
    for (int fd : closing)
        close_fd(p, fd);
}

void Run::ioctl_call(Process &p, const Event &e)
{
    if (!e.returned || e.result != 0 || e.args.size() < 2)
        return;
    bool set = e.args[1].flag("FIOCLEX");
    if (!set && !e.args[1].flag("FIONCLEX"))
        return;
    auto it = p.fds.find(fd_number(e.args[0]));
    if (it != p.fds.end())
        it->second.cloexec = set;
}

void Run::data_call(Process &p, const Event &e)
{
    bool writing = e.name == "write";
    if (writing && e.error == "EPIPE" && !e.args.empty() && e.args[0].fd)
        p.broken_pipe = channel_of(*e.args[0].fd);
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
    if (it != list.end()) {
        it->second += e.result;
    } else if (list.size() < limits_.per_channel) {
        list.push_back({p.role, e.result});
    } else {
        // Counted among the others; a process counts once, at its first write or read here.
        auto &more = writing ? ch.more_written : ch.more_read;
        auto &counted = writing ? p.counted_writing : p.counted_reading;
        if (std::find(counted.begin(), counted.end(), c) == counted.end()) {
            counted.push_back(c);
            more.first++;
        }
        more.second += e.result;
    }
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

// kill, tkill, tgkill, rt_sigqueueinfo and rt_tgsigqueueinfo: a signal sent, to a process or to a
// group.
void Run::kill_call(Process &p, const Event &e)
{
    const auto &a = e.args;
    // A kill that ends its own caller never returns. The signal is the first argument that is
    // one: kill(pid, sig), tgkill(tgid, tid, sig), rt_sigqueueinfo(pid, sig, info).
    auto sig = std::find_if(a.begin() + (a.empty() ? 0 : 1), a.end(), [](const Arg &x) { return x.signal != 0; });
    if (a.size() < 2 || (e.returned && e.result != 0) || sig == a.end())
        return;
    int target = static_cast<int>(a[0].number());
    SignalRecord s;
    s.signal = sig->signal;
    s.sender = {Peer::Role, p.role};
    s.sender_pid = p.pid;
    s.sent = e.time;
    if (e.name == "tgkill" || e.name == "rt_tgsigqueueinfo" || target > 0) {
        Process *r = process_of(target);
        // A child that has ended is still the run's until its parent's wait collects it.
        auto zombie = ended_.find(target);
        if (!r && zombie != ended_.end()) {
            r = zombie->second;
            s.to_ended = true;
        }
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
    // Its delivery may have come first in the record: then this kill is that record's send.
    for (SignalRecord &r : signals)
        if (r.awaiting_send && r.signal == s.signal && r.sender_pid == p.pid &&
            (s.receiver_pid == 0 || r.receiver_pid == s.receiver_pid)) {
            r.awaiting_send = false;
            r.sent = e.time;
            r.send_step = i;
            if (r.deliver_step >= 0 && i >= 0)
                merge_after(steps[r.deliver_step], i);
            return;
        }
    if (signals.size() >= limits_.signals) {
        // Counted once: its delivery, when it comes, is this one's, not a signal more.
        hidden_signals++;
        hidden_sends_[{p.pid, s.signal, s.receiver_pid}]++;
        return;
    }
    signals.push_back(s);
    // The receiver may have taken it already, as the record told before this kill.
    Process *r = s.receiver.kind == Peer::Role ? process_of(s.receiver_pid) : nullptr;
    if (!r && s.receiver_pid > 0 && ended_.count(s.receiver_pid))
        r = ended_[s.receiver_pid];
    if (!r)
        return;
    for (auto it = r->early_takes.begin(); it != r->early_takes.end(); ++it)
        if (it->signal == s.signal) {
            signals.back().to_ended = false;
            deliver(signals.back(), *r, it->time, it->outcome);
            if (it->step >= 0)
                merge_after(steps[it->step], i);
            r->early_takes.erase(it);
            return;
        }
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
    auto found = p.disposition.find(sig);
    Disposition before = found == p.disposition.end() ? Disposition::Default : found->second;
    p.disposition[sig] = how;
    // For the diagnosis: when each handler was first set, and whether the kernel collects the
    // children itself (an ignored SIGCHLD, or SA_NOCLDWAIT).
    if (how == Disposition::Handler &&
        std::none_of(p.handlers_set.begin(), p.handlers_set.end(), [&](const auto &h) { return h.first == sig; }))
        p.handlers_set.push_back({sig, e.time});
    if (sig == SIGCHLD)
        p.kernel_collects = how == Disposition::Ignore || a[1].flag("SA_NOCLDWAIT");
    // The C library keeps the signals below its SIGRTMIN for itself (threads, set*id): what it
    // does with them is not the program's, and not told.
    if (before == how || (sig > SIGSYS && sig < SIGRTMIN))
        return;
    // Set back, with no signal between, to what it had before its latest change: for this signal
    // both changes were moot. A step all of whose signals were moot is quiet.
    bool undoes = false;
    auto last = p.changed_by.find(sig);
    if (last != p.changed_by.end()) {
        Step &changed = steps[last->second];
        undoes = changed.before == how;
        if (undoes) {
            changed.moot.push_back(sig);
            changed.quiet = changed.moot.size() == changed.signals.size();
        }
        p.changed_by.erase(last);
    }
    bool merge = p.last_step >= 0 && p.last_step == p.handler_step && steps[p.handler_step].how == how &&
                 steps[p.handler_step].before == before;
    if (!merge) {
        p.handler_step = step(p, Step::Handler, e.time);
        if (p.handler_step < 0)
            return;
        steps[p.handler_step].how = how;
        steps[p.handler_step].before = before;
        if (how == Disposition::Default && before == Disposition::Handler)
            p.resets.push_back(p.handler_step);
    }
    Step &s = steps[p.handler_step];
    s.signals.push_back(sig);
    if (undoes)
        s.moot.push_back(sig);
    s.quiet = s.moot.size() == s.signals.size();
    if (!undoes)
        p.changed_by[sig] = p.handler_step;
}

void Run::mask_call(Process &p, const Event &e)
{
    const auto &a = e.args;
    if (a.size() < 2 || !a[1].set || !e.returned || e.result != 0)
        return;
    // A thread's mask is its own; the process's is its main thread's.
    uint64_t &current = thread_ > 0 ? p.thread_masks.try_emplace(thread_, p.mask).first->second : p.mask;
    uint64_t set = a[1].set->bits, mask = current;
    if (a[0].flag("SIG_BLOCK"))
        mask |= set;
    else if (a[0].flag("SIG_UNBLOCK"))
        mask &= ~set;
    else
        mask = set;
    // Only the signals that a mask can hold: SIGKILL and SIGSTOP never are.
    mask &= ~(signal_bit(SIGKILL) | signal_bit(SIGSTOP));
    if (mask == current)
        return;
    uint64_t added = mask & ~current, removed = current & ~mask;
    if (thread_ > 0)
        current = mask;
    else
        set_mask(p, e.time, mask);
    int i = step(p, Step::Mask, e.time);
    if (i < 0)
        return;
    steps[i].set.bits = added;
    steps[i].unblocked.bits = removed;
    tell(p, i);
    // Which step blocked each signal now blocked, by thread; a new child or thread starts with
    // its creator's. Its first change, when it only gives back signals that its creator blocked
    // just around making it, may be quiet: finish() tells, once it knows which blocks were undone.
    std::map<int, int> &by = p.blocked_by[thread_];
    bool first = !p.mask_changed.count(thread_);
    p.mask_changed.insert(thread_);
    if (first && !added) {
        Restore r{i, {}};
        for (int sig = 1; sig <= 64; sig++)
            if (removed & signal_bit(sig))
                r.blocks.push_back({sig, by.count(sig) ? by[sig] : -1});
        restores_.push_back(r);
    }
    for (int sig = 1; sig <= 64; sig++) {
        if (added & signal_bit(sig))
            by[sig] = i;
        else if (removed & signal_bit(sig))
            by.erase(sig);
    }
}

// A change of mask told, unless it undoes an earlier one of the same thread with no signal
// between them (none came, none went, none was waited for, none is on its way): then both are
// quiet, as if neither had happened. A shell blocks SIGCHLD around a few lines of its own dozens
// of times. (A handler's changes are matched signal by signal, in action_call.)
void Run::tell(Process &p, int index)
{
    Step &s = steps[index];
    bool on_its_way = std::any_of(signals.begin(), signals.end(), [&](const SignalRecord &r) {
        return !r.is_delivered && r.receiver_pid == p.pid;
    });
    for (auto it = p.told.rbegin(); it != p.told.rend() && !on_its_way; ++it) {
        Step &before = steps[*it];
        // A mask is each thread's own: only the same thread can undo its change.
        bool undone = before.kind == Step::Mask && before.thread == s.thread &&
                      before.set.bits == s.unblocked.bits && before.unblocked.bits == s.set.bits;
        if (undone) {
            before.quiet = s.quiet = true;
            p.told.erase(std::next(it).base());
            return;
        }
    }
    p.told.push_back(index);
    if (p.told.size() > 16)
        p.told.erase(p.told.begin());
}

// Handlers put back to their default before an exec change nothing: the exec does it.
void Run::quiet_before_exec(Process &p)
{
    for (int i : p.resets)
        steps[i].quiet = true;
    p.resets.clear();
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
        steps[i].seconds = a[2].null() ? -1 : a[2].seconds.value_or(0);
        steps[i].signal = sig;
    }
    if (sig > 0)
        taken(p, sig, e.end, Outcome::TakenByWait, i);
}

// alarm(N) asks for SIGALRM in N seconds; alarm(0) cancels what is pending, and returns how many
// seconds it still had to go.
void Run::alarm_call(Process &p, const Event &e)
{
    if (e.args.empty())
        return;
    long seconds = e.args[0].number();
    p.alarm_set = seconds > 0 ? e.time : -1;
    p.alarm_seconds = seconds;
    int i = step(p, Step::Alarm, e.time);
    if (i >= 0) {
        steps[i].seconds = static_cast<double>(seconds > 0 ? seconds : 0);
        steps[i].left = e.returned ? e.result : 0;
    }
}

// A sleep for a length, or until a set time (TIMER_ABSTIME): that one is told by how long it
// took, from the call to its return.
void Run::sleep_call(Process &p, const Event &e)
{
    size_t duration = e.name == "nanosleep" ? 0 : 2;
    if (e.args.size() <= duration)
        return;
    int i = step(p, Step::Sleep, e.time);
    if (i < 0)
        return;
    steps[i].until = e.name == "clock_nanosleep" && e.args[1].flag("TIMER_ABSTIME");
    steps[i].seconds = steps[i].until ? e.end - e.time : e.args[duration].seconds.value_or(0);
}

void Run::signal(Process &p, const Event &e)
{
    watch_signal(p, e);
    int sig = e.signal;
    auto d = p.disposition.find(sig);
    Disposition how = d == p.disposition.end() ? Disposition::Default : d->second;
    // A child's end, told by the kernel's SIGCHLD, is left to the child's exit and the wait that
    // collects it. Whether that SIGCHLD is delivered at all, and when, depends on timing (a parent
    // that blocks it may end with it still pending), so showing it would make two runs differ.
    if (sig == SIGCHLD && how == Disposition::Handler && e.source == Event::Child && !p.hidden) {
        if (ChildSignals *c = child_signals_of(p.role))
            c->deliveries++;
        return;
    }
    if (sig == SIGCHLD && e.source == Event::Child)
        return;
    if (p.hidden)
        return;
    Outcome outcome = how == Disposition::Handler ? Outcome::Handler : how == Disposition::Ignore ? Outcome::Ignored :
                      sig == SIGCONT ? Outcome::Continued : ignored_by_default(sig) ? Outcome::IgnoredByDefault :
                      stops(sig) ? Outcome::Stopped : Outcome::Ends;
    // SIGCONT continues a stopped process whatever its disposition; a handler runs as well.
    if (sig == SIGCONT && !p.stops.empty() && p.stops.back() != SIGCONT && p.stops.size() < 32)
        p.stops.push_back(SIGCONT);
    SignalRecord *match = record_of(p, e);
    int i = -1;
    // The first signal from outside the run (Ctrl-C, the watcher ending it) begins its end.
    bool from_outside = match && (match->sender.kind == Peer::Watcher || match->sender.kind == Peer::Outside ||
                                  match->sender.kind == Peer::Terminal);
    if (from_outside && ending < 0)
        ending = e.time;
    p.resets.clear(); // a handler that ran in between mattered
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
    // SIGPIPE comes only once the last read end is gone, whichever order the record shows.
    if (sig == SIGPIPE)
        after_last_reader(p, i);
    steps[i].signal = sig;
    steps[i].outcome = outcome;
    if (match && match->awaiting_send)
        match->deliver_step = i;

    if (match) {
        steps[i].peer = match->sender;
        steps[i].blocked = match->blocked;
        merge_after(steps[i], match->send_step);
    }
}

// A SIGPIPE is the effect of the last read end let go of the channel p wrote into (its write
// that failed, or its latest write): it comes after that close or exit, whichever order the engine
// logged the two in.
void Run::after_last_reader(Process &p, int deliver)
{
    int c = p.broken_pipe;
    if (c < 0 && p.last_step >= 0)
        for (int i = p.last_step; i >= 0 && c < 0; i--)
            if (steps[i].role == p.role && steps[i].kind == Step::Write)
                c = steps[i].channel;
    if (c < 0)
        return;
    Channel &ch = channels[c];
    if (ch.readers == 0)
        merge_after(steps[deliver], ch.last_reader_gone);
    else
        ch.pipe_seen.push_back(deliver);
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
    } else if (e.signal == SIGPIPE && e.sender == p.pid) {
        s.sender = {Peer::NoReader, ""}; // the kernel's, though it names the writer as sender
    } else if (e.source == Event::Other && (e.signal == SIGSEGV || e.signal == SIGBUS || e.signal == SIGFPE ||
                                            e.signal == SIGILL)) {
        s.sender = {Peer::Fault, ""};
    } else if (e.source == Event::Child) {
        s.sender = {Peer::ChildState, ""};
    } else if (e.source == Event::Process && process_of(e.sender)) {
        s.sender = {Peer::Role, process_of(e.sender)->role};
        s.sender_pid = e.sender;
        s.awaiting_send = true;
    } else if (e.source == Event::Process && watcher && e.sender == watcher) {
        s.sender = {Peer::Watcher, ""};
    } else if (e.source == Event::Process) {
        s.sender = {Peer::Outside, ""};
    } else {
        s.sender = {Peer::Kernel, ""}; // the kernel's, for a cause not named above
    }
    if (signals.size() >= limits_.signals) {
        auto send = hidden_sends_.find({e.sender, e.signal, p.pid});
        if (send == hidden_sends_.end())
            send = hidden_sends_.find({e.sender, e.signal, 0});
        if (e.source == Event::Process && send != hidden_sends_.end()) {
            if (--send->second == 0)
                hidden_sends_.erase(send);
        } else {
            hidden_signals++;
        }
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
void Run::taken(Process &p, int sig, double time, Outcome outcome, int step)
{
    for (auto &s : signals)
        if (!s.is_delivered && s.signal == sig && (s.receiver_pid == p.pid || s.receiver_pid == 0)) {
            deliver(s, p, time, outcome);
            return;
        }
    if (p.early_takes.size() < 16)
        p.early_takes.push_back({sig, step, time, outcome});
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

Run::ChildSignals *Run::child_signals_of(const std::string &parent)
{
    for (ChildSignals &c : child_signals)
        if (c.parent == parent)
            return &c;
    if (child_signals.size() >= limits_.processes)
        return nullptr;
    child_signals.push_back({parent, 0, false});
    return &child_signals.back();
}

// A process stopped by a signal (SIGSTOP, or Ctrl-Z's SIGTSTP), until a SIGCONT.
void Run::stopped(Process &p, const Event &e)
{
    if (p.hidden || p.pid != e.pid)
        return;
    if (p.stops.size() < 32)
        p.stops.push_back(e.signal);
    int i = step(p, Step::Stop, e.time);
    if (i >= 0)
        steps[i].signal = e.signal;
}

void Run::ended(Process &p, const Event &e)
{
    if (p.pid != e.pid) {
        // A thread of p. The C library blocks every signal in a thread about to end: not the
        // program's doing.
        auto number = threads_.find(e.pid);
        if (number != threads_.end()) {
            auto last = p.thread_last.find(number->second);
            if (last != p.thread_last.end() && steps[last->second].kind == Step::Mask && !steps[last->second].unblocked.bits)
                steps[last->second].quiet = true;
            p.thread_last.erase(number->second);
            p.thread_masks.erase(number->second);
            threads_.erase(number);
        }
        live_.erase(e.pid);
        return;
    }
    watch_end(p);
    p.ended = true;
    p.end = e.time;
    // The kernel sends the parent SIGCHLD now: with a handler for it, that is told.
    auto parent = std::find_if(live_.begin(), live_.end(), [&](const auto &q) {
        return q.second->pid == q.first && q.second->role == p.parent;
    });
    if (parent != live_.end() && !parent->second->hidden) {
        Process &q = *parent->second;
        auto d = q.disposition.find(SIGCHLD);
        if (d != q.disposition.end() && d->second == Disposition::Handler)
            if (ChildSignals *c = child_signals_of(q.role))
                c->blocked = c->blocked || (q.mask & signal_bit(SIGCHLD));
    }
    p.killed = e.kind == Event::Killed;
    p.core = e.core;
    p.status = p.killed ? e.signal : e.status;
    // A signal that ends the process at once (SIGKILL) is never shown as delivered.
    if (p.killed)
        taken(p, e.signal, e.time, Outcome::EndedIt, -1);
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
    // Until its parent collects it; its own children are nobody's to collect in the run now.
    if (p.role != "P" && shown_.size() + extra_.size() > 0)
        ended_[e.pid] = &p;
    for (auto it = ended_.begin(); it != ended_.end();)
        it = it->second->parent == p.role ? ended_.erase(it) : std::next(it);
    // Past the limit, an ended process is only counted (once its fork has returned, when it
    // ended before that: the fork still names it).
    if (extra_.count(e.pid))
        ended_.erase(e.pid);
    if (!p.made_early)
        extra_.erase(e.pid);
}

void Run::finish()
{
    // A child's or thread's first unblock gives back, among others, what its creator blocked only
    // around making it (posix_spawn blocks every signal, a shell blocks SIGCHLD), in blocks the
    // creator undid with no signal between: those signals changed nothing, and are not told. What
    // is left is what differs from the creator's lasting mask; nothing left, the step is quiet.
    for (const Restore &r : restores_) {
        Step &s = steps[r.step];
        for (const auto &[sig, block] : r.blocks)
            if (block >= 0 && steps[block].quiet)
                s.unblocked.bits &= ~signal_bit(sig);
        s.quiet = s.quiet || !s.unblocked.bits;
    }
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

// By time, as measured, but never a step before one that must come first (the engine may log a
// vfork child's exec before the fork returns in its parent): each step waits for the steps it
// follows and for the one before it in its own process, and of the steps free to go, the
// earliest goes first.
std::vector<int> Run::order_by_time() const
{
    size_t n = steps.size();
    std::vector<std::vector<int>> followers(n);
    std::vector<int> waiting_for(n, 0);
    std::map<std::string, int> previous;
    for (size_t i = 0; i < n; i++) {
        std::vector<int> deps = steps[i].after;
        auto prev = previous.find(steps[i].role);
        if (prev != previous.end())
            deps.push_back(prev->second);
        previous[steps[i].role] = static_cast<int>(i);
        std::sort(deps.begin(), deps.end());
        deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
        for (int d : deps)
            if (d >= 0 && d != static_cast<int>(i)) {
                followers[d].push_back(static_cast<int>(i));
                waiting_for[i]++;
            }
    }
    auto later = [this](int a, int b) { return steps[a].time > steps[b].time || (steps[a].time == steps[b].time && a > b); };
    std::priority_queue<int, std::vector<int>, decltype(later)> free(later);
    for (size_t i = 0; i < n; i++)
        if (waiting_for[i] == 0)
            free.push(static_cast<int>(i));
    std::vector<int> out;
    std::vector<bool> done(n);
    while (out.size() < n) {
        if (free.empty()) {
            // Only a cycle stops here: the earliest step not yet told breaks it.
            int first = -1;
            for (size_t i = 0; i < n; i++)
                if (!done[i] && (first < 0 || later(first, static_cast<int>(i))))
                    first = static_cast<int>(i);
            waiting_for[first] = 0;
            free.push(first);
        }
        int i = free.top();
        free.pop();
        if (done[i])
            continue;
        done[i] = true;
        out.push_back(i);
        for (int f : followers[i])
            if (!done[f] && --waiting_for[f] == 0)
                free.push(f);
    }
    return out;
}

// What the diagnosis needs, kept as the record goes: the call each process is inside (a read, a
// write, a wait for a child, an open of a FIFO, a wait for a signal), which channel ends it still
// holds when it ends inside one, which inherited ends its program uses, its first bytes written.
void Run::watch_call(Process &p, const Event &e)
{
    watch_blocked(p, e);
    watch_used(p, e);
    if (e.name == "write" && e.returned && e.result > 0)
        watch_write(p, e);
}

// The call it is inside, when a call is cut short by its end or by a signal, or ended by the end
// of the run.
void Run::watch_blocked(Process &p, const Event &e)
{
    const auto &a = e.args;
    // The kernel's own name for a call taken up again after a handler: still the same wait.
    if (e.name == "restart_syscall")
        return;
    // Woken once the end of the run had begun (its reader or writer, or the child it waited for,
    // ended by it): it was waiting then, whatever it does after.
    if (p.blocked.woken_by_end(ending))
        return;
    // Cut short by the process's end (no result at all) or by a signal (ERESTART...): it was
    // waiting inside the call.
    bool cut = (!e.returned && (e.error.empty() || e.error.rfind("ERESTART", 0) == 0)) || e.error == "EINTR";
    bool signal_wait = e.name == "pause" || e.name == "rt_sigsuspend";
    bool wait = e.name == "wait4" || e.name == "waitid";
    // A wait can also end because the end of the run ended another process first: a read sees end
    // of file, a write stops short, a wait collects the child. If the process makes no other call
    // before its own end comes, it was still waiting when the end of the run began.
    bool woken = e.returned && ((e.name == "read" && e.result == 0) ||
                                (e.name == "write" && a.size() > 2 && e.result >= 0 && e.result < a[2].number()) ||
                                (wait && waited_pid(e) > 0));
    // A write cut short that the program tries again, and that fails as its reader has gone: the
    // same wait, ended by the end of the run.
    if (e.name == "write" && e.error == "EPIPE" && p.blocked.call == Blocked::Write && p.blocked.woken &&
        !a.empty() && fd_number(a[0]) == p.blocked.fd)
        return;
    Blocked b;
    if ((cut || woken) && (e.name == "read" || e.name == "write") && !a.empty() && a[0].fd) {
        b.call = e.name == "read" ? Blocked::Read : Blocked::Write;
        b.fd = a[0].fd->fd;
        b.channel = channel_of(*a[0].fd);
        b.woken = woken;
        b.woken_at = woken ? e.end : -1;
    } else if ((cut || woken) && wait) {
        b.call = Blocked::Wait;
        long pid = woken ? waited_pid(e) : e.name == "wait4" ? (a.empty() ? -1 : a[0].number()) :
                   (a.size() > 1 && a[0].flag("P_PID") ? a[1].number() : -1);
        b.target = pid > 0 ? static_cast<int>(pid) : -1;
        b.woken = woken;
        b.woken_at = woken ? e.end : -1;
    } else if (cut && (e.name == "open" || e.name == "openat")) {
        size_t path_arg = e.name == "openat" ? 1 : 0;
        if (a.size() > path_arg + 1 && a[path_arg].string) {
            auto fifo = fifos_.find(path_of(e, path_arg));
            if (fifo != fifos_.end()) {
                b.call = Blocked::Open;
                b.channel = fifo->second;
                b.end = end_of(a[path_arg + 1]);
            }
        }
    } else if (cut && signal_wait) {
        // The same wait again, taken up after a signal that ran no handler (an ignored SIGCHLD).
        b = p.in_signal_wait && p.blocked.call == Blocked::Pause ? p.blocked : p.early;
        b.call = Blocked::Pause;
    }
    if (b.call != Blocked::None) {
        b.name = e.name;
        b.time = e.time;
    }
    p.blocked = b;
    if (signal_wait)
        p.early = {};
    p.in_signal_wait = signal_wait && cut;
}

// Which of the channel ends past 2 that a program started with it uses (reads, writes, closes,
// copies): those it never names are leaks.
void Run::watch_used(Process &p, const Event &e)
{
    const auto &a = e.args;
    // An inherited end that the program names in a call is used (read, written, closed, copied).
    auto used = [&](const Arg &x) {
        std::erase_if(p.unused, [&](const Unused &u) { return u.fd == fd_number(x); });
    };
    bool on_fd = e.name == "read" || e.name == "write" || e.name == "close" || e.name == "fcntl" || e.name == "dup" ||
                 e.name == "dup2" || e.name == "dup3";
    if (!a.empty() && on_fd)
        used(a[0]);
    if (a.size() > 1 && (e.name == "dup2" || e.name == "dup3"))
        used(a[1]);
}


// The first bytes of a process's first write into each target, and of its parent's first write
// into each after its fork: a child that did not exec writing what its parent had buffered shows
// as the same first line in both. Also each channel's first write.
void Run::watch_write(Process &p, const Event &e)
{
    constexpr size_t most_bytes = 64, most_targets = 4;
    const auto &a = e.args;
    if (a.size() < 2 || !a[0].fd || !a[1].string)
        return;
    const Descriptor &d = *a[0].fd;
    std::string target = d.kind == Descriptor::Pipe ? "pipe:" + std::to_string(d.inode) : d.path;
    if (target.empty())
        return;
    FirstBytes first{target, e.time, a[1].string->substr(0, most_bytes), e.result, d.fd};
    auto keep = [&](std::vector<FirstBytes> &list) {
        if (list.size() < most_targets &&
            std::none_of(list.begin(), list.end(), [&](const FirstBytes &f) { return f.target == target; }))
            list.push_back(first);
    };
    keep(p.first_writes);
    if (p.latest_child)
        keep(p.latest_child->parent_writes);
    int c = channel_of(d);
    if (c >= 0 && channels[c].first_write.target.empty()) {
        channels[c].first_write = first;
        channels[c].first_write.target = p.role;
    }
}

// A signal whose handler runs: it ends the wait for a signal that the process is in, or it came
// outside any such wait, and a later pause will wait for it in vain.
void Run::watch_signal(Process &p, const Event &e)
{
    auto d = p.disposition.find(e.signal);
    if (p.hidden || d == p.disposition.end() || d->second != Disposition::Handler)
        return;
    if (p.in_signal_wait) {
        p.in_signal_wait = false;
        return;
    }
    p.early.caught = e.signal;
    p.early.caught_at = e.time;
    const Process *from = e.source == Event::Process || e.source == Event::Child ? shown_by_pid(e.sender) : nullptr;
    p.early.caught_from = from ? from->role : "";
}

// A process ends: the channel ends it held inside its last wait are kept, and a child of a parent
// that lets the kernel collect its children is collected at once.
void Run::watch_end(Process &p)
{
    if (p.blocked.call != Blocked::None)
        for (const auto &[fd, f] : p.fds)
            if (f.channel >= 0)
                p.held[fd] = f;
    for (const auto &q : shown_)
        if (q->role == p.parent && !q->ended && q->kernel_collects)
            p.collected = true;
}

Process *Run::shown_by_pid(int pid)
{
    Process *found = nullptr;
    for (const auto &q : shown_)
        if (q->pid == pid)
            found = q.get(); // the latest one with that pid: pids come back
    return found;
}

std::vector<int> Run::order(bool by_time) const
{
    std::vector<int> out;
    if (by_time)
        return order_by_time();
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
            // Only a cycle could stop here; take the earliest step not told yet.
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
