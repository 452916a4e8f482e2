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

// A pipe by its place among the pipes made, as the report names it: pipe A, ..., pipe AA.
std::string pipe_letter(size_t n)
{
    Channel c;
    c.letter = static_cast<int>(n);
    return channel_name(c);
}

} // namespace

std::string Tape::object_of(const Descriptor &d)
{
    if (d.kind == Descriptor::Pipe) {
        auto it = pipes_.find(d.inode);
        return it == pipes_.end() ? "" : it->second;
    }
    if (d.kind != Descriptor::Path && d.kind != Descriptor::Device)
        return "";
    for (const auto &[path, name] : names)
        if (d.path.rfind(path, 0) == 0)
            return name;
    if (d.path.rfind("/dev/pts/", 0) == 0)
        return "the terminal";
    return system_path(d.path) ? "" : d.path;
}

void Tape::seen(const Event &e)
{
    if (raws_.size() >= max_raws)
        return;
    Raw r{};
    r.pid = e.pid;
    r.from = r.time = e.time;
    if (e.kind == Event::Signal) {
        r.kind = Raw::Got;
        r.signal = e.signal;
        raws_.push_back(r);
        return;
    }
    if (e.kind == Event::Exited || e.kind == Event::Killed) {
        r.kind = Raw::Ended;
        raws_.push_back(r);
        return;
    }
    if (e.kind == Event::Call && !e.begun && read_moment(e, r))
        raws_.push_back(r);
}

