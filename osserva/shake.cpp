#include "shake.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "calls.hpp"
#include "problem_text.hpp"
#include "words.hpp"

namespace osserva {

namespace {

// A run's record can be long (a build); the order of its first steps is what a shake explains.
constexpr size_t max_raws = 20000;

// The files every program opens on its way to main (its libraries, the locale) and the system's
// own: the order of those between processes says nothing of the program's design.
bool system_path(const std::string &path)
{
    for (const char *folder : {"/usr/", "/lib", "/etc/", "/proc/", "/sys/", "/dev/null", "/dev/tty", "/dev/urandom"})
        if (path.rfind(folder, 0) == 0)
            return true;
    return false;
}

} // namespace

// What a moment on a descriptor touched, when it is one a shake follows: a pipe (named once the
// model has named its pipes), standard output or error, the terminal, or a file of the program's.
bool Tape::object_of(const Descriptor &d, Raw &r) const
{
    if (d.kind == Descriptor::Pipe) {
        r.pipe = d.inode;
        return true;
    }
    if (d.kind != Descriptor::Path && d.kind != Descriptor::Device)
        return false;
    for (const auto &[path, name] : names)
        if (d.path.rfind(path, 0) == 0) {
            r.doing.other = name;
            return true;
        }
    if (d.path.rfind("/dev/pts/", 0) == 0) {
        r.doing.other = "the terminal";
        return true;
    }
    r.doing.other = d.path;
    return !system_path(d.path);
}

void Tape::seen(const Event &e, const Call &c)
{
    if (raws_.size() >= max_raws)
        return;
    Raw r{};
    r.pid = e.pid;
    r.from = r.time = e.time;
    if (e.kind == Event::Signal) {
        r.doing.kind = Doing::Got;
        r.doing.signal = e.signal;
        raws_.push_back(r);
        return;
    }
    if (e.kind == Event::Exited || e.kind == Event::Killed) {
        r.doing.kind = Doing::End;
        raws_.push_back(r);
        return;
    }
    if (e.kind == Event::Call && !c.begun && read_moment(c, r))
        raws_.push_back(r);
}

// A call, as the call table read it, as a moment, when it is one of those a shake compares.
bool Tape::read_moment(const Call &c, Raw &r)
{
    Doing &d = r.doing;
    r.delayed = c.delayed;
    // A call has done what it does by the time it returns (strace's time of a call held on
    // entering counts the hold; one held on returning does not): its order is that of its returns.
    // A wait for a signal is told as it begins.
    if (c.returned)
        r.time = c.end;
    if (c.delayed && c.row)
        for (const Delay &delay : schedule.delays)
            if (!delay.on_exit && delay.family == c.row->family)
                r.from = std::min(r.time, r.from + delay.ms / 1000.0);
    if (const auto *k = std::get_if<Kill>(&c.what)) {
        d.kind = Doing::Send;
        d.signal = k->signal;
        d.target = k->target;
        r.other = k->target == Kill::Process ? k->pid : 0;
    } else if (const auto *a = std::get_if<Action>(&c.what)) {
        d.kind = Doing::Handler;
        d.signal = a->signal;
        d.how = a->how;
    } else if (const auto *m = std::get_if<Mask>(&c.what)) {
        d.kind = Doing::Mask;
        d.masked = m->how;
        for (int sig = 1; sig <= 64; sig++)
            if (m->set.has(sig))
                d.signals.push_back(sig);
        if (d.signals.empty() || d.signals.size() > 8)
            return false; // an empty mask or a full one is how every program starts its threads
    } else if (const auto *s = std::get_if<Suspend>(&c.what)) {
        d.kind = Doing::Pause;
        d.sigsuspend = s->sigsuspend;
        r.time = r.from;
    } else if (const auto *f = std::get_if<Fork>(&c.what)) {
        if (f->thread || !c.returned || f->child <= 0)
            return false;
        d.kind = Doing::Create;
        r.other = f->child;
    } else if (const auto *w = std::get_if<Wait>(&c.what)) {
        if (w->collected <= 0 || w->peek || !w->state ||
            (w->state->kind != ChildState::Exited && w->state->kind != ChildState::Killed))
            return false;
        d.kind = Doing::Collect;
        r.other = w->collected;
    } else if (const auto *o = std::get_if<Open>(&c.what)) {
        if (!o->path || system_path(*o->path))
            return false;
        d.kind = c.returned && c.result >= 0 ? Doing::Open : Doing::OpenFailed;
        d.other = *o->path;
    } else if (const auto *t = std::get_if<Transfer>(&c.what)) {
        if (!t->descriptor || !c.returned || c.result < 0 || !object_of(*t->descriptor, r))
            return false;
        d.kind = t->writing ? Doing::Write : Doing::Read;
        if (t->writing && t->data)
            r.data = *t->data;
        if (!t->writing)
            r.bytes = c.result;
    } else if (const auto *x = std::get_if<Close>(&c.what)) {
        if (!x->descriptor || x->descriptor->kind != Descriptor::Pipe || !object_of(*x->descriptor, r))
            return false;
        d.kind = Doing::Close;
    } else {
        return false;
    }
    return true;
}

namespace {

std::string role_of(const Run &run, int pid)
{
    const Process *p = pid > 0 ? run.find_pid(pid) : nullptr;
    return p ? p->role : "";
}

} // namespace

// A moment in the run's names: its processes by their roles, its pipe by the model's name for it,
// and what it touched; false for one that names no process or pipe of it.
bool Tape::name(const Raw &r, const Run &run, const std::map<unsigned long, std::string> &pipes, Moment &m) const
{
    m.doing = r.doing;
    Doing &d = m.doing;
    if (r.pipe) {
        auto it = pipes.find(r.pipe);
        if (it == pipes.end())
            return false;
        d.other = it->second;
    }
    switch (d.kind) {
    case Doing::Send:
        d.other = r.other ? role_of(run, r.other) : "";
        m.bears_on = {{Bearing::Signal, d.signal, ""}};
        if (r.other)
            m.bears_on.push_back({Bearing::Wake, 0, d.other});
        break;
    case Doing::Handler: m.bears_on = {{Bearing::Signal, d.signal, ""}}; break;
    case Doing::Mask:
        for (int s : d.signals)
            m.bears_on.push_back({Bearing::Signal, s, ""});
        break;
    case Doing::Got:
        m.delivery = true;
        m.bears_on = {{Bearing::Signal, d.signal, ""}, {Bearing::Wake, 0, m.role}};
        break;
    case Doing::Pause: m.bears_on = {{Bearing::Wake, 0, m.role}}; break;
    case Doing::Create:
    case Doing::Collect:
        d.other = role_of(run, r.other);
        if (d.other.empty())
            return false;
        m.bears_on = {{Bearing::Child, 0, d.other}};
        break;
    case Doing::End: m.bears_on = {{Bearing::Child, 0, m.role}}; break;
    case Doing::Open:
    case Doing::OpenFailed:
    case Doing::Write:
    case Doing::Read:
    case Doing::Close: m.bears_on = {{Bearing::Thing, 0, d.other}}; break;
    }
    return true;
}

std::vector<Moment> Tape::moments(const Run &run) const
{
    std::vector<Moment> out;
    std::map<std::pair<std::string, Doing>, int> seen;
    // The pipes by the names the report gives them.
    std::map<unsigned long, std::string> pipes;
    for (const Channel &c : run.channels)
        if (c.kind == Channel::Pipe)
            pipes.emplace(c.inode, channel_name(c));
    for (const Raw &r : raws_) {
        Moment m;
        m.role = role_of(run, r.pid);
        // The launcher's own steps, before the command started, and threads the model does not
        // tell apart, are not the program's.
        if (m.role.empty() || r.time < run.origin)
            continue;
        m.from = r.from;
        m.time = r.time;
        m.delayed = r.delayed;
        m.data = r.data;
        m.bytes = r.bytes;
        if (!name(r, run, pipes, m))
            continue;
        m.nth = ++seen[{m.role, m.doing}];
        out.push_back(std::move(m));
    }
    std::stable_sort(out.begin(), out.end(), [](const Moment &a, const Moment &b) { return a.time < b.time; });
    return out;
}

std::vector<Moment> Tape::moments(const Run &run, const std::string &output) const
{
    std::vector<Moment> out = moments(run);
    std::vector<size_t> writes;
    for (size_t i = 0; i < out.size(); i++)
        if (out[i].doing.kind == Doing::Write && out[i].doing.other == "standard output")
            writes.push_back(i);
    // Each write's bytes, at the first place in the output that no other write took.
    std::vector<std::pair<size_t, size_t>> at; // place in the output, index of the moment
    std::vector<bool> used(output.size() + 1, false);
    for (size_t i : writes) {
        const std::string &data = out[i].data;
        size_t place = data.empty() ? std::string::npos : output.find(data);
        while (place != std::string::npos && used[place])
            place = output.find(data, place + 1);
        if (place == std::string::npos)
            return out; // not all found: the tracer's order stands
        used[place] = true;
        at.push_back({place, i});
    }
    std::sort(at.begin(), at.end());
    // The times, as they were, go to the writes in the order of their bytes, and the writes then
    // stand in a sure order among themselves.
    std::vector<double> times;
    for (size_t i : writes)
        times.push_back(out[i].time);
    std::sort(times.begin(), times.end());
    for (size_t k = 0; k < at.size(); k++)
        out[at[k].second].from = out[at[k].second].time = times[k];
    std::stable_sort(out.begin(), out.end(), [](const Moment &a, const Moment &b) { return a.time < b.time; });
    return out;
}

namespace {

// The output as a shake compares it: each pid of a process of the run, where it stands as a
// number of its own, written as the process's role ("[P.1]"), since pids change from run to run.
std::string without_pids(const std::string &output, const Run &run)
{
    std::string out;
    for (size_t i = 0; i < output.size();) {
        if (!isdigit(static_cast<unsigned char>(output[i]))) {
            out += output[i++];
            continue;
        }
        size_t j = i;
        while (j < output.size() && isdigit(static_cast<unsigned char>(output[j])))
            j++;
        std::string number = output.substr(i, j - i);
        const Process *p = number.size() < 9 ? run.find_pid(std::stoi(number)) : nullptr;
        out += p ? "[" + p->role + "]" : number;
        i = j;
    }
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    return lines;
}

ProcessEnd end_of(const Process &p)
{
    ProcessEnd e;
    if (p.ended) {
        e.how = p.killed ? ProcessEnd::Killed : ProcessEnd::Exited;
        e.status = p.status;
        e.core = p.killed && p.core;
    }
    return e;
}

ProblemFact fact_of(const Run &run, const Problem &p)
{
    ProblemFact f;
    f.kind = p.kind();
    f.processes = p.processes();
    int channel = p.channel();
    if (channel >= 0 && static_cast<size_t>(channel) < run.channels.size()) {
        const Channel &c = run.channels[static_cast<size_t>(channel)];
        if (c.kind == Channel::Pipe)
            f.pipe = c.letter;
        else
            f.fifo = c.path;
    }
    if (const auto *lost = p.as<LostWakeup>())
        f.signal = lost->signal;
    if (const auto *early = p.as<SignalBeforeHandler>())
        f.signal = early->signal;
    if (const auto *leak = p.as<LeakedDescriptor>())
        f.fd = leak->fd;
    f.title = problem_title(run, p);
    return f;
}

} // namespace

RunOutcome outcome_of(const Run &run, const std::vector<Problem> &problems, const std::string &output,
                   const std::vector<Moment> &moments, bool hung)
{
    RunOutcome o;
    for (const Process *p : run.processes())
        if (!p->launcher)
            o.ends.push_back({p->role, end_of(*p)});
    o.hung = hung;
    o.output = without_pids(output, run);
    for (const Problem &p : problems)
        o.problems.push_back(fact_of(run, p));
    // The order of writers into each output, a role each time the writer changed; standard
    // output's order is in its bytes already.
    std::map<std::string, std::vector<std::string>> order;
    std::map<std::string, std::set<std::string>> writers;
    std::vector<std::string> outputs;
    for (const Moment &m : moments) {
        if (m.doing.kind != Doing::Write || m.doing.other == "standard output")
            continue;
        const std::string &target = m.doing.other;
        if (!order.count(target))
            outputs.push_back(target);
        std::vector<std::string> &roles = order[target];
        if (roles.empty() || roles.back() != m.role)
            roles.push_back(m.role);
        writers[target].insert(m.role);
    }
    for (const std::string &target : outputs)
        if (writers[target].size() > 1)
            o.writers.push_back({target, order[target]});
    return o;
}

namespace {

bool related(const Moment &a, const Moment &b)
{
    for (const Bearing &x : a.bears_on)
        if (std::find(b.bears_on.begin(), b.bears_on.end(), x) != b.bears_on.end())
            return true;
    return false;
}

// A send and the coming of its signal: the one causes the other, whatever the times say.
bool causes(const Moment &a, const Moment &b)
{
    auto one_way = [](const Moment &send, const Moment &got) {
        return got.delivery && send.doing.kind == Doing::Send && send.doing.target == Kill::Process &&
               send.doing.signal == got.doing.signal && send.doing.other == got.role;
    };
    return one_way(a, b) || one_way(b, a);
}

// Where each moment of a run is in its order, by role, what it did and count.
using Places = std::map<std::tuple<std::string, Doing, int>, size_t>;
Places places(const std::vector<Moment> &run)
{
    Places place;
    for (size_t i = 0; i < run.size(); i++)
        place.emplace(std::tuple{run[i].role, run[i].doing, run[i].nth}, i);
    return place;
}

std::optional<size_t> where(const Places &place, const Moment &m)
{
    auto it = place.find({m.role, m.doing, m.nth});
    return it == place.end() ? std::nullopt : std::optional<size_t>(it->second);
}

bool writes(const Moment &m)
{
    return m.doing.kind == Doing::Write;
}

bool reads(const Moment &m)
{
    return m.doing.kind == Doing::Read;
}

// A process's first read of what another process writes into, when the two ran at the same
// moment: what the read got says which came first. Bytes: the write came first, when no one else
// wrote there; nothing: the read came first. 1: the write first, -1: the read first, 0: unknown.
int data_order(const std::vector<Moment> &run, const Moment &write, const Moment &read)
{
    if (!writes(write) || !reads(read) || write.role == read.role || write.doing.other != read.doing.other || read.nth != 1 ||
        read.bytes < 0)
        return 0;
    for (const Moment &m : run)
        if (writes(m) && m.doing.other == write.doing.other && m.role != write.role)
            return 0;
    return read.bytes > 0 ? 1 : -1;
}

// Whether x came before y in run: surely (x was done before y began, or what a read got says
// so), or by the tracer's clock, by their ends.
bool before(const std::vector<Moment> &run, const Moment &x, const Moment &y, bool sure)
{
    if (!sure)
        return x.time < y.time;
    return x.time < y.from || data_order(run, x, y) == 1 || data_order(run, y, x) == -1;
}

// The first pair of related moments of different processes that came a before b in one run and
// not so in the other: there, b came first, or a never came. b must be in the other run, so that
// the order can be said of it. whole: a must be in the other run too.
std::optional<std::pair<size_t, size_t>> turned(const std::vector<Moment> &one, const std::vector<Moment> &two, bool whole,
                                                 bool sure)
{
    Places there = places(two);
    for (size_t i = 0; i < one.size(); i++) {
        std::optional<size_t> a = where(there, one[i]);
        if (whole && !a)
            continue;
        // Every other moment, earlier in the list too: a read's data may put it before a write
        // whose end the tracer saw first.
        for (size_t j = 0; j < one.size(); j++) {
            if (j == i || !related(one[i], one[j]) ||
                (one[i].role == one[j].role && !one[i].delivery && !one[j].delivery))
                continue;
            std::optional<size_t> b = where(there, one[j]);
            // a before b here; there b before a, or a never came.
            if (before(one, one[i], one[j], sure) && b && (!a || before(two, two[*b], two[*a], sure)) &&
                !causes(one[i], one[j]))
                return std::pair{i, j};
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<Flip> flipped(const std::vector<Moment> &common, const std::vector<Moment> &other)
{
    std::optional<Flip> f;
    // Both moments in both runs, turned round: the clearest flip. Else one that a run never
    // came to: first seen from the run that differs, then from the common one. Moments in a sure
    // order first; then, for calls that ran at the same time (a write and a read of one file),
    // their order by the tracer's clock.
    for (auto [whole, sure] : {std::pair{true, true}, {false, true}, {true, false}, {false, false}}) {
        if (auto here = turned(other, common, whole, sure)) {
            f = Flip{other[here->first], other[here->second], false, !where(places(common), other[here->first])};
        } else if (auto there = turned(common, other, whole, sure)) {
            // In common, a came before b; in other, b came first, or a never came.
            f = Flip{common[there->second], common[there->first], !where(places(other), common[there->first]), false};
            if (auto m = where(places(other), f->first))
                f->first = other[*m];
        }
        if (f)
            break;
    }
    return f;
}

namespace {

// How standard output differs: the same lines in another order, or its first line that differs.
std::optional<OutputDiffers> output_differs(const std::string &common, const std::string &other)
{
    if (other == common)
        return std::nullopt;
    std::vector<std::string> a = lines_of(common), b = lines_of(other);
    std::vector<std::string> sa = a, sb = b;
    std::sort(sa.begin(), sa.end());
    std::sort(sb.begin(), sb.end());
    OutputDiffers d;
    if (sa == sb)
        return d;
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k])
        k++;
    d.line = k + 1;
    d.how = k >= b.size() ? OutputDiffers::Ended : k >= a.size() ? OutputDiffers::More : OutputDiffers::Line;
    if (k < a.size())
        d.was = a[k];
    if (k < b.size())
        d.now = b[k];
    return d;
}

} // namespace

std::vector<Difference> differences(const RunOutcome &common, const RunOutcome &other)
{
    std::vector<Difference> found;
    std::map<std::string, ProcessEnd> before(common.ends.begin(), common.ends.end());
    std::map<std::string, ProcessEnd> now(other.ends.begin(), other.ends.end());
    for (const auto &[role, end] : other.ends) {
        auto was = before.find(role);
        if (was == before.end())
            found.push_back(EndDiffers{role, std::nullopt, end});
        else if (!(was->second == end))
            found.push_back(EndDiffers{role, was->second, end});
    }
    for (const auto &[role, end] : common.ends)
        if (!now.count(role))
            found.push_back(EndDiffers{role, end, std::nullopt});
    if (other.hung != common.hung)
        found.push_back(HangDiffers{other.hung});
    if (std::optional<OutputDiffers> d = output_differs(common.output, other.output))
        found.push_back(*d);
    for (const ProblemFact &p : other.problems)
        if (std::find(common.problems.begin(), common.problems.end(), p) == common.problems.end())
            found.push_back(ProblemDiffers{p, false});
    for (const ProblemFact &p : common.problems)
        if (std::find(other.problems.begin(), other.problems.end(), p) == other.problems.end())
            found.push_back(ProblemDiffers{p, true});
    for (const auto &[target, roles] : other.writers) {
        auto was = std::find_if(common.writers.begin(), common.writers.end(), [&](const auto &w) { return w.first == target; });
        if (was == common.writers.end())
            found.push_back(WritersDiffer{target, roles, std::nullopt});
        else if (was->second != roles)
            found.push_back(WritersDiffer{target, roles, was->second});
    }
    return found;
}

std::vector<std::vector<size_t>> outcome_groups(const std::vector<ShakenRun> &runs)
{
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < runs.size(); i++) {
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto &g) { return runs[g[0]].outcome == runs[i].outcome; });
        if (g == groups.end())
            groups.push_back({i});
        else
            g->push_back(i);
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
    return groups;
}

Findings findings_of(const std::vector<ShakenRun> &runs)
{
    Findings f;
    f.groups = outcome_groups(runs);
    for (size_t g = 1; g < f.groups.size(); g++) {
        const ShakenRun &common = runs[f.groups[0][0]], &other = runs[f.groups[g][0]];
        f.compared.push_back({differences(common.outcome, other.outcome), flipped(common.moments, other.moments)});
    }
    return f;
}

} // namespace osserva
