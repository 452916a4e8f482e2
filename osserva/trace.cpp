#include "trace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>

namespace osserva {

namespace {

// Walks strace's argument text one character at a time, knowing what it is inside: a quoted
// string (where an escape covers the next character), a descriptor's annotation ("3<pipe:[7]>",
// which may nest: "0</dev/null<char 1:3>>"), or some depth of brackets. Only a bracket or comma
// outside both is structure.
class Scanner {
public:
    // Takes the character at i, and the one after it when an escape covers it; gives the index of
    // the last one taken.
    size_t take(const std::string &text, size_t i)
    {
        char c = text[i];
        structure = false;
        if (quoted) {
            if (c == '\\' && i + 1 < text.size())
                return i + 1;
            if (c == '"')
                quoted = false;
        } else if (angle > 0) {
            if (c == '<')
                angle++;
            else if (c == '>')
                angle--;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<' && annotated(text, i)) {
            angle = 1;
        } else if (c == '(' || c == '[' || c == '{') {
            depth++;
            structure = true;
        } else if (c == ')' || c == ']' || c == '}') {
            depth--;
            structure = true;
        } else if (c == ',') {
            structure = true;
        }
        return i;
    }

    int depth = 0;          // brackets open, after what was taken
    bool structure = false; // what was taken is a bracket or a comma of the text itself

private:
    // A '<' that opens a descriptor's annotation follows its number ("3<"), the annotation it is
    // nested in ("null<char"), or the name of the current folder ("AT_FDCWD</home/me>"). Inside,
    // strace writes '<', '>' and '"' of a path as escapes, so the brackets that count are its own:
    // a folder named "Lab, 2024)" is one annotation, not a comma and a bracket.
    static bool annotated(const std::string &text, size_t i)
    {
        const std::string cwd = "AT_FDCWD";
        if (i == 0)
            return false;
        char before = text[i - 1];
        return isdigit(static_cast<unsigned char>(before)) || before == '>' ||
               (i >= cwd.size() && text.compare(i - cwd.size(), cwd.size(), cwd) == 0);
    }

    int angle = 0;
    bool quoted = false;
};

// Splits "a, {b, c}, \"d, e\", 3<pipe:[7]>" at its top-level commas. Brackets, quoted strings
// and descriptor annotations are kept whole.
std::vector<std::string> split_top(const std::string &text)
{
    std::vector<std::string> items;
    std::string item;
    Scanner scan;
    for (size_t i = 0; i < text.size(); i++) {
        size_t last = scan.take(text, i);
        if (scan.structure && text[i] == ',' && scan.depth == 0) {
            size_t b = item.find_first_not_of(' ');
            items.push_back(b == std::string::npos ? "" : item.substr(b));
            item.clear();
        } else {
            item.append(text, i, last - i + 1);
        }
        i = last;
    }
    size_t b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
    if (b != std::string::npos)
        items.push_back(item.substr(b, e - b + 1));
    return items;
}

// Where the call's argument list closes: the ')' at depth 0 after the opening '('.
size_t closing(const std::string &text, size_t open)
{
    Scanner scan;
    for (size_t i = open; i < text.size(); i++) {
        i = scan.take(text, i);
        if (scan.structure && scan.depth == 0) // the '(' at open was the first bracket
            return i;
    }
    return std::string::npos;
}

bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The text of a quoted string without its quotes and escapes; cut is set when the engine left out
// the rest ("..." right after the closing quote).
std::string unquote(const std::string &text, bool &cut)
{
    std::string out;
    cut = false;
    size_t i = 0;
    if (i < text.size() && text[i] == '"')
        i++;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            cut = text.compare(i + 1, 3, "...") == 0;
            break;
        }
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char e = text[++i];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'x':
            if (i + 2 < text.size()) {
                out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            }
            break;
        default:
            if (e >= '0' && e <= '7') {
                int value = e - '0';
                for (int k = 0; k < 2 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; k++)
                    value = value * 8 + (text[++i] - '0');
                out += static_cast<char>(value);
            } else {
                out += e;
            }
        }
    }
    return out;
}

