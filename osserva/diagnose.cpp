#include "diagnose.hpp"

#include <algorithm>
#include <set>

#include <signal.h>

namespace osserva {

namespace {

// The run as the diagnosis reads it: which processes were ended from outside, and where each
// one left waits.
struct View {
    const Run &run;

    // The delivery that ended p, if a signal of the record did.
    const SignalRecord *ending_signal(const Process &p) const
    {
        const SignalRecord *found = nullptr;
        for (const SignalRecord &s : run.signals)
            if (s.signal == p.status && s.is_delivered && (s.receiver.role == p.role || got_by(s, p.role)))
                found = &s;
        return found;
    }

    // Whether a signal sent to a group reached role, and then what it did there.
    static const SignalRecord::Got *got_by(const SignalRecord &s, const std::string &role)
    {
        for (const SignalRecord::Got &g : s.got)
            if (g.role == role)
                return &g;
        return nullptr;
    }

    // Still going when the record ended, or ended by a signal from outside the run: the watcher's
    // end of the run (Ctrl-C, --timeout, SIGKILL after them), not the run's own doing.
    bool ended_from_outside(const Process &p) const
    {
        if (p.launcher)
            return false;
        // Cut short by the end's signal, which its handler took: whatever ended it after (its own
        // exit, or the signal raised again to end as it would have, as Python does) ended a wait.
        if (!p.ended || p.waiting.cut_by_end)
            return true;
        // Woken by the end of the run (its writer killed first, say) and then ended by itself: it
        // was left waiting as much as the processes the end reached first.
        if (!p.killed)
            return p.waiting.woken_by_end(run.ending);
        // A SIGPIPE once the end had begun: its reader was ended first, and the write cut short.
        if (p.status == SIGPIPE && run.ending >= 0 && p.end >= run.ending)
            return true;
        const SignalRecord *s = ending_signal(p);
        if (!s)
            return p.status == SIGKILL;
        return s->sender.kind == Peer::Outside || s->sender.kind == Peer::Terminal || s->sender.kind == Peer::Watcher;
    }

    // Waiting, at the end, inside a call that only another process of the run could end.
    bool stuck(const Process &p) const
    {
        const Waiting &b = p.waiting;
        switch (b.call) {
        case Waiting::Read:
        case Waiting::Write:
        case Waiting::Open: return b.channel >= 0;
        case Waiting::Wait: {
            // Woken by the end of the run: the child it collected was one the watcher ended.
            const Process *c = b.woken ? run.find_pid(b.target) : nullptr;
            return !b.woken || (c && ended_from_outside(*c));
        }
        // A wait for a signal with an alarm still to ring is not stuck. One whose caught signal came
        // already is told (a lost wake-up); one that no signal reached yet is not: a timer the
        // record does not show, or a process outside the run, may still send one.
        case Waiting::Pause: return p.alarm_set < 0 && b.caught != 0;
        case Waiting::None: break;
        }
        return false;
    }

