#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

namespace {

// How long the words of one line may grow: an exec, the title, a path. With the indentation, the
// time and the role around them, no line of the report passes about 160 columns.
constexpr size_t line_width = 160;  // a wide terminal: no line of the report is longer
constexpr size_t args_width = 120;  // the command of the title
constexpr size_t exec_width = 130;  // "exec PATH (arguments: ...)"
constexpr size_t args_least = 40;   // the arguments of an exec, however long its path
constexpr size_t word_width = 64;   // one program or path
constexpr size_t shortest_cut = 12; // a word is cut to fit only when this much of it can show

// The bytes of the character at i when a terminal shows it as itself (printable ASCII, or a whole
// UTF-8 sequence that is not a C1 control, U+0080 to U+009F); 0 for a control byte, DEL, or a byte
// that is not part of a valid UTF-8 character. Such bytes never reach the terminal raw.
size_t printable_at(const std::string &text, size_t i)
{
    auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    auto follows = [&](size_t k, unsigned low, unsigned high) { return byte(k) >= low && byte(k) <= high; };
    unsigned c = byte(i);
    if (c >= 0x20 && c < 0x7f)
        return 1;
    if (c == 0xc2)
        return follows(i + 1, 0xa0, 0xbf) ? 2 : 0;
    if (c > 0xc2 && c <= 0xdf)
        return follows(i + 1, 0x80, 0xbf) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
        unsigned low = c == 0xe0 ? 0xa0 : 0x80, high = c == 0xed ? 0x9f : 0xbf;
        return follows(i + 1, low, high) && follows(i + 2, 0x80, 0xbf) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        unsigned low = c == 0xf0 ? 0x90 : 0x80, high = c == 0xf4 ? 0x8f : 0xbf;
        return follows(i + 1, low, high) && follows(i + 2, 0x80, 0xbf) && follows(i + 3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

// How a shell would take a word back: as it is, in '...', in "..." (a word with a ' but nothing
// that double quotes expand), or in $'...', where a control byte can be written as an escape.
enum class Quoting { Plain, Single, Double, Dollar };

Quoting quoting_of(const std::string &text)
{
    if (text.empty())
        return Quoting::Single;
    bool special = text[0] == '#' || text[0] == '~', single = false, expands = false;
    for (size_t i = 0; i < text.size(); i++) {
        size_t n = printable_at(text, i);
        if (n == 0)
            return Quoting::Dollar;
        char c = text[i];
        special = special || (n == 1 && strchr(" '\"\\$`|&;<>*?()[]{}!", c));
        single = single || c == '\'';
        expands = expands || (n == 1 && strchr("\"\\$`!", c));
        i += n - 1;
    }
    return !special ? Quoting::Plain : !single ? Quoting::Single : !expands ? Quoting::Double : Quoting::Dollar;
}

// The character at i as it is written inside quotes of that kind; n is set to its bytes.
std::string quoted_char(const std::string &text, size_t i, Quoting q, size_t &n)
{
    n = printable_at(text, i);
    if (q != Quoting::Dollar)
        return text.substr(i, n);
    if (n > 0) {
        char c = text[i];
        return c == '\\' ? "\\\\" : c == '\'' ? "\\'" : text.substr(i, n);
    }
    n = 1;
    switch (text[i]) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\033': return "\\e";
    }
    char buffer[8];
    snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[i]));
    return buffer;
}

// A word as a shell would take it back, in at most width columns: a word too long is cut, and
// the cut marked "[...]" after the closing quote, as a word that the engine had cut short already
// ("cut" in, and out when this cut it).
std::string shell_word(const std::string &text, bool &cut, size_t width)
{
    Quoting q = quoting_of(text);
    std::string open = q == Quoting::Plain ? "" : q == Quoting::Single ? "'" : q == Quoting::Double ? "\"" : "$'";
    std::string close = q == Quoting::Plain ? "" : q == Quoting::Double ? "\"" : "'";
    const std::string mark = "[...]";
    std::string body;
    for (size_t i = 0, n; i < text.size(); i += n) {
        std::string c = quoted_char(text, i, q, n);
        if (open.size() + body.size() + c.size() + close.size() + mark.size() > width) {
            // Only a cut if the rest does not fit without its mark.
            std::string rest;
            for (size_t k = i, m; k < text.size(); k += m)
                rest += quoted_char(text, k, q, m);
            if (!cut && open.size() + body.size() + rest.size() + close.size() <= width)
                body += rest;
            else
                cut = true;
            break;
        }
        body += c;
    }
    return open + body + close + (cut ? mark : "");
}

