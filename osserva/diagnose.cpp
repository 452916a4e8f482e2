#include "diagnose.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <signal.h>

#include "report.hpp"

namespace osserva {

namespace {

// The run as the diagnosis reads it: each process by role, and which were ended from outside.
struct View {
    const Run &run;
    std::map<std::string, const Process *> by_role;

    explicit View(const Run &r) : run(r)
    {
        for (const Process *p : run.processes())
            by_role[p->role] = p;
    }

    const Process *find(const std::string &role) const
    {
        auto it = by_role.find(role);
        return it == by_role.end() ? nullptr : it->second;
    }

    const Process *by_pid(int pid) const
    {
        const Process *found = nullptr;
        for (const Process *p : run.processes())
            if (p->pid == pid)
                found = p;
        return found;
    }

    // The delivery that ended p, if a signal of the record did.
    const SignalRecord *ending_signal(const Process &p) const
    {
        const SignalRecord *found = nullptr;
        for (const SignalRecord &s : run.signals)
            if (s.signal == p.status && s.is_delivered && (s.receiver.role == p.role || s.got == p.role))
                found = &s;
        return found;
    }

    // Still going when the record ended, or ended by a signal from outside the run: the watcher's
    // end of the run (Ctrl-C, --timeout, SIGKILL after them), not the run's own doing.
    bool ended_from_outside(const Process &p) const
    {
        if (p.hidden)
            return false;
        if (!p.ended)
            return true;
        // Woken by the end of the run (its writer killed first, say) and then ended by itself: it
        // was left waiting as much as the processes the end reached first.
        if (!p.killed)
            return p.blocked.woken_by_end(run.ending);
        // A SIGPIPE once the end had begun: its reader was ended first, and the write cut short.
        if (p.status == SIGPIPE && run.ending >= 0 && p.end >= run.ending)
            return true;
        const SignalRecord *s = ending_signal(p);
        if (!s)
            return p.status == SIGKILL;
        return s->sender.kind == Peer::Outside || s->sender.kind == Peer::Terminal || s->sender.kind == Peer::Watcher;
    }

    // The channel ends p held at the end (kept when it ended inside its wait).
    const std::map<int, Fd> &held(const Process &p) const { return p.ended ? p.held : p.fds; }

    // Waiting, at the end, inside a call that only another process of the run could end.
    bool stuck(const Process &p) const
    {
        const Blocked &b = p.blocked;
        switch (b.call) {
        case Blocked::Read:
        case Blocked::Write:
        case Blocked::Open: return b.channel >= 0;
        case Blocked::Wait: {
            // Woken by the end of the run: the child it collected was one the watcher ended.
            const Process *c = b.woken ? by_pid(b.target) : nullptr;
            return !b.woken || (c && ended_from_outside(*c));
        }
        // A wait for a signal with an alarm still to ring is not stuck. One whose caught signal came
        // already is told (a lost wake-up); one that no signal reached yet is not: a timer the
        // record does not show, or a process outside the run, may still send one.
        case Blocked::Pause: return p.alarm_set < 0 && b.caught != 0;
        case Blocked::None: break;
        }
        return false;
    }