// A call as a moment, when it is one of those a shake compares.
bool Tape::read_moment(const Event &e, Raw &r)
{
    Call c = read_call(e);
    r.delayed = e.delayed;
    // A call has done what it does by the time it returns (strace's time of a call held on
    // entering counts the hold; one held on returning does not): its order is that of its returns.
    // A wait for a signal is told as it begins.
    if (c.returned)
        r.time = e.end;
    if (e.delayed)
        for (const Delay &d : schedule.delays)
            if (!d.on_exit && ("," + d.calls + ",").find("," + e.name + ",") != std::string::npos)
                r.from = std::min(r.time, r.from + d.ms / 1000.0);
    if (const auto *k = std::get_if<Kill>(&c.what)) {
        r.kind = Raw::Send;
        r.signal = k->signal;
        r.other = k->target == Kill::Process ? k->pid : 0;
        r.what = k->target == Kill::Process ? "" : k->target == Kill::OwnGroup ? "its own process group" :
                 k->target == Kill::Everyone ? "every process it may signal" : "a process group";
    } else if (const auto *a = std::get_if<Action>(&c.what)) {
        r.kind = Raw::Handler;
        r.signal = a->signal;
        r.what = a->how == Disposition::Handler ? "handler" : a->how == Disposition::Ignore ? "ignored" : "default";
    } else if (const auto *m = std::get_if<Mask>(&c.what)) {
        r.kind = Raw::Mask;
        r.what = m->how == Mask::Block ? "blocked" : m->how == Mask::Unblock ? "unblocked" : "set its mask to";
        for (int sig = 1; sig <= 64; sig++)
            if (m->set.has(sig))
                r.signals.push_back(sig);
        if (r.signals.empty() || r.signals.size() > 8)
            return false; // an empty mask or a full one is how every program starts its threads
    } else if (const auto *s = std::get_if<Suspend>(&c.what)) {
        r.kind = Raw::Pause;
        r.what = s->sigsuspend ? "sigsuspend" : "pause";
        r.time = r.from;
    } else if (const auto *f = std::get_if<Fork>(&c.what)) {
        if (f->thread || !c.returned || f->child <= 0)
            return false;
        r.kind = Raw::Forked;
        r.other = f->child;
    } else if (const auto *w = std::get_if<Wait>(&c.what)) {
        if (w->collected <= 0 || w->peek || !w->state ||
            (w->state->kind != ChildState::Exited && w->state->kind != ChildState::Killed))
            return false;
        r.kind = Raw::Collected;
        r.other = w->collected;
    } else if (const auto *p = std::get_if<Pipe>(&c.what)) {
        if (c.returned && c.result == 0)
            pipes_.emplace(p->read.inode, pipe_letter(pipes_.size()));
        return false;
    } else if (const auto *o = std::get_if<Open>(&c.what)) {
        if (!o->path || system_path(*o->path))
            return false;
        r.kind = Raw::Opened;
        r.object = *o->path;
        r.what = c.returned && c.result >= 0 ? "" : "failed";
    } else if (const auto *t = std::get_if<Transfer>(&c.what)) {
        if (!t->descriptor || !c.returned || c.result < 0)
            return false;
        r.object = object_of(*t->descriptor);
        if (r.object.empty())
            return false;
        r.kind = t->writing ? Raw::Wrote : Raw::Read;
        if (t->writing && t->data)
            r.data = *t->data;
        if (!t->writing)
            r.bytes = c.result;
    } else if (std::holds_alternative<Close>(c.what)) {
        if (e.args.empty() || !e.args[0].fd || e.args[0].fd->kind != Descriptor::Pipe)
            return false;
        r.object = object_of(*e.args[0].fd);
        if (r.object.empty())
            return false;
        r.kind = Raw::Closed;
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

// What a moment is, in the words of the run's roles: false for one that names no process of it.
bool Tape::word(const Raw &r, const Run &run, Moment &m) const
{
    std::string sig = signal_name(r.signal);
    switch (r.kind) {
    case Raw::Send: {
        std::string to = r.other ? role_of(run, r.other) : r.what;
        if (to.empty())
            to = "a process outside the run";
        m.key = "sends " + sig + " to " + to;
        m.words = "sent " + sig + " to " + to;
        m.objects = {"signal " + sig};
        if (r.other)
            m.objects.push_back("wake " + to);
        break;
    }
    case Raw::Handler:
        m.key = "sets " + sig + " to " + r.what;
        m.words = r.what == "handler" ? "set its handler for " + sig :
                  r.what == "ignored" ? "set " + sig + " to be ignored" : "set " + sig + " back to its default";
        m.objects = {"signal " + sig};
        break;
    case Raw::Mask: {
        std::vector<std::string> names;
        for (int s : r.signals) {
            names.push_back(signal_name(s));
            m.objects.push_back("signal " + signal_name(s));
        }
        m.key = r.what + " " + list_text(names);
        m.words = m.key;
        break;
    }
    case Raw::Got:
        m.key = "gets " + sig;
        m.delivery = true;
        m.words = "got " + sig;
        m.objects = {"signal " + sig, "wake " + m.role};
        break;
    case Raw::Pause:
        m.key = "waits in " + r.what;
        m.words = "began to wait for a signal in " + r.what;
        m.objects = {"wake " + m.role};
        break;
    case Raw::Forked:
    case Raw::Collected: {
        std::string child = role_of(run, r.other);
        if (child.empty())
            return false;
        m.key = (r.kind == Raw::Forked ? "creates " : "collects ") + child;
        m.words = (r.kind == Raw::Forked ? "created " : "collected ") + child;
        m.objects = {"child " + child};
        break;
    }
    case Raw::Ended:
        m.key = "ends";
        m.words = "ended";
        m.objects = {"child " + m.role};
        break;
    case Raw::Opened:
        m.key = (r.what.empty() ? "opens " : "fails to open ") + r.object;
        m.words = (r.what.empty() ? "opened " : "tried to open ") + r.object + (r.what.empty() ? "" : ", which failed");
        m.objects = {r.object};
        break;
    case Raw::Wrote:
    case Raw::Read:
        m.key = (r.kind == Raw::Wrote ? "writes into " : "reads from ") + r.object;
        m.words = (r.kind == Raw::Wrote ? "wrote into " : "read from ") + r.object;
        m.objects = {r.object};
        break;
    case Raw::Closed:
        m.key = "closes its end of " + r.object;
        m.words = "closed its end of " + r.object;
        m.objects = {r.object};
        break;
    }
    return true;
}

std::vector<Moment> Tape::moments(const Run &run) const
{
    std::vector<Moment> out;
    std::map<std::pair<std::string, std::string>, int> seen;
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
        if (!word(r, run, m))
            continue;
        m.nth = ++seen[{m.role, m.key}];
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
        if (out[i].key == "writes into standard output")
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
        if (m.key.rfind("writes into ", 0) != 0 || m.objects.empty() || m.objects[0] == "standard output")
            continue;
        const std::string &target = m.objects[0];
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
    for (const std::string &x : a.objects)
        if (std::find(b.objects.begin(), b.objects.end(), x) != b.objects.end())
            return true;
    return false;
}

// A send and the coming of its signal: the one causes the other, whatever the times say.
bool causes(const Moment &a, const Moment &b)
{
    auto one_way = [](const Moment &send, const Moment &got) {
        return got.delivery && send.key.rfind("sends ", 0) == 0 && send.objects.size() > 1 &&
               send.objects[0] == got.objects[0] && send.objects[1] == "wake " + got.role;
    };
    return one_way(a, b) || one_way(b, a);
}

// Where each moment of a run is in its order, by role, key and count.
using Places = std::map<std::tuple<std::string, std::string, int>, size_t>;
Places places(const std::vector<Moment> &run)
{
    Places place;
    for (size_t i = 0; i < run.size(); i++)
        place.emplace(std::tuple{run[i].role, run[i].key, run[i].nth}, i);
    return place;
}

std::optional<size_t> where(const Places &place, const Moment &m)
{
    auto it = place.find({m.role, m.key, m.nth});
    return it == place.end() ? std::nullopt : std::optional<size_t>(it->second);
}

bool writes(const Moment &m)
{
    return m.key.rfind("writes into ", 0) == 0;
}

bool reads(const Moment &m)
{
    return m.key.rfind("reads from ", 0) == 0;
}

// A process's first read of what another process writes into, when the two ran at the same
// moment: what the read got says which came first. Bytes: the write came first, when no one else
// wrote there; nothing: the read came first. 1: the write first, -1: the read first, 0: unknown.
int data_order(const std::vector<Moment> &run, const Moment &write, const Moment &read)
{
    if (!writes(write) || !reads(read) || write.role == read.role || write.objects != read.objects || read.nth != 1 ||
        read.bytes < 0)
        return 0;
    for (const Moment &m : run)
        if (writes(m) && m.objects == write.objects && m.role != write.role)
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
