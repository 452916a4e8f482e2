#include "words.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <signal.h>

namespace osserva {

std::string at(const Run &run, double time)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.3f s", time - run.origin);
    return buffer;
}

namespace {

constexpr size_t args_width = 120;  // the command of the title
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

// A byte that is not shown as itself, as an escape: the same in every renderer.
std::string escape(char c)
{
    switch (c) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\033': return "\\e";
    }
    char buffer[8];
    snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(c));
    return buffer;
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
    return escape(text[i]);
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

std::string program_name(const Exec &x)
{
    Word name = x.path;
    size_t slash = name.text.rfind('/');
    if (slash != std::string::npos && slash + 1 < name.text.size())
        name.text = name.text.substr(slash + 1);
    return word_text(name);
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

// "tried nosuchcmd in 12 folders of the search path: not found", "could not exec ./x: permission
// denied": a single try named by the path it gave, as execve(2) means its error.
std::string failed_exec_text(const FailedExec &f)
{
    std::string why;
    switch (f.error) {
    case Error::NoEntry:
        why = !f.interpreter       ? "not found" :
              f.interpreter->empty() ? "the file is there, but the loader it names is missing" :
                                     "the file is there, but its interpreter " + word_text({*f.interpreter, false}) +
                                         " (its first line) is missing";
        break;
    case Error::Access: why = "permission denied"; break;
    case Error::NotExecutable: why = "not a program it can run"; break;
    case Error::TextBusy: why = "the file is open for writing (text file busy)"; break;
    case Error::TooLong: why = "the arguments and the environment are too long (E2BIG)"; break;
    default: why = f.error_name;
    }
    if (f.searched)
        return "tried " + word_text(f.name) + " in " + std::to_string(f.tries) + " folders of the search path: " + why;
    return "could not exec " + word_text(f.path) + ": " + why;
}

std::string paint(const std::string &text, Paint p, bool color)
{
    if (!color || text.empty())
        return text;
    // Bold, cyan, green, red, yellow, bold red: the eight basic colours, which every terminal has
    // and each user's theme sets to what reads well on it.
    const char *code = p == Paint::Heading ? "1" : p == Paint::Role ? "36" : p == Paint::Good ? "32" :
                       p == Paint::Bad ? "31" : p == Paint::Running ? "33" : "1;31";
    return std::string("\033[") + code + "m" + text + "\033[0m";
}

size_t utf8_at(const std::string &text, size_t i)
{
    unsigned c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0x80u;
    if (c < 0x80)
        return 1;
    // A C1 control (U+0080 to U+009F) is a whole character, which the terminal's test refuses.
    if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80)
        return 2;
    return printable_at(text, i);
}

std::string escaped(const std::string &text)
{
    std::string out;
    for (size_t i = 0, n; i < text.size(); i += n) {
        n = printable_at(text, i);
        if (n == 0) {
            out += escape(text[i]);
            n = 1;
        } else {
            out += text.substr(i, n);
        }
    }
    return out;
}

std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (size_t i = 0, n; i < text.size(); i += n) {
        n = printable_at(text, i);
        if (n == 0) {
            out += escape(text[i]);
            n = 1;
        } else if (text[i] == '"' || text[i] == '\\') {
            out += std::string("\\") + text[i];
        } else {
            out += text.substr(i, n);
        }
    }
    return out + "\"";
}

std::string end_text(const Process &p)
{
    if (!p.ended)
        return "still running when the trace ended";
    if (p.killed)
        return "killed by " + signal_name(p.status) + (p.core ? " (core dumped)" : "");
    return "exited with status " + std::to_string(p.status);
}

std::string list_text(const std::vector<std::string> &items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); i++)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