// " <0.300124>" at the end of a call's line: how long the call took, in seconds (0 when the line
// has none), taken off the line.
double take_duration(std::string &text)
{
    size_t took = text.rfind(" <");
    if (took == std::string::npos || text.back() != '>' || took + 2 >= text.size() ||
        !isdigit(static_cast<unsigned char>(text[took + 2])))
        return 0;
    double seconds = strtod(text.c_str() + took + 2, nullptr);
    text.erase(took);
    return seconds;
}

// Where the annotation that opens at text[open] ('<') closes: the index past its '>', and past
// the "(deleted)" that strace adds after the path of a file removed since it was opened.
size_t annotation_end(const std::string &text, size_t open)
{
    int angle = 0;
    for (size_t i = open; i < text.size(); i++) {
        if (text[i] == '<')
            angle++;
        else if (text[i] == '>' && --angle == 0) {
            const std::string deleted = "(deleted)";
            return text.compare(i + 1, deleted.size(), deleted) == 0 ? i + 1 + deleted.size() : i + 1;
        }
    }
    return std::string::npos;
}

// "3<pipe:[7801]>", "5</tmp/f_from_P_to_F>", "0</dev/null<char 1:3>>", "4<socket:[9]>",
// "3</tmp/caff\303\250>(deleted)". A path is written as inside a quoted string, with '<' and '>'
// escaped too ("a\76b" for "a>b"): it is decoded here, so that it reads as the calls that name the
// file spell it.
std::optional<Descriptor> descriptor(const std::string &text)
{
    // The current folder, as openat and mknodat name it: "AT_FDCWD</home/me>".
    const std::string cwd = "AT_FDCWD";
    char *end = nullptr;
    long fd = starts(text, cwd) ? AT_FDCWD : strtol(text.c_str(), &end, 10);
    size_t open = starts(text, cwd) ? cwd.size() : static_cast<size_t>(end - text.c_str());
    if (open == 0 || open >= text.size() || text[open] != '<' || annotation_end(text, open) != text.size())
        return std::nullopt;
    size_t close = text.rfind('>');
    Descriptor d;
    d.fd = static_cast<int>(fd);
    std::string what = text.substr(open + 1, close - open - 1);
    bool cut;
    if (starts(what, "pipe:[")) {
        d.kind = Descriptor::Pipe;
        d.inode = strtoul(what.c_str() + 6, nullptr, 10);
    } else if (!what.empty() && what[0] == '/') {
        // A device carries a second annotation: "/dev/null<char 1:3>". The path's own '<' are
        // escapes, so the last one is that annotation's.
        size_t inner = what.rfind('<');
        d.kind = inner != std::string::npos && what.back() == '>' ? Descriptor::Device : Descriptor::Path;
        d.path = unquote(d.kind == Descriptor::Device ? what.substr(0, inner) : what, cut);
    } else {
        d.kind = Descriptor::Other;
        d.path = unquote(what, cut);
    }
    return d;
}

// "[USR1 ALRM]", "~[RTMIN RT_1]", "[]": the names are the signals' without "SIG".
std::optional<SignalSet> signal_set(const std::string &text)
{
    bool complement = starts(text, "~[");
    if (!complement && !starts(text, "["))
        return std::nullopt;
    size_t open = text.find('['), close = text.rfind(']');
    if (close == std::string::npos || close < open)
        return std::nullopt;
    std::string inner = text.substr(open + 1, close - open - 1);
    if (inner.find_first_of(",\"<") != std::string::npos)
        return std::nullopt; // a list of other things
    SignalSet set;
    size_t i = 0;
    while (i < inner.size()) {
        size_t n = inner.find(' ', i);
        std::string name = inner.substr(i, n == std::string::npos ? std::string::npos : n - i);
        int sig = signal_number(starts(name, "SIG") ? name : "SIG" + name);
        if (sig == 0 && !name.empty())
            return std::nullopt;
        set.bits |= signal_bit(sig);
        if (n == std::string::npos)
            break;
        i = n + 1;
    }
    if (complement)
        set.bits = ~set.bits;
    return set;
}

