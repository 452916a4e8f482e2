#include "mermaid.hpp"

#include <algorithm>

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

bool is_role(const Run &run, const std::string &role)
{
    for (const Process *p : run.processes())
        if (p->role == role)
            return true;
    return false;
}

} // namespace

std::string mermaid(const Run &run, const ReportOptions &o)
{
    std::string out = "sequenceDiagram\n";
    for (const Process *p : run.processes())
        out += "    participant " + id(p->role) + (p->role.find('.') != std::string::npos ? " as " + p->role : "") + "\n";
    bool kernel = std::any_of(run.steps.begin(), run.steps.end(), [](const Step &s) {
        return s.kind == Step::Deliver && s.peer == "the alarm";
    });
    if (kernel)
        out += "    participant alarm as the alarm\n";
    for (int i : run.order(o.times)) {
        const Step &s = run.steps[i];
        std::string who = id(s.role);
        std::string when = o.times ? " at " + at(run, s.time) : "";
        switch (s.kind) {
        case Step::Fork:
            out += "    " + who + "->>" + id(s.peer) + ": fork" + when + "\n";
            break;
        case Step::Exec:
        case Step::Sleep:
        case Step::Pipe:
        case Step::FifoMake:
        case Step::Pause:
        case Step::Alarm:
            out += "    Note over " + who + ": " + clean(s.text) + when + "\n";
            break;
        case Step::Exit:
            out += "    Note over " + who + ": " + clean(s.text.substr(0, 3) == "is " ? s.text.substr(3) : s.text) + when + "\n";
            break;
        case Step::Send:
            if (is_role(run, s.peer))
                out += "    " + who + "->>" + id(s.peer) + ": " + clean(s.signal) + when + "\n";
            else
                out += "    Note over " + who + ": " + clean(s.text) + when + "\n";
            break;
        case Step::Deliver:
            if (s.peer == "the alarm")
                out += "    alarm->>" + who + ": SIGALRM" + when + "\n";
            out += "    Note over " + who + ": " + clean(s.signal) + ": " + clean(s.outcome) + "\n";
            break;
        case Step::Read:
            if (!s.peer.empty() && s.peer != s.role && is_role(run, s.peer))
                out += "    " + id(s.peer) + "->>" + who + ": " + clean(run.channels[s.channel].name) + ", " +
                       bytes_text(s.bytes) + when + "\n";
            break;
        default:
            break;
        }
    }
    return out;
}

} // namespace osserva
