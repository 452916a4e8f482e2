#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include <signal.h>

#include "diagnose.hpp"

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

std::string join_args(const std::vector<std::string> &argv)
{
    std::string out;
    for (const std::string &a : argv) {
        bool plain = !a.empty() && a.find_first_of(" \t\n'\"$|&;<>*?()") == std::string::npos;
        std::string shown = plain ? a : "'" + a + "'";
        out += (out.empty() ? "" : " ") + shown;
    }
    return out;
}

std::string word_text(const Word &w) { return w.cut ? w.text + "..." : w.text; }

std::string exec_text(const Exec &x)
{
    std::string text = "exec " + word_text(x.path);
    std::vector<std::string> argv;
    for (const Word &w : x.argv)
        argv.push_back(word_text(w));
    if (x.more)
        argv.push_back("...");
    if (!(argv.size() == 1 && argv[0] == word_text(x.path)) && !argv.empty())
        text += " (arguments: " + join_args(argv) + ")";
    return text;
}

// "tried nosuchcmd in 12 folders of the search path: not found", "exec ./x failed: permission denied".
std::string failed_exec_text(const FailedExec &f)
{
    std::string why = f.error == "ENOENT" ? "not found" : f.error == "EACCES" ? "permission denied" :
                      f.error == "ENOEXEC" ? "not a program it can run" : f.error;
    if (f.searched)
        return "tried " + word_text(f.name) + " in " + std::to_string(f.tries) + " folders of the search path: " + why;
    return "could not exec " + word_text(f.name) + ": " + why;
}