    // The processes left at the end that p's wait for a child waits for.
    std::vector<const Process *> waited_for(const Process &p, const std::vector<const Process *> &left) const
    {
        std::vector<const Process *> out;
        for (const Process *c : left)
            if (c->parent == p.role && (p.blocked.target == -1 || c->pid == p.blocked.target))
                out.push_back(c);
        return out;
    }
};

bool holds(const std::map<int, Fd> &fds, int channel, int end, int *fd = nullptr, bool *inherited = nullptr)
{
    for (const auto &[n, f] : fds)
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
std::vector<const Process *> readers_of(const View &v, const Process &at, const std::vector<const Process *> &left)
{
    std::vector<const Process *> readers;
    for (const Process *q : left)
        if (q != &at && holds(v.held(*q), at.blocked.channel, ReadEnd))
            readers.push_back(q);
    return readers;
}

// A read that waits for end of file while write ends are still held: by the reader itself, or by
// processes left that wait too. A holder that waits for the reader to end goes into told, so that
// its wait is not told again as a chain of waits.
void end_of_file_held(const View &v, const Process &p, const std::vector<const Process *> &left,
                      std::set<std::string> &told, std::vector<Problem> &out)
{
    const Blocked &b = p.blocked;
    Problem pr;
    pr.kind = Problem::EndOfFileHeld;
    pr.processes = {p.role};
    pr.channel = b.channel;
    pr.fd = b.fd;
    pr.time = b.time;
    for (const Process *q : left) {
        int fd = -1;
        bool inherited = false;
        if (!holds(v.held(*q), b.channel, WriteEnd, &fd, &inherited))
            continue;
        pr.holders.push_back({q->role, fd, inherited});
        if (q != &p)
            pr.processes.push_back(q->role);
        // A holder that waits for the reader to end: the chain is told here.
        if (q->blocked.call == Blocked::Wait)
            for (const Process *c : v.waited_for(*q, left))
                if (c == &p)
                    told.insert(q->role);
    }
    if (!pr.holders.empty())
        out.push_back(pr);
}

// An open of a FIFO whose other side no process left holds or waits to open.
void fifo_never_opened(const View &v, const Process &p, const std::vector<const Process *> &left,
                       std::vector<Problem> &out)
{
    const Blocked &b = p.blocked;
    int other = b.end == ReadEnd ? WriteEnd : b.end == WriteEnd ? ReadEnd : NoEnd;
    if (other == NoEnd)
        return;
    bool matched = std::any_of(left.begin(), left.end(), [&](const Process *q) {
        return q != &p && (holds(v.held(*q), b.channel, other) ||
                           (q->blocked.call == Blocked::Open && q->blocked.channel == b.channel &&
                            (q->blocked.end & other)));
    });
    if (matched)
        return;
    Problem pr;
    pr.kind = Problem::FifoNeverOpened;
    pr.processes = {p.role};
    pr.channel = b.channel;
    pr.end = b.end;
    pr.time = b.time;
    out.push_back(pr);
}

// A wait for a signal whose caught signal came before the wait began (stuck() chose only those).
void lost_wakeup(const Process &p, std::vector<Problem> &out)
{
    const Blocked &b = p.blocked;
    Problem pr;
    pr.kind = Problem::LostWakeup;
    pr.processes = {p.role};
    if (!b.caught_from.empty() && b.caught_from != p.role)
        pr.processes.push_back(b.caught_from);
    pr.signal = b.caught;
    pr.time = b.caught_at;
    pr.other_time = b.time;
    out.push_back(pr);
}

// From the writer p, each pipe's only reader when it too waits to write: the writers met on the
// way go into pr, and the answer is whether the chain came back to p (a cycle).
bool follow_writers(const View &v, const Process &p, const std::vector<const Process *> &left, Problem &pr)
{
    const Process *at = &p;
    std::set<const Process *> seen = {&p};
    for (;;) {
        std::vector<const Process *> next = readers_of(v, *at, left);
        if (next.size() != 1 || next[0]->blocked.call != Blocked::Write)
            return false;
        if (next[0] == &p)
            return true;
        if (seen.count(next[0]))
            return false;
        seen.insert(next[0]);
        at = next[0];
        pr.processes.push_back(at->role);
        pr.channels.push_back(at->blocked.channel);
    }
}

// A write into a full pipe whose readers wait elsewhere: a cycle of writers, told once (its
// members go into in_cycle), or the writer and its readers.
void full_pipe(const View &v, const Process &p, const std::vector<const Process *> &left,
               std::set<std::string> &in_cycle, std::vector<Problem> &out)
{
    std::vector<const Process *> readers = readers_of(v, p, left);
    // A reader inside a read of this very pipe would have emptied it: not a full pipe then.
    if (readers.empty() || std::any_of(readers.begin(), readers.end(), [&](const Process *q) {
            return q->blocked.call == Blocked::Read && q->blocked.channel == p.blocked.channel;
        }))
        return;
    Problem pr;
    pr.kind = Problem::FullPipe;
    pr.processes = {p.role};
    pr.channels = {p.blocked.channel};
    pr.time = p.blocked.time;
    if (follow_writers(v, p, left, pr)) {
        for (const std::string &role : pr.processes)
            in_cycle.insert(role);
    } else {
        pr.processes = {p.role};
        pr.channels = {p.blocked.channel};
        for (const Process *q : readers)
            pr.processes.push_back(q->role);
    }
    out.push_back(pr);
}

// A wait for a child that is itself waiting: down the chain, the first child waited for, its own
// wait, and so on.
void wait_chain(const View &v, const Process &p, const std::vector<const Process *> &left, std::vector<Problem> &out)
{
    Problem pr;
    pr.kind = Problem::WaitChain;
    pr.time = p.blocked.time;
    const Process *at = &p;
    std::set<const Process *> seen;
    while (at && !seen.count(at)) {
        seen.insert(at);
        pr.processes.push_back(at->role);
        if (at->blocked.call != Blocked::Wait)
            break;
        std::vector<const Process *> children = v.waited_for(*at, left);
        at = children.empty() ? nullptr : children.front();
    }
    if (pr.processes.size() > 1)
        out.push_back(pr);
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
        switch (p->blocked.call) {
        case Blocked::Read: end_of_file_held(v, *p, left, told, out); break;
        case Blocked::Open: fifo_never_opened(v, *p, left, out); break;
        case Blocked::Pause: lost_wakeup(*p, out); break;
        case Blocked::Write:
        case Blocked::Wait:
        case Blocked::None: break;
        }
    std::set<std::string> in_cycle; // writers already told as members of a cycle
    for (const Process *p : left)
        if (p->blocked.call == Blocked::Write && !in_cycle.count(p->role))
            full_pipe(v, *p, left, in_cycle, out);
    // Waits for a child that is itself waiting, unless told already with the pipe it holds.
    for (const Process *p : left)
        if (p->blocked.call == Blocked::Wait && !told.count(p->role))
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
        if (!s || s->outcome != Outcome::Ends || s->sender.kind != Peer::Role)
            continue;
        int sig = s->signal;
        Problem pr;
        pr.kind = Problem::SignalBeforeHandler;
        pr.processes = {p->role};
        if (s->sender.role != p->role)
            pr.processes.push_back(s->sender.role);
        pr.signal = sig;
        pr.time = s->delivered;
        // The parent's handler, set after the fork (the child runs the parent's program).
        const Process *parent = v.find(p->parent);
        if (parent && p->execs.empty())
            for (const auto &[set, when] : parent->handlers_set)
                if (set == sig && when >= p->start) {
                    pr.other_time = when;
                    if (std::find(pr.processes.begin(), pr.processes.end(), parent->role) == pr.processes.end())
                        pr.processes.push_back(parent->role);
                    pr.holders.push_back({parent->role, -1, false});
                }
        if (pr.holders.empty() && sig != SIGUSR1 && sig != SIGUSR2)
            continue;
        out.push_back(pr);
    }
}

// The first line or lines that two writes share, whole lines only.
std::string shared_lines(const FirstBytes &a, const FirstBytes &b)
{
    size_t n = 0;
    while (n < a.bytes.size() && n < b.bytes.size() && a.bytes[n] == b.bytes[n])
        n++;
    size_t line = a.bytes.rfind('\n', n == 0 ? 0 : n - 1);
    if (n == 0 || line == std::string::npos)
        return "";
    return a.bytes.substr(0, line + 1);
}

// A child that did not exec, whose first write into an output begins with the same lines as its
// parent's first write there after the fork, and the two writes are not the same: the parent's
// buffer, copied at the fork, written by both.
void twice(const View &v, std::vector<Problem> &out)
{
    for (const Process *c : v.run.processes()) {
        if (!c->execs.empty())
            continue;
        for (const FirstBytes &mine : c->first_writes)
            for (const FirstBytes &theirs : c->parent_writes) {
                if (mine.target != theirs.target)
                    continue;
                std::string shared = shared_lines(mine, theirs);
                if (shared.empty() || (mine.length == theirs.length && mine.bytes == theirs.bytes))
                    continue;
                Problem pr;
                pr.kind = Problem::OutputTwice;
                pr.processes = {c->role, c->parent};
                pr.fd = mine.fd;
                pr.text = shared;
                pr.time = mine.time;
                out.push_back(pr);
            }
    }
}

void leaks(const View &v, std::vector<Problem> &out)
{
    for (const Process *p : v.run.processes()) {
        if (p->execs.empty())
            continue;
        for (const Unused &u : p->unused) {
            Problem pr;
            pr.kind = Problem::LeakedDescriptor;
            pr.processes = {p->role};
            pr.channel = u.channel;
            pr.fd = u.fd;
            pr.end = u.end;
            pr.holders.push_back({p->role, u.fd, u.inherited});
            out.push_back(pr);
        }
    }
}

// Children never collected: ended while the parent lived on, or went on after the parent's end.
// Those the watcher ended, and children of those it ended, are left out: their ends are its doing.
void uncollected(const View &v, std::vector<Problem> &out)
{
    for (const Process *c : v.run.processes()) {
        const Process *parent = v.find(c->parent);
        if (!parent || parent->hidden || !c->ended || c->collected || v.ended_from_outside(*c))
            continue;
        Problem pr;
        pr.processes = {c->role, parent->role};
        pr.time = c->end;
        pr.other_time = parent->ended ? parent->end : -1;
        // A parent that a signal ended (the watcher's end, or one of the run) might have collected
        // it later: only one that exited by itself is known never to have.
        if (v.ended_from_outside(*parent) || parent->killed)
            continue;
        // A parent that started another program after the fork (a shell's child that becomes the
        // last command of a pipeline) runs code that knows nothing of the child.
        if (parent->exec_time > c->start)
            continue;
        if (parent->end < c->end)
            pr.kind = Problem::OutlivedParent;
        else if (parent->end > c->end)
            pr.kind = Problem::NeverCollected;
        else
            continue;
        out.push_back(pr);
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
        if (c.kind != Channel::Pipe || c.written_total == 0 || c.read_total != 0 || c.first_write.target.empty())
            continue;
        Problem pr;
        pr.kind = Problem::MessageNeverRead;
        for (const auto &[role, n] : c.written)
            pr.processes.push_back(role);
        pr.channel = static_cast<int>(i);
        pr.time = c.first_write.time;
        pr.text = c.first_write.bytes;
        pr.fd = c.first_write.fd;
        out.push_back(pr);
    }
}

// ---------------------------------------------------------------------------------------------
// Wording.

// Text quoted as C would write it, so that a newline shows: "the parent starts a child\n".
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) >= 127)
            out += "?";
        else
            out += c;
    }
    return out + "\"";
}