// "{tv_sec=2, tv_nsec=500000000}"
std::optional<double> timespec(const std::string &text)
{
    size_t s = text.find("tv_sec="), n = text.find("tv_nsec=");
    if (!starts(text, "{") || s == std::string::npos)
        return std::nullopt;
    long nsec = n == std::string::npos ? 0 : atol(text.c_str() + n + 8);
    return atol(text.c_str() + s + 7) + nsec / 1e9;
}

// "[{WIFEXITED(s) && WEXITSTATUS(s) == 0}]", "[{WIFSIGNALED(s) && WTERMSIG(s) == SIGINT}]",
// "[{WIFSTOPPED(s) && WSTOPSIG(s) == SIGTSTP}]", "[{WIFCONTINUED(s)}]"; waitid's siginfo.
std::optional<ChildState> child_state(const std::string &text)
{
    auto after = [&](const char *key) {
        size_t at = text.find(key);
        return at == std::string::npos ? std::string() : text.substr(at + strlen(key), text.find_first_of(",}] ", at + strlen(key)) - at - strlen(key));
    };
    auto value = [](const std::string &v) { return starts(v, "SIG") ? signal_number(v) : atoi(v.c_str()); };
    if (starts(text, "[{WIFEXITED(s)"))
        return ChildState{ChildState::Exited, value(after("WEXITSTATUS(s) == "))};
    if (starts(text, "[{WIFSIGNALED(s)"))
        return ChildState{ChildState::Killed, value(after("WTERMSIG(s) == "))};
    if (starts(text, "[{WIFSTOPPED(s)"))
        return ChildState{ChildState::Stopped, value(after("WSTOPSIG(s) == "))};
    if (starts(text, "[{WIFCONTINUED(s)"))
        return ChildState{ChildState::Continued, SIGCONT};
    if (!starts(text, "{si_signo=SIGCHLD"))
        return std::nullopt;
    std::string code = after("si_code="), status = after("si_status=");
    int pid = atoi(after("si_pid=").c_str());
    if (code == "CLD_EXITED")
        return ChildState{ChildState::Exited, value(status), pid};
    if (code == "CLD_KILLED" || code == "CLD_DUMPED")
        return ChildState{ChildState::Killed, value(status), pid};
    if (code == "CLD_STOPPED" || code == "CLD_TRAPPED")
        return ChildState{ChildState::Stopped, value(status), pid};
    if (code == "CLD_CONTINUED")
        return ChildState{ChildState::Continued, SIGCONT, pid};
    return std::nullopt;
}

Arg decode(const std::string &text)
{
    Arg a;
    a.text = text;
    if (text.empty())
        return a;
    char c = text[0];
    if (c == '"') {
        a.string = unquote(text, a.cut);
    } else if (starts(text, "[{W") || starts(text, "{si_signo=SIGCHLD")) {
        a.child = child_state(text);
    } else if (c == '[' || c == '~') {
        a.set = signal_set(text);
        if (c == '[' && text.back() == ']')
            for (const std::string &item : split_top(text.substr(1, text.size() - 2)))
                a.items.push_back(decode(item));
    } else if (isdigit(static_cast<unsigned char>(c)) || starts(text, "AT_FDCWD<")) {
        a.fd = descriptor(text);
    } else if (starts(text, "{sa_handler=")) {
        a.action = starts(text, "{sa_handler=SIG_IGN") ? Disposition::Ignore :
                   starts(text, "{sa_handler=SIG_DFL") ? Disposition::Default : Disposition::Handler;
        // The signals blocked while its handler runs: "sa_mask=[TERM]".
        if (size_t mask = text.find("sa_mask="); mask != std::string::npos)
            a.set = signal_set(text.substr(mask + 8, text.find(']', mask) + 1 - (mask + 8)));
    } else if (starts(text, "{mask=")) {
        // rt_sigreturn's: the mask the return from a handler puts back.
        a.set = signal_set(text.substr(6, text.rfind('}') - 6));
    } else if (starts(text, "{tv_sec=")) {
        a.seconds = timespec(text);
    } else if (starts(text, "SIG")) {
        a.signal = signal_number(text);
    } else if (text == "...") {
        a.more = true;
    }
    return a;
}

