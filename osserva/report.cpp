#include "report.hpp"

#include <algorithm>
#include <cstdio>

namespace osserva {

namespace {

std::string indent(const std::string &role)
{
    return std::string(2 * static_cast<size_t>(std::count(role.begin(), role.end(), '.')), ' ');
}

std::string how_ended(const Process &p)
{
    if (!p.ended)
        return "still running when the trace ended";
    if (p.killed)
        return "killed by " + signal_name(p.status) + (p.core ? " (core dumped)" : "");
    return "exited with status " + std::to_string(p.status);
}

std::string pad(const std::string &text, size_t width)
{
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// A list in the order of the tree, so that a list does not change with scheduling.
template <typename T, typename Role> std::vector<T> by_role(std::vector<T> list, Role role)
{
    std::stable_sort(list.begin(), list.end(), [&](const T &a, const T &b) { return role_before(role(a), role(b)); });
    return list;
}

} // namespace

std::string at(const Run &run, double time)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.3f s", time - run.origin);
    return buffer;
}

static std::string step_text(const Run &run, const Step &s)
{
    if (s.kind == Step::Write)
        return "writes " + bytes_text(s.bytes) + " into " + run.channels[s.channel].name;
    if (s.kind == Step::Read)
        return "reads " + bytes_text(s.bytes) + " from " + run.channels[s.channel].name;
    return s.text;
}

std::string report(const Run &run, const ReportOptions &o)
{
    std::string out = "osserva: the run of " + o.command + "\n";
    if (o.interrupted)
        out += "The run was interrupted" + (o.ended_by.empty() ? "" : " by " + o.ended_by) + ": this is what was recorded until the command was ended.\n";

    out += "\n1. Processes (P is the command, P.1 its first child, P.1.2 the second child of P.1)\n";
    size_t width = 8;
    for (const Process *p : run.processes())
        width = std::max(width, indent(p->role).size() + p->role.size() + 2);
    for (const Process *p : run.processes()) {
        std::string line = pad(indent(p->role) + p->role, width);
        if (o.times)
            line += "from " + at(run, p->start) + (p->ended ? " to " + at(run, p->end) : "") + ": ";
        line += how_ended(*p);
        out += line + "\n";
        if (p->execs.empty())
            out += indent(p->role) + "    runs its parent's program (no exec)\n";
        for (const Exec &x : p->execs)
            out += indent(p->role) + "    " + exec_text(x) + "\n";
    }
    if (run.hidden_processes)
        out += "... and " + std::to_string(run.hidden_processes) + " more processes, not listed\n";

    out += "\n2. Channels\n";
    if (run.channels.empty())
        out += "No pipes or FIFOs.\n";
    for (const Channel &c : run.channels) {
        std::string line = c.name;
        if (!c.maker.empty())
            line += ", made by " + c.maker;
        if (c.read_fd >= 0)
            line += " (read end " + std::to_string(c.read_fd) + ", write end " + std::to_string(c.write_fd) + ")";
        if (o.times)
            line += " at " + at(run, c.made);
        out += line + "\n";
        if (c.holders.empty())
            out += "    no program started holding an end of it\n";
        for (const Holding &h : by_role(c.holders, [](const Holding &x) { return x.role; }))
            out += "    " + h.role + " held the " + end_name(h.end) + " as descriptor " + std::to_string(h.fd) +
                   " when it started " + h.program + "\n";
        auto first = [](const std::pair<std::string, long> &x) { return x.first; };
        for (const auto &[role, n] : by_role(c.written, first))
            out += "    " + role + " wrote " + bytes_text(n) + "\n";
        for (const auto &[role, n] : by_role(c.read, first))
            out += "    " + role + " read " + bytes_text(n) + "\n";
        if (c.written.empty() && c.read.empty())
            out += "    no data went through it\n";
    }
    if (run.hidden_channels)
        out += "... and " + std::to_string(run.hidden_channels) + " more channels, not listed\n";
    out += "Descriptors that started programs inherited besides 0, 1 and 2:\n";
    if (run.inherited.empty())
        out += "    none\n";
    for (const Inherited &i : by_role(run.inherited, [](const Inherited &x) { return x.role; }))
        out += "    " + i.role + " started " + i.program + " with " + std::to_string(i.fd) + " open (" + i.what + ")\n";

    out += "\n3. Signals\n";
    if (run.signals.empty())
        out += "No signals.\n";
    for (const SignalRecord &s : run.signals) {
        std::string line = s.sender + " -> " + s.receiver + ": " + s.name;
        if (s.alarm_seconds >= 0) {
            line += " from an alarm of " + std::to_string(s.alarm_seconds) + " s";
            if (o.times)
                line += " set at " + at(run, s.alarm_set);
        } else if (o.times && s.sent >= 0) {
            line += ", sent at " + at(run, s.sent);
        }
        if (s.is_delivered) {
            if (o.times) {
                line += ", delivered at " + at(run, s.delivered);
                if (s.alarm_seconds >= 0) {
                    char buffer[64];
                    snprintf(buffer, sizeof buffer, " (%.3f s after the alarm was set)", s.delivered - s.alarm_set);
                    line += buffer;
                }
            }
            if (s.blocked)
                line += "; it was blocked when sent and waited, pending, until the receiver let it in";
            line += ": " + s.outcome;
        } else {
            line += ": never delivered";
        }
        out += line + "\n";
    }
    if (run.hidden_signals)
        out += "... and " + std::to_string(run.hidden_signals) + " more signals, not listed\n";
    if (!run.signal_calls.empty()) {
        out += "Handlers, blocking and waiting:\n";
        std::vector<SignalCall> calls = run.signal_calls;
        if (!o.times)
            calls = by_role(calls, [](const SignalCall &x) { return x.role; });
        for (const SignalCall &c : calls)
            out += "    " + (o.times ? at(run, c.time) + "  " : "") + c.role + " " + c.text + "\n";
        if (run.hidden_signal_calls)
            out += "    ... and " + std::to_string(run.hidden_signal_calls) + " more, not listed\n";
    }

    out += "\n4. Timeline\n";
    size_t role_width = 4;
    for (const Step &s : run.steps)
        role_width = std::max(role_width, s.role.size() + 2);
    for (int i : run.order(o.times)) {
        const Step &s = run.steps[i];
        out += (o.times ? pad(at(run, s.time), 12) : "") + pad(s.role, role_width) + step_text(run, s) + "\n";
    }
    if (run.hidden_steps)
        out += "... and " + std::to_string(run.hidden_steps) + " more steps, not shown\n";
    return out;
}

} // namespace osserva