// A wait for a signal by the name its program calls it: pause, sigsuspend.
std::string call_name(const std::string &name)
{
    return name == "rt_sigsuspend" ? "sigsuspend" : name;
}

// Where a process waits, as a clause: "waits in a read of pipe A", "waits for P.1 to end (wait4)".
std::string waits_text(const View &v, const Process &p)
{
    const Blocked &b = p.blocked;
    auto channel = [&](int c) { return c >= 0 ? channel_name(v.run.channels[c]) : std::string("a file"); };
    switch (b.call) {
    case Blocked::Read: return "waits in a read of " + channel(b.channel);
    case Blocked::Write: return "waits in a write into " + channel(b.channel);
    case Blocked::Open:
        return "waits in an open of " + channel(b.channel) + (b.end == WriteEnd ? " for writing" : " for reading");
    case Blocked::Pause: return "waits for a signal (" + call_name(b.name) + ")";
    case Blocked::Wait: {
        const Process *c = b.target > 0 ? v.by_pid(b.target) : nullptr;
        return "waits for " + (c ? c->role : std::string("a child")) + " to end (" + b.name + ")";
    }
    case Blocked::None: break;
    }
    return "";
}

std::string when(const Run &run, double time, bool times) { return times && time >= 0 ? " at " + at(run, time) : ""; }

