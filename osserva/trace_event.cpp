#include "trace_event.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "problem_text.hpp"
#include "words.hpp"

namespace osserva {

// Kept in the order written: a track's name before its events.
using json = nlohmann::ordered_json;

namespace {

// A thread's number in the document: its process's number times this, plus its own (0 the main
// thread), so that no two threads of the run share one.
constexpr long threads_per_process = 1000;

struct Event {
    long long ts;
    long long dur; // slices only; -1 for the rest
    json value;
};

struct Trace {
    const Run &run;
    std::map<std::string, long> number; // a process's number, from its role
    std::map<long, std::vector<Event>> tracks; // by thread number
    std::map<long, std::string> thread_names;
    long flows = 0;
    long long end_of_run = 0;

    long long us(double t) const { return std::llround((t - run.origin) * 1e6); }
    long tid(const std::string &role, int thread) const
    {
        auto at = number.find(role);
        return at == number.end() ? -1 : at->second * threads_per_process + thread;
    }
    long pid_of(long tid) const { return tid / threads_per_process; }
    // A process still there when the record ended lives, as far as it shows, until its last line.
    long long life_end(const Process &p) const { return p.ended ? us(p.end) : end_of_run; }

    void slice(long tid, long long ts, long long end, const std::string &name, const char *category, json args)
    {
        if (tid < 0 || end < ts)
            return;
        tracks[tid].push_back({ts, end - ts,
                               {{"name", name}, {"cat", category}, {"ph", "X"}, {"ts", ts}, {"dur", end - ts},
                                {"pid", pid_of(tid)}, {"tid", tid}, {"args", std::move(args)}}});
    }
    void instant(long tid, long long ts, const std::string &name, const char *category, json args)
    {
        if (tid < 0)
            return;
        tracks[tid].push_back({ts, -1,
                               {{"name", name}, {"cat", category}, {"ph", "i"}, {"s", "t"}, {"ts", ts},
                                {"pid", pid_of(tid)}, {"tid", tid}, {"args", std::move(args)}}});
    }
    // An arrow from one thread at one time to another: its start binds to the slice around it,
    // and its end ("bp": "e") to the slice around it at the other end.
    void flow(long from, long long from_ts, long to, long long to_ts, const std::string &name, const char *category)
    {
        if (from < 0 || to < 0)
            return;
        long id = ++flows;
        tracks[from].push_back({from_ts, -1,
                                {{"name", name}, {"cat", category}, {"ph", "s"}, {"id", id}, {"ts", from_ts},
                                 {"pid", pid_of(from)}, {"tid", from}}});
        tracks[to].push_back({std::max(to_ts, from_ts), -1,
                              {{"name", name}, {"cat", category}, {"ph", "f"}, {"bp", "e"}, {"id", id},
                               {"ts", std::max(to_ts, from_ts)}, {"pid", pid_of(to)}, {"tid", to}}});
    }
};

// A track per process, named by its role and programs, with the slices of its life and of each
// program it ran; their names go into metadata.
void process_tracks(Trace &t, json &metadata)
{
    const Run &run = t.run;
    for (const Process *p : run.processes()) {
        long pid = t.number[p->role];
        std::string programs;
        for (const Exec &x : p->execs) {
            std::string name = program_name(x);
            if (programs.find(name) == std::string::npos)
                programs += (programs.empty() ? " " : ", ") + name;
        }
        metadata.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", pid}, {"tid", pid * threads_per_process},
                            {"args", {{"name", p->role + programs}}}});
        metadata.push_back({{"name", "process_sort_index"}, {"ph", "M"}, {"pid", pid}, {"tid", pid * threads_per_process},
                            {"args", {{"sort_index", pid}}}});
        t.thread_names[pid * threads_per_process] = p->role + " main thread";
        long long start = t.us(p->start), end = t.life_end(*p);
        t.slice(pid * threads_per_process, start, end, p->role, "process",
                {{"role", p->role}, {"pid", p->pid}, {"end", end_text(*p)}});
        // Each program, from its exec to the next one or the end.
        std::vector<const Step *> execs;
        for (const Step &s : run.steps)
            if (s.role == p->role && s.is<Step::Exec>())
                execs.push_back(&s);
        for (size_t i = 0; i < execs.size(); i++) {
            long long from = std::clamp(t.us(execs[i]->time), start, end);
            long long to = i + 1 < execs.size() ? std::clamp(t.us(execs[i + 1]->time), from, end) : end;
            const Exec &program = run.programs[static_cast<size_t>(execs[i]->as<Step::Exec>()->program)];
            t.slice(pid * threads_per_process, from, to, program_name(program), "program", {{"exec", exec_text(program)}});
        }
    }

}