std::string fold(const std::string &text, size_t width)
{
    std::string out, line;
    size_t i = 0;
    while (i < text.size()) {
        size_t space = text.find(' ', i);
        std::string word = text.substr(i, space == std::string::npos ? std::string::npos : space - i);
        i = space == std::string::npos ? text.size() : space + 1;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = "   ";
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

std::vector<std::string> break_lines(const std::string &words, size_t width, size_t most, bool &cut)
{
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < words.size() && lines.size() < most) {
        size_t n = words.size() - i;
        if (n > width) {
            size_t space = words.rfind(' ', i + width);
            n = space != std::string::npos && space > i ? space - i : width;
            // Never inside a character of several bytes.
            while (n > 1 && (static_cast<unsigned char>(words[i + n]) & 0xc0) == 0x80)
                n--;
        }
        lines.push_back(words.substr(i, n));
        i += n;
        while (i < words.size() && words[i] == ' ')
            i++;
    }
    cut = i < words.size();
    return lines;
}

std::string when(const Run &run, double time, bool times) { return times && time >= 0 ? " at " + at(run, time) : ""; }

std::string error_text(Error error, const std::string &name)
{
    switch (error) {
    case Error::NoProcess: return "no such process";
    case Error::NotPermitted: return "not permitted";
    case Error::NoEntry: return "not found";
    case Error::Access: return "permission denied";
    default: return name.empty() ? std::string("an error") : name;
    }
}

std::string unprivileged_text(const std::string &program)
{
    return word_text({program, false}) + " is set-user-ID or set-group-ID: under the tracer it ran without the privileges "
                                          "it gives (strace's --seccomp-bpf sets no new privileges), with those of its caller.";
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
    case Outcome::NotStopped: return "it was not stopped, so nothing happened";
    case Outcome::Stopped: return "stopped it";
    case Outcome::Ends: return "its default action ends the process";
    case Outcome::EndedIt: return "it ended the process";
    case Outcome::TakenByWait: return "taken by sigtimedwait, no handler ran";
    case Outcome::TakenByRead: return "taken by a read of its signalfd, no handler ran";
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

std::string mask_text(const Step::Mask &s)
{
    std::string text;
    if (s.blocked.bits)
        text = "blocks " + set_names(s.blocked);
    if (s.unblocked.bits)
        text += (text.empty() ? "unblocks " : "; unblocks ") + set_names(s.unblocked);
    // All it did was give back what its creator blocked only while making it: said so, rather
    // than nothing at all.
    if (text.empty() && s.given_back.bits)
        text = "unblocks " + set_names(s.given_back) + ", which its creator blocked only while making it";
    text += " (sigprocmask)";
    // A program that asks to block every signal gets every one but these two.
    if (every_signal(s.blocked))
        text += ": SIGKILL and SIGSTOP cannot be blocked";
    return text;
}

} // namespace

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

namespace {

// The steps about signals and waits, each in its own words.
std::string deliver_text(const Step::Deliver &s)
{
    std::string text = "receives " + signal_name(s.signal);
    if (s.from.kind == Peer::Alarm)
        text += s.timer >= 0 ? " from its timer " + std::to_string(s.timer) : std::string(" from its alarm");
    else if (s.from.kind != Peer::Nobody)
        text += " from " + peer_text(s.from);
    if (s.waited_blocked)
        text += ", which had waited blocked";
    return text + ": " + outcome_text(s.outcome);
}

std::string timed_wait_text(const Step::TimedWait &s)
{
    std::string text = s.seconds < 0 ? "waits for " + set_names(s.set) + " (sigwait)"
                                     : "waits up to " + seconds_text(s.seconds) + " for " + set_names(s.set) + " (sigtimedwait)";
    if (s.signal >= 0)
        text += s.signal > 0 ? ": takes " + signal_name(s.signal) : ": none came";
    return text;
}

// A POSIX timer's: "sets timer 0 to send SIGALRM in 0.5 s, then every 0.5 s".
std::string timer_text(const Step::Alarm &s)
{
    std::string timer = "timer " + std::to_string(s.timer);
    if (s.call == CallKind::timer_delete)
        return "deletes " + timer;
    if (s.seconds <= 0 && !s.until)
        return "unsets " + timer;
    std::string what = s.signal > 0 ? "send " + signal_name(s.signal) : s.signal == 0 ? "start a thread" : "run out";
    std::string when = s.until ? " at a set time" : " in " + seconds_text(s.seconds);
    return "sets " + timer + " to " + what + when + (s.every > 0 ? ", then every " + seconds_text(s.every) : "");
}

std::string alarm_text(const Step::Alarm &s)
{
    if (s.timer >= 0)
        return timer_text(s);
    // setitimer's, an alarm's kin, says so, and how often it rings again.
    std::string timer = s.call == CallKind::setitimer ? " (setitimer" + (s.every > 0 ? ", then every " + seconds_text(s.every) : "") + ")" : "";
    if (s.seconds > 0)
        return "sets an alarm: SIGALRM in " + seconds_text(s.seconds) + timer;
    if (s.left < 0)
        return "cancels its alarm" + timer;
    return s.left > 0 ? "cancels its alarm, which had " + std::to_string(s.left) + " s to go"
                      : "cancels its alarm: none was pending";
}

std::string pause_text(const Step::Pause &s)
{
    std::string text = "waits for a signal (" + call_text(s.call);
    if (s.let_in.bits)
        text += ", which lets in " + set_names(s.let_in) + " only while it waits";
    return text + ")";
}

std::string wait_text(const Step::Wait &s)
{
    std::string who = s.child.empty() ? std::string("a child") : s.child;
    switch (s.state.kind) {
    case ChildState::Stopped: return "wait returns: " + who + " was stopped by " + signal_name(s.state.value);
    case ChildState::Continued: return "wait returns: " + who + " was continued";
    default: return "wait returns: " + who + " has ended";
    }
}

// setsid and setpgid, and why they failed when they did.
std::string session_text(const Step::Session &s)
{
    if (s.failed_with != Error::None)
        return "setsid failed (" + error_text(s.failed_with, s.failed_name) + "): it leads a process group already";
    return "starts a session of its own, and leads its process group (setsid)";
}

std::string group_text(const Step::Group &s)
{
    const std::string &leader = s.leader.role;
    bool own = s.leader.kind == Peer::Nobody;
    std::string text = s.moved.empty() ? (own ? "leads a process group of its own" : "joins the process group of " + leader)
                                       : (own ? "puts " + s.moved + " into a process group of its own"
                                              : "puts " + s.moved + " into the process group of " + leader);
    if (s.failed_with != Error::None)
        return "setpgid failed (" + error_text(s.failed_with, s.failed_name) + "): " + text;
    return text + " (setpgid)";
}

} // namespace

std::string call_text(CallKind call)
{
    std::string_view name = call_name(call);
    // strace names a call as the kernel does; a program calls it by its C library's name.
    if (name.rfind("rt_", 0) == 0)
        name.remove_prefix(3);
    return std::string(name);
}

std::string call_text(const std::optional<CallKind> &call)
{
    return call ? call_text(*call) : "";
}

std::string fork_text(const Step::Fork &f)
{
    return f.vfork ? "vfork" : "fork";
}

std::string step_text(const Run &run, const Step &s, bool times)
{
    auto channel = [&](ChannelId c) { return channel_name(run.channel(c)); };
    return std::visit(Overload{
        [&](const Step::Fork &f) { return fork_text(f) + ": creates " + f.child; },
        [&](const Step::Exec &x) { return exec_text(run.programs[static_cast<size_t>(x.program)]); },
        [&](const Step::ExecFailed &x) { return failed_exec_text(run.failed_starts[static_cast<size_t>(x.failed)]); },
        [&](const Step::Pipe &x) {
            const Channel &c = run.channel(x.channel);
            return "makes " + channel(x.channel) + ": read end " + std::to_string(c.read_fd) + ", write end " +
                   std::to_string(c.write_fd);
        },
        [&](const Step::Dup &d) {
            return call_text(d.call) + ": " + std::to_string(d.fd) + " is now " +
                   (d.channel.index >= 0 ? channel(d.channel) + ", " + end_name(d.end) : word_text({d.path, false}));
        },
        [&](const Step::Close &x) {
            return "closes " + std::to_string(x.fd) + " (" + channel(x.channel) + ", " + end_name(x.end) + ")";
        },
        [&](const Step::FifoMake &x) { return "makes " + channel(x.channel); },
        [&](const Step::FifoRemove &x) { return "removes " + channel(x.channel); },
        [&](const Step::FifoOpen &x) {
            return "opens " + channel(x.channel) + " for " +
                   (x.end == ReadEnd ? "reading" : x.end == WriteEnd ? "writing" : "reading and writing") + " as " +
                   std::to_string(x.fd);
        },
        [&](const Step::Write &x) { return "writes " + bytes_text(x.bytes) + " into " + channel(x.channel); },
        [&](const Step::Read &x) { return "reads " + bytes_text(x.bytes) + " from " + channel(x.channel); },
        [&](const Step::Send &x) {
            return "sends " + signal_name(x.signal) + " to " + peer_text(x.to) +
                   (x.failed_with != Error::None ? ": the kill failed, " + error_text(x.failed_with, x.failed_name) : "");
        },
        [&](const Step::Deliver &x) { return deliver_text(x); },
        [&](const Step::Mask &x) { return mask_text(x); },
        // The signals whose change was moot are left out, unless all were (a quiet step, told
        // only with --all).
        [&](const Step::Handler &x) { return disposition_text(x.how, told_signals(x)); },
        [&](const Step::Sleep &x) {
            if (x.until)
                return "sleeps until a set time" + (times ? ": " + seconds_text(x.seconds) : std::string());
            return "sleeps " + seconds_text(x.seconds);
        },
        [&](const Step::TimedWait &x) { return timed_wait_text(x); },
        [&](const Step::SignalRead &x) {
            return "reads its signalfd: takes " + signal_name(x.signal) +
                   (times && x.seconds >= 0.001 ? " after waiting " + seconds_text(x.seconds) : std::string());
        },
        [&](const Step::Alarm &x) { return alarm_text(x); },
        [&](const Step::Session &x) { return session_text(x); },
        [&](const Step::Group &x) { return group_text(x); },
        [&](const Step::ThreadEnd &) { return std::string("ends"); }, // a thread's step, named by its thread
        [&](const Step::Pause &x) { return pause_text(x); },
        [&](const Step::Wait &x) { return wait_text(x); },
        [&](const Step::Stop &x) { return "is stopped by " + signal_name(x.signal); },
        [&](const Step::Thread &x) { return "starts thread " + std::to_string(x.thread); },
        [&](const Step::Exit &x) {
            return x.killed ? "is killed by " + signal_name(x.status) : "exits with status " + std::to_string(x.status);
        },
    }, s.what);
}

} // namespace osserva