// The first word after the first space: "ENOENT" in "-1 ENOENT (No such file or directory)".
std::string error_name(const std::string &result)
{
    size_t b = result.find(' ');
    if (b == std::string::npos)
        return "";
    size_t n = result.find(' ', b + 1);
    return result.substr(b + 1, n == std::string::npos ? std::string::npos : n - b - 1);
}

} // namespace

std::string normal_path(const std::string &folder, const std::string &path)
{
    bool absolute = !path.empty() && path[0] == '/';
    std::string whole = absolute || folder.empty() ? path : folder + "/" + path;
    bool rooted = !whole.empty() && whole[0] == '/';
    std::vector<std::string> names;
    size_t i = 0;
    while (i <= whole.size()) {
        size_t slash = whole.find('/', i);
        std::string name = whole.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
        if (name == "..") {
            // Above the root is the root; a relative path keeps the ".." it cannot undo.
            if (!names.empty() && names.back() != "..")
                names.pop_back();
            else if (!rooted)
                names.push_back(name);
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        if (slash == std::string::npos)
            break;
        i = slash + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < names.size(); k++)
        out += (k == 0 ? "" : "/") + names[k];
    return out.empty() ? "." : out;
}

bool Arg::flag(std::string_view word) const
{
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        auto boundary = [](char c) { return !(isalnum(static_cast<unsigned char>(c)) || c == '_'); };
        size_t after = at + word.size();
        if ((at == 0 || boundary(text[at - 1])) && (after == text.size() || boundary(text[after])))
            return true;
    }
    return false;
}

long Arg::number() const { return strtol(text.c_str(), nullptr, 0); }

unsigned long Arg::unsigned_number() const { return strtoul(text.c_str(), nullptr, 0); }

void Parser::feed(const char *data, size_t n)
{
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
        if (data[i] != '\n')
            continue;
        if (partial_.empty() && i - start <= max_line) {
            line(std::string(data + start, i - start));
        } else {
            keep_partial(data + start, i - start);
            end_partial();
        }
        start = i + 1;
    }
    keep_partial(data + start, n - start);
}

// strace never writes a line near max_line long (its strings are cut at 128 bytes), but the
// command can write into the record: a longer line is kept only up to max_line, and is not read.
void Parser::keep_partial(const char *data, size_t n)
{
    size_t room = max_line - std::min(max_line, partial_.size());
    if (n > room)
        overlong_ = true;
    partial_.append(data, std::min(n, room));
}

void Parser::end_partial()
{
    if (overlong_)
        skip(partial_);
    else
        line(partial_);
    partial_.clear();
    overlong_ = false;
}

void Parser::finish()
{
    if (!partial_.empty())
        end_partial();
    while (!pending_.empty())
        flush_pending(pending_.begin()->first);
}

void Parser::skip(const std::string &line)
{
    if (not_understood_++ == 0)
        first_not_understood_ = line;
}

// Whether a time of the record lies in the run's span: after the latest line's, and not too long
// after the first's, which opens it.
bool Parser::in_span(double time)
{
    if (!std::isfinite(time))
        return false;
    if (!start_)
        start_ = latest_ = time;
    return time >= latest_ && time - *start_ <= max_span;
}

// A call whose process ended before it returned is still told, without a result.
void Parser::flush_pending(int pid)
{
    auto it = pending_.find(pid);
    if (it == pending_.end())
        return;
    Pending p = take_pending(it);
    call(pid, p.time, p.time, p.head, p.head);
}

// What a first half kept costs: its text, and the map's node around it.
size_t Parser::cost(const Pending &p) { return p.head.size() + 128; }

Parser::Pending Parser::take_pending(std::map<int, Pending>::iterator it)
{
    Pending p = std::move(it->second);
    pending_bytes_ -= cost(p);
    pending_.erase(it);
    return p;
}

// A call's first half, kept until its second comes. A real record has one per thread at most; a
// forged one could hold any number, so past max_pending bytes the oldest halves are told as calls
// that never returned, which they may well be.
void Parser::keep_pending(int pid, Pending p)
{
    if (auto old = pending_.find(pid); old != pending_.end())
        take_pending(old);
    pending_bytes_ += cost(p);
    pending_[pid] = std::move(p);
    while (pending_bytes_ > max_pending && pending_.size() > 1)
        flush_pending(pending_.begin()->first == pid ? std::next(pending_.begin())->first : pending_.begin()->first);
}