// "P", "P and P.1", "P, P.1 and P.2".
std::string list_text(const std::vector<std::string> &items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

// The i-th role a problem names, or "" when it names fewer.
std::string role_of(const Problem &pr, size_t i) { return i < pr.processes.size() ? pr.processes[i] : std::string(); }

// A channel of the run by its index, as the report names it.
std::string channel_of(const Run &run, int c) { return channel_name(run.channels[c]); }

// One holder of a write end that a reader waits on: which descriptor, whence it came, and, when
// it is not the reader, what it waits for itself.
std::string holder_text(const View &v, const Problem &pr, const Problem::Holder &h)
{
    const Process *q = v.find(h.role);
    std::string part = h.role == role_of(pr, 0) ? role_of(pr, 0) + " itself holds one" : h.role + " holds one";
    part += " as descriptor " + std::to_string(h.fd);
    if (h.inherited && q)
        part += ", inherited from " + q->parent + " at the fork and " +
                (q->execs.empty() ? "never closed" : "still open when it started " + word_text(q->execs.back().path));
    if (h.role != role_of(pr, 0) && q)
        part += ", and " + waits_text(v, *q);
    return part;
}

// A read waiting for end of file, its write ends' holders, and the mend that fits who holds them.
std::string end_of_file_held_text(const View &v, const Problem &pr)
{
    std::string text = role_of(pr, 0) + " waits in a read of " + channel_of(v.run, pr.channel) + " (descriptor " +
                       std::to_string(pr.fd) + ") for data or end of file, but a write end is still open:";
    bool own = false, waits_for_reader = false;
    std::vector<std::string> parts;
    for (const Problem::Holder &h : pr.holders) {
        const Process *q = v.find(h.role);
        if (h.role == role_of(pr, 0))
            own = true;
        else if (q)
            waits_for_reader = waits_for_reader || q->blocked.call == Blocked::Wait;
        parts.push_back(holder_text(v, pr, h));
    }
    text += " " + list_text(parts) + ".";
    if (waits_for_reader)
        return text + " Each waits for the other: write and close the write end before waiting for the child.";
    const Process *reader = v.find(role_of(pr, 0));
    if (own && reader && !reader->execs.empty() && reader->exec_time > reader->start)
        return text + " End of file comes only once every write end is closed: close every pipe end the "
                      "program does not use before the exec that starts it.";
    if (own)
        return text + " End of file comes only once every write end is closed: close the write end in the reader "
                      "(and in every process that does not write) before it reads.";
    return text + " End of file comes only once every write end is closed: close it in every process that "
                  "will not write.";
}

// Writers on full pipes: a cycle of them, or one writer and what its readers wait for instead.
std::string full_pipe_text(const View &v, const Problem &pr)
{
    if (pr.processes.size() == pr.channels.size() && pr.channels.size() > 1) {
        std::vector<std::string> parts;
        for (size_t i = 0; i < pr.processes.size(); i++)
            parts.push_back(pr.processes[i] + " in a write into " + channel_of(v.run, pr.channels[i]));
        return "A cycle of writers: " + list_text(parts) +
               "; each pipe is full, and its only reader is the next writer, itself waiting to write, so "
               "nobody reads. Let one side read everything before it writes, or read and write in turn.";
    }
    std::vector<std::string> readers;
    for (size_t i = 1; i < pr.processes.size(); i++) {
        const Process *q = v.find(pr.processes[i]);
        readers.push_back(pr.processes[i] + (q ? " " + waits_text(v, *q) : ""));
    }
    return role_of(pr, 0) + " waits in a write into " + channel_of(v.run, pr.channels[0]) +
           ", which is full, and its reader " + list_text(readers) +
           " instead of reading. The reader must read: mend what it waits for.";
}

// A chain of waits for children, down to the last one, which waits for something else.
std::string wait_chain_text(const View &v, const Problem &pr)
{
    const Process *top = v.find(role_of(pr, 0));
    std::string text = role_of(pr, 0) + " waits for " + role_of(pr, 1) + " to end" +
                       (top ? " (" + top->blocked.name + ")" : "");
    for (size_t i = 1; i + 1 < pr.processes.size(); i++)
        text += ", " + pr.processes[i] + " for " + pr.processes[i + 1];
    const Process *last = v.find(pr.processes.back());
    text += ", and " + pr.processes.back() + " " + (last ? waits_text(v, *last) : "waits") + ".";
    return text + " A wait for a child ends only when the child ends: mend what " + pr.processes.back() +
           " waits for, or wait only after giving it what it needs.";
}

// An open of a FIFO whose other side nobody opens.
std::string fifo_never_opened_text(const View &v, const Problem &pr, bool times)
{
    return role_of(pr, 0) + " waits in an open of " + channel_of(v.run, pr.channel) + " for " +
           (pr.end == WriteEnd ? "writing" : "reading") + when(v.run, pr.time, times) +
           ", and no process of the run opens it for " + (pr.end == WriteEnd ? "reading" : "writing") +
           ": an open of a FIFO waits until its other side is opened too. Start the process that opens the "
           "other side before this open.";
}

// A wait for a signal that came before the wait: waitpid for SIGCHLD, sigsuspend for the others.
std::string lost_wakeup_text(const View &v, const Problem &pr, bool times)
{
    const Process *first = v.find(role_of(pr, 0));
    std::string from = pr.signal == SIGCHLD && role_of(pr, 1) != "" ? ", from the end of " + role_of(pr, 1)
                       : role_of(pr, 1) != ""                       ? ", from " + role_of(pr, 1)
                                                                    : "";
    std::string call = first ? call_name(first->blocked.name) : "pause";
    std::string text = role_of(pr, 0) + " waits for a signal (" + call + ")" + when(v.run, pr.other_time, times) +
                       ", but " + signal_name(pr.signal) + ", which its handler catches, came already" + from +
                       when(v.run, pr.time, times) + ", before the wait began, and no process of the run is "
                       "left to send another.";
    if (pr.signal == SIGCHLD)
        return text + " Wait for the child with waitpid, which cannot miss its end.";
    return text + " Block the signal before the fork (sigprocmask) and wait with sigsuspend, which lets it in "
                  "and waits in one step.";
}

// A signal that ended its receiver by its default action: a handler set too late, or none.
std::string signal_before_handler_text(const View &v, const Problem &pr, bool times)
{
    std::string from = role_of(pr, 1) != "" && role_of(pr, 1) != role_of(pr, 0) ? " from " + role_of(pr, 1) : "";
    std::string text = role_of(pr, 0) + " was ended by " + signal_name(pr.signal) + from + when(v.run, pr.time, times) +
                       ": " + signal_name(pr.signal) + " still had its default action in " + role_of(pr, 0) +
                       ", which ends the process.";
    if (!pr.holders.empty())
        return text + " " + pr.holders[0].role + " set its handler" + when(v.run, pr.other_time, times) +
               ", only after the fork that made " + role_of(pr, 0) +
               ", which so never had it. Set the handler before the fork, so that the child inherits it.";
    return text + " No handler for it had been set yet. Set the handler before the fork that makes the "
                  "sender (or block the signal until it is set).";
}

// Lines of the parent's buffer, written once by the child that did not exec and once by the parent.
std::string output_twice_text(const View &v, const Problem &pr, bool times)
{
    return role_of(pr, 0) + ", which runs its parent's program (no exec), wrote " + quoted(pr.text) +
           " through descriptor " + std::to_string(pr.fd) + when(v.run, pr.time, times) + ", and " + role_of(pr, 1) +
           " wrote the same into the same output after the fork: text still in " + role_of(pr, 1) +
           "'s buffer when it forked, which each wrote once. Flush before fork (fflush(stdout)), or end the "
           "child with _exit.";
}

// A pipe end that a started program inherited and never used.
std::string leaked_descriptor_text(const View &v, const Problem &pr)
{
    const Process *first = v.find(role_of(pr, 0));
    std::string program = first && !first->execs.empty() ? word_text(first->execs.back().path) : "its program";
    std::string text = role_of(pr, 0) + " started " + program + " with descriptor " + std::to_string(pr.fd) +
                       " open (" + channel_of(v.run, pr.channel) + ", " + end_name(pr.end) + ")";
    if (!pr.holders.empty() && pr.holders[0].inherited && first)
        text += ", inherited from " + first->parent + " at the fork,";
    text += " and the program never used it.";
    const Channel &c = v.run.channels[pr.channel];
    if (pr.end & WriteEnd)
        text += " While it is open, a reader of " + channel_name(c) + " never sees end of file.";
    return text + " Close every pipe end that the new program does not need before the exec.";
}

// A child that ended and stayed a zombie while its parent lived on without waiting for it.
std::string never_collected_text(const View &v, const Problem &pr, bool times)
{
    std::string lived = pr.other_time >= 0 && times ? ", which lived on until " + at(v.run, pr.other_time)
                                                    : ", which lived on";
    return role_of(pr, 0) + " ended" + when(v.run, pr.time, times) + ", and its parent " + role_of(pr, 1) + lived +
           ", never waited for it: " + role_of(pr, 0) + " stayed a zombie" +
           (pr.other_time >= 0 ? " until " + role_of(pr, 1) + " ended" : "") + ". Collect every child with waitpid.";
}

// A child that went on after its parent ended without waiting for it.
std::string outlived_parent_text(const View &v, const Problem &pr, bool times)
{
    return role_of(pr, 0) + " outlived its parent " + role_of(pr, 1) + ", which ended" +
           when(v.run, pr.other_time, times) + " without waiting for it, while " + role_of(pr, 0) + " went on" +
           (times ? " until " + at(v.run, pr.time) : "") +
           ". A parent that waits for its children with waitpid before it ends has none left behind.";
}

// Bytes written into a pipe that nobody read, and where the reader should have read them.
std::string message_never_read_text(const View &v, const Problem &pr, bool times)
{
    const Channel &c = v.run.channels[pr.channel];
    return list_text(pr.processes) + " wrote " + bytes_text(c.written_total) + " into " +
           channel_of(v.run, pr.channel) + " (the first: " + quoted(pr.text) + ")" + when(v.run, pr.time, times) +
           ", and no process ever read from it: its read ends were all closed unread, and the bytes thrown "
           "away. Let the reader read the pipe's read end (dup2 it onto 0 if it reads its standard input).";
}

// A problem's paragraph, by its kind: what the record shows, then the usual mend.
std::string paragraph(const View &v, const Problem &pr, bool times)
{
    switch (pr.kind) {
    case Problem::EndOfFileHeld: return end_of_file_held_text(v, pr);
    case Problem::FullPipe: return full_pipe_text(v, pr);
    case Problem::WaitChain: return wait_chain_text(v, pr);
    case Problem::FifoNeverOpened: return fifo_never_opened_text(v, pr, times);
    case Problem::LostWakeup: return lost_wakeup_text(v, pr, times);
    case Problem::SignalBeforeHandler: return signal_before_handler_text(v, pr, times);
    case Problem::OutputTwice: return output_twice_text(v, pr, times);
    case Problem::LeakedDescriptor: return leaked_descriptor_text(v, pr);
    case Problem::NeverCollected: return never_collected_text(v, pr, times);
    case Problem::OutlivedParent: return outlived_parent_text(v, pr, times);
    case Problem::MessageNeverRead: return message_never_read_text(v, pr, times);
    }
    return "";
}

// A paragraph folded at about 100 columns, its lines after the first indented.
std::string fold(const std::string &text)
{
    constexpr size_t width = 100;
    std::string out, line;
    size_t i = 0;
    while (i < text.size()) {
        size_t space = text.find(' ', i);
        std::string word = text.substr(i, space == std::string::npos ? std::string::npos : space - i);
        i = space == std::string::npos ? text.size() : space + 1;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = "   ";
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

} // namespace

std::vector<Problem> diagnose(const Run &run)
{
    View v(run);
    std::vector<Problem> out;
    hangs(v, out);
    early_signals(v, out);
    twice(v, out);
    leaks(v, out);
    uncollected(v, out);
    unread(v, out);
    return out;
}

std::string problems_section(const Run &run, const std::vector<Problem> &problems, bool times)
{
    View v(run);
    std::string out = "5. What went wrong\n";
    if (problems.empty())
        return out + "No problems found.\n";
    for (const Problem &p : problems)
        out += fold(paragraph(v, p, times));
    return out;
}

std::string problem_title(const Run &run, const Problem &p)
{
    auto role = [&](size_t i) { return role_of(p, i); };
    auto channel = [&](int c) { return c >= 0 ? channel_name(run.channels[c]) : std::string(); };
    switch (p.kind) {
    case Problem::EndOfFileHeld: return "hang: " + role(0) + " waits for end of file on " + channel(p.channel) + ", a write end still open";
    case Problem::FullPipe: return "hang: writers on full pipes, nobody reads";
    case Problem::WaitChain: return "hang: " + role(0) + " waits for " + role(1) + ", which waits too";
    case Problem::FifoNeverOpened: return "hang: " + role(0) + " waits in an open of " + channel(p.channel);
    case Problem::LostWakeup: return "lost wake-up: " + signal_name(p.signal) + " came before the wait";
    case Problem::SignalBeforeHandler: return signal_name(p.signal) + " came before its handler";
    case Problem::OutputTwice: return "output written twice";
    case Problem::LeakedDescriptor: return "descriptor " + std::to_string(p.fd) + " leaked into the program";
    case Problem::NeverCollected: return role(0) + " never collected";
    case Problem::OutlivedParent: return role(0) + " outlived its parent";
    case Problem::MessageNeverRead: return "message never read from " + channel(p.channel);
    }
    return "";
}

} // namespace osserva