// Words in a line of at most width columns: the ones that do not fit are counted ("... and 126
// more", or "... and over 126 more" when the engine had left out the rest already, "... and more"
// when it left out all of them). A word too long for the room left is cut to fit, when enough of
// it can show.
std::string words_text(const std::vector<Word> &words, bool more, size_t width)
{
    auto tail = [more](size_t left) {
        return left == 0 && !more ? std::string() :
               " ... and " + (left == 0 ? std::string() : (more ? "over " : "") + std::to_string(left) + " ") + "more";
    };
    std::string out;
    size_t shown = 0;
    for (; shown < words.size(); shown++) {
        // Room for this word, and for the count of those after it should they not fit.
        size_t after = tail(words.size() - shown - 1).size();
        size_t used = out.size() + (out.empty() ? 0 : 1);
        if (used + shortest_cut + after > width)
            break;
        bool cut = words[shown].cut;
        std::string piece = shell_word(words[shown].text, cut, width - used - after);
        out += (out.empty() ? "" : " ") + piece;
        if (cut && !words[shown].cut) {
            shown++;
            break;
        }
    }
    std::string rest = tail(words.size() - shown);
    return out.empty() && !rest.empty() ? rest.substr(1) : out + rest;
}

} // namespace

std::string join_args(const std::vector<std::string> &argv)
{
    std::vector<Word> words;
    for (const std::string &a : argv)
        words.push_back({a, false});
    return words_text(words, false, args_width);
}

std::string word_text(const Word &w)
{
    bool cut = w.cut;
    return shell_word(w.text, cut, word_width);
}

std::string exec_text(const Exec &x) { return exec_text(x, exec_width); }

std::string exec_text(const Exec &x, size_t width)
{
    std::string path = word_text(x.path);
    std::string text = "exec " + path;
    bool path_alone = x.argv.size() == 1 && !x.more && x.argv[0].text == x.path.text && x.argv[0].cut == x.path.cut;
    if (!path_alone && (!x.argv.empty() || x.more)) {
        size_t room = width > text.size() + 14 + args_least ? width - text.size() - 14 : args_least;
        text += " (arguments: " + words_text(x.argv, x.more, room) + ")";
    }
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
        return "FIFO " + word_text({c.path, false});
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
    case Peer::Watcher: return "osserva";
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

// The signals a program can name: 1 to 31, and the real-time ones from the C library's SIGRTMIN
// (the kernel's first two are the C library's own, and no program sees them).
bool nameable(int sig) { return (sig >= 1 && sig <= 31) || (sig >= SIGRTMIN && sig <= SIGRTMAX); }

// Whether a set holds every signal that a mask can hold (all but SIGKILL and SIGSTOP).
bool every_signal(const SignalSet &set)
{
    for (int sig = 1; sig <= 64; sig++)
        if (nameable(sig) && sig != SIGKILL && sig != SIGSTOP && !set.has(sig))
            return false;
    return true;
}

// "SIGINT, SIGTERM, SIGRTMIN+2", each signal by the name the system gives it; a set of every
// signal is said so, and three real-time signals or more in a row are told as a range
// ("SIGRTMIN+1 to SIGRTMIN+5"). Signals outside what programs can name are listed by number.
std::string set_names(const SignalSet &set)
{
    if (every_signal(set))
        return "every signal";
    std::string out;
    auto add = [&out](const std::string &name) { out += (out.empty() ? "" : ", ") + name; };
    for (int sig = 1; sig <= 64; sig++) {
        if (!set.has(sig))
            continue;
        int last = sig;
        if (sig >= SIGRTMIN)
            while (last + 1 <= SIGRTMAX && set.has(last + 1))
                last++;
        if (last - sig >= 2) {
            add(signal_name(sig) + " to " + signal_name(last));
            sig = last;
        } else {
            add(signal_name(sig));
        }
    }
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
    // A socket or another such thing is named as the engine names it ("socket:[9]"), its control
    // bytes escaped all the same.
    if (f.kind == Descriptor::Other && quoting_of(f.path) != Quoting::Dollar)
        return f.path;
    return word_text({f.path, false});
}

// "sets a handler for SIGINT", "ignores SIGINT and SIGQUIT", "sets handlers for SIGHUP, SIGINT and SIGTERM".
std::string disposition_text(Disposition how, const std::vector<int> &signals)
{
    // A program that sets up a dozen handlers at once gets a line a terminal shows: the first
    // ones, and how many more.
    constexpr size_t most_named = 12, named_when_cut = 10;
    size_t named = signals.size() > most_named ? named_when_cut : signals.size();
    std::string list;
    for (size_t i = 0; i < named; i++)
        list += (i == 0 ? "" : i + 1 == signals.size() ? " and " : ", ") + signal_name(signals[i]);
    if (named < signals.size())
        list += " and " + std::to_string(signals.size() - named) + " more";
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
    text += " (sigprocmask)";
    // A program that asks to block every signal gets every one but these two.
    if (every_signal(s.set))
        text += ": SIGKILL and SIGSTOP cannot be blocked";
    return text;
}

} // namespace