// The threads, each from its start to its end, or its process's when the record kept none.
void thread_tracks(Trace &t)
{
    const Run &run = t.run;
    for (const Step &s : run.steps) {
        const Step::Thread *thread = s.as<Step::Thread>();
        if (!thread)
            continue;
        int number = thread->thread;
        const Process *p = run.find(s.role);
        long tid = t.tid(s.role, number);
        if (!p || tid < 0)
            continue;
        long long end = t.life_end(*p);
        for (const Step &e : run.steps)
            if (const Step::ThreadEnd *x = e.as<Step::ThreadEnd>(); x && e.role == s.role && x->thread == number)
                end = std::min(end, t.us(e.time));
        t.thread_names[tid] = s.role + " thread " + std::to_string(number);
        t.slice(tid, t.us(s.time), std::max(t.us(s.time), end), "thread " + std::to_string(number), "thread",
                json::object());
    }

}

// How a step is drawn: as an instant of its category; or as a slice of its call from its start to
// its return when it waited long enough to show (a read, a write, a wait for a child, an open of
// a FIFO); or as a wait for a signal or a time, up to its limit when it has one.
struct Shape {
    enum How { Instant, Called, Waits } how = Instant;
    const char *category = "step"; // as an instant
    const char *slice = "";        // Called: the slice's category
    std::string waits_in;          // Waits: the call it waits in
    double limit = -1;             // Waits: how long at most (-1: no limit)
};

Shape shape_of(const Step &s)
{
    auto instant = [](const auto &) { return Shape{}; };
    return std::visit(Overload{
        [](const Step::Read &) { return Shape{Shape::Called, "data", "data", "", -1}; },
        [](const Step::Write &) { return Shape{Shape::Called, "data", "data", "", -1}; },
        [](const Step::Wait &) { return Shape{Shape::Called, "step", "wait", "", -1}; },
        [](const Step::FifoOpen &) { return Shape{Shape::Called, "step", "wait", "", -1}; },
        [](const Step::Send &) { return Shape{Shape::Instant, "signal", "", "", -1}; },
        [](const Step::Deliver &) { return Shape{Shape::Instant, "signal", "", "", -1}; },
        [](const Step::Pause &x) { return Shape{Shape::Waits, "step", "", call_text(x.call), -1}; },
        [](const Step::TimedWait &x) { return Shape{Shape::Waits, "step", "", "sigtimedwait", x.seconds}; },
        [](const Step::Sleep &x) { return x.seconds > 0 ? Shape{Shape::Waits, "step", "", "sleep", x.seconds} : Shape{}; },
        [&](const Step::Fork &x) { return instant(x); }, [&](const Step::Exec &x) { return instant(x); },
        [&](const Step::ExecFailed &x) { return instant(x); }, [&](const Step::Pipe &x) { return instant(x); },
        [&](const Step::Dup &x) { return instant(x); }, [&](const Step::Close &x) { return instant(x); },
        [&](const Step::FifoMake &x) { return instant(x); }, [&](const Step::FifoRemove &x) { return instant(x); },
        [&](const Step::Mask &x) { return instant(x); }, [&](const Step::Handler &x) { return instant(x); },
        [&](const Step::SignalRead &x) { return instant(x); }, [&](const Step::Alarm &x) { return instant(x); },
        [&](const Step::Stop &x) { return instant(x); }, [&](const Step::Thread &x) { return instant(x); },
        [&](const Step::ThreadEnd &x) { return instant(x); }, [&](const Step::Session &x) { return instant(x); },
        [&](const Step::Group &x) { return instant(x); }, [&](const Step::Exit &x) { return instant(x); },
    }, s.what);
}

