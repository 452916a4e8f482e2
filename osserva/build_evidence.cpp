// What the diagnosis needs, kept as the record goes: the call each process is waiting inside (a
// read, a write, a wait for a child, an open of a FIFO, a wait for a signal), which channel ends it
// still holds when it ends inside one, which inherited ends its program uses, its first bytes
// written and what its C library had buffered for them.
#include <algorithm>

#include "builder.hpp"

namespace osserva {

// Each call, for what the diagnosis watches: where the process waits, which inherited ends it
// names, what it writes first.
void Builder::note_evidence(Live &p, const Call &c)
{
    // The kernel's own name for a call taken up again after a handler: still the same wait.
    // A handler's return is no call the program waits in: the call the signal cut short, if any,
    // is still the one it was in.
    if (std::holds_alternative<Resumed>(c.what) || std::holds_alternative<HandlerReturn>(c.what))
        return;
    note_waiting(p, c);
    note_used(p, c);
    const Transfer *t = std::get_if<Transfer>(&c.what);
    if (t && t->writing && c.returned && c.result > 0)
        note_first_bytes(p, c, *t);
    note_buffers(p, c);
}

// The call it is inside, when a call is cut short by its end or by a signal, or ended by the end
// of the run. Any other call ends the wait it was in.
void Builder::note_waiting(Live &p, const Call &c)
{
    Waiting &now = p.fact.waiting;
    // Woken once the end of the run had begun (its reader or writer, or the child it waited for,
    // ended by it): it was waiting then, whatever it does after.
    if (now.woken_by_end(run_.ending) || now.cut_by_end) {
        p.short_write = false;
        return;
    }
    const Transfer *t = std::get_if<Transfer>(&c.what);
    const Wait *w = std::get_if<Wait>(&c.what);
    const Open *o = std::get_if<Open>(&c.what);
    bool signal_wait = std::holds_alternative<Suspend>(c.what);
    // Cut short by the process's end (no result at all) or by a signal (ERESTART...): it was
    // waiting inside the call.
    bool cut = (!c.returned && (c.error == Error::None || c.error == Error::Restart)) || c.error == Error::Interrupted;
    // A wait can also end because the end of the run ended another process first: a read sees end
    // of file, a write stops short, a wait collects the child. If the process makes no other call
    // before its own end comes, it was still waiting when the end of the run began.
    bool woken = c.returned && ((t && !t->writing && c.result == 0) ||
                                (t && t->writing && t->asked && c.result >= 0 && c.result < *t->asked) ||
                                (w && w->collected > 0));
    p.short_write = t && t->writing && woken;
    // A write cut short that the program tries again, and that fails as its reader has gone: the
    // same wait, ended by the end of the run.
    if (t && t->writing && c.error == Error::BrokenPipe && now.call == Waiting::Write && now.woken && t->fd >= 0 &&
        t->fd == now.fd)
        return;
    Waiting b;
    if ((cut || woken) && t && t->descriptor) {
        b.call = t->writing ? Waiting::Write : Waiting::Read;
        b.fd = t->descriptor->fd;
        b.channel = channel_of(*t->descriptor);
        b.woken = woken;
        b.woken_at = woken ? c.end : -1;
    } else if ((cut || woken) && w) {
        b.call = Waiting::Wait;
        b.target = woken ? w->collected : w->target;
        b.woken = woken;
        b.woken_at = woken ? c.end : -1;
    } else if (cut && o && o->path) {
        auto fifo = fifos_.find(*o->path);
        // A FIFO made before the run is known by its first open that returns; one whose open
        // never returns is asked of the file system here, while its path still names it.
        if (fifo == fifos_.end() && is_fifo && is_fifo(*o->path)) {
            int ch = new_channel(Channel::Fifo, *o->path, nullptr, c.time);
            if (ch >= 0)
                fifo = fifos_.emplace(*o->path, ch).first;
        }
        if (fifo != fifos_.end()) {
            b.call = Waiting::Open;
            b.channel = fifo->second;
            b.end = o->end;
        }
    } else if (cut && signal_wait) {
        // The same wait again, taken up after a signal that ran no handler (an ignored SIGCHLD).
        if (p.in_signal_wait && now.call == Waiting::Pause) {
            b = now;
        } else {
            b.caught = p.caught_outside.signal;
            b.caught_at = p.caught_outside.at;
            b.caught_from = p.caught_outside.from;
        }
        b.call = Waiting::Pause;
    }
    // Begun before the end of the run and cut short once it began: by its signal.
    b.cut_by_end = b.call != Waiting::None && cut && run_.ending >= 0 && c.time <= run_.ending;
    if (b.call != Waiting::None) {
        b.name = c.row->kind;
        b.time = c.time;
    }
    now = b;
    if (signal_wait)
        p.caught_outside = {};
    p.in_signal_wait = signal_wait && cut;
}

// Which of the channel ends past 2 that a program started with it uses (reads, writes, closes,
// copies, an fcntl on it): those it never names are leaks. An end used under the number it came
// with was passed on to this process on purpose: the programs up the tree that held it there and
// never named it themselves (a shell between make and the make it runs) have not leaked it.
void Builder::note_used(Live &p, const Call &c)
{
    auto used = [&](int fd) {
        std::erase_if(p.fact.unused, [&](const UnusedEnd &u) { return u.fd == fd; });
        auto chain = p.passed.find(fd);
        if (chain == p.passed.end())
            return;
        for (const Live::Passer &up : chain->second)
            if (up.fact->exec_time == up.exec_time)
                std::erase_if(up.fact->unused, [&](const UnusedEnd &u) { return u.fd == fd; });
    };
    if (const Transfer *t = std::get_if<Transfer>(&c.what))
        used(t->fd);
    else if (const Close *x = std::get_if<Close>(&c.what))
        used(x->fd);
    else if (const Touch *x = std::get_if<Touch>(&c.what))
        used(x->fd);
    else if (const SetCloexec *s = std::get_if<SetCloexec>(&c.what); s && s->by_fcntl)
        used(s->fd);
    else if (const Dup *d = std::get_if<Dup>(&c.what)) {
        used(d->from);
        if (d->named_to >= 0)
            used(d->named_to);
    }
}

// The first bytes of a process's first write into each target, and of its parent's first write
// into each after its fork: a child that did not exec writing what its parent had buffered shows
// as the same first line in both. Also each channel's first write.
void Builder::note_first_bytes(Live &p, const Call &c, const Transfer &t)
{
    constexpr size_t most_bytes = 64, most_targets = 4;
    if (!t.descriptor || !t.data)
        return;
    const Descriptor &d = *t.descriptor;
    bool pipe = d.kind == Descriptor::Pipe;
    if (!pipe && d.path.empty())
        return;
    FirstBytes first{pipe ? d.inode : 0, pipe ? "" : d.path, c.time, t.data->substr(0, most_bytes), c.result, d.fd};
    // A buffer copied is told of a file or a pipe alone, which a C stream buffers whole: on a
    // terminal, a C stream begun by a part of a line and an interpreter's stream begun empty at its
    // start make the same calls.
    if (auto b = p.buffers.find(d.fd); b != p.buffers.end() &&
                                       (b->second == FirstBytes::Own || d.kind == Descriptor::Path || d.kind == Descriptor::Pipe))
        first.buffer = b->second;
    auto keep = [&](std::vector<FirstBytes> &list) {
        if (list.size() < most_targets &&
            std::none_of(list.begin(), list.end(), [&](const FirstBytes &f) { return f.same_target(first); }))
            list.push_back(first);
    };
    keep(p.fact.first_writes);
    if (p.latest_child)
        keep(p.latest_child->fact.parent_writes);
    int ch = channel_of(d);
    if (ch >= 0 && !run_.channels[ch].first_write)
        run_.channels[ch].first_write = first;
}

// What the C library did with each descriptor, as far as the calls show it: a look at one
// (fstat) is a stream beginning its buffer for it, unless one came with the fork already; a write
// through it writes out what the buffer held; a close, or another descriptor put in its place,
// ends what was known of it; a new program starts with no streams at all. A C stream asks whether
// its descriptor is a terminal only of a device: asked of a file or a pipe after a look, the look
// was an interpreter's own stream (Python's), begun at its start whether it prints or not.
void Builder::note_buffers(Live &p, const Call &c)
{
    auto forget = [&](long fd) { p.buffers.erase(static_cast<int>(fd)); };
    if (const Ask *a = std::get_if<Ask>(&c.what)) {
        auto b = p.buffers.find(a->fd);
        if (!a->terminal && c.worked())
            p.buffers.emplace(a->fd, FirstBytes::Own);
        else if (a->terminal && b != p.buffers.end() && b->second == FirstBytes::Own &&
                 (a->kind == Descriptor::Path || a->kind == Descriptor::Pipe))
            p.buffers.erase(b);
    } else if (const Transfer *t = std::get_if<Transfer>(&c.what); t && t->writing && c.returned && c.result > 0)
        forget(t->fd);
    else if (const Close *x = std::get_if<Close>(&c.what))
        forget(x->fd);
    else if (const CloseRange *r = std::get_if<CloseRange>(&c.what); r && !r->cloexec)
        std::erase_if(p.buffers, [&](const auto &b) {
            return b.first >= r->first && static_cast<unsigned long>(b.first) <= r->last;
        });
    else if ((std::holds_alternative<Dup>(c.what) || std::holds_alternative<Open>(c.what)) && c.returned &&
             c.result >= 0)
        forget(c.result);
    else if (std::holds_alternative<ExecCall>(c.what) && c.worked())
        p.buffers.clear();
}

// A signal whose handler runs: it ends the wait for a signal that the process is in, or it came
// outside any such wait, and a later pause will wait for it in vain.
void Builder::note_signal(Live &p, const Event &e)
{
    auto d = p.disposition.find(e.signal);
    if (p.fact.launcher || d == p.disposition.end() || d->second != Disposition::Handler)
        return;
    if (p.in_signal_wait) {
        p.in_signal_wait = false;
        return;
    }
    p.caught_outside.signal = e.signal;
    p.caught_outside.at = e.time;
    const Live *from = e.source == Event::Process || e.source == Event::Child ? shown_by_pid(e.sender) : nullptr;
    p.caught_outside.from = from ? from->fact.role : "";
}

// A process ends: the channel ends it held inside its last wait are kept, and a child of a parent
// that lets the kernel collect its children is collected at once.
void Builder::note_end(Live &p)
{
    if (p.fact.waiting.call != Waiting::None)
        for (const auto &[fd, f] : p.fds)
            if (f.channel >= 0)
                p.fact.held[fd] = f;
    for (const auto &q : shown_)
        if (q->serial == p.parent_serial && !q->fact.ended && q->kernel_collects)
            p.fact.collected = true;
}

} // namespace osserva