std::string step_text(const Run &run, const Step &s, bool times)
{
    auto channel = [&] { return channel_name(run.channels[s.channel]); };
    switch (s.kind) {
    case Step::Fork: return (s.call.empty() ? std::string("fork") : s.call) + ": creates " + s.child;
    case Step::Exec: return exec_text(s.program);
    case Step::ExecFailed: return failed_exec_text(s.failed);
    case Step::Pipe: {
        const Channel &c = run.channels[s.channel];
        return "makes " + channel() + ": read end " + std::to_string(c.read_fd) + ", write end " + std::to_string(c.write_fd);
    }
    case Step::Dup:
        return s.call + ": " + std::to_string(s.fd) + " is now " +
               (s.channel >= 0 ? channel() + ", " + end_name(s.end) : word_text({s.path, false}));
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
    case Step::Handler: {
        // The signals whose change was moot are left out, unless all were (a quiet step, told
        // only with --all).
        std::vector<int> told;
        for (int sig : s.signals)
            if (std::find(s.moot.begin(), s.moot.end(), sig) == s.moot.end())
                told.push_back(sig);
        return disposition_text(s.how, told.empty() ? s.signals : told);
    }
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
        line += how_ended(*p) + "; ";
        // What it ran, the first fact on the line of its end and the rest under it, in order: the
        // starts that failed, its programs, its threads, its stops and continues (the timeline
        // says when).
        std::vector<std::string> facts;
        for (const FailedExec &f : p->failed_execs)
            facts.push_back(failed_exec_text(f));
        if (p->execs.empty())
            facts.push_back("runs its parent's program (no exec)");
        for (const Exec &x : p->execs) {
            size_t left = line.size() < line_width ? line_width - line.size() : 0;
            facts.push_back(exec_text(x, facts.empty() ? std::min(exec_width, left) : exec_width));
        }
        if (p->threads)
            facts.push_back("started " + std::to_string(p->threads) + (p->threads == 1 ? " thread" : " threads") +
                            " besides its main one");
        for (int sig : p->stops)
            facts.push_back(sig == SIGCONT ? "continued" : "stopped by " + signal_name(sig));
        out += line + facts.front() + "\n";
        for (size_t i = 1; i < facts.size(); i++)
            out += indent(p->role) + "    " + facts[i] + "\n";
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
    bool child_signals = std::any_of(run.child_signals.begin(), run.child_signals.end(),
                                     [](const Run::ChildSignals &c) { return c.blocked || c.deliveries; });
    if (run.signals.empty() && !child_signals)
        out += "No signals.\n";
    for (const SignalRecord &s : run.signals)
        out += signal_line(run, o, s);
    if (run.hidden_signals)
        out += "... and " + std::to_string(run.hidden_signals) + " more signals, not listed\n";
    // Where the kernel's SIGCHLD had a handler: once per parent, since when it comes races with
    // the waits; no place in the timeline would be the same from run to run.
    for (const Run::ChildSignals &c : run.child_signals) {
        std::string line = "the kernel (a child's change of state) -> " + c.parent + ": SIGCHLD: ";
        if (c.blocked)
            out += line + "its handler runs when SIGCHLD is let in; whether, when and how often depends on timing\n";
        else if (c.deliveries)
            out += line + "its handler ran as its children ended\n";
    }
    // Each of these calls is a step of the timeline too. Only a run long enough to have its
    // timeline cut short lists them apart as well, in one place and each repeated change once.
    return out + (run.hidden_steps ? signal_steps(run, o) : "");
}

std::string timeline_section(const Run &run, const ReportOptions &o)
{
    std::string out = "\n4. Timeline\n";
    size_t role_width = 4;
    for (const Step &s : run.steps)
        role_width = std::max(role_width, s.role.size() + 2);
    const Step *last = nullptr; // the latest step told, whose line ends out
    size_t last_line = 0;       // where that line begins
    for (int i : run.order(o.times)) {
        const Step &s = run.steps[i];
        if (s.quiet && !o.all)
            continue;
        // Changes of handlers one after another in one thread make one line, as long as it fits:
        // a program sets up its signals at once.
        std::string text = step_text(run, s, o.times);
        if (last && s.kind == Step::Handler && last->kind == Step::Handler && s.role == last->role &&
            s.thread == last->thread && out.size() - 1 - last_line + 2 + text.size() <= line_width) {
            out.insert(out.size() - 1, "; " + text);
            continue;
        }
        last = &s;
        last_line = out.size();
        // A thread's step names its thread, so that two threads do not read as one.
        std::string thread = s.thread ? "thread " + std::to_string(s.thread) + ": " : "";
        out += (o.times ? pad(at(run, s.time), 12) : "") + pad(s.role, role_width) + thread + text + "\n";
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
        constexpr size_t most_quoted = 100;
        std::string first = o.first_not_understood;
        if (first.size() > most_quoted)
            first = first.substr(0, most_quoted) + "...";
        out += "\n" + std::to_string(o.not_understood) + (o.not_understood == 1 ? " line" : " lines") +
               " of strace's record not understood, the first: " + first + "\n";
    }
    return out;
}

} // namespace osserva
