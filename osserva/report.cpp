#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <signal.h>

#include "problem_text.hpp"
#include "words.hpp"

namespace osserva {

namespace {

std::string indent(const Process &p)
{
    return std::string(2 * static_cast<size_t>(p.depth), ' ');
}

std::string pad(const std::string &text, size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// Whether two steps of the list of handlers, masks and waits are the same change by the same
// process, by the facts that list tells of them.
bool same_change(const Step &a, const Step &b)
{
    if (a.role != b.role || a.what.index() != b.what.index())
        return false;
    return std::visit(Overload{
        [&](const Step::Handler &x) {
            const Step::Handler &y = *b.as<Step::Handler>();
            return x.how == y.how && told_signals(x) == told_signals(y);
        },
        [&](const Step::Mask &x) {
            const Step::Mask &y = *b.as<Step::Mask>();
            return x.blocked.bits == y.blocked.bits && x.unblocked.bits == y.unblocked.bits;
        },
        [&](const Step::Pause &x) {
            const Step::Pause &y = *b.as<Step::Pause>();
            return x.call == y.call && x.let_in.bits == y.let_in.bits;
        },
        [&](const Step::TimedWait &x) {
            const Step::TimedWait &y = *b.as<Step::TimedWait>();
            return x.set.bits == y.set.bits && x.seconds == y.seconds && x.signal == y.signal;
        },
        [&](const Step::SignalRead &x) { return x.signal == b.as<Step::SignalRead>()->signal; },
        [&](const Step::Alarm &x) {
            const Step::Alarm &y = *b.as<Step::Alarm>();
            return x.seconds == y.seconds && x.call == y.call && x.timer == y.timer && x.signal == y.signal;
        },
        // No other kind is in that list.
        [](const auto &) { return false; },
    }, a.what);
}

// A step of the list of handlers, masks and waits, as that list words it.
std::string signal_step_text(const Run &run, const Step &s, bool times)
{
    const Step::Alarm *alarm = s.as<Step::Alarm>();
    if (alarm && alarm->timer >= 0)
        return call_text(alarm->call) + ": " + step_text(run, s, times);
    if (alarm && alarm->call == CallKind::setitimer)
        return "setitimer: SIGALRM in " + seconds_text(alarm->seconds);
    if (alarm)
        return "alarm(" + std::to_string(static_cast<long>(alarm->seconds)) + "): SIGALRM in " + seconds_text(alarm->seconds);
    return step_text(run, s, times);
}

std::string processes_section(const Run &run, const ReportOptions &o)
{
    std::string out =
        "\n" + paint("1. Processes (P is the command, P.1 its first child, P.1.2 the second child of P.1)", Paint::Heading, o.color) + "\n";
    size_t width = 8;
    for (const Process *p : run.processes())
        width = std::max(width, indent(*p).size() + p->role.size() + 2);
    // Depth first: each process right under its own parent, whenever it was made.
    for (const Process *p : run.tree()) {
        // The line as it reads, for its width; coloured, its role and its end stand out.
        std::string head = pad(indent(*p) + p->role, width);
        std::string span = o.times ? "from " + at(run, p->start) + (p->ended ? " to " + at(run, p->end) : "") + ": " : "";
        std::string line = head + span + end_text(*p) + "; ";
        Paint end = !p->ended ? Paint::Running : p->killed || p->status != 0 ? Paint::Bad : Paint::Good;
        std::string shown = indent(*p) + paint(p->role, Paint::Role, o.color) +
                            head.substr(indent(*p).size() + p->role.size()) + span +
                            paint(end_text(*p), end, o.color) + "; ";
        // What it ran, the first fact on the line of its end and the rest under it, in order: the
        // starts that failed, its programs, its threads, its stops and continues (the timeline
        // says when).
        std::vector<std::string> facts;
        if (p->execs.empty())
            facts.push_back("runs its parent's program (no exec)");
        auto failed_after = [&](size_t execs) {
            for (const FailedExec &f : p->failed_execs)
                if (f.after_execs == execs)
                    facts.push_back(failed_exec_text(f));
        };
        // Each start that failed under the program it was tried from; the first line names the
        // first program all the same.
        if (p->execs.empty())
            failed_after(0);
        for (size_t k = 0; k < p->execs.size(); k++) {
            size_t left = line.size() < line_width ? line_width - line.size() : 0;
            facts.push_back(exec_text(p->execs[k], facts.empty() ? std::min(exec_width, left) : exec_width));
            if (k == 0)
                failed_after(0);
            failed_after(k + 1);
        }
        if (p->threads)
            facts.push_back("started " + std::to_string(p->threads) + (p->threads == 1 ? " thread" : " threads") +
                            " besides its main one");
        for (int sig : p->stops)
            facts.push_back(sig == SIGCONT ? "continued" : "stopped by " + signal_name(sig));
        // A background job or a daemon that went on after its parent ended: a fact of the run.
        const Process *parent = run.parent(*p);
        if (p->detached && parent && parent->ended && !parent->launcher && (!p->ended || p->end > parent->end))
            facts.push_back("went on after " + parent->role + " ended, detached from it on purpose");
        out += shown + facts.front() + "\n";
        for (size_t i = 1; i < facts.size(); i++)
            out += indent(*p) + "    " + facts[i] + "\n";
    }
    if (run.more_processes)
        out += "... and " + std::to_string(run.more_processes) + " more processes, not listed\n";
    return out;
}

std::string channel_lines(const Run &run, const ReportOptions &o, const Channel &c)
{
    std::string line = channel_name(c);
    if (!c.maker.empty())
        line += ", made by " + c.maker;
    if (c.read_fd >= 0)
        line += " (read end " + std::to_string(c.read_fd) + ", write end " + std::to_string(c.write_fd) + ")";
    if (o.times)
        line += " at " + at(run, c.made);
    std::string out = line + "\n";
    if (c.holders.empty())
        out += "    no program started holding an end of it\n";
    for (const Holding &h : by_role(c.holders, [](const Holding &x) { return x.role; }))
        out += "    " + h.role + " held the " + end_name(h.end) + " as descriptor " + std::to_string(h.fd) +
               " when it started " + word_text(h.program) + "\n";
    if (c.more_holders)
        out += "    ... and " + std::to_string(c.more_holders) + " more programs started holding an end of it\n";
    auto first = [](const std::pair<std::string, long> &x) { return x.first; };
    for (const auto &[role, n] : by_role(c.written, first))
        out += "    " + role + " wrote " + bytes_text(n) + "\n";
    if (c.more_written.first)
        out += "    ... and " + std::to_string(c.more_written.first) + " more processes wrote " +
               bytes_text(c.more_written.second) + "\n";
    for (const auto &[role, n] : by_role(c.read, first))
        out += "    " + role + " read " + bytes_text(n) + "\n";
    if (c.more_read.first)
        out += "    ... and " + std::to_string(c.more_read.first) + " more processes read " +
               bytes_text(c.more_read.second) + "\n";
    if (c.written.empty() && c.read.empty())
        out += "    no data went through it\n";
    return out;
}

std::string channels_section(const Run &run, const ReportOptions &o)
{
    std::string out = "\n" + paint("2. Channels", Paint::Heading, o.color) + "\n";
    if (run.channels.empty())
        out += "No pipes or FIFOs.\n";
    for (const Channel &c : run.channels)
        out += channel_lines(run, o, c);
    if (run.more_channels)
        out += "... and " + std::to_string(run.more_channels) + " more channels, not listed\n";
    out += "Descriptors that started programs inherited besides 0, 1 and 2:";
    out += run.inherited.empty() && run.started_with.empty() ? " none\n" : "\n";
    // What the caller had open reached the run too: one fact, told once.
    for (const auto &[fd, held] : run.started_with) {
        const auto &[f, programs] = held;
        out += "    the run started with " + std::to_string(fd) + " open (" + fd_text(run, f) + "): " +
               (programs == run.programs_started ? std::string(programs == 1 ? "the program" : "every program") +
                                                       " it started inherited it\n"
                                                 : std::to_string(programs) + " of the " + std::to_string(run.programs_started) +
                                                       " programs it started inherited it\n");
    }
    for (const StartedWith &i : by_role(run.inherited, [](const StartedWith &x) { return x.role; }))
        out += "    " + i.role + " started " + word_text(i.program) + " with " + std::to_string(i.fd) + " open (" +
               fd_text(run, i.what) + ")\n";
    if (run.more_inherited)
        out += "    ... and " + std::to_string(run.more_inherited) + " more, not listed\n";
    return out;
}

// A signal's line of the section 3.
std::string signal_line(const Run &run, const ReportOptions &o, const SignalRecord &s)
{
    return signal_text(run, s, o.times) + "\n";
}

// The calls that set handlers, block signals and wait for one: at most a few hundred of them, the
// first ones (a shell sets and clears its masks all the time).
std::string signal_steps(const Run &run, const ReportOptions &o)
{
    constexpr size_t most_signal_steps = 300;
    std::vector<const Step *> calls;
    size_t more = run.more_signal_steps;
    for (const Step &s : run.steps) {
        if (!is_signal_step(s) || (s.quiet && !o.all))
            continue;
        if (calls.size() < most_signal_steps)
            calls.push_back(&s);
        else
            more++;
    }
    if (calls.empty())
        return "";
    // In time order with times; without, in the order of the tree, each process's in its order.
    if (o.times)
        std::stable_sort(calls.begin(), calls.end(), [](const Step *a, const Step *b) { return a->time < b->time; });
    else
        calls = by_role(calls, [](const Step *x) { return x->role; });
    // The same change made again and again by one process is told once, with how many times.
    std::vector<std::pair<const Step *, int>> lines;
    for (const Step *s : calls) {
        auto same = std::find_if(lines.begin(), lines.end(), [&](const auto &l) { return same_change(*l.first, *s); });
        if (same != lines.end() && !o.all)
            same->second++;
        else
            lines.push_back({s, 1});
    }
    std::string out = "Handlers, blocking and waiting:\n";
    for (const auto &[s, times] : lines)
        out += "    " + (o.times ? pad(at(run, s->time), 12) : "") + s->role + " " + signal_step_text(run, *s, o.times) +
               (times > 1 ? " (" + std::to_string(times) + " times)" : "") + "\n";
    if (more)
        out += "    ... and " + std::to_string(more) + " more, not listed\n";
    return out;
}

std::string signals_section(const Run &run, const ReportOptions &o)
{
    std::string out = "\n" + paint("3. Signals", Paint::Heading, o.color) + "\n";
    bool child_signals = std::any_of(run.child_signals.begin(), run.child_signals.end(),
                                     [](const ChildSignals &c) { return c.blocked || c.deliveries; });
    if (run.signals.empty() && !child_signals)
        out += "No signals.\n";
    for (const SignalRecord &s : run.signals)
        out += signal_line(run, o, s);
    if (run.more_signals)
        out += "... and " + std::to_string(run.more_signals) + " more signals, not listed\n";
    // Where the kernel's SIGCHLD had a handler: once per parent, since when it comes races with
    // the waits; no place in the timeline would be the same from run to run.
    for (const ChildSignals &c : run.child_signals) {
        std::string line = "the kernel (a child's change of state) -> " + c.parent + ": SIGCHLD: ";
        if (c.blocked)
            out += line + "its handler runs when SIGCHLD is let in; whether, when and how often depends on timing\n";
        else if (c.deliveries)
            out += line + "its handler ran as its children ended\n";
    }
    // Each of these calls is a step of the timeline too. Only a run long enough to have its
    // timeline cut short lists them apart as well, in one place and each repeated change once.
    return out + (run.more_steps ? signal_steps(run, o) : "");
}

std::string timeline_section(const Run &run, const ReportOptions &o)
{
    std::string out = "\n" + paint("4. Timeline", Paint::Heading, o.color) + "\n";
    size_t role_width = 4;
    for (const Step &s : run.steps)
        role_width = std::max(role_width, s.role.size() + 2);
    const Step *last = nullptr; // the latest step told, whose line ends out
    size_t last_line = 0;       // where that line begins
    size_t last_codes = 0;      // the bytes of colour codes in it, which take no column
    for (int i : told_steps(run, o)) {
        const Step &s = run.steps[static_cast<size_t>(i)];
        // Changes of handlers one after another in one thread make one line, as long as it fits:
        // a program sets up its signals at once.
        std::string text = step_text(run, s, o.times);
        if (last && s.is<Step::Handler>() && last->is<Step::Handler>() && s.role == last->role &&
            s.thread == last->thread && out.size() - 1 - last_line - last_codes + 2 + text.size() <= line_width) {
            out.insert(out.size() - 1, "; " + text);
            continue;
        }
        last = &s;
        last_line = out.size();
        // A thread's step names its thread, so that two threads do not read as one.
        std::string thread = s.thread ? "thread " + std::to_string(s.thread) + ": " : "";
        std::string role = paint(s.role, Paint::Role, o.color);
        last_codes = role.size() - s.role.size();
        out += (o.times ? pad(at(run, s.time), 12) : "") + role + pad("", role_width - s.role.size()) + thread + text + "\n";
    }
    if (run.more_steps)
        out += "... and " + std::to_string(run.more_steps) + " more steps, not shown\n";
    return out;
}

} // namespace

std::string report(const Run &run, const std::vector<Problem> &problems, const ReportOptions &o)
{
    std::string out = paint("osserva: the run of " + o.command, Paint::Heading, o.color) + "\n";
    if (o.interrupted)
        out += "The run was interrupted" + (o.ended_by.empty() ? "" : " by " + o.ended_by) +
               ": this is what was recorded until the command was ended.\n";
    for (const std::string &program : o.unprivileged)
        out += "Note: " + unprivileged_text(program) + "\n";
    out += processes_section(run, o) + channels_section(run, o) + signals_section(run, o) + timeline_section(run, o);
    out += "\n" + problems_section(run, problems, o.times, o.color);
    // The parser is never silent: what it could not read is said, with the first such line.
    if (o.not_understood) {
        constexpr size_t most_quoted = 100;
        std::string first = o.first_not_understood;
        if (first.size() > most_quoted)
            first = first.substr(0, most_quoted) + "...";
        out += "\n" + std::to_string(o.not_understood) + (o.not_understood == 1 ? " line" : " lines") +
               " of strace's record not understood, the first: " + escaped(first) + "\n";
    }
    return out;
}

} // namespace osserva