    // The processes left at the end that p's wait for a child waits for.
    std::vector<const Process *> waited_for(const Process &p, const std::vector<const Process *> &left) const
    {
        std::vector<const Process *> out;
        for (const Process *c : left)
            if (c->parent == p.id && (p.waiting.target == -1 || c->pid == p.waiting.target))
                out.push_back(c);
        return out;
    }
};

// Whether p held an end of the channel at the end; the descriptor and whence it came.
bool holds(const Process &p, int channel, int end, int *fd = nullptr, bool *inherited = nullptr)
{
    for (const auto &[n, f] : p.held)
        if (f.channel == channel && (f.end & end)) {
            if (fd)
                *fd = n;
            if (inherited)
                *inherited = f.inherited;
            return true;
        }
    return false;
}

// The processes left at the end that the watcher ended: the run's own could not end them.
std::vector<const Process *> left_at_end(const View &v)
{
    std::vector<const Process *> left;
    for (const Process *p : v.run.processes())
        if (v.ended_from_outside(*p))
            left.push_back(p);
    return left;
}

// The processes left, other than at, that hold a read end of the pipe that at waits to write into.
std::vector<const Process *> readers_of(const Process &at, const std::vector<const Process *> &left)
{
    std::vector<const Process *> readers;
    for (const Process *q : left)
        if (q != &at && holds(*q, at.waiting.channel, ReadEnd))
            readers.push_back(q);
    return readers;
}

// A read that waits for end of file while write ends are still held: by the reader itself, or by
// processes left that wait too. A holder that waits for the reader to end goes into told, so that
// its wait is not told again as a chain of waits.
void end_of_file_held(const View &v, const Process &p, const std::vector<const Process *> &left,
                      std::set<std::string> &told, std::vector<Problem> &out)
{
    const Waiting &b = p.waiting;
    EndOfFileHeld pr{p.role, b.channel, b.fd, b.time, {}};
    for (const Process *q : left) {
        int fd = -1;
        bool inherited = false;
        if (!holds(*q, b.channel, WriteEnd, &fd, &inherited))
            continue;
        pr.write_ends.push_back({q->role, fd, inherited});
        // A holder that waits for the reader to end: the chain is told here.
        if (q->waiting.call == Waiting::Wait)
            for (const Process *c : v.waited_for(*q, left))
                if (c == &p)
                    told.insert(q->role);
    }
    if (!pr.write_ends.empty())
        out.push_back({pr});
}

// An open of a FIFO whose other side no process left holds or waits to open.
void fifo_never_opened(const Process &p, const std::vector<const Process *> &left, std::vector<Problem> &out)
{
    const Waiting &b = p.waiting;
    int other = b.end == ReadEnd ? WriteEnd : b.end == WriteEnd ? ReadEnd : NoEnd;
    if (other == NoEnd)
        return;
    bool matched = std::any_of(left.begin(), left.end(), [&](const Process *q) {
        return q != &p && (holds(*q, b.channel, other) ||
                           (q->waiting.call == Waiting::Open && q->waiting.channel == b.channel &&
                            (q->waiting.end & other)));
    });
    if (!matched)
        out.push_back({FifoNeverOpened{p.role, b.channel, b.end, b.time}});
}

// A wait for a signal whose caught signal came before the wait began (stuck() chose only those).
void lost_wakeup(const Process &p, std::vector<Problem> &out)
{
    const Waiting &b = p.waiting;
    std::string sender = b.caught_from != p.role ? b.caught_from : "";
    out.push_back({LostWakeup{p.role, sender, b.caught, b.caught_at, b.time}});
}

// From the writer p, each pipe's only reader when it too waits to write: the writers met on the
// way go into cycle, and the answer is whether the chain came back to p (a cycle).
bool follow_writers(const Process &p, const std::vector<const Process *> &left, WriteCycle &cycle)
{
    const Process *at = &p;
    std::set<const Process *> seen = {&p};
    for (;;) {
        std::vector<const Process *> next = readers_of(*at, left);
        if (next.size() != 1 || next[0]->waiting.call != Waiting::Write)
            return false;
        if (next[0] == &p)
            return true;
        if (seen.count(next[0]))
            return false;
        seen.insert(next[0]);
        at = next[0];
        cycle.writers.push_back({at->role, at->waiting.channel});
    }
}

// A write into a full pipe whose readers wait elsewhere: a cycle of writers, told once (its
// members go into in_cycle), or the writer and its readers. A writer that holds the only read end
// left itself waits for a read that only it could make: that too is a full pipe, with no other
// reader to name.
void full_pipe(const Process &p, const std::vector<const Process *> &left, std::set<std::string> &in_cycle,
               std::vector<Problem> &out)
{
    std::vector<const Process *> readers = readers_of(p, left);
    int own = -1;
    if (readers.empty()) {
        if (holds(p, p.waiting.channel, ReadEnd, &own))
            out.push_back({FullPipe{p.role, p.waiting.channel, p.waiting.time, {}, own}});
        return;
    }
    // A reader inside a read of this very pipe would have emptied it: not a full pipe then.
    if (std::any_of(readers.begin(), readers.end(), [&](const Process *q) {
            return q->waiting.call == Waiting::Read && q->waiting.channel == p.waiting.channel;
        }))
        return;
    WriteCycle cycle{{{p.role, p.waiting.channel}}, p.waiting.time};
    if (follow_writers(p, left, cycle)) {
        for (const WriteCycle::Writer &w : cycle.writers)
            in_cycle.insert(w.role);
        out.push_back({cycle});
        return;
    }
    FullPipe full{p.role, p.waiting.channel, p.waiting.time, {}};
    for (const Process *q : readers)
        full.readers.push_back(q->role);
    out.push_back({full});
}

// A wait for a child that is itself waiting: down the chain, the first child waited for, its own
// wait, and so on.
void wait_chain(const View &v, const Process &p, const std::vector<const Process *> &left, std::vector<Problem> &out)
{
    WaitChain chain{{}, p.waiting.time};
    const Process *at = &p;
    std::set<const Process *> seen;
    while (at && !seen.count(at)) {
        seen.insert(at);
        chain.waiters.push_back(at->role);
        if (at->waiting.call != Waiting::Wait)
            break;
        std::vector<const Process *> children = v.waited_for(*at, left);
        at = children.empty() ? nullptr : children.front();
    }
    if (chain.waiters.size() > 1)
        out.push_back({chain});
}

// The hangs: only when every process left at the end was waiting inside a call that only another
// process of the run could end. One still running, sleeping or waiting for its terminal might
// have gone on: then nothing is said. Told in this order: reads, opens and waits for a signal,
// process by process; then writers on full pipes; last, waits for a child.
void hangs(const View &v, std::vector<Problem> &out)
{
    std::vector<const Process *> left = left_at_end(v);
    if (left.empty() || !std::all_of(left.begin(), left.end(), [&](const Process *p) { return v.stuck(*p); }))
        return;
    std::set<std::string> told; // processes already named as holders that wait for the reader
    for (const Process *p : left)
        switch (p->waiting.call) {
        case Waiting::Read: end_of_file_held(v, *p, left, told, out); break;
        case Waiting::Open: fifo_never_opened(*p, left, out); break;
        case Waiting::Pause: lost_wakeup(*p, out); break;
        case Waiting::Write:
        case Waiting::Wait:
        case Waiting::None: break;
        }
    std::set<std::string> in_cycle; // writers already told as members of a cycle
    for (const Process *p : left)
        if (p->waiting.call == Waiting::Write && !in_cycle.count(p->role))
            full_pipe(*p, left, in_cycle, out);
    // Waits for a child that is itself waiting, unless told already with the pipe it holds.
    for (const Process *p : left)
        if (p->waiting.call == Waiting::Wait && !told.count(p->role))
            wait_chain(v, *p, left, out);
}

// A signal that ended its receiver by its default action, sent by a process of the run, when
// the receiver was to catch it: its parent set a handler for it only after the fork that made it,
// or it is one of the two signals that mean only what a program makes them mean (SIGUSR1,
// SIGUSR2), which a process of the run sent to another: its default action is then never the
// design.
void early_signals(const View &v, std::vector<Problem> &out)
{
    for (const Process *p : v.run.processes()) {
        if (!p->ended || !p->killed)
            continue;
        const SignalRecord *s = v.ending_signal(*p);
        const SignalRecord::Got *member = s ? View::got_by(*s, p->role) : nullptr;
        if (!s || (member ? member->outcome : s->outcome) != Outcome::Ends || s->sender.kind != Peer::Role)
            continue;
        int sig = s->signal;
        SignalBeforeHandler pr{p->role, s->sender.role != p->role ? s->sender.role : "", sig,
                               member ? member->at : s->delivered, "", -1};
        // The parent's handler, set after the fork (the child runs the parent's program). The
        // latest such setting is the one told.
        const Process *parent = v.run.parent(*p);
        if (parent && p->execs.empty())
            for (const auto &[set, when] : parent->handlers_set)
                if (set == sig && when >= p->start) {
                    pr.late_handler = parent->role;
                    pr.handler_set = when;
                }
        if (pr.late_handler.empty() && sig != SIGUSR1 && sig != SIGUSR2)
            continue;
        out.push_back({pr});
    }
}

// The bytes that two writes begin with alike: the whole lines among them, or, when they share no
// whole line and the C library's buffer came with the fork unwritten (FirstBytes::Copied), all of
// them. Without that evidence a part of a line is not told: two lines that begin alike after the
// fork ("I am the child", "I am the parent") would pass for a buffer. Whole lines are told on the
// bytes alone, so that a record without the looks (another C library) still shows the usual case.
std::string shared_start(const FirstBytes &mine, const FirstBytes &theirs)
{
    size_t n = 0;
    while (n < mine.bytes.size() && n < theirs.bytes.size() && mine.bytes[n] == theirs.bytes[n])
        n++;
    size_t line = n == 0 ? std::string::npos : mine.bytes.rfind('\n', n - 1);
    if (line != std::string::npos)
        return mine.bytes.substr(0, line + 1);
    return mine.buffer == FirstBytes::Copied ? mine.bytes.substr(0, n) : "";
}

// A child that did not exec, whose first write into an output begins as its parent's first write
// there after the fork does (shared_start), and the two writes are not the same: the parent's
// buffer, copied at the fork, written by both. A child whose C library looked at the descriptor
// itself before it wrote began a buffer of its own after the fork: nothing came with the fork.
void twice(const View &v, std::vector<Problem> &out)
{
    for (const Process *c : v.run.processes()) {
        if (!c->execs.empty())
            continue;
        for (const FirstBytes &mine : c->first_writes)
            for (const FirstBytes &theirs : c->parent_writes) {
                if (!mine.same_target(theirs) || mine.buffer == FirstBytes::Own)
                    continue;
                std::string shared = shared_start(mine, theirs);
                if (shared.empty() || (mine.length == theirs.length && mine.bytes == theirs.bytes))
                    continue;
                out.push_back({OutputTwice{c->role, v.run.parent_role(*c), mine.fd, shared, mine.time}});
            }
    }
}

void leaks(const View &v, std::vector<Problem> &out)
{
    for (const Process *p : v.run.processes()) {
        if (p->execs.empty())
            continue;
        for (const UnusedEnd &u : p->unused)
            out.push_back({LeakedDescriptor{p->role, u.fd, u.channel, u.end, u.inherited}});
    }
}

// Children never collected: ended while the parent lived on, or went on after the parent's end.
// Those the watcher ended, and children of those it ended, are left out: their ends are its doing.
void uncollected(const View &v, std::vector<Problem> &out)
{
    for (const Process *c : v.run.processes()) {
        const Process *parent = v.run.parent(*c);
        if (!parent || parent->launcher || c->collected)
            continue;
        // A parent that a signal ended (the watcher's end, or one of the run) might have collected
        // it later: only one that exited by itself is known never to have.
        if (v.ended_from_outside(*parent) || parent->killed)
            continue;
        // A parent that started another program after the fork (a shell's child that becomes the
        // last command of a pipeline) runs code that knows nothing of the child.
        if (parent->exec_time > c->start)
            continue;
        // A child that went on after its parent ended outlived it, whatever ended it after (the
        // end of the run too), unless it detached itself on purpose; one that ended first, from
        // outside too (Ctrl-C), did not. One that the end of the run, or the terminal, ended might
        // have been collected later: a zombie is told only of a run that ended it not.
        bool outside = v.ended_from_outside(*c);
        if ((!c->ended || parent->end < c->end) && !c->detached)
            out.push_back({OutlivedParent{c->role, parent->role, c->ended ? c->end : -1, parent->end}});
        else if (!outside && c->ended && parent->end > c->end)
            out.push_back({NeverCollected{c->role, parent->role, c->end, parent->end}});
    }
}

// Bytes written into a pipe that no process ever read from, in a run that ended by itself (one
// ended by the watcher might have read later). Only pipes: a FIFO's reader may be outside the run.
void unread(const View &v, std::vector<Problem> &out)
{
    if (!left_at_end(v).empty())
        return;
    for (size_t i = 0; i < v.run.channels.size(); i++) {
        const Channel &c = v.run.channels[i];
        if (c.kind != Channel::Pipe || c.written_total == 0 || c.read_total != 0 || !c.first_write)
            continue;
        MessageNeverRead pr{{}, static_cast<int>(i), c.first_write->fd, c.first_write->time, c.first_write->bytes};
        for (const auto &[role, n] : c.written)
            pr.writers.push_back(role);
        out.push_back({pr});
    }
}

// The roles a problem concerns, in the order its alternative lists them.
struct RolesOf {
    std::vector<std::string> operator()(const EndOfFileHeld &p) const
    {
        std::vector<std::string> out = {p.reader};
        for (const Holder &h : p.write_ends)
            if (h.role != p.reader)
                out.push_back(h.role);
        return out;
    }
    std::vector<std::string> operator()(const FullPipe &p) const
    {
        std::vector<std::string> out = {p.writer};
        out.insert(out.end(), p.readers.begin(), p.readers.end());
        return out;
    }
    std::vector<std::string> operator()(const WriteCycle &p) const
    {
        std::vector<std::string> out;
        for (const WriteCycle::Writer &w : p.writers)
            out.push_back(w.role);
        return out;
    }
    std::vector<std::string> operator()(const WaitChain &p) const { return p.waiters; }
    std::vector<std::string> operator()(const FifoNeverOpened &p) const { return {p.opener}; }
    std::vector<std::string> operator()(const LostWakeup &p) const
    {
        return p.sender.empty() ? std::vector<std::string>{p.waiter} : std::vector<std::string>{p.waiter, p.sender};
    }
    std::vector<std::string> operator()(const SignalBeforeHandler &p) const
    {
        std::vector<std::string> out = {p.receiver};
        if (!p.sender.empty())
            out.push_back(p.sender);
        if (!p.late_handler.empty() && std::find(out.begin(), out.end(), p.late_handler) == out.end())
            out.push_back(p.late_handler);
        return out;
    }
    std::vector<std::string> operator()(const OutputTwice &p) const { return {p.child, p.parent}; }
    std::vector<std::string> operator()(const LeakedDescriptor &p) const { return {p.process}; }
    std::vector<std::string> operator()(const NeverCollected &p) const { return {p.child, p.parent}; }
    std::vector<std::string> operator()(const OutlivedParent &p) const { return {p.child, p.parent}; }
    std::vector<std::string> operator()(const MessageNeverRead &p) const { return p.writers; }
};

} // namespace

std::vector<std::string> Problem::processes() const { return std::visit(RolesOf{}, what); }

int Problem::channel() const
{
    return std::visit(
        [](const auto &p) {
            if constexpr (requires { p.channel; })
                return p.channel;
            else
                return -1;
        },
        what);
}

std::vector<Problem> diagnose(const Run &run)
{
    View v{run};
    std::vector<Problem> out;
    hangs(v, out);
    early_signals(v, out);
    twice(v, out);
    leaks(v, out);
    uncollected(v, out);
    unread(v, out);
    return out;
}

} // namespace osserva
