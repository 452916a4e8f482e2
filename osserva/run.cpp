#include "run.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <sys/stat.h>

namespace osserva {

namespace {

bool has(const std::string &text, const char *word) { return text.find(word) != std::string::npos; }

uint64_t bit(int sig) { return sig >= 1 && sig <= 64 ? uint64_t(1) << (sig - 1) : 0; }

// "[USR1 ALRM]", "~[RTMIN RT_1]", "[]" as a set of blocked signals.
uint64_t parse_set(const std::string &text)
{
    bool complement = !text.empty() && text[0] == '~';
    size_t open = text.find('['), close = text.rfind(']');
    uint64_t set = 0;
    if (open != std::string::npos && close != std::string::npos && close > open) {
        std::string inner = text.substr(open + 1, close - open - 1);
        size_t i = 0;
        while (i < inner.size()) {
            size_t n = inner.find(' ', i);
            std::string name = inner.substr(i, n == std::string::npos ? std::string::npos : n - i);
            set |= bit(signal_number(name.rfind("SIG", 0) == 0 ? name : "SIG" + name));
            if (n == std::string::npos)
                break;
            i = n + 1;
        }
    }
    return complement ? ~set & 0x7fffffffULL : set;
}

std::string set_names(uint64_t set)
{
    std::string out;
    for (int sig = 1; sig <= 31; sig++)
        if (set & bit(sig))
            out += (out.empty() ? "" : ", ") + signal_name(sig);
    return out;
}

// A signal whose default action leaves the process alone.
bool ignored_by_default(int sig) { return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT; }

std::string seconds_text(const std::string &timespec)
{
    // "{tv_sec=2, tv_nsec=0}"
    long sec = 0, nsec = 0;
    size_t s = timespec.find("tv_sec="), n = timespec.find("tv_nsec=");
    if (s != std::string::npos)
        sec = atol(timespec.c_str() + s + 7);
    if (n != std::string::npos)
        nsec = atol(timespec.c_str() + n + 8);
    if (nsec == 0)
        return std::to_string(sec) + " s";
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.3g s", sec + nsec / 1e9);
    return buffer;
}

} // namespace

std::string join_args(const std::vector<std::string> &argv)
{
    std::string out;
    for (const std::string &a : argv) {
        bool plain = !a.empty() && a.find_first_of(" \t\n'\"$|&;<>*?()") == std::string::npos;
        std::string shown = plain ? a : "'" + a + "'";
        out += (out.empty() ? "" : " ") + shown;
    }
    return out;
}

std::string bytes_text(long n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string exec_text(const Exec &x)
{
    std::string text = "exec " + x.path;
    if (!(x.argv.size() == 1 && x.argv[0] == x.path) && !x.argv.empty())
        text += " (arguments: " + join_args(x.argv) + ")";
    return text;
}

std::string end_name(int end)
{
    switch (end) {
    case ReadEnd: return "read end";
    case WriteEnd: return "write end";
    case BothEnds: return "both ends";
    default: return "an end";
    }
}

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

Run::Run(Limits limits) : limits_(limits)
{
    is_fifo = [](const std::string &path) {
        struct stat st;
        return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    };
}

void Run::initial_fd(int fd, const std::string &what, int end)
{
    initial_[fd] = Fd{-1, end, false, what};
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
        root_pid_ = e.pid;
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

void Run::apply(Process &p, const Event &e)
{
    switch (e.kind) {
    case Event::Call: call(p, e); break;
    case Event::Signal: signal(p, e); break;
    case Event::Exited:
    case Event::Killed: ended(p, e); break;
    }
}

int Run::step(Process &p, Step::Kind kind, double time, const std::string &text)
{
    std::vector<int> released = std::move(p.released), saw_end = std::move(p.saw_end);
    p.released.clear();
    p.saw_end.clear();
    if (p.hidden)
        return -1;
    if (steps.size() >= limits_.steps) {
        hidden_steps++;
        return -1;
    }
    Step s;
    s.kind = kind;
    s.time = time;
    s.role = p.role;
    s.text = text;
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

std::string Run::describe(const Fd &f) const
{
    if (f.channel >= 0)
        return channels[f.channel].name + ", " + end_name(f.end);
    return f.what;
}

void Run::hold(const Fd &f)
{
    if (f.channel < 0)
        return;
    channels[f.channel].open++;
    if (f.end & WriteEnd)
        channels[f.channel].writers++;
}

void Run::let_go(Process &p, const Fd &f)
{
    if (f.channel < 0)
        return;
    Channel &ch = channels[f.channel];
    ch.open--;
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

int Run::new_channel(const std::string &name, bool fifo, Process *maker, double time)
{
    if (channels.size() >= limits_.channels) {
        hidden_channels++;
        return -1;
    }
    Channel c;
    c.name = name;
    c.fifo = fifo;
    if (maker && !maker->hidden)
        c.maker = maker->role;
    c.made = time;
    channels.push_back(c);
    return static_cast<int>(channels.size() - 1);
}

int Run::channel_of(const Descriptor &d)
{
    if (d.inode) {
        auto it = pipes_.find(d.inode);
        return it == pipes_.end() ? -1 : it->second;
    }
    auto it = fifos_.find(d.path);
    return it == fifos_.end() ? -1 : it->second;
}

// Pipe names in creation order: A ... Z, then AA, AB, ...
static std::string pipe_letters(size_t n)
{
    std::string name;
    n++;
    while (n > 0) {
        n--;
        name.insert(name.begin(), static_cast<char>('A' + n % 26));
        n /= 26;
    }
    return name;
}

void Run::count_bytes(Process &p, const Event &e, bool writing)
{
    if (e.args.empty() || !e.returned || e.result <= 0 || p.hidden)
        return;
    Descriptor d = descriptor(e.args[0]);
    int c = channel_of(d);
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
        (writing || steps[p.last_step].peer == ch.last_writer)) {
        index = p.last_step;
        steps[index].bytes += e.result;
    } else {
        index = step(p, kind, time, "");
        if (index >= 0) {
            steps[index].channel = c;
            steps[index].bytes = e.result;
            if (!writing)
                steps[index].peer = ch.last_writer;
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
                if (steps[r].peer.empty())
                    steps[r].peer = p.role;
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

void Run::exec(Process &p, const Event &e)
{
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
        if (how == 2)
            how = 0;
    Exec x;
    if (!e.args.empty())
        x.path = unquote(e.args[0]);
    if (e.args.size() > 1)
        for (const std::string &a : list_items(e.args[1]))
            x.argv.push_back(a == "..." ? a : unquote(a));
    if (p.execs.size() < 16)
        p.execs.push_back(x);
    step(p, Step::Exec, e.time, exec_text(x));
    for (const auto &[fd, f] : p.fds) {
        if (f.channel >= 0)
            channels[f.channel].holders.push_back({p.role, x.path, fd, f.end});
        if (fd > 2 && inherited.size() < limits_.channels)
            inherited.push_back({p.role, x.path, describe(f), fd});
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

int Run::signal_call(Process &p, double time, const std::string &text)
{
    if (p.hidden)
        return -1;
    if (signal_calls.size() >= limits_.signal_calls) {
        hidden_signal_calls++;
        return -1;
    }
    signal_calls.push_back({p.role, text, time});
    return static_cast<int>(signal_calls.size() - 1);
}

namespace {

// "sets a handler for SIGINT", "ignores SIGINT and SIGQUIT", "sets handlers for SIGHUP, SIGINT and SIGTERM".
std::string disposition_text(int how, const std::vector<std::string> &signals)
{
    std::string list;
    for (size_t i = 0; i < signals.size(); i++)
        list += (i == 0 ? "" : i + 1 == signals.size() ? " and " : ", ") + signals[i];
    bool one = signals.size() == 1;
    if (how == 2)
        return (one ? "sets a handler for " : "sets handlers for ") + list;
    if (how == 1)
        return "ignores " + list;
    return (one ? "restores the default action of " : "restores the default actions of ") + list;
}

} // namespace

void Run::call(Process &p, const Event &e)
{
    const std::string &n = e.name;
    const auto &a = e.args;
    if (n == "execve") {
        if (e.returned && e.result == 0)
            exec(p, e);
        return;
    }
    if (n == "clone" || n == "clone3" || n == "fork" || n == "vfork") {
        if (!e.returned || e.result <= 0)
            return;
        int child = static_cast<int>(e.result);
        std::string flags = a.empty() ? "" : a[0];
        if (has(flags, "CLONE_THREAD")) {
            live_[child] = &p; // a thread shares everything that the report tells about
        } else {
            Process *c = create(child, &p, e.end);
            if (!p.hidden) {
                int i = step(p, Step::Fork, e.end, "fork: creates " + c->role);
                if (i >= 0)
                    steps[i].peer = c->role;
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
        return;
    }
    if (p.hidden)
        return;
    if (n == "pipe" || n == "pipe2") {
        if (!e.returned || e.result != 0 || a.empty())
            return;
        std::vector<std::string> ends = list_items(a[0]);
        if (ends.size() != 2)
            return;
        Descriptor r = descriptor(ends[0]), w = descriptor(ends[1]);
        bool cloexec = a.size() > 1 && has(a[1], "O_CLOEXEC");
        int c = new_channel("pipe " + pipe_letters(channels.size() + hidden_channels), false, &p, e.time);
        if (c >= 0) {
            pipes_[r.inode] = c;
            channels[c].read_fd = r.fd;
            channels[c].write_fd = w.fd;
            int i = step(p, Step::Pipe, e.time, "makes " + channels[c].name + ": read end " + std::to_string(r.fd) +
                                                  ", write end " + std::to_string(w.fd));
            if (i >= 0)
                steps[i].channel = c;
        }
        set_fd(p, r.fd, Fd{c, ReadEnd, cloexec, r.path});
        set_fd(p, w.fd, Fd{c, WriteEnd, cloexec, w.path});
        return;
    }
    if (n == "dup" || n == "dup2" || n == "dup3" ||
        (n == "fcntl" && a.size() > 1 && (a[1] == "F_DUPFD" || a[1] == "F_DUPFD_CLOEXEC"))) {
        if (!e.returned || e.result < 0 || a.empty())
            return;
        Descriptor from = descriptor(a[0]);
        int to = static_cast<int>(e.result);
        if (from.fd == to)
            return;
        auto it = p.fds.find(from.fd);
        Fd f = it != p.fds.end() ? it->second : Fd{channel_of(from), NoEnd, false, from.path};
        f.cloexec = (n == "dup3" && a.size() > 2 && has(a[2], "O_CLOEXEC")) || (n == "fcntl" && a[1] == "F_DUPFD_CLOEXEC");
        set_fd(p, to, f);
        if (to <= 2 && f.channel >= 0)
            step(p, Step::Dup, e.time, n + ": " + std::to_string(to) + " is now " + describe(f));
        return;
    }
    if (n == "fcntl") {
        if (a.size() > 2 && a[1] == "F_SETFD" && e.returned && e.result == 0) {
            auto it = p.fds.find(descriptor(a[0]).fd);
            if (it != p.fds.end())
                it->second.cloexec = has(a[2], "FD_CLOEXEC");
        }
        return;
    }
    if (n == "close") {
        if (!e.returned || e.result != 0 || a.empty())
            return;
        Descriptor d = descriptor(a[0]);
        auto it = p.fds.find(d.fd);
        if (it != p.fds.end() && it->second.channel >= 0) {
            Fd f = it->second;
            std::string text = "closes " + std::to_string(d.fd) + " (" + describe(f) + ")";
            close_fd(p, d.fd);
            step(p, Step::Close, e.time, text);
        } else {
            close_fd(p, d.fd);
        }
        return;
    }
    if (n == "openat" || n == "open") {
        if (!e.returned || e.result < 0)
            return;
        size_t path_arg = n == "openat" ? 1 : 0;
        if (a.size() <= path_arg + 1)
            return;
        Descriptor d = descriptor(e.result_text);
        std::string flags = a[path_arg + 1];
        int end = has(flags, "O_RDWR") ? BothEnds : has(flags, "O_WRONLY") ? WriteEnd : ReadEnd;
        Fd f{-1, end, has(flags, "O_CLOEXEC"), d.path};
        auto fifo = fifos_.find(d.path);
        if (fifo == fifos_.end() && is_fifo && is_fifo(d.path)) {
            int c = new_channel("FIFO " + d.path, true, nullptr, e.time);
            if (c >= 0)
                fifo = fifos_.emplace(d.path, c).first;
        }
        if (fifo != fifos_.end()) {
            f.channel = fifo->second;
            set_fd(p, d.fd, f);
            step(p, Step::FifoOpen, e.end, "opens " + channels[f.channel].name + " for " +
                                               (end == ReadEnd ? "reading" : end == WriteEnd ? "writing" : "reading and writing") +
                                               " as " + std::to_string(d.fd));
        } else {
            f.end = NoEnd;
            set_fd(p, d.fd, f);
        }
        return;
    }
    if (n == "mknod" || n == "mknodat") {
        size_t path_arg = n == "mknodat" ? 1 : 0;
        if (!e.returned || e.result != 0 || a.size() <= path_arg + 1 || !has(a[path_arg + 1], "S_IFIFO"))
            return;
        std::string path = unquote(a[path_arg]);
        if (!path.empty() && path[0] != '/') {
            // Relative to the folder that the engine shows beside AT_FDCWD or the descriptor.
            size_t open = a[0].find('<');
            if (n == "mknodat" && open != std::string::npos && a[0].back() == '>')
                path = a[0].substr(open + 1, a[0].size() - open - 2) + "/" + path;
        }
        int c = new_channel("FIFO " + path, true, &p, e.time);
        if (c >= 0) {
            fifos_[path] = c;
            int i = step(p, Step::FifoMake, e.time, "makes " + channels[c].name);
            if (i >= 0)
                steps[i].channel = c;
        }
        return;
    }
    if (n == "write") {
        count_bytes(p, e, true);
        return;
    }
    if (n == "read") {
        if (e.returned && e.result == 0 && !a.empty()) {
            int c = channel_of(descriptor(a[0]));
            if (c >= 0)
                p.saw_end.push_back(c);
        }
        count_bytes(p, e, false);
        return;
    }
    if (n == "kill" || n == "tgkill" || n == "tkill") {
        // A kill that ends its own caller never returns.
        if (a.size() < 2 || (e.returned && e.result != 0))
            return;
        int target = atoi(a[0].c_str());
        std::string sig = a.back();
        if (sig == "0" || signal_number(sig) == 0)
            return;
        SignalRecord s;
        s.name = sig;
        s.sender = p.role;
        s.sender_pid = p.pid;
        s.sent = e.time;
        if (n == "tgkill" || target > 0) {
            Process *r = process_of(target);
            s.receiver = r ? r->role : "a process outside the run";
            s.receiver_pid = r ? r->pid : -1;
        } else {
            s.receiver = target == 0 ? "its own process group" : target == -1 ? "every process it may signal" : "a process group";
            s.receiver_pid = 0;
        }
        int i = step(p, Step::Send, e.time, "sends " + sig + " to " + s.receiver);
        if (i >= 0) {
            steps[i].peer = s.receiver;
            steps[i].signal = sig;
        }
        s.send_step = i;
        if (signals.size() < limits_.signals)
            signals.push_back(s);
        else
            hidden_signals++;
        return;
    }
    if (n == "rt_sigaction") {
        if (a.size() < 2 || a[1] == "NULL" || !e.returned || e.result != 0)
            return;
        int sig = signal_number(a[0]);
        int how = has(a[1], "SIG_IGN") ? 1 : has(a[1], "SIG_DFL") ? 0 : 2;
        int before = p.disposition.count(sig) ? p.disposition[sig] : 0;
        p.disposition[sig] = how;
        if (how == before)
            return;
        if (p.last_step >= 0 && p.last_step == p.handler_step && how == p.handler_how) {
            p.handler_signals.push_back(a[0]);
            std::string text = disposition_text(how, p.handler_signals);
            steps[p.handler_step].text = text;
            if (p.handler_call >= 0)
                signal_calls[p.handler_call].text = text;
            return;
        }
        p.handler_signals = {a[0]};
        p.handler_how = how;
        std::string text = disposition_text(how, p.handler_signals);
        p.handler_step = step(p, Step::Handler, e.time, text);
        p.handler_call = signal_call(p, e.time, text);
        return;
    }
    if (n == "rt_sigprocmask") {
        if (a.size() < 2 || a[1] == "NULL" || !e.returned || e.result != 0)
            return;
        uint64_t set = parse_set(a[1]), mask = p.mask;
        if (a[0] == "SIG_BLOCK")
            mask |= set;
        else if (a[0] == "SIG_UNBLOCK")
            mask &= ~set;
        else
            mask = set;
        if (mask == p.mask)
            return;
        uint64_t added = mask & ~p.mask, removed = p.mask & ~mask;
        std::string text;
        if (added)
            text = "blocks " + set_names(added);
        if (removed)
            text += (text.empty() ? "unblocks " : "; unblocks ") + set_names(removed);
        set_mask(p, e.time, mask);
        if (text.empty())
            return;
        step(p, Step::Mask, e.time, text + " (sigprocmask)");
        signal_call(p, e.time, text + " (sigprocmask)");
        return;
    }
    if (n == "rt_sigsuspend" || n == "pause") {
        std::string text = "waits for a signal (" + std::string(n == "pause" ? "pause" : "sigsuspend");
        if (n == "rt_sigsuspend" && !a.empty()) {
            uint64_t during = parse_set(a[0]);
            uint64_t opened = p.mask & ~during;
            if (opened)
                text += ", which lets in " + set_names(opened) + " only while it waits";
            // The mask of the wait, then back to the usual one when it returns.
            uint64_t usual = p.mask;
            set_mask(p, e.time, during);
            set_mask(p, e.end, usual);
        }
        text += ")";
        step(p, Step::Pause, e.time, text);
        signal_call(p, e.time, text);
        return;
    }
    if (n == "rt_sigtimedwait") {
        // A wait with a time limit that takes a blocked signal without running its handler.
        if (a.size() < 3)
            return;
        std::string text = "waits up to " + seconds_text(a[2]) + " for " + set_names(parse_set(a[0])) + " (sigtimedwait)";
        if (e.returned)
            text += e.result > 0 ? ": takes " + signal_name(static_cast<int>(e.result)) : ": none came";
        step(p, Step::Sleep, e.time, text);
        signal_call(p, e.time, text);
        if (e.returned && e.result > 0)
            taken(p, signal_name(static_cast<int>(e.result)), e.end, "taken by sigtimedwait, no handler ran");
        return;
    }
    if (n == "alarm") {
        if (a.empty())
            return;
        long seconds = atol(a[0].c_str());
        if (seconds > 0) {
            p.alarm_set = e.time;
            p.alarm_seconds = seconds;
            step(p, Step::Alarm, e.time, "sets an alarm: SIGALRM in " + std::to_string(seconds) + " s");
            signal_call(p, e.time, "alarm(" + std::to_string(seconds) + "): SIGALRM in " + std::to_string(seconds) + " s");
        } else if (p.alarm_set >= 0) {
            p.alarm_set = -1;
            step(p, Step::Alarm, e.time, "cancels its alarm");
        }
        return;
    }
    if (n == "nanosleep" || n == "clock_nanosleep") {
        size_t duration = n == "nanosleep" ? 0 : 2;
        if (a.size() <= duration)
            return;
        step(p, Step::Sleep, e.time, "sleeps " + seconds_text(a[duration]));
        return;
    }
    if (n == "wait4" || n == "waitid") {
        if (!e.returned || e.result <= 0)
            return;
        Process *c = nullptr;
        for (auto &s : shown_)
            if (s->pid == static_cast<int>(e.result) && s->parent == p.role)
                c = s.get();
        std::string who = c ? c->role : "a child";
        int i = step(p, Step::Wait, e.end, "wait returns: " + who + " has ended");
        if (i >= 0 && c) {
            steps[i].peer = c->role;
            merge_after(steps[i], c->exit_step);
        }
        return;
    }
}

void Run::signal(Process &p, const Event &e)
{
    int sig = signal_number(e.name);
    int how = p.disposition.count(sig) ? p.disposition[sig] : 0;
    // A child's end, told by the kernel's SIGCHLD, is left to the child's exit and the wait that
    // collects it. Whether that SIGCHLD is delivered at all, and when, depends on timing (a parent
    // that blocks it may end with it still pending), so showing it would make two runs differ.
    if (sig == SIGCHLD && (how != 2 || e.code.rfind("CLD_", 0) == 0))
        return;
    if (p.hidden)
        return;
    std::string outcome = how == 2 ? "its handler ran" : how == 1 ? "ignored" :
                          ignored_by_default(sig) ? "ignored (the default)" :
                          (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) ? "stopped it" :
                          "its default action ends the process";
    SignalRecord *match = nullptr;
    for (auto &s : signals)
        if (!s.is_delivered && s.name == e.name && s.sender_pid == e.sender && e.sender != 0 &&
            (s.receiver_pid == p.pid || s.receiver_pid == 0)) {
            match = &s;
            break;
        }
    if (!match) {
        SignalRecord s;
        s.name = e.name;
        s.receiver = p.role;
        s.receiver_pid = p.pid;
        s.sent = e.time;
        if (sig == SIGALRM && e.code == "SI_KERNEL" && p.alarm_set >= 0) {
            s.sender = "the alarm";
            s.alarm_set = p.alarm_set;
            s.alarm_seconds = p.alarm_seconds;
            s.sent = p.alarm_set + p.alarm_seconds;
            p.alarm_set = -1;
        } else if (e.code == "SI_KERNEL" && (sig == SIGINT || sig == SIGQUIT || sig == SIGTSTP)) {
            s.sender = "the terminal"; // Ctrl-C, Ctrl-\ or Ctrl-Z
        } else if (e.code.rfind("CLD_", 0) == 0) {
            s.sender = "the kernel"; // a child's change of state
        } else if (e.sender > 0 && process_of(e.sender)) {
            s.sender = process_of(e.sender)->role;
        } else if (e.sender > 0) {
            s.sender = "a process outside the run";
        } else {
            s.sender = "the kernel";
        }
        if (signals.size() < limits_.signals) {
            signals.push_back(s);
            match = &signals.back();
        } else {
            hidden_signals++;
        }
    }
    std::string text = "receives " + e.name;
    if (match) {
        deliver(*match, p, e.time, outcome);
        // Blocked when it was sent: it waited, pending, until the mask let it in.
        // An alarm's moment of sending is reckoned from when it was set, a little late: it counts
        // as blocked only if it waited longer than that could explain.
        double slack = match->alarm_seconds >= 0 ? 0.05 : 0;
        if (match->sent >= 0 && match->sent + slack < e.time && (mask_at(p, match->sent + slack) & bit(sig)))
            match->blocked = true;
        if (match->sender == "the alarm")
            text += " from its alarm";
        else
            text += " from " + match->sender;
        if (match->blocked)
            text += ", which had waited blocked";
    }
    text += ": " + outcome;
    int i = step(p, Step::Deliver, e.time, text);
    if (i < 0)
        return;
    steps[i].signal = e.name;
    steps[i].outcome = outcome;
    if (match) {
        steps[i].peer = match->sender;
        merge_after(steps[i], match->send_step);
    }
}

// Marks a signal delivered to p: when, and what it did there.
void Run::deliver(SignalRecord &s, const Process &p, double time, const std::string &outcome)
{
    s.is_delivered = true;
    s.delivered = time;
    s.outcome = outcome;
    if (s.receiver_pid == 0)
        s.receiver += " (" + p.role + " got it)";
}

// A signal sent to p, or to a group p was in, that it took without a delivery of its own (the
// end it caused, a wait that took it): the oldest one of that name not yet delivered.
void Run::taken(Process &p, const std::string &name, double time, const std::string &outcome)
{
    for (auto &s : signals)
        if (!s.is_delivered && s.name == name && (s.receiver_pid == p.pid || s.receiver_pid == 0)) {
            deliver(s, p, time, outcome);
            return;
        }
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
    p.status = e.status;
    // A signal that ends the process at once (SIGKILL) is never shown as delivered.
    if (p.killed)
        taken(p, e.name, e.time, "it ended the process");
    // Its descriptors close as it ends: the exit step lets go of them.
    for (auto &[fd, f] : p.fds)
        let_go(p, f);
    p.fds.clear();
    if (!p.hidden) {
        p.exit_step = step(p, Step::Exit, e.time, p.killed ? "is killed by " + e.name : "exits with status " + std::to_string(e.status));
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
        asleep[role] = s.kind == Step::Sleep || s.kind == Step::Pause;
        preferred = s.kind == Step::Send ? s.peer : "";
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
