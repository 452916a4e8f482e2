#include "mermaid.hpp"

#include <algorithm>

#include "diagnose.hpp"

namespace osserva {

namespace {

// A participant's name in the diagram's own syntax: "P.1" is written P_1 and shown as P.1.
std::string id(const std::string &role)
{
    std::string out = role;
    std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

// Message text without the characters that Mermaid reads as syntax.
std::string clean(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == ';' ? ',' : c == '#' ? ' ' : c;
    return out;
}

// A step's words as a note says them: an exit without its "is" ("killed by SIGTERM").
std::string note(const Run &run, const Step &s, bool times)
{
    if (s.kind == Step::Exit && s.killed)
        return "killed by " + signal_name(s.status);
    return step_text(run, s, times);
}

} // namespace

std::string mermaid(const Run &run, const ReportOptions &o)
{
    std::string out = "sequenceDiagram\n";
    for (const Process *p : run.processes())
        out += "    participant " + id(p->role) + (p->role.find('.') != std::string::npos ? " as " + p->role : "") + "\n";
    bool alarm = std::any_of(run.steps.begin(), run.steps.end(), [](const Step &s) {
        return s.kind == Step::Deliver && s.peer.kind == Peer::Alarm;
    });
    if (alarm)
        out += "    participant alarm as the alarm\n";
    for (int i : run.order(o.times)) {
        const Step &s = run.steps[i];
        if (s.quiet && !o.all)
            continue;
        std::string who = id(s.role);
        std::string when = o.times ? " at " + at(run, s.time) : "";
        switch (s.kind) {
        case Step::Fork:
            out += "    " + who + "->>" + id(s.child) + ": fork" + when + "\n";
            break;
        case Step::Exec:
        case Step::Sleep:
        case Step::TimedWait:
        case Step::Pipe:
        case Step::FifoMake:
        case Step::Pause:
        case Step::Alarm:
        case Step::Exit:
            out += "    Note over " + who + ": " + clean(note(run, s, o.times)) + when + "\n";
            break;
        case Step::Send:
            if (s.peer.kind == Peer::Role)
                out += "    " + who + "->>" + id(s.peer.role) + ": " + clean(signal_name(s.signal)) + when + "\n";
            else
                out += "    Note over " + who + ": " + clean(note(run, s, o.times)) + when + "\n";
            break;
        case Step::Deliver:
            if (s.peer.kind == Peer::Alarm)
                out += "    alarm->>" + who + ": SIGALRM" + when + "\n";
            out += "    Note over " + who + ": " + clean(signal_name(s.signal)) + ": " + clean(outcome_text(s.outcome)) + "\n";
            break;
        case Step::Read:
            if (!s.writer.empty() && s.writer != s.role)
                out += "    " + id(s.writer) + "->>" + who + ": " + clean(channel_name(run.channels[s.channel])) + ", " +
                       bytes_text(s.bytes) + when + "\n";
            break;
        default:
            break;
        }
    }
    // What went wrong, as a note over the processes it concerns (Mermaid spans at most two).
    for (const Problem &p : diagnose(run)) {
        if (p.processes.empty())
            continue;
        std::string over = id(p.processes.front());
        if (p.processes.size() > 1 && p.processes.back() != p.processes.front())
            over += "," + id(p.processes.back());
        out += "    Note over " + over + ": " + clean(problem_title(run, p)) + "\n";
    }
    return out;
}

} // namespace osserva