void Parser::line(const std::string &text)
{
    // "PID TIME REST": the pid may be padded with spaces.
    const char *s = text.c_str();
    char *end;
    long pid = strtol(s, &end, 10);
    // No kernel gives a pid past 2^22 (PID_MAX_LIMIT): such a line was not written by strace.
    if (end == s || pid <= 0 || pid >= 4194304)
        return skip(text);
    s = end;
    double time = strtod(s, &end);
    if (end == s || !in_span(time))
        return skip(text);
    latest_ = time;
    s = end;
    while (*s == ' ')
        s++;
    std::string rest = s;
    int p = static_cast<int>(pid);

    if (starts(rest, "+++ "))
        return status_line(p, time, rest, text);
    if (starts(rest, "--- "))
        return signal_line(p, time, rest, text);
    if (starts(rest, "<... ")) {
        // "<... wait4 resumed>NULL, 0, NULL) = 12188": the second half of a call begun earlier.
        size_t close = rest.find(" resumed>");
        auto it = pending_.find(p);
        if (close == std::string::npos || it == pending_.end())
            return skip(text);
        Pending begun = take_pending(it);
        std::string tail = rest.substr(close + 9);
        take_duration(tail);
        call(p, begun.time, time, begun.head + tail, text, begun.superseded);
        return;
    }
    // A thread's exec, which takes over its process and its pid: "execve(...) <pid changed to 12
    // ...>". The rest comes as the second half of a call of that pid.
    size_t changed = rest.rfind(" <pid changed to ");
    if (changed != std::string::npos && rest.back() == '>') {
        int leader = atoi(rest.c_str() + changed + 17);
        keep_pending(leader, {time, rest.substr(0, changed), false});
        return;
    }
    const std::string unfinished = " <unfinished ...>";
    if (rest.size() >= unfinished.size() && rest.compare(rest.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
        flush_pending(p);
        std::string head = rest.substr(0, rest.size() - unfinished.size());
        keep_pending(p, {time, head, false});
        // A call that makes a process, or that waits with another mask in place, is told as it
        // begins too: what happens while it lasts (the child's lines, a signal let in) depends on it.
        if (starts(head, "clone(") || starts(head, "clone3(") || starts(head, "vfork(") || starts(head, "fork(") ||
            starts(head, "rt_sigsuspend(")) {
            Event e;
            e.pid = p;
            e.time = e.end = time;
            e.name = head.substr(0, head.find('('));
            e.begun = true;
            for (const std::string &item : split_top(head.substr(head.find('(') + 1)))
                e.args.push_back(decode(item));
            sink_(e);
        }
        return;
    }
    double took = take_duration(rest);
    if (!in_span(time + took))
        return skip(text);
    call(p, time, time + took, rest, text);
}

// "+++ exited with 0 +++", "+++ killed by SIGTERM (core dumped) +++".
void Parser::status_line(int pid, double time, const std::string &rest, const std::string &line)
{
    // A process superseded by its thread's exec keeps the exec's first half, under its pid.
    if (!starts(rest, "+++ superseded by execve"))
        flush_pending(pid);
    Event e;
    e.pid = pid;
    e.time = e.end = time;
    if (starts(rest, "+++ exited with ")) {
        e.kind = Event::Exited;
        e.status = atoi(rest.c_str() + 16);
    } else if (starts(rest, "+++ killed by ")) {
        e.kind = Event::Killed;
        size_t b = 14, n = rest.find_first_of(" +", b);
        e.signal = signal_number(rest.substr(b, n - b));
        e.core = rest.find("(core dumped)") != std::string::npos;
    } else if (starts(rest, "+++ superseded by execve in pid ")) {
        // A thread's exec took over its process, whose pid it takes: the rest of that exec comes
        // as the second half of a call of this pid (moved here, if the engine left it under the
        // thread's pid).
        int thread = atoi(rest.c_str() + 32);
        auto it = pending_.find(thread);
        if (it != pending_.end())
            keep_pending(pid, take_pending(it));
        // The exec worked, whatever number the engine shows when it resumes (with seccomp-bpf it
        // shows the next call's).
        if (auto exec = pending_.find(pid); exec != pending_.end())
            exec->second.superseded = true;
        return;
    } else {
        return skip(line);
    }
    sink_(e);
}

// "--- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=20987, si_uid=0} ---".
void Parser::signal_line(int pid, double time, const std::string &rest, const std::string &line)
{
    size_t n = rest.find(' ', 4);
    std::string name = rest.substr(4, n == std::string::npos ? std::string::npos : n - 4);
    if (!starts(name, "SIG")) {
        // "--- stopped by SIGSTOP ---": not a delivery, the stop that followed one.
        if (!starts(rest, "--- stopped by "))
            return skip(line);
        Event e;
        e.kind = Event::Stopped;
        e.pid = pid;
        e.time = e.end = time;
        e.signal = signal_number(rest.substr(15, rest.find(' ', 15) - 15));
        sink_(e);
        return;
    }
    Event e;
    e.kind = Event::Signal;
    e.pid = pid;
    e.time = e.end = time;
    e.signal = signal_number(name);
    size_t open = rest.find('{'), close = rest.rfind('}');
    if (e.signal == 0 || open == std::string::npos || close == std::string::npos || close < open)
        return skip(line);
    std::string code;
    for (const std::string &field : split_top(rest.substr(open + 1, close - open - 1))) {
        if (starts(field, "si_code="))
            code = field.substr(8);
        else if (starts(field, "si_pid="))
            e.sender = atoi(field.c_str() + 7);
        else if (starts(field, "si_timerid="))
            e.timer = static_cast<int>(strtol(field.c_str() + 11, nullptr, 0)); // "0", "0x1"
    }
    e.source = starts(code, "CLD_") ? Event::Child : code == "SI_KERNEL" ? Event::Kernel :
               code == "SI_TIMER" && e.timer >= 0 ? Event::Timer :
               (code == "SI_USER" || code == "SI_TKILL" || code == "SI_QUEUE") && e.sender > 0 ? Event::Process :
               Event::Other;
    sink_(e);
}

// One whole call: "name(args) = result".
void Parser::call(int pid, double time, double end, const std::string &text, const std::string &line, bool worked)
{
    size_t open = text.find('(');
    if (open == std::string::npos || open == 0 || text.find(' ') < open)
        return skip(line);
    Event e;
    e.pid = pid;
    e.time = time;
    e.end = end;
    e.name = text.substr(0, open);
    size_t close = closing(text, open);
    std::string inner = close == std::string::npos ? text.substr(open + 1) : text.substr(open + 1, close - open - 1);
    for (const std::string &item : split_top(inner))
        e.args.push_back(decode(item));
    size_t eq = close == std::string::npos ? std::string::npos : text.find(" = ", close);
    if (eq != std::string::npos) {
        std::string result = text.substr(eq + 3);
        e.delayed = result.find(" (DELAYED)") != std::string::npos;
        if (!result.empty() && result[0] != '?') {
            // "3</tmp/x>", "0", "-1 ENOENT (No such file or directory)", "0x1 (flags FD_CLOEXEC)".
            e.returned = true;
            e.result = strtol(result.c_str(), nullptr, 0);
            // A descriptor with its annotation ("3</tmp/Lab, 2024)/f>"); a number alone is no
            // descriptor.
            size_t digits = result.find_first_not_of("0123456789");
            if (digits != std::string::npos && digits > 0 && result[digits] == '<')
                if (size_t annotation = annotation_end(result, digits); annotation != std::string::npos)
                    e.result_fd = descriptor(result.substr(0, annotation));
            if (e.result == -1)
                e.error = error_name(result);
        } else if (!result.empty()) {
            // "? ERESTARTNOHAND (To be restarted if no handler)": cut short by a signal.
            e.error = error_name(result);
        }
    }
    if (worked) {
        e.returned = true;
        e.result = 0;
        e.result_fd.reset();
        e.error.clear();
    }
    sink_(e);
}

} // namespace osserva
