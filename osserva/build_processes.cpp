// The builder's processes: made by a fork, starting programs, collected by a wait, stopped and
// ended; and the steps of the timeline, each built whole and added here.
#include <algorithm>

#include <signal.h>

#include "builder.hpp"

namespace osserva {

Builder::Builder(Limits limits) : limits_(limits) {}

void Builder::initial_fd(int fd, const Fd &f)
{
    initial_[fd] = f;
    initial_[fd].initial = true;
}

std::vector<int> Builder::live_pids() const
{
    std::vector<int> out;
    for (const auto &entry : live_)
        out.push_back(entry.first);
    return out;
}

Builder::Live *Builder::process_of(int pid)
{
    auto it = live_.find(pid);
    return it == live_.end() ? nullptr : it->second;
}

Builder::Live *Builder::shown_by_pid(int pid)
{
    Live *found = nullptr;
    for (const auto &q : shown_)
        if (q->fact.pid == pid)
            found = q.get(); // the latest one with that pid: pids come back
    return found;
}

// A child starts with a copy of its creator's descriptors, and the mask of the thread that made it.
Builder::Live *Builder::create(int pid, Live *parent, double time, int thread)
{
    std::unique_ptr<Live> owned;
    bool shown = shown_.size() < limits_.processes;
    // Past the limit a process is only counted, but its live state is kept while it lives: a
    // forged record could name any number of pids that never end, so past max_extra no more are.
    if (!shown && extra_.size() >= max_extra && !extra_.count(pid)) {
        run_.more_processes++;
        return nullptr;
    }
    if (shown) {
        owned = std::make_unique<Live>(run_.process_facts.emplace_back());
    } else {
        auto facts = std::make_unique<Process>();
        owned = std::make_unique<Live>(*facts);
        owned->own = std::move(facts);
    }
    Live *p = owned.get();
    Process &f = p->fact;
    f.pid = pid;
    f.start = time;
    p->serial = ++made_;
    if (shown) {
        f.id = ProcessId{static_cast<int>(run_.process_facts.size() - 1)};
        // A process kept has its parent kept too: the model keeps the first ones made.
        if (parent)
            f.parent = parent->fact.id;
    }
    if (parent) {
        f.role = parent->fact.role + "." + std::to_string(++parent->children);
        f.depth = parent->fact.depth + 1;
        p->parent_serial = parent->serial;
        p->fds = parent->fds;
        p->folder = parent->folder;
        for (auto &[fd, d] : p->fds) {
            hold(d);
            d.inherited = true;
            if (d.channel < 0)
                continue;
            std::vector<Live::Passer> &chain = p->passed[fd];
            if (auto up = parent->passed.find(fd); up != parent->passed.end())
                chain = up->second;
            // A parent past the limit has no facts the model keeps, nor one still in the launcher.
            if (!parent->own && !parent->fact.launcher && chain.size() < 8)
                chain.push_back({&parent->fact, parent->fact.exec_time});
        }
        p->disposition = parent->disposition;
        p->handler_masks = parent->handler_masks;
        auto creator = parent->thread_masks.find(thread);
        p->mask = thread > 0 && creator != parent->thread_masks.end() ? creator->second : parent->mask;
        p->blocked_by[0] = parent->blocked_by[thread];
        p->masks = {{time, p->mask}};
        p->fork_step = parent->last_step;
        // The parent's streams come with the memory: what they had begun and not written out yet,
        // the child now holds too.
        for (const auto &[fd, b] : parent->buffers)
            p->buffers[fd] = FirstBytes::Copied;
    } else {
        f.role = "P";
        p->fds = initial_;
        p->folder = folder_;
    }
    if (shown) {
        run_.role_index.emplace(f.role, f.id);
        shown_.push_back(std::move(owned));
    } else {
        run_.more_processes++;
        // Past the limit, one kept with this pid (ended, its fork not yet returned) goes: nothing
        // may name it any more.
        if (auto old = extra_.find(pid); old != extra_.end())
            forget(old->second.get());
        extra_[pid] = std::move(owned);
    }
    live_[pid] = p;
    if (parent)
        parent->latest_child = shown ? p : nullptr; // one past the limit goes at its end
    return p;
}

void Builder::forget(Live *p)
{
    std::erase_if(live_, [p](const auto &entry) { return entry.second == p; });
    std::erase_if(ended_, [p](const auto &entry) { return entry.second == p; });
    std::erase_if(made_before_fork_, [p](const auto &entry) { return entry.second == p; });
    creating_.erase(p);
}

// About what an event kept costs: its text, and the bookkeeping around it.
size_t Builder::weight(const Event &e)
{
    size_t bytes = sizeof(Event) + e.name.size();
    for (const Arg &a : e.args)
        bytes += sizeof(Arg) + 2 * a.text.size();
    return bytes;
}

// Lines of a pid whose creation was never seen: they belong to nobody we know, and make a process
// of their own under the command.
void Builder::adopt(std::map<int, std::vector<Event>>::iterator it)
{
    std::vector<Event> events = std::move(it->second);
    int pid = it->first;
    waiting_.erase(it);
    for (const Event &x : events) {
        waiting_bytes_ -= weight(x);
        // A line after its end is of a new process with that pid, as in add(): the one that ended
        // may be gone already (past the limit, an ended process is only counted).
        Live *p = process_of(pid);
        if (!p)
            p = create(pid, root_, x.time);
        if (p)
            apply(*p, x);
    }
}

void Builder::add(const Event &e)
{
    add(e, e.kind == Event::Call ? read_call(e) : Call{});
}

void Builder::add(const Event &e, const Call &call)
{
    Live *p = process_of(e.pid);
    if (!p && !root_) {
        root_ = create(e.pid, nullptr, e.time);
        root_->fact.launcher = skip_first_exec_;
        p = root_;
        if (!skip_first_exec_) {
            run_.started = true;
            run_.origin = e.time;
        }
    }
    if (!p) {
        // A child's first lines can come before its parent's fork has returned. When only one
        // process is inside such a call, the child is its; else keep the lines until a fork
        // returns with this pid.
        Live *parent = nullptr;
        int creating = 0;
        int thread = 0;
        for (auto [q, t] : creating_)
            if (process_of(q->fact.pid) == q) {
                parent = q;
                thread = t;
                creating++;
            }
        if (creating != 1) {
            waiting_[e.pid].push_back(e);
            waiting_bytes_ += weight(e);
            // A real record names a child's fork soon after its first lines; a forged one may never.
            // Past the bound, the lines kept longest are given a process now, as at the record's end.
            while (waiting_bytes_ > max_waiting && !waiting_.empty())
                adopt(waiting_.begin());
            return;
        }
        p = create(e.pid, parent, e.time, thread);
        if (!p)
            return;
        p->made_before_fork = true;
        made_before_fork_[e.pid] = p;
    }
    apply(*p, e, call);
}

void Builder::apply(Live &p, const Event &e)
{
    apply(p, e, e.kind == Event::Call ? read_call(e) : Call{});
}

void Builder::apply(Live &p, const Event &e, const Call &call)
{
    delayed_ = e.kind == Event::Call && call.delayed;
    // Failed execs one right after another are one search; anything else ends it. A search that
    // found its program at last is no failure: its tries are left out.
    bool exec = e.kind == Event::Call && std::holds_alternative<ExecCall>(call.what) && call.returned;
    if (exec && call.result == 0 && p.joining)
        found_after_search(p);
    if (!(exec && call.result == -1))
        p.joining = false;
    auto thread = threads_.find(e.pid);
    thread_ = thread == threads_.end() ? 0 : thread->second;
    switch (e.kind) {
    case Event::Call:
        // Until the command's own exec, the launcher's calls are not part of the story, but its
        // forks and execs are: they make the command's processes.
        if (!p.fact.launcher || std::holds_alternative<Fork>(call.what) || std::holds_alternative<ExecCall>(call.what))
            take(p, call);
        // What the diagnosis watches is told by whole calls, not by their first halves.
        if (!p.fact.launcher && !call.begun)
            note_evidence(p, call);
        break;
    case Event::Signal: signal(p, e); break;
    case Event::Exited:
    case Event::Killed: ended(p, e); break;
    case Event::Stopped: stopped(p, e); break;
    }
}

// Each typed call to the routine of its family.
void Builder::take(Live &p, const Call &c)
{
    std::visit([&](const auto &what) { on(p, c, what); }, c.what);
}

// Adds a step, built whole but for who took it and what it must follow: the fork that made its
// process, the vfork child its process waited for, the closes and exits that caused an end of file
// or a SIGPIPE. Past the limit it is counted instead (-1).
int Builder::step(Live &p, Step s)
{
    std::vector<int> released = std::move(p.released), saw_end = std::move(p.saw_end),
                     released_read = std::move(p.released_read);
    p.released.clear();
    p.saw_end.clear();
    p.released_read.clear();
    if (p.fact.launcher)
        return -1;
    if (run_.steps.size() >= limits_.steps) {
        drop_step(p, s);
        return -1;
    }
    bool exec_or_exit = s.is<Step::Exec>() || s.is<Step::Exit>();
    // A signal that came or went, or a wait for one, makes every change before it count.
    bool counts_changes = s.is<Step::Deliver>() || s.is<Step::Send>() || s.is<Step::Pause>() ||
                          s.is<Step::TimedWait>() || s.is<Step::Exec>() || s.is<Step::Alarm>();
    s.role = p.fact.role;
    s.thread = thread_;
    s.delayed = s.delayed || delayed_;
    if (p.first_step == -1 && p.fork_step >= 0)
        s.follows.push_back(p.fork_step);
    Live *vforked = nullptr;
    if (p.vfork_child) {
        if (Live *child = shown_by_pid(p.vfork_child)) {
            int released_at = child->last_exec_step >= 0 ? child->last_exec_step : child->exit_step;
            if (released_at >= 0)
                s.follows.push_back(released_at);
            else
                vforked = child;
        }
        p.vfork_child = 0;
    }
    s.id = StepId{static_cast<int>(run_.steps.size())};
    run_.steps.push_back(std::move(s));
    std::vector<Step> &steps = run_.steps;
    int index = static_cast<int>(steps.size() - 1);
    if (p.first_step == -1)
        p.first_step = index;
    p.last_step = index;
    if (thread_ > 0)
        p.thread_last[thread_] = index;
    if (vforked)
        vforked->vfork_parent_step = index;
    // This child's exec or exit, which its vfork parent waited for.
    if (p.vfork_parent_step >= 0 && exec_or_exit) {
        merge_after(steps[p.vfork_parent_step], index);
        p.vfork_parent_step = -1;
    }
    if (counts_changes) {
        p.told.clear();
        p.changed_by.clear();
    }
    order_by_ends(index, saw_end, released_read, released);
    return index;
}

// A step past the limit of steps: counted, and of a write or a read what the process's next one
// must know (which channel, and whose bytes a read took).
void Builder::drop_step(Live &p, const Step &s)
{
    run_.more_steps++;
    if (is_signal_step(s))
        run_.more_signal_steps++;
    p.last_step = -1;
    using Dropped = Live::Dropped;
    p.dropped = {s.is<Step::Write>() ? Dropped::Write : s.is<Step::Read>() ? Dropped::Read : Dropped::Other, -1,
                 thread_, ""};
    if (const Step::Write *w = s.as<Step::Write>())
        p.dropped.channel = w->channel.index;
    if (const Step::Read *r = s.as<Step::Read>()) {
        p.dropped.channel = r->channel.index;
        p.dropped.writer = r->write ? run_.steps[static_cast<size_t>(r->write->index)].role : "";
    }
}

// The order that the ends of channels make between step index and the steps of others: where it
// saw end of file (saw_end), let go of the last read end of a pipe (released_read), or of a write
// end (released).
void Builder::order_by_ends(int index, const std::vector<int> &saw_end, const std::vector<int> &released_read,
                            const std::vector<int> &released)
{
    std::vector<Step> &steps = run_.steps;
    // End of file on a pipe or FIFO is the effect of the last write end let go: whoever read it
    // goes on only after that close or exit, whichever order the engine logged the two in.
    for (int c : saw_end) {
        if (channel_states_[c].writers == 0)
            merge_after(steps[index], channel_states_[c].last_release);
        else
            channel_states_[c].end_seen.push_back(index);
    }
    for (int c : released_read) {
        ChannelState &ch = channel_states_[c];
        ch.last_reader_gone = index;
        for (int waiting : ch.pipe_seen)
            merge_after(steps[waiting], index);
        ch.pipe_seen.clear();
    }
    for (int c : released) {
        ChannelState &ch = channel_states_[c];
        ch.last_release = index;
        for (int waiting : ch.end_seen)
            merge_after(steps[waiting], index);
        ch.end_seen.clear();
    }
}

void Builder::merge_after(Step &s, int before)
{
    if (before >= 0 && std::find(s.follows.begin(), s.follows.end(), before) == s.follows.end())
        s.follows.push_back(before);
}

// fork, vfork, clone and clone3 make a process, or a thread of this one.
void Builder::on(Live &p, const Call &c, const Fork &f)
{
    if (f.begun) {
        if (!f.thread)
            creating_[&p] = thread_;
        return;
    }
    creating_.erase(&p);
    // No kernel gives a pid past 2^22 (PID_MAX_LIMIT).
    if (f.child <= 0 || f.child >= 4194304)
        return;
    int child = f.child;
    if (f.thread) {
        // A thread shares everything that the report tells about: its calls are its process's.
        live_[child] = &p;
        p.fact.threads++;
        // A new thread starts with its creator's mask.
        uint64_t creator = thread_ > 0 ? p.thread_masks[thread_] : p.mask;
        p.thread_masks[p.fact.threads] = creator;
        p.blocked_by[p.fact.threads] = p.blocked_by[thread_];
        if (!p.fact.launcher) {
            step(p, Step(c.end, Step::Thread{p.fact.threads}));
        }
        threads_[child] = p.fact.threads;
    } else {
        // Made already, when its first lines came while this call was still going (it may even
        // have ended since).
        auto made = made_before_fork_.find(child);
        Live *k = made == made_before_fork_.end() ? nullptr : made->second;
        if (made != made_before_fork_.end())
            made_before_fork_.erase(made);
        bool early = k && k->made_before_fork && k->parent_serial == p.serial;
        // The kernel never gives a new child the pid of a process or thread still there: a record
        // that says so was not written by strace, and its fork is left out.
        if (!early && (child == p.fact.pid || process_of(child)))
            return;
        if (!early)
            k = create(child, &p, c.end, thread_);
        if (!k)
            return;
        if (!p.fact.launcher) {
            // Told when the fork began: a vfork child runs, and may exec, before the call returns.
            int i = step(p, Step(f.vfork ? c.time : c.end, Step::Fork{k->fact.role, f.vfork}));
            k->fork_step = i;
            if (early && k->first_step >= 0)
                merge_after(run_.steps[k->first_step], i);
        }
        k->made_before_fork = false;
        if (f.vfork)
            p.vfork_child = child;
        if (early && k->fact.ended)
            extra_.erase(child); // past the limit, it was kept only for this fork
    }
    auto w = waiting_.find(child);
    if (w != waiting_.end()) {
        std::vector<Event> early = std::move(w->second);
        waiting_.erase(w);
        for (const Event &x : early) {
            waiting_bytes_ -= weight(x);
            add(x);
        }
    }
}

// An exec that worked: the descriptors marked close-on-exec go, handlers fall back to the
// default (their code is gone), and every end the new program holds is recorded.
void Builder::on(Live &p, const Call &c, const ExecCall &x)
{
    Process &f = p.fact;
    if (c.returned && c.result == -1 && !f.launcher)
        return failed_exec(p, c, x);
    if (!c.worked())
        return;
    p.trying = -1;
    if (f.launcher) {
        // The launcher's own exec comes first; the next one is the command's.
        if (skip_first_exec_ && f.execs.empty()) {
            f.execs.push_back({});
            return;
        }
        f.launcher = false;
        f.execs.clear();
        f.start = c.end;
        run_.started = true;
        run_.origin = c.time;
    }
    for (auto it = p.fds.begin(); it != p.fds.end();) {
        if (it->second.cloexec) {
            let_go(p, it->second);
            p.passed.erase(it->first);
            it = p.fds.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &[sig, how] : p.disposition)
        if (how == Disposition::Handler)
            how = Disposition::Default;
    // Its POSIX timers go with its program; an alarm stays.
    p.timers.clear();
    alarms_pending(p);
    // The channel ends past 2 that the program starts with: those it never names are leaks.
    f.exec_time = c.time;
    f.unused.clear();
    for (const auto &[fd, d] : p.fds)
        if (fd > 2 && d.channel >= 0 && f.unused.size() < 16)
            f.unused.push_back({fd, d.channel, d.end, d.inherited});
    run_.programs_started++;
    if (f.execs.size() < 16)
        f.execs.push_back(x.program);
    quiet_before_exec(p);
    p.last_exec_step = step(p, Step(c.time, Step::Exec{static_cast<int>(run_.programs.size())}));
    if (p.last_exec_step >= 0)
        run_.programs.push_back(x.program);
    for (const auto &[fd, d] : p.fds) {
        if (d.channel >= 0 && run_.channels[d.channel].holders.size() < limits_.per_channel)
            run_.channels[d.channel].holders.push_back({f.role, x.program.path, fd, d.end});
        else if (d.channel >= 0)
            run_.channels[d.channel].more_holders++;
        if (fd > 2 && d.initial)
            run_.started_with.try_emplace(fd, d, 0).first->second.second++;
        else if (fd > 2 && run_.inherited.size() < limits_.channels)
            run_.inherited.push_back({f.role, x.program.path, fd, d});
        else if (fd > 2)
            run_.more_inherited++;
    }
}

// A try to start a program that failed. Tries one after another for one name (a search path,
// folder by folder) make one step: "tried nosuchcmd in 12 folders of the search path".
void Builder::failed_exec(Live &p, const Call &c, const ExecCall &x)
{
    if (!x.has_path)
        return;
    Word name{x.given.text.substr(x.given.text.rfind('/') + 1), x.given.cut};
    // ENOENT for a file that is there names a missing interpreter, as the file's first line says.
    std::optional<std::string> interpreter;
    std::string whole = normal_path(p.folder, x.given.text);
    if (c.error == Error::NoEntry && file_start && whole.rfind('/', 0) == 0)
        if (std::optional<std::string> start = file_start(whole)) {
            std::string line = start->substr(0, start->find('\n'));
            interpreter = line.rfind("#!", 0) == 0 ? line.substr(line.find_first_not_of(" \t", 2) == std::string::npos
                                                                     ? line.size() : line.find_first_not_of(" \t", 2))
                                                   : "";
            interpreter = interpreter->substr(0, interpreter->find_first_of(" \t"));
        }
    if (p.joining && p.failing && p.failing->name.text == name.text) {
        FailedExec &f = *p.failing;
        f.tries++;
        f.searched = true;
        f.path = x.given;
        f.error = c.error;
        f.error_name = x.error_name;
        f.interpreter = interpreter;
        if (p.trying >= 0)
            run_.failed_starts[static_cast<size_t>(run_.steps[p.trying].as<Step::ExecFailed>()->failed)] = f;
        if (p.failed_at >= 0)
            p.fact.failed_execs[static_cast<size_t>(p.failed_at)] = f;
        return;
    }
    p.failing = std::make_unique<FailedExec>(
        FailedExec{name, x.given, 1, c.error, x.error_name, false, interpreter, p.fact.execs.size()});
    p.joining = true;
    p.failed_at = -1;
    if (p.fact.failed_execs.size() < 16) {
        p.failed_at = static_cast<int>(p.fact.failed_execs.size());
        p.fact.failed_execs.push_back(*p.failing);
    }
    p.trying = step(p, Step(c.time, Step::ExecFailed{static_cast<int>(run_.failed_starts.size())}));
    if (p.trying >= 0)
        run_.failed_starts.push_back(*p.failing);
}

void Builder::found_after_search(Live &p)
{
    if (p.trying >= 0)
        run_.steps[p.trying].quiet = true;
    if (p.failed_at >= 0 && static_cast<size_t>(p.failed_at) + 1 == p.fact.failed_execs.size())
        p.fact.failed_execs.pop_back();
    p.trying = p.failed_at = -1;
}

// A wait that returned for a child: one that ended, and is collected, or one that was stopped or
// continued (a shell's wait with WUNTRACED or WCONTINUED), which goes on being the parent's.
void Builder::on(Live &p, const Call &c, const Wait &w)
{
    int pid = w.collected;
    if (!c.returned || c.result < 0 || pid <= 0 || w.peek)
        return;
    Live *k = nullptr;
    for (auto &s : shown_)
        if (s->fact.pid == pid && s->parent_serial == p.serial)
            k = s.get();
    bool collected = !w.state || w.state->kind == ChildState::Exited || w.state->kind == ChildState::Killed;
    if (collected) {
        ended_.erase(pid);
        if (k)
            k->fact.collected = true;
    }
    Step s(c.end, Step::Wait{k ? k->fact.role : "", w.state.value_or(ChildState{})});
    s.began = c.time;
    s.returned = c.end;
    if (k) {
        if (collected && k->exit_step >= 0)
            s.follows.push_back(k->exit_step);
        else if (!collected && k->last_step >= 0)
            s.follows.push_back(k->last_step);
    }
    step(p, std::move(s));
}

// A process stopped by a signal (SIGSTOP, or Ctrl-Z's SIGTSTP), until a SIGCONT.
void Builder::stopped(Live &p, const Event &e)
{
    if (p.fact.launcher || p.fact.pid != e.pid)
        return;
    if (p.fact.stops.size() < 32)
        p.fact.stops.push_back(e.signal);
    step(p, Step(e.time, Step::Stop{e.signal}));
}

void Builder::ended(Live &p, const Event &e)
{
    Process &f = p.fact;
    // An exit is a call (exit_group, or a thread's exit) that strace is not asked to stop at: as
    // any call does, it ended the wait the process was in.
    if (e.kind == Event::Exited && !f.launcher)
        note_evidence(p, Call{});
    if (f.pid != e.pid) {
        // A thread of p. The C library blocks every signal in a thread about to end: not the
        // program's doing.
        auto number = threads_.find(e.pid);
        if (number != threads_.end()) {
            auto last = p.thread_last.find(number->second);
            const Step::Mask *mask = last == p.thread_last.end() ? nullptr : run_.steps[last->second].as<Step::Mask>();
            if (mask && !mask->unblocked.bits)
                run_.steps[last->second].quiet = true;
            p.thread_masks.erase(number->second);
            if (!f.launcher) {
                int was = thread_;
                thread_ = number->second;
                step(p, Step(e.time, Step::ThreadEnd{number->second}));
                thread_ = was;
            }
            p.thread_last.erase(number->second);
            threads_.erase(number);
        }
        live_.erase(e.pid);
        return;
    }
    note_end(p);
    creating_.erase(&p);
    f.ended = true;
    f.end = e.time;
    // The kernel sends the parent SIGCHLD now: with a handler for it, that is told.
    auto parent = std::find_if(live_.begin(), live_.end(), [&](const auto &q) {
        return q.second->fact.pid == q.first && q.second->serial == p.parent_serial;
    });
    if (parent != live_.end() && !parent->second->fact.launcher) {
        Live &q = *parent->second;
        auto d = q.disposition.find(SIGCHLD);
        if (d != q.disposition.end() && d->second == Disposition::Handler)
            if (ChildSignals *cs = child_signals_of(q.fact.role))
                cs->blocked = cs->blocked || (q.mask & signal_bit(SIGCHLD));
    }
    f.killed = e.kind == Event::Killed;
    f.core = e.core;
    f.status = f.killed ? e.signal : e.status;
    // A signal that ends the process at once (SIGKILL) is never shown as delivered; one that was,
    // and whose default action ends it, is its end, and no other send of it is.
    if (f.killed && p.ends_by != e.signal)
        taken(p, e.signal, e.time, Outcome::EndedIt, -1);
    // Its descriptors close as it ends: the exit step lets go of them.
    for (auto &[fd, d] : p.fds)
        let_go(p, d);
    p.fds.clear();
    if (!f.launcher) {
        p.exit_step = step(p, Step(e.time, Step::Exit{f.status, f.killed}));
    }
    p.masks.clear();
    p.disposition.clear();
    for (auto it = live_.begin(); it != live_.end();)
        it = it->second == &p ? live_.erase(it) : std::next(it);
    // Until its parent collects it; its own children are nobody's to collect in the run now.
    if (f.role != "P" && shown_.size() + extra_.size() > 0)
        ended_[e.pid] = &p;
    for (auto it = ended_.begin(); it != ended_.end();)
        it = it->second->parent_serial == p.serial ? ended_.erase(it) : std::next(it);
    // Past the limit, an ended process is only counted (once its fork has returned, when it
    // ended before that: the fork still names it).
    if (extra_.count(e.pid))
        ended_.erase(e.pid);
    if (!p.made_before_fork)
        extra_.erase(e.pid);
}

void Builder::finish()
{
    // A child's or thread's first unblock gives back, among others, what its creator blocked only
    // around making it (posix_spawn blocks every signal, a shell blocks SIGCHLD), in blocks the
    // creator undid with no signal between: those signals changed nothing, and are not told. What
    // is left is what differs from the creator's lasting mask; nothing left, the step is quiet.
    for (const Restore &r : restores_) {
        Step &s = run_.steps[r.step];
        Step::Mask &mask = *s.as<Step::Mask>();
        for (const auto &[sig, block] : r.blocks)
            if (block >= 0 && run_.steps[block].quiet) {
                mask.unblocked.bits &= ~signal_bit(sig);
                mask.given_back.bits |= signal_bit(sig);
            }
        s.quiet = s.quiet || !mask.unblocked.bits;
    }
    while (!waiting_.empty())
        adopt(waiting_.begin());
    // What each process still there held when the record ended: the diagnosis reads it as the
    // ends held at the end, as it reads those of a process that ended inside a wait.
    for (const auto &p : shown_)
        if (!p->fact.ended)
            p->fact.held = p->fds;
}

} // namespace osserva