// The steps: the waits whose length is known as slices, each ending no later than the
// thread's next step (nothing else happens in a thread while it waits) or its process's end;
// the rest as instants.
void step_events(Trace &t, const ReportOptions &o)
{
    const Run &run = t.run;
    std::map<std::pair<std::string, int>, std::vector<const Step *>> by_thread;
    for (const Step &s : run.steps)
        if (!s.quiet || o.all)
            by_thread[{s.role, s.thread}].push_back(&s);
    for (const auto &[thread, steps] : by_thread) {
        const Process *p = run.find(thread.first);
        long tid = t.tid(thread.first, thread.second);
        if (!p || tid < 0)
            continue;
        long long end = t.life_end(*p);
        long long last_end = 0; // where the thread's latest slice ended: slices on a track never overlap
        for (size_t i = 0; i < steps.size(); i++) {
            const Step &s = *steps[i];
            long long ts = std::min(t.us(s.time), end);
            // The next step begins with its call, when the step tells when that was.
            const Step *after = i + 1 < steps.size() ? steps[i + 1] : nullptr;
            long long next = after ? std::clamp(t.us(after->began >= 0 ? after->began : after->time), ts, end) : end;
            std::string text = step_text(run, s, false);
            Shape shape = shape_of(s);
            // A call's slice, when it waited long enough to show (a millisecond), within the steps
            // before and after it in its thread.
            if (shape.how == Shape::Called && s.began >= 0 && s.returned - s.began >= 0.001) {
                long long from = std::clamp(t.us(s.began), std::min(last_end, end), end);
                long long to = std::max(from, std::min(t.us(s.returned), after ? std::max(next, from) : end));
                t.slice(tid, from, to, text, shape.slice, {{"role", s.role}});
                last_end = to;
                continue;
            }
            if (shape.how == Shape::Waits) {
                long long to = next;
                if (shape.limit >= 0)
                    to = std::min(to, ts + std::llround(shape.limit * 1e6));
                long long from = std::max(ts, std::min(last_end, end));
                to = std::max(to, from);
                t.slice(tid, from, to, text, "wait", {{"step", shape.waits_in}});
                last_end = to;
                continue;
            }
            json args = {{"role", s.role}};
            if (const Step::Deliver *d = s.as<Step::Deliver>())
                args = {{"role", s.role}, {"signal", signal_name(d->signal)}, {"from", peer_text(d->from)},
                        {"outcome", outcome_text(d->outcome)}};
            t.instant(tid, ts, text, shape.category, std::move(args));
        }
        // The call it was inside when it ended, or when the record ended, unless a step above
        // has it already.
        const Waiting &w = p->waiting;
        if (thread.second == 0 && w.call != Waiting::None && w.time >= 0 &&
            std::none_of(steps.begin(), steps.end(), [&](const Step *s) {
                return (s->is<Step::Pause>() || s->is<Step::TimedWait>() || s->is<Step::Sleep>()) && s->time == w.time;
            })) {
            long long from = std::min(t.us(w.time), end);
            std::string name = call_text(w.name);
            t.slice(tid, from, end, name + (w.woken ? "" : " (never returned)"), "wait", {{"step", name}});
        }
    }

}