std::string bytes_text(long n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string end_name(int end)
{
    switch (end) {
    case ReadEnd: return "read end";
    case WriteEnd: return "write end";
    case BothEnds: return "both ends";
    default: return "an end";
    }
}

// Pipe names in creation order: A ... Z, then AA, AB, ...
std::string channel_name(const Channel &c)
{
    if (c.kind == Channel::Fifo)
        return "FIFO " + c.path;
    std::string name;
    size_t n = static_cast<size_t>(c.letter) + 1;
    while (n > 0) {
        n--;
        name.insert(name.begin(), static_cast<char>('A' + n % 26));
        n /= 26;
    }
    return "pipe " + name;
}

std::string peer_text(const Peer &p)
{
    switch (p.kind) {
    case Peer::Role: return p.role;
    case Peer::Alarm: return "the alarm";
    case Peer::Terminal: return "the terminal";
    case Peer::Kernel: return "the kernel";
    case Peer::NoReader: return "the kernel (a write into a pipe with no reader)";
    case Peer::Fault: return "the kernel (a fault of the program)";
    case Peer::ChildState: return "the kernel (a child's change of state)";
    case Peer::Outside: return "a process outside the run";
    case Peer::OwnGroup: return "its own process group";
    case Peer::Everyone: return "every process it may signal";
    case Peer::Group: return "a process group";
    case Peer::Nobody: break;
    }
    return "";
}

std::string outcome_text(Outcome o)
{
    switch (o) {
    case Outcome::Handler: return "its handler ran";
    case Outcome::Ignored: return "ignored";
    case Outcome::IgnoredByDefault: return "ignored (the default)";
    case Outcome::Continued: return "it goes on (continued)";
    case Outcome::Stopped: return "stopped it";
    case Outcome::Ends: return "its default action ends the process";
    case Outcome::EndedIt: return "it ended the process";
    case Outcome::TakenByWait: return "taken by sigtimedwait, no handler ran";
    }
    return "";
}

namespace {

std::string set_names(const SignalSet &set)
{
    std::string out;
    for (int sig = 1; sig <= 31; sig++)
        if (set.has(sig))
            out += (out.empty() ? "" : ", ") + signal_name(sig);
    return out;
}

std::string seconds_text(double seconds)
{
    char buffer[64];
    if (seconds == static_cast<double>(static_cast<long>(seconds)))
        snprintf(buffer, sizeof buffer, "%ld s", static_cast<long>(seconds));
    else
        snprintf(buffer, sizeof buffer, "%.3g s", seconds);
    return buffer;
}

std::string fd_text(const Run &run, const Fd &f)
{
    if (f.channel >= 0)
        return channel_name(run.channels[f.channel]) + ", " + end_name(f.end);
    if (f.kind == Descriptor::Pipe)
        return "a pipe from outside the run";
    return f.path;
}

// "sets a handler for SIGINT", "ignores SIGINT and SIGQUIT", "sets handlers for SIGHUP, SIGINT and SIGTERM".
std::string disposition_text(Disposition how, const std::vector<int> &signals)
{
    std::string list;
    for (size_t i = 0; i < signals.size(); i++)
        list += (i == 0 ? "" : i + 1 == signals.size() ? " and " : ", ") + signal_name(signals[i]);
    bool one = signals.size() == 1;
    if (how == Disposition::Handler)
        return (one ? "sets a handler for " : "sets handlers for ") + list;
    if (how == Disposition::Ignore)
        return "ignores " + list;
    return (one ? "restores the default action of " : "restores the default actions of ") + list;
}

std::string mask_text(const Step &s)
{
    std::string text;
    if (s.set.bits)
        text = "blocks " + set_names(s.set);
    if (s.unblocked.bits)
        text += (text.empty() ? "unblocks " : "; unblocks ") + set_names(s.unblocked);
    return text + " (sigprocmask)";
}

} // namespace

std::string step_text(const Run &run, const Step &s, bool times)
{
    auto channel = [&] { return channel_name(run.channels[s.channel]); };
    switch (s.kind) {
    case Step::Fork: return "fork: creates " + s.child;
    case Step::Exec: return exec_text(s.program);
    case Step::ExecFailed: return failed_exec_text(s.failed);
    case Step::Pipe: {
        const Channel &c = run.channels[s.channel];
        return "makes " + channel() + ": read end " + std::to_string(c.read_fd) + ", write end " + std::to_string(c.write_fd);
    }
    case Step::Dup:
        return s.call + ": " + std::to_string(s.fd) + " is now " + (s.channel >= 0 ? channel() + ", " + end_name(s.end) : s.path);
    case Step::Close: return "closes " + std::to_string(s.fd) + " (" + channel() + ", " + end_name(s.end) + ")";
    case Step::FifoMake: return "makes " + channel();
    case Step::FifoRemove: return "removes " + channel();
    case Step::FifoOpen:
        return "opens " + channel() + " for " +
               (s.end == ReadEnd ? "reading" : s.end == WriteEnd ? "writing" : "reading and writing") + " as " +
               std::to_string(s.fd);
    case Step::Write: return "writes " + bytes_text(s.bytes) + " into " + channel();
    case Step::Read: return "reads " + bytes_text(s.bytes) + " from " + channel();
    case Step::Send: return "sends " + signal_name(s.signal) + " to " + peer_text(s.peer);
    case Step::Deliver: {
        std::string text = "receives " + signal_name(s.signal);
        if (s.peer.kind == Peer::Alarm)
            text += " from its alarm";
        else if (s.peer.kind != Peer::Nobody)
            text += " from " + peer_text(s.peer);
        if (s.blocked)
            text += ", which had waited blocked";
        return text + ": " + outcome_text(s.outcome);
    }
    case Step::Mask: return mask_text(s);
    case Step::Handler: return disposition_text(s.how, s.signals);
    case Step::Sleep:
        if (s.until)
            return "sleeps until a set time" + (times ? ": " + seconds_text(s.seconds) : std::string());
        return "sleeps " + seconds_text(s.seconds);
    case Step::TimedWait: {
        std::string text = s.seconds < 0 ? "waits for " + set_names(s.set) + " (sigwait)"
                                         : "waits up to " + seconds_text(s.seconds) + " for " + set_names(s.set) + " (sigtimedwait)";
        if (s.signal >= 0)
            text += s.signal > 0 ? ": takes " + signal_name(s.signal) : ": none came";
        return text;
    }
    case Step::Alarm:
        if (s.seconds > 0)
            return "sets an alarm: SIGALRM in " + seconds_text(s.seconds);
        return s.left > 0 ? "cancels its alarm, which had " + std::to_string(s.left) + " s to go"
                          : "cancels its alarm: none was pending";
    case Step::Pause: {
        std::string text = "waits for a signal (" + s.call;
        if (s.set.bits)
            text += ", which lets in " + set_names(s.set) + " only while it waits";
        return text + ")";
    }
    case Step::Wait: {
        std::string who = s.child.empty() ? std::string("a child") : s.child;
        switch (s.state.kind) {
        case ChildState::Stopped: return "wait returns: " + who + " was stopped by " + signal_name(s.state.value);
        case ChildState::Continued: return "wait returns: " + who + " was continued";
        default: return "wait returns: " + who + " has ended";
        }
    }
    case Step::Stop: return "is stopped by " + signal_name(s.signal);
    case Step::Thread: return "starts thread " + std::to_string(s.new_thread);
    case Step::Exit: return s.killed ? "is killed by " + signal_name(s.status) : "exits with status " + std::to_string(s.status);
    }
    return "";
}

namespace {

// A step of the list of handlers, masks and waits, as that list words it.
std::string signal_step_text(const Run &run, const Step &s, bool times)
{
    if (s.kind == Step::Alarm)
        return "alarm(" + std::to_string(static_cast<long>(s.seconds)) + "): SIGALRM in " + seconds_text(s.seconds);
    return step_text(run, s, times);
}


} // namespace

namespace {

std::string processes_section(const Run &run, const ReportOptions &o)
{
    std::string out = "\n1. Processes (P is the command, P.1 its first child, P.1.2 the second child of P.1)\n";
    size_t width = 8;
    for (const Process *p : run.processes())
        width = std::max(width, indent(p->role).size() + p->role.size() + 2);
    // Depth first: each process right under its own parent, whenever it was made.
    std::vector<const Process *> tree = by_role(run.processes(), [](const Process *p) { return p->role; });
    for (const Process *p : tree) {
        std::string line = pad(indent(p->role) + p->role, width);
        if (o.times)
            line += "from " + at(run, p->start) + (p->ended ? " to " + at(run, p->end) : "") + ": ";
        line += how_ended(*p);
        out += line + "\n";
        if (p->threads)
            out += indent(p->role) + "    started " + std::to_string(p->threads) +
                   (p->threads == 1 ? " thread" : " threads") + " besides its main one\n";
        for (int sig : p->stops)
            out += indent(p->role) + "    " + (sig == SIGCONT ? "continued" : "stopped by " + signal_name(sig)) + "\n";
        for (const FailedExec &f : p->failed_execs)
            out += indent(p->role) + "    " + failed_exec_text(f) + "\n";
        if (p->execs.empty())
            out += indent(p->role) + "    runs its parent's program (no exec)\n";
        for (const Exec &x : p->execs)
            out += indent(p->role) + "    " + exec_text(x) + "\n";
    }
    if (run.hidden_processes)
        out += "... and " + std::to_string(run.hidden_processes) + " more processes, not listed\n";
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
    std::string out = "\n2. Channels\n";
    if (run.channels.empty())
        out += "No pipes or FIFOs.\n";
    for (const Channel &c : run.channels)
        out += channel_lines(run, o, c);
    if (run.hidden_channels)
        out += "... and " + std::to_string(run.hidden_channels) + " more channels, not listed\n";
    out += "Descriptors that started programs inherited besides 0, 1 and 2:\n";
    if (run.inherited.empty() && run.started_with.empty())
        out += "    none\n";
    // What the caller had open reached the run too: one fact, told once.
    for (const auto &[fd, held] : run.started_with) {
        const auto &[f, programs] = held;
        out += "    the run started with " + std::to_string(fd) + " open (" + fd_text(run, f) + "): " +
               (programs == run.programs_started ? std::string(programs == 1 ? "the program" : "every program") +
                                                       " it started inherited it\n"
                                                 : std::to_string(programs) + " of the " + std::to_string(run.programs_started) +
                                                       " programs it started inherited it\n");
    }
    for (const Inherited &i : by_role(run.inherited, [](const Inherited &x) { return x.role; }))
        out += "    " + i.role + " started " + word_text(i.program) + " with " + std::to_string(i.fd) + " open (" +
               fd_text(run, i.what) + ")\n";
    if (run.hidden_inherited)
        out += "    ... and " + std::to_string(run.hidden_inherited) + " more, not listed\n";
    return out;
}

std::string signal_line(const Run &run, const ReportOptions &o, const SignalRecord &s)
{
    std::string receiver = peer_text(s.receiver) + (s.got.empty() ? "" : " (" + s.got + " got it)");
    std::string line = peer_text(s.sender) + " -> " + receiver + ": " + signal_name(s.signal);
    if (s.alarm_seconds >= 0) {
        line += " from an alarm of " + std::to_string(s.alarm_seconds) + " s";
        if (o.times)
            line += " set at " + at(run, s.alarm_set);
    } else if (o.times && s.sent >= 0) {
        line += ", sent at " + at(run, s.sent);
    }
    if (s.to_ended)
        return line + ": " + peer_text(s.receiver) + " had ended and was not yet collected, so nothing happened\n";
    if (!s.is_delivered)
        return line + ": never delivered\n";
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
    return line + ": " + outcome_text(s.outcome) + "\n";
}

// The calls that set handlers, block signals and wait for one: at most a few hundred of them, the
// first ones (a shell sets and clears its masks all the time).
std::string signal_steps(const Run &run, const ReportOptions &o)
{
    constexpr size_t most_signal_steps = 300;
    std::vector<const Step *> calls;
    size_t more = run.hidden_signal_steps;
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
    std::vector<std::pair<std::string, int>> lines;
    std::map<std::string, size_t> seen;
    for (const Step *s : calls) {
        std::string what = s->role + " " + signal_step_text(run, *s, o.times);
        auto it = seen.find(what);
        if (it != seen.end() && !o.all) {
            lines[it->second].second++;
            continue;
        }
        seen[what] = lines.size();
        lines.push_back({(o.times ? pad(at(run, s->time), 12) : "") + what, 1});
    }
    std::string out = "Handlers, blocking and waiting:\n";
    for (const auto &[line, times] : lines)
        out += "    " + line + (times > 1 ? " (" + std::to_string(times) + " times)" : "") + "\n";
    if (more)
        out += "    ... and " + std::to_string(more) + " more, not listed\n";
    return out;
}

std::string signals_section(const Run &run, const ReportOptions &o)
{
    std::string out = "\n3. Signals\n";
    if (run.signals.empty())
        out += "No signals.\n";
    for (const SignalRecord &s : run.signals)
        out += signal_line(run, o, s);
    if (run.hidden_signals)
        out += "... and " + std::to_string(run.hidden_signals) + " more signals, not listed\n";
    return out + signal_steps(run, o);
}

std::string timeline_section(const Run &run, const ReportOptions &o)
{
    std::string out = "\n4. Timeline\n";
    size_t role_width = 4;
    for (const Step &s : run.steps)
        role_width = std::max(role_width, s.role.size() + 2);
    for (int i : run.order(o.times)) {
        const Step &s = run.steps[i];
        // A thread's step names its thread, so that two threads do not read as one.
        std::string thread = s.thread ? "thread " + std::to_string(s.thread) + ": " : "";
        if (!s.quiet || o.all)
            out += (o.times ? pad(at(run, s.time), 12) : "") + pad(s.role, role_width) + thread +
                   step_text(run, s, o.times) + "\n";
    }
    if (run.hidden_steps)
        out += "... and " + std::to_string(run.hidden_steps) + " more steps, not shown\n";
    return out;
}

} // namespace

std::string report(const Run &run, const ReportOptions &o)
{
    std::string out = "osserva: the run of " + o.command + "\n";
    if (o.interrupted)
        out += "The run was interrupted" + (o.ended_by.empty() ? "" : " by " + o.ended_by) +
               ": this is what was recorded until the command was ended.\n";
    out += processes_section(run, o) + channels_section(run, o) + signals_section(run, o) + timeline_section(run, o);
    out += "\n" + problems_section(run, diagnose(run), o.times);
    // The parser is never silent: what it could not read is said, with the first such line.
    if (o.not_understood) {
        constexpr size_t most_quoted = 120;
        std::string first = o.first_not_understood;
        if (first.size() > most_quoted)
            first = first.substr(0, most_quoted) + "...";
        out += "\n" + std::to_string(o.not_understood) + (o.not_understood == 1 ? " line" : " lines") +
               " of strace's record not understood, the first: " + first + "\n";
    }
    return out;
}

} // namespace osserva
