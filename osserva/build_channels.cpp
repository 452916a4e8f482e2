// The builder's descriptors and channels: each process's table, the pipes and FIFOs with how many
// ends of each are held, who held which end when it started a program, and the bytes through them.
#include <algorithm>

#include "builder.hpp"

namespace osserva {

namespace {

// The bytes of a process's latest step that a write (or read) joins: one of the same thread, on
// the same channel, and a read of what the same writer wrote (a write of that writer's, or none
// when there is no writer yet); or nullptr.
long *bytes_to_join(std::vector<Step> &steps, Step &last, int thread, bool writing, int channel, const std::string &writer)
{
    if (last.thread != thread)
        return nullptr;
    if (Step::Write *w = last.as<Step::Write>(); writing && w && w->channel.index == channel)
        return &w->bytes;
    Step::Read *r = last.as<Step::Read>();
    if (!writing && r && r->channel.index == channel &&
        (r->write ? steps[static_cast<size_t>(r->write->index)].role == writer : writer.empty()))
        return &r->bytes;
    return nullptr;
}

} // namespace

void Builder::hold(const Fd &f)
{
    if (f.channel >= 0 && (f.end & WriteEnd))
        channel_states_[f.channel].writers++;
    if (f.channel >= 0 && (f.end & ReadEnd))
        channel_states_[f.channel].readers++;
}

void Builder::let_go(Live &p, const Fd &f)
{
    if (f.channel < 0)
        return;
    ChannelState &ch = channel_states_[f.channel];
    if ((f.end & WriteEnd) && ch.writers > 0 && --ch.writers == 0)
        p.released.push_back(f.channel);
    if ((f.end & ReadEnd) && ch.readers > 0 && --ch.readers == 0)
        p.released_read.push_back(f.channel);
}

void Builder::set_fd(Live &p, int fd, Fd f)
{
    close_fd(p, fd);
    hold(f);
    p.fds[fd] = f;
}

void Builder::close_fd(Live &p, int fd)
{
    auto it = p.fds.find(fd);
    if (it == p.fds.end())
        return;
    let_go(p, it->second);
    p.fds.erase(it);
    p.passed.erase(fd);
}

int Builder::new_channel(Channel::Kind kind, const std::string &path, Live *maker, double time)
{
    if (run_.channels.size() >= limits_.channels) {
        run_.more_channels++;
        return -1;
    }
    Channel c;
    c.kind = kind;
    c.letter = static_cast<int>(run_.channels.size() + run_.more_channels);
    c.path = path;
    if (maker && !maker->fact.launcher)
        c.maker = maker->fact.role;
    c.made = time;
    run_.channels.push_back(c);
    channel_states_.emplace_back();
    return static_cast<int>(run_.channels.size() - 1);
}

int Builder::channel_of(const Descriptor &d)
{
    if (d.kind == Descriptor::Pipe) {
        auto it = pipes_.find(d.inode);
        return it == pipes_.end() ? -1 : it->second;
    }
    auto it = fifos_.find(d.path);
    return it == fifos_.end() ? -1 : it->second;
}

void Builder::on(Live &p, const Call &c, const Pipe &x)
{
    int ch = new_channel(Channel::Pipe, "", &p, c.time);
    if (ch >= 0) {
        pipes_[x.read.inode] = ch;
        run_.channels[ch].inode = x.read.inode;
        run_.channels[ch].read_fd = x.read.fd;
        run_.channels[ch].write_fd = x.write.fd;
        step(p, Step(c.time, Step::Pipe{ch}));
    }
    set_fd(p, x.read.fd, Fd{ch, ReadEnd, x.cloexec, Descriptor::Pipe, ""});
    set_fd(p, x.write.fd, Fd{ch, WriteEnd, x.cloexec, Descriptor::Pipe, ""});
}

// dup, dup2, dup3 and fcntl's F_DUPFD make a copy.
void Builder::on(Live &p, const Call &c, const Dup &d)
{
    if (!c.returned || c.result < 0)
        return;
    int to = static_cast<int>(c.result);
    if (d.from == to)
        return;
    auto it = p.fds.find(d.from);
    Fd f = it != p.fds.end() ? it->second : Fd{};
    if (it == p.fds.end() && d.from_descriptor)
        f = Fd{channel_of(*d.from_descriptor), NoEnd, false, d.from_descriptor->kind, d.from_descriptor->path};
    f.cloexec = d.cloexec;
    f.initial = false; // a copy the run made itself
    f.inherited = false;
    set_fd(p, to, f);
    // A file put onto 0, 1 or 2: a redirection, the shell's way of wiring a program. A channel's
    // end wherever it goes (a shell moves ends above 2 with fcntl's F_DUPFD and later closes
    // them there): the timeline closes an end only under a number it has shown.
    bool file = f.kind == Descriptor::Path || f.kind == Descriptor::Device;
    if (f.channel >= 0 || (to <= 2 && file)) {
        step(p, Step(c.time, Step::Dup{c.row->kind, to, f.channel, f.end, f.channel >= 0 ? "" : f.path}));
    }
}

void Builder::on(Live &p, const Call &c, const SetCloexec &s)
{
    if (!c.worked())
        return;
    auto it = p.fds.find(s.fd);
    if (it != p.fds.end())
        it->second.cloexec = s.on;
}

void Builder::on(Live &p, const Call &c, const Close &x)
{
    if (!c.worked())
        return;
    auto it = p.fds.find(x.fd);
    if (it == p.fds.end() || it->second.channel < 0) {
        close_fd(p, x.fd);
        return;
    }
    Fd f = it->second;
    close_fd(p, x.fd);
    step(p, Step(c.time, Step::Close{x.fd, f.channel, f.end}));
}

// close_range(first, last, flags): every descriptor from first to last closes, or is marked to
// close at the next exec.
void Builder::on(Live &p, const Call &c, const CloseRange &r)
{
    if (!c.worked())
        return;
    std::vector<int> closing;
    for (auto &[fd, f] : p.fds)
        if (fd >= r.first && static_cast<unsigned long>(fd) <= r.last) {
            if (r.cloexec)
                f.cloexec = true;
            else
                closing.push_back(fd);
        }
    for (int fd : closing)
        close_fd(p, fd);
}

void Builder::on(Live &p, const Call &c, const Open &o)
{
    if (o.folder)
        p.folder = *o.folder;
    if (!c.returned || c.result < 0 || !o.opened)
        return;
    const Descriptor &d = *o.opened;
    Fd f{-1, o.end, o.cloexec, d.kind, d.path};
    auto fifo = fifos_.find(d.path);
    if (fifo == fifos_.end() && d.kind == Descriptor::Path && is_fifo && is_fifo(d.path)) {
        int ch = new_channel(Channel::Fifo, d.path, nullptr, c.time);
        if (ch >= 0)
            fifo = fifos_.emplace(d.path, ch).first;
    }
    if (fifo == fifos_.end()) {
        f.end = NoEnd;
        set_fd(p, d.fd, f);
        return;
    }
    f.channel = fifo->second;
    set_fd(p, d.fd, f);
    ChannelState &state = channel_states_[f.channel];
    Step s(c.end, Step::FifoOpen{f.channel, d.fd, o.end});
    s.began = c.time;
    s.returned = c.end;
    if (o.end == WriteEnd && state.read_open >= 0)
        s.follows.push_back(state.read_open);
    int i = step(p, std::move(s));
    if (i < 0)
        return;
    if (o.end == WriteEnd && state.read_open < 0)
        state.write_opens_ahead.push_back(i);
    if (o.end & ReadEnd) {
        state.read_open = i;
        for (int ahead : state.write_opens_ahead)
            if (run_.steps[ahead].role != p.fact.role)
                merge_after(run_.steps[ahead], i);
        state.write_opens_ahead.clear();
    }
}

void Builder::on(Live &p, const Call &c, const MakeFifo &m)
{
    if (!c.worked())
        return;
    int ch = new_channel(Channel::Fifo, m.path, &p, c.time);
    if (ch >= 0) {
        fifos_[m.path] = ch;
        step(p, Step(c.time, Step::FifoMake{ch}));
    }
}

// The removal of a FIFO of the run (gandry removes its two when it is done).
void Builder::on(Live &p, const Call &c, const Unlink &u)
{
    if (!c.worked())
        return;
    auto fifo = fifos_.find(u.path);
    if (fifo == fifos_.end())
        return;
    // Its open descriptors go on working: the path stays known for them, and a FIFO made again
    // at that path replaces it there (mknod makes a new channel).
    step(p, Step(c.time, Step::FifoRemove{fifo->second}));
}

void Builder::on(Live &p, const Call &c, const Transfer &t)
{
    // Signals taken by reading a signalfd: each is taken there, and no handler runs for it.
    for (int sig : t.signals_taken) {
        int i = step(p, Step(c.time, Step::SignalRead{sig, c.end - c.time}));
        taken(p, sig, c.end, Outcome::TakenByRead, i);
    }
    if (t.writing && c.error == Error::BrokenPipe && t.descriptor)
        p.broken_pipe = channel_of(*t.descriptor);
    if (!t.writing && c.returned && c.result == 0 && t.descriptor) {
        int ch = channel_of(*t.descriptor);
        if (ch >= 0)
            p.saw_end.push_back(ch);
    }
    count_bytes(p, c, t);
}

void Builder::count_bytes(Live &p, const Call &c, const Transfer &t)
{
    if (!t.descriptor || !c.returned || c.result <= 0 || p.fact.launcher)
        return;
    int index_of_channel = channel_of(*t.descriptor);
    if (index_of_channel < 0)
        return;
    Channel &ch = run_.channels[index_of_channel];
    ChannelState &state = channel_states_[index_of_channel];
    const std::string &role = p.fact.role;
    bool writing = t.writing;
    long n = c.result;
    auto &list = writing ? ch.written : ch.read;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto &x) { return x.first == role; });
    if (it != list.end()) {
        it->second += n;
    } else if (list.size() < limits_.per_channel) {
        list.push_back({role, n});
    } else {
        // Counted among the others; a process counts once, at its first write or read here.
        auto &more = writing ? ch.more_written : ch.more_read;
        auto &counted = writing ? p.counted_writing : p.counted_reading;
        if (std::find(counted.begin(), counted.end(), index_of_channel) == counted.end()) {
            counted.push_back(index_of_channel);
            more.first++;
        }
        more.second += n;
    }
    // Consecutive reads (or writes) of one thread on one channel make one step; past the limit
    // they make one step left out.
    std::vector<Step> &steps = run_.steps;
    const Live::Dropped &d = p.dropped;
    long *joined = p.last_step >= 0
                       ? bytes_to_join(steps, steps[p.last_step], thread_, writing, index_of_channel, state.last_writer)
                       : nullptr;
    int index;
    if (joined) {
        index = p.last_step;
        *joined += n;
        steps[index].returned = c.end;
        steps[index].delayed = steps[index].delayed || c.delayed;
    } else if (p.last_step < 0 && d.kind == (writing ? Live::Dropped::Write : Live::Dropped::Read) &&
               d.channel == index_of_channel && d.thread == thread_ && (writing || d.writer == state.last_writer)) {
        index = -1;
    } else {
        std::optional<StepId> write;
        if (state.last_write >= 0)
            write = StepId{state.last_write};
        Step s = writing ? Step(c.time, Step::Write{index_of_channel, n}) : Step(c.end, Step::Read{index_of_channel, n, write});
        s.began = c.time;
        s.returned = c.end;
        index = step(p, std::move(s));
    }
    (writing ? ch.written_total : ch.read_total) += n;
    if (index < 0)
        return;
    if (writing) {
        // The engine may log a reader's return before the write that woke it: a read that took
        // more than had been written so far waits for the writes still to come.
        for (int r : state.reads_ahead)
            if (steps[r].role != role) {
                merge_after(steps[r], index);
                if (Step::Read *read = steps[r].as<Step::Read>(); !read->write)
                    read->write = StepId{index};
            }
        if (ch.read_total <= ch.written_total)
            state.reads_ahead.clear();
        state.last_write = index;
        state.last_writer = role;
    } else {
        if (state.last_writer != role)
            merge_after(steps[index], state.last_write);
        if (ch.read_total > ch.written_total && (state.reads_ahead.empty() || state.reads_ahead.back() != index))
            state.reads_ahead.push_back(index);
    }
}

} // namespace osserva