// The arrows: fork to the child's start, a write to the read that took its bytes, a
// signal's send to its delivery.
void arrows(Trace &t)
{
    const Run &run = t.run;
    for (const Step &s : run.steps) {
        const Step::Fork *fork = s.as<Step::Fork>();
        if (fork && !fork->child.empty()) {
            if (const Process *c = run.find(fork->child))
                t.flow(t.tid(s.role, s.thread), t.us(s.time), t.tid(c->role, 0), t.us(c->start), fork_text(*fork), "fork");
        }
        // From the write whose bytes the read took, as long as the tracer's clock has it first (a
        // flow never goes back in time).
        const Step::Read *read = s.as<Step::Read>();
        const Step *write = read && read->write ? &run.steps[static_cast<size_t>(read->write->index)] : nullptr;
        if (write && write->role != s.role && write->time <= s.time)
            t.flow(t.tid(write->role, write->thread), t.us(write->time), t.tid(s.role, s.thread), t.us(s.time),
                   channel_name(run.channel(read->channel)) + ", " + bytes_text(read->bytes), "data");
    }
    // A signal from its send to each delivery: a group's to each member it reached.
    for (const SignalRecord &r : run.signals) {
        if (r.sender.kind != Peer::Role || !r.is_delivered || r.sent < 0)
            continue;
        std::vector<std::pair<std::string, double>> reached;
        for (const SignalRecord::Got &g : r.got)
            reached.push_back({g.role, g.at});
        if (r.got.empty() && r.receiver.kind == Peer::Role && r.delivered >= 0)
            reached.push_back({r.receiver.role, r.delivered});
        for (const auto &[receiver, at] : reached)
            if (at >= 0)
                t.flow(t.tid(r.sender.role, 0), t.us(r.sent), t.tid(receiver, 0), t.us(at), signal_name(r.signal), "signal");
    }

}

// What went wrong, on the track of the process it is about, at the end of the record.
void problem_events(Trace &t, const std::vector<Problem> &problems)
{
    for (const Problem &p : problems) {
        std::vector<std::string> roles = p.processes();
        if (!roles.empty())
            t.instant(t.tid(roles.front(), 0), t.end_of_run, problem_title(t.run, p), "problem",
                      {{"processes", roles}, {"text", problem_paragraph(t.run, p, true)}});
    }

}

} // namespace

std::string trace_event_document(const Run &run, const std::vector<Problem> &problems, const ReportOptions &o)
{
    Trace t{run, {}, {}, {}, 0, 0};
    std::vector<const Process *> processes = run.processes();
    for (size_t i = 0; i < processes.size(); i++)
        t.number[processes[i]->role] = static_cast<long>(i) + 1;
    // A process still there when the record ended lives, as far as it shows, until its last line.
    for (const Process *p : processes)
        t.end_of_run = std::max({t.end_of_run, t.us(p->start), p->ended ? t.us(p->end) : 0});
    for (const Step &s : run.steps)
        t.end_of_run = std::max(t.end_of_run, t.us(s.time));
    json metadata = json::array();
    process_tracks(t, metadata);
    thread_tracks(t);
    step_events(t, o);
    arrows(t);
    problem_events(t, problems);
    // A thread whose start the record did not keep (past the limit of steps) is named all the same.
    for (const auto &[tid, list] : t.tracks)
        if (!t.thread_names.count(tid) && t.pid_of(tid) >= 1 && static_cast<size_t>(t.pid_of(tid)) <= processes.size())
            t.thread_names[tid] = processes[static_cast<size_t>(t.pid_of(tid)) - 1]->role + " thread " +
                                  std::to_string(tid % threads_per_process);
    for (const auto &[tid, name] : t.thread_names)
        metadata.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", t.pid_of(tid)}, {"tid", tid}, {"args", {{"name", name}}}});
    json events = metadata;
    // Along each track the times only grow, and a slice comes before the slices inside it.
    for (auto &[tid, list] : t.tracks) {
        std::stable_sort(list.begin(), list.end(), [](const Event &a, const Event &b) {
            return a.ts != b.ts ? a.ts < b.ts : a.dur > b.dur;
        });
        for (Event &e : list)
            events.push_back(std::move(e.value));
    }
    json document = {{"traceEvents", events},
                     {"displayTimeUnit", "ms"},
                     {"otherData", {{"osserva_trace", trace_event_version}, {"command", o.command}}}};
    return document.dump(1) + "\n";
}

} // namespace osserva
