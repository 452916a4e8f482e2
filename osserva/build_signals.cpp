// The builder's signals: sends matched to their deliveries (in either order of the record),
// handlers and masks with the changes that changed nothing made quiet, waits for a signal (the
// alarms, timers and sleeps are in build_time.cpp).
#include <algorithm>

#include <signal.h>

#include "builder.hpp"

namespace osserva {

namespace {

// A signal whose default action leaves the process alone.
bool ignored_by_default(int sig) { return sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH || sig == SIGCONT; }

bool stops(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

// Why a call that returned -1 failed: its error, or Other when the record named none.
Error failure(const Call &c) { return c.error == Error::None ? Error::Other : c.error; }

} // namespace

// A signal sent, to a process or to a group. A kill that ends its own caller never returns; one
// that failed (no such process, not permitted) is told as a send that failed.
void Builder::on(Live &p, const Call &c, const Kill &k)
{
    bool failed = c.returned && c.result != 0;
    SignalRecord s;
    SignalState st;
    s.signal = k.signal;
    s.sender = {Peer::Role, p.fact.role};
    st.sender_pid = p.fact.pid;
    s.sent = c.time;
    if (failed) {
        s.failed = failure(c);
        s.failed_name = k.error_name;
    }
    if (k.target == Kill::Process) {
        Live *r = process_of(k.pid);
        // A child that has ended is still the run's until its parent's wait collects it.
        auto zombie = ended_.find(k.pid);
        if (!r && zombie != ended_.end()) {
            r = zombie->second;
            s.to_ended = true;
        }
        // A kill that found no such process, aimed at one of the run that is gone: named so.
        if (!r && failed)
            r = shown_by_pid(k.pid);
        s.receiver = r ? Peer{Peer::Role, r->fact.role} : Peer{Peer::Outside, ""};
        st.receiver_pid = r ? r->fact.pid : -1;
    } else {
        s.receiver = {k.target == Kill::OwnGroup ? Peer::OwnGroup : k.target == Kill::Everyone ? Peer::Everyone : Peer::Group, ""};
        st.receiver_pid = 0;
    }
    int i = step(p, Step(c.time, Step::Send{s.signal, s.receiver, s.failed, s.failed_name}));
    st.send_step = i;
    if (failed) {
        // Never delivered, and nothing to match a delivery to: told as it is.
        if (run_.signals.size() >= limits_.signals) {
            run_.more_signals++;
            return;
        }
        run_.signals.push_back(s);
        signal_states_.push_back(st);
        return;
    }
    // Its deliveries may have come first in the record: then this kill is their send.
    if (st.receiver_pid == 0 ? group_send(p, s, i) >= 0 : send_of_delivery(p, s, st.receiver_pid, i))
        return;
    if (run_.signals.size() >= limits_.signals) {
        // Counted once: its delivery, when it comes, is this one's, not a signal more.
        run_.more_signals++;
        more_sends_[{p.fact.pid, s.signal, st.receiver_pid}]++;
        return;
    }
    run_.signals.push_back(s);
    signal_states_.push_back(st);
    taken_already(s, st.receiver_pid, i);
}

// A kill from p whose delivery the record told first, awaiting its send: this kill is it.
bool Builder::send_of_delivery(Live &p, const SignalRecord &s, int receiver_pid, int step)
{
    for (size_t n = 0; n < run_.signals.size(); n++) {
        SignalRecord &r = run_.signals[n];
        SignalState &rs = signal_states_[n];
        if (rs.awaiting_send && r.signal == s.signal && rs.sender_pid == p.fact.pid && rs.receiver_pid == receiver_pid) {
            rs.awaiting_send = false;
            r.sent = s.sent;
            rs.send_step = step;
            if (rs.deliver_step >= 0 && step >= 0)
                merge_after(run_.steps[rs.deliver_step], step);
            return true;
        }
    }
    return false;
}

// The receiver of the send just recorded may have taken it already, without a delivery (its
// end, a wait that took it), as the record told before this kill.
void Builder::taken_already(const SignalRecord &s, int receiver_pid, int step)
{
    Live *r = s.receiver.kind == Peer::Role ? process_of(receiver_pid) : nullptr;
    if (!r && receiver_pid > 0 && ended_.count(receiver_pid))
        r = ended_[receiver_pid];
    if (!r)
        return;
    for (auto it = r->taken_before_send.begin(); it != r->taken_before_send.end(); ++it)
        if (it->signal == s.signal) {
            run_.signals.back().to_ended = false;
            deliver(static_cast<int>(run_.signals.size() - 1), *r, it->time, it->outcome);
            if (it->step >= 0)
                merge_after(run_.steps[it->step], step);
            r->taken_before_send.erase(it);
            return;
        }
}

// A kill to a group whose deliveries the record told before it: each was taken for a send of its
// own, awaiting its kill. They are one send, this one, to the group: the first becomes the group's
// record, with every member that got it, and the others go. Gives that record, or -1 (none came first).
int Builder::group_send(Live &p, const SignalRecord &s, int step)
{
    int group = -1;
    for (size_t n = 0; n < run_.signals.size();) {
        SignalRecord &r = run_.signals[n];
        SignalState &rs = signal_states_[n];
        if (!(rs.awaiting_send && r.signal == s.signal && rs.sender_pid == p.fact.pid && r.receiver.kind == Peer::Role)) {
            n++;
            continue;
        }
        if (rs.deliver_step >= 0 && step >= 0)
            merge_after(run_.steps[rs.deliver_step], step);
        SignalRecord::Got got{r.receiver.role, r.outcome, r.delivered};
        int pid = rs.receiver_pid;
        if (group < 0) {
            group = static_cast<int>(n);
            r.receiver = s.receiver;
            r.sent = s.sent;
            r.got = {got};
            rs.awaiting_send = false;
            rs.receiver_pid = 0;
            rs.reached = {pid};
            rs.send_step = step;
            n++;
            continue;
        }
        run_.signals[group].got.push_back(got);
        signal_states_[group].reached.push_back(pid);
        run_.signals.erase(run_.signals.begin() + static_cast<long>(n));
        signal_states_.erase(signal_states_.begin() + static_cast<long>(n));
    }
    return group;
}

// A change of a signal's disposition. Consecutive changes of one kind in one process, with no
// other step between them, make one step that lists the signals.
void Builder::on(Live &p, const Call &c, const Action &a)
{
    if (!c.worked())
        return;
    int sig = a.signal;
    Disposition how = a.how;
    auto found = p.disposition.find(sig);
    Disposition before = found == p.disposition.end() ? Disposition::Default : found->second;
    p.disposition[sig] = how;
    // For the diagnosis: when each handler was first set, and whether the kernel collects the
    // children itself (an ignored SIGCHLD, or SA_NOCLDWAIT).
    if (how == Disposition::Handler)
        p.handler_masks[sig] = (a.handler_mask.bits | (a.no_defer ? 0 : signal_bit(sig))) & ~(signal_bit(SIGKILL) | signal_bit(SIGSTOP));
    std::vector<std::pair<int, double>> &set = p.fact.handlers_set;
    if (how == Disposition::Handler && std::none_of(set.begin(), set.end(), [&](const auto &h) { return h.first == sig; }))
        set.push_back({sig, c.time});
    if (sig == SIGCHLD)
        p.kernel_collects = how == Disposition::Ignore || a.no_child_wait;
    // Ignoring the terminal's signals, as nohup and a shell's background job do, detaches it.
    auto ignored = [&](int s) { auto d = p.disposition.find(s); return d != p.disposition.end() && d->second == Disposition::Ignore; };
    if (how == Disposition::Ignore && (ignored(SIGHUP) || (ignored(SIGINT) && ignored(SIGQUIT))))
        p.fact.detached = true;
    // The C library keeps the signals below its SIGRTMIN for itself (threads, set*id): what it
    // does with them is not the program's, and not told.
    if (before == how || (sig > SIGSYS && sig < SIGRTMIN))
        return;
    std::vector<Step> &steps = run_.steps;
    // Set back, with no signal between, to what it had before its latest change: for this signal
    // both changes were moot. A step all of whose signals were moot is quiet.
    bool undoes = false;
    auto last = p.changed_by.find(sig);
    if (last != p.changed_by.end()) {
        Step::Handler &changed = *steps[last->second].as<Step::Handler>();
        undoes = changed.before == how;
        if (undoes) {
            changed.moot.push_back(sig);
            steps[last->second].quiet = changed.moot.size() == changed.signals.size();
        }
        p.changed_by.erase(last);
    }
    const Step::Handler *latest = p.last_step >= 0 && p.last_step == p.handler_step ? steps[p.handler_step].as<Step::Handler>()
                                                                                     : nullptr;
    if (!latest || latest->how != how || latest->before != before) {
        p.handler_step = step(p, Step(c.time, Step::Handler{how, before, {}, {}}));
        if (p.handler_step < 0)
            return;
        if (how == Disposition::Default && before == Disposition::Handler)
            p.resets.push_back(p.handler_step);
    }
    Step::Handler &h = *steps[p.handler_step].as<Step::Handler>();
    h.signals.push_back(sig);
    if (undoes)
        h.moot.push_back(sig);
    steps[p.handler_step].quiet = h.moot.size() == h.signals.size();
    if (!undoes)
        p.changed_by[sig] = p.handler_step;
}

void Builder::on(Live &p, const Call &c, const Mask &m)
{
    if (!c.worked())
        return;
    // A thread's mask is its own; the process's is its main thread's.
    uint64_t &current = thread_ > 0 ? p.thread_masks.try_emplace(thread_, p.mask).first->second : p.mask;
    uint64_t mask = current;
    if (m.how == Mask::Block)
        mask |= m.set.bits;
    else if (m.how == Mask::Unblock)
        mask &= ~m.set.bits;
    else
        mask = m.set.bits;
    // Only the signals that a mask can hold: SIGKILL and SIGSTOP never are.
    mask &= ~(signal_bit(SIGKILL) | signal_bit(SIGSTOP));
    if (mask == current)
        return;
    uint64_t added = mask & ~current, removed = current & ~mask;
    if (thread_ > 0)
        current = mask;
    else
        set_mask(p, c.time, mask);
    int i = step(p, Step(c.time, Step::Mask{{added}, {removed}, {}}));
    if (i < 0)
        return;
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
// of times. (A handler's changes are matched signal by signal, as they are made.)
void Builder::tell(Live &p, int index)
{
    Step &s = run_.steps[index];
    const Step::Mask &change = *s.as<Step::Mask>();
    bool on_its_way = false;
    for (size_t n = 0; n < run_.signals.size() && !on_its_way; n++)
        on_its_way = !run_.signals[n].is_delivered && run_.signals[n].failed == Error::None &&
                     signal_states_[n].receiver_pid == p.fact.pid;
    for (auto it = p.told.rbegin(); it != p.told.rend() && !on_its_way; ++it) {
        Step &before = run_.steps[*it];
        // A mask is each thread's own: only the same thread can undo its change.
        const Step::Mask *mask = before.as<Step::Mask>();
        bool undone = mask && before.thread == s.thread && mask->blocked.bits == change.unblocked.bits &&
                      mask->unblocked.bits == change.blocked.bits;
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
void Builder::quiet_before_exec(Live &p)
{
    for (int i : p.resets)
        run_.steps[i].quiet = true;
    p.resets.clear();
}

// pause, and sigsuspend, which puts another mask in place only while it waits.
void Builder::on(Live &p, const Call &c, const Suspend &w)
{
    SignalSet opened;
    uint64_t during = w.during ? w.during->bits & ~(signal_bit(SIGKILL) | signal_bit(SIGSTOP)) : 0;
    // Its mask is in place from the moment it begins: a signal it lets in, and what the handler
    // sends, come before it returns in the record.
    if (c.begun) {
        if (w.sigsuspend && w.during && !p.suspended) {
            p.suspended = true;
            p.mask_before_suspend = p.mask;
            set_mask(p, c.time, during);
        }
        return;
    }
    if (w.sigsuspend && w.during) {
        // The mask of the wait, then back to the usual one when it returns; when a handler ran,
        // the handler's return puts it back, and the record says when.
        uint64_t usual = p.suspended ? p.mask_before_suspend : p.mask;
        opened.bits = usual & ~during;
        if (!p.suspended)
            set_mask(p, c.time, during);
        bool handler_ran = !c.returned && c.error != Error::None;
        if (returns_traced_ && handler_ran)
            p.mask = usual;
        else
            set_mask(p, c.end, usual);
    }
    p.suspended = false;
    step(p, Step(c.time, Step::Pause{c.row->kind, opened}));
}

// A wait with a time limit that takes a blocked signal without running its handler.
void Builder::on(Live &p, const Call &c, const TimedWait &w)
{
    int sig = c.returned && c.result > 0 ? static_cast<int>(c.result) : c.returned ? 0 : -1;
    int i = step(p, Step(c.time, Step::TimedWait{w.set, w.seconds, sig}));
    if (sig > 0)
        taken(p, sig, c.end, Outcome::TakenByWait, i);
}

// setsid: a session of its own, and a process group it leads.
void Builder::on(Live &p, const Call &c, const Session &x)
{
    Step::Session s;
    if (c.returned && c.result < 0) {
        s.failed_with = failure(c);
        s.failed_name = x.error_name;
    } else {
        p.fact.detached = true;
    }
    step(p, Step(c.time, std::move(s)));
}

// setpgid: a process moved into a group, named by the processes of the run they are.
void Builder::on(Live &p, const Call &c, const Group &g)
{
    Step::Group s;
    Live *moved = g.pid == 0 || g.pid == p.fact.pid ? &p : shown_by_pid(g.pid);
    int leader_pid = g.pgid == 0 ? (moved ? moved->fact.pid : g.pid) : g.pgid;
    Live *leader = leader_pid == (moved ? moved->fact.pid : -1) ? nullptr : shown_by_pid(leader_pid);
    s.moved = moved == &p ? "" : moved ? moved->fact.role : "pid " + std::to_string(g.pid);
    if (leader)
        s.leader = {Peer::Role, leader->fact.role};
    else if (leader_pid != (moved ? moved->fact.pid : g.pid))
        s.leader = {Peer::Role, "pid " + std::to_string(leader_pid)};
    if (c.returned && c.result < 0) {
        s.failed_with = failure(c);
        s.failed_name = g.error_name;
    } else if (moved && s.leader.kind == Peer::Nobody) {
        moved->fact.detached = true; // a process group of its own
    }
    step(p, Step(c.time, std::move(s)));
}

void Builder::signal(Live &p, const Event &e)
{
    note_signal(p, e);
    bool after_short_write = p.short_write;
    p.short_write = false;
    int sig = e.signal;
    auto d = p.disposition.find(sig);
    Disposition how = d == p.disposition.end() ? Disposition::Default : d->second;
    // A child's end, told by the kernel's SIGCHLD, is left to the child's exit and the wait that
    // collects it. Whether that SIGCHLD is delivered at all, and when, depends on timing (a parent
    // that blocks it may end with it still pending), so showing it would make two runs differ.
    if (sig == SIGCHLD && how == Disposition::Handler && e.source == Event::Child && !p.fact.launcher) {
        if (ChildSignals *c = child_signals_of(p.fact.role))
            c->deliveries++;
        return;
    }
    if ((sig == SIGCHLD && e.source == Event::Child) || p.fact.launcher)
        return;
    // SIGCONT continues a stopped process whatever its disposition; a handler runs as well. To
    // one that was not stopped, with no handler, it does nothing.
    std::vector<int> &stopped = p.fact.stops;
    bool was_stopped = !stopped.empty() && stopped.back() != SIGCONT;
    Outcome outcome = how == Disposition::Handler ? Outcome::Handler : how == Disposition::Ignore ? Outcome::Ignored :
                      sig == SIGCONT ? (was_stopped ? Outcome::Continued : Outcome::NotStopped) :
                      ignored_by_default(sig) ? Outcome::IgnoredByDefault :
                      stops(sig) ? Outcome::Stopped : Outcome::Ends;
    if (sig == SIGCONT && !stopped.empty() && stopped.back() != SIGCONT && stopped.size() < 32)
        stopped.push_back(SIGCONT);
    int match = record_of(p, e);
    SignalRecord *record = match >= 0 ? &run_.signals[match] : nullptr;
    // The first signal from outside the run (Ctrl-C, the watcher ending it) begins its end.
    bool from_outside = record && (record->sender.kind == Peer::Watcher || record->sender.kind == Peer::Outside ||
                                   record->sender.kind == Peer::Terminal);
    if (from_outside && run_.ending < 0)
        run_.ending = e.time;
    // The end's signal came while the process waited in a call: it waited there when the end began.
    // So too when it comes right after a write that returned short: the signal made it return
    // (a program that catches it, as Python does, sees the bytes written so far).
    Waiting &waiting = p.fact.waiting;
    if (from_outside && waiting.call != Waiting::None && (!waiting.woken || after_short_write))
        waiting.cut_by_end = true;
    p.resets.clear(); // a handler that ran in between mattered
    if (outcome == Outcome::Ends)
        p.ends_by = sig;
    if (record) {
        deliver(match, p, e.time, outcome);
        // Blocked when it was sent: it waited, pending, until the mask let it in.
        // An alarm's moment of sending is reckoned from when it was set, a little late: it counts
        // as blocked only if it waited longer than that could explain.
        double slack = record->alarm_seconds >= 0 ? 0.05 : 0;
        if (record->sent >= 0 && record->sent + slack < e.time && (mask_at(p, record->sent + slack) & signal_bit(sig)))
            record->waited_blocked = true;
    }
    // While its handler runs, the handler's signals are blocked too (the signal itself, unless
    // SA_NODEFER, and its sa_mask), until its return: what it sends meanwhile meets that mask.
    if (outcome == Outcome::Handler && returns_traced_ && thread_ == 0)
        if (auto blocks = p.handler_masks.find(sig); blocks != p.handler_masks.end())
            mask_in_force(p, e.time, mask_at(p, e.time) | blocks->second);
    Step s(e.time, Step::Deliver{sig, record ? record->sender : Peer{}, record ? record->timer : -1, outcome,
                                 record && record->waited_blocked});
    if (record) {
        if (signal_states_[match].send_step >= 0)
            s.follows.push_back(signal_states_[match].send_step);
    }
    int i = step(p, std::move(s));
    if (i < 0)
        return;
    // SIGPIPE comes only once the last read end is gone, whichever order the record shows.
    if (sig == SIGPIPE)
        after_last_reader(p, i);
    if (record && signal_states_[match].awaiting_send)
        signal_states_[match].deliver_step = i;
}

// A SIGPIPE is the effect of the last read end let go of the channel p wrote into (its write
// that failed, or its latest write): it comes after that close or exit, whichever order the engine
// logged the two in.
void Builder::after_last_reader(Live &p, int deliver)
{
    int c = p.broken_pipe;
    if (c < 0 && p.last_step >= 0)
        for (int i = p.last_step; i >= 0 && c < 0; i--)
            if (const Step::Write *w = run_.steps[i].as<Step::Write>(); w && run_.steps[i].role == p.fact.role)
                c = w->channel.index;
    if (c < 0)
        return;
    ChannelState &ch = channel_states_[c];
    if (ch.readers == 0)
        merge_after(run_.steps[deliver], ch.last_reader_gone);
    else
        ch.pipe_seen.push_back(deliver);
}

// The send that a delivery to p answers: the oldest one of that signal from its sender not yet
// delivered. A signal that no traced call sent (an alarm, the terminal, the kernel) gets a record
// of its own, with its cause as the sender. -1: past the limit of signals.
int Builder::record_of(Live &p, const Event &e)
{
    // A send to p itself first, then one to a group it may be in.
    for (bool group : {false, true})
        for (size_t n = 0; n < run_.signals.size(); n++)
            if (signal_states_[n].sender_pid == e.sender && e.sender != 0 && (signal_states_[n].receiver_pid == 0) == group &&
                may_take(n, e.signal, p))
                return static_cast<int>(n);
    SignalRecord s;
    SignalState st;
    s.signal = e.signal;
    s.receiver = {Peer::Role, p.fact.role};
    st.receiver_pid = p.fact.pid;
    s.sent = e.time;
    Live *sender = e.source == Event::Process ? process_of(e.sender) : nullptr;
    if (rang(p, e, s)) {
        // From its alarm or one of its timers: rang() has told the sender.
    } else if (e.source == Event::Kernel && (e.signal == SIGINT || e.signal == SIGQUIT || e.signal == SIGTSTP)) {
        s.sender = {Peer::Terminal, ""}; // Ctrl-C, Ctrl-\ or Ctrl-Z
    } else if (e.signal == SIGPIPE && e.sender == p.fact.pid) {
        s.sender = {Peer::NoReader, ""}; // the kernel's, though it names the writer as sender
    } else if (e.source == Event::Other && (e.signal == SIGSEGV || e.signal == SIGBUS || e.signal == SIGFPE ||
                                            e.signal == SIGILL)) {
        s.sender = {Peer::Fault, ""};
    } else if (e.source == Event::Child) {
        s.sender = {Peer::ChildState, ""};
    } else if (sender) {
        s.sender = {Peer::Role, sender->fact.role};
        st.sender_pid = e.sender;
        st.awaiting_send = true;
    } else if (e.source == Event::Process && watcher_ && e.sender == watcher_) {
        s.sender = {Peer::Watcher, ""};
    } else if (e.source == Event::Process) {
        s.sender = {Peer::Outside, ""};
    } else {
        s.sender = {Peer::Kernel, ""}; // the kernel's, for a cause not named above
    }
    if (run_.signals.size() >= limits_.signals) {
        auto send = more_sends_.find({e.sender, e.signal, p.fact.pid});
        if (send == more_sends_.end())
            send = more_sends_.find({e.sender, e.signal, 0});
        // A direct send is delivered once; a group's reaches each member, so it stays.
        if (e.source == Event::Process && send != more_sends_.end()) {
            if (std::get<2>(send->first) != 0 && --send->second == 0)
                more_sends_.erase(send);
        } else {
            run_.more_signals++;
        }
        return -1;
    }
    run_.signals.push_back(s);
    signal_states_.push_back(st);
    return static_cast<int>(run_.signals.size() - 1);
}

// Whether the signal sig that p takes may be the one of this record: not delivered yet to p (a
// group's, to each member once), and not a kill that failed.
bool Builder::may_take(size_t signal, int sig, const Live &p) const
{
    const SignalRecord &s = run_.signals[signal];
    const SignalState &st = signal_states_[signal];
    if (s.signal != sig || s.failed != Error::None)
        return false;
    if (st.receiver_pid == 0)
        return std::find(st.reached.begin(), st.reached.end(), p.fact.pid) == st.reached.end();
    return !s.is_delivered && st.receiver_pid == p.fact.pid;
}

// Marks a signal delivered to p: when, and what it did there (for a group's, to each member).
void Builder::deliver(int signal, const Live &p, double time, Outcome outcome)
{
    SignalRecord &s = run_.signals[signal];
    SignalState &st = signal_states_[signal];
    if (!s.is_delivered) {
        s.delivered = time;
        s.outcome = outcome;
    }
    s.is_delivered = true;
    if (st.receiver_pid == 0) {
        s.got.push_back({p.fact.role, outcome, time});
        st.reached.push_back(p.fact.pid);
    }
}

// A signal sent to p, or to a group p was in, that it took without a delivery of its own (the
// end it caused, a wait that took it): the oldest one of that signal not yet delivered.
void Builder::taken(Live &p, int sig, double time, Outcome outcome, int step)
{
    for (bool group : {false, true})
        for (size_t n = 0; n < run_.signals.size(); n++)
            if ((signal_states_[n].receiver_pid == 0) == group && may_take(n, sig, p)) {
                deliver(static_cast<int>(n), p, time, outcome);
                return;
            }
    if (p.taken_before_send.size() < 16)
        p.taken_before_send.push_back({sig, step, time, outcome});
}

void Builder::set_mask(Live &p, double time, uint64_t mask)
{
    p.mask = mask;
    mask_in_force(p, time, mask);
}

// The mask in force from time on, for judging what was blocked when sent: the program's own, or
// a handler's while it runs.
void Builder::mask_in_force(Live &p, double time, uint64_t mask)
{
    p.masks.push_back({time, mask});
    if (p.masks.size() > 32)
        p.masks.erase(p.masks.begin());
}

// A handler returns: the mask saved when it was called is in force again.
void Builder::on(Live &p, const Call &c, const HandlerReturn &r)
{
    if (thread_ == 0 && r.mask)
        set_mask(p, c.time, r.mask->bits & ~(signal_bit(SIGKILL) | signal_bit(SIGSTOP)));
}

uint64_t Builder::mask_at(const Live &p, double time) const
{
    uint64_t mask = p.masks.empty() ? 0 : p.masks.front().second;
    for (const auto &[t, m] : p.masks)
        if (t <= time)
            mask = m;
    return mask;
}

ChildSignals *Builder::child_signals_of(const std::string &parent)
{
    for (ChildSignals &c : run_.child_signals)
        if (c.parent == parent)
            return &c;
    if (run_.child_signals.size() >= limits_.processes)
        return nullptr;
    run_.child_signals.push_back({parent, 0, false});
    return &run_.child_signals.back();
}

} // namespace osserva
