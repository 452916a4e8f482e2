#include "trace.hpp"

#include <cstdlib>
#include <cstring>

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
        } else if (c == '<' && i > 0 && (isdigit(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '>')) {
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

const char *const signal_names[] = {
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGKILL",
    "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD",
    "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG", "SIGXCPU", "SIGXFSZ",
    "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO", "SIGPWR", "SIGSYS",
};

} // namespace

int signal_number(const std::string &name)
{
    for (size_t i = 0; i < sizeof signal_names / sizeof signal_names[0]; i++)
        if (name == signal_names[i])
            return static_cast<int>(i + 1);
    if (name == "SIGIOT")
        return SIGABRT;
    if (name == "SIGPOLL")
        return SIGIO;
    if (name.rfind("SIGRT", 0) == 0)
        return 0;
    return 0;
}

std::string signal_name(int number)
{
    if (number >= 1 && number <= static_cast<int>(sizeof signal_names / sizeof signal_names[0]))
        return signal_names[number - 1];
    return "signal " + std::to_string(number);
}

Descriptor descriptor(const std::string &text)
{
    Descriptor d;
    char *end = nullptr;
    long fd = strtol(text.c_str(), &end, 10);
    if (end == text.c_str())
        return d;
    d.fd = static_cast<int>(fd);
    size_t open = text.find('<');
    if (open == std::string::npos || text.back() != '>')
        return d;
    d.path = text.substr(open + 1, text.size() - open - 2);
    // A device carries a second annotation: "/dev/null<char 1:3>".
    if (size_t inner = d.path.find('<'); inner != std::string::npos && d.path.rfind("pipe:", 0) != 0)
        d.path.erase(inner);
    if (d.path.rfind("pipe:[", 0) == 0)
        d.inode = strtoul(d.path.c_str() + 6, nullptr, 10);
    return d;
}

std::string unquote(const std::string &text)
{
    std::string out;
    size_t i = 0;
    if (i < text.size() && text[i] == '"')
        i++;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c == '"') {
            if (text.compare(i + 1, 3, "...") == 0)
                out += "...";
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

std::vector<std::string> list_items(const std::string &text)
{
    if (text.size() < 2 || text.front() != '[')
        return {};
    std::string inner = text.substr(1, text.rfind(']') - 1);
    return split_top(inner);
}

void Parser::feed(const char *data, size_t n)
{
    size_t start = 0;
    for (size_t i = 0; i < n; i++) {
        if (data[i] != '\n')
            continue;
        if (partial_.empty()) {
            line(std::string(data + start, i - start));
        } else {
            partial_.append(data + start, i - start);
            line(partial_);
            partial_.clear();
        }
        start = i + 1;
    }
    partial_.append(data + start, n - start);
}

void Parser::finish()
{
    if (!partial_.empty()) {
        line(partial_);
        partial_.clear();
    }
    while (!pending_.empty())
        flush_pending(pending_.begin()->first);
}

// A call whose process ended before it returned is still told, without a result.
void Parser::flush_pending(int pid)
{
    auto it = pending_.find(pid);
    if (it == pending_.end())
        return;
    Pending p = it->second;
    pending_.erase(it);
    call(pid, p.time, p.time, p.head);
}

void Parser::line(const std::string &text)
{
    // "PID TIME REST": the pid may be padded with spaces.
    const char *s = text.c_str();
    char *end;
    long pid = strtol(s, &end, 10);
    if (end == s)
        return;
    s = end;
    double time = strtod(s, &end);
    if (end == s)
        return;
    s = end;
    while (*s == ' ')
        s++;
    std::string rest = s;
    int p = static_cast<int>(pid);

    if (rest.rfind("+++ ", 0) == 0) {
        flush_pending(p);
        Event e;
        e.pid = p;
        e.time = e.end = time;
        if (rest.rfind("+++ exited with ", 0) == 0) {
            e.kind = Event::Exited;
            e.status = atoi(rest.c_str() + 16);
        } else if (rest.rfind("+++ killed by ", 0) == 0) {
            e.kind = Event::Killed;
            size_t b = 14, n = rest.find_first_of(" +", b);
            e.name = rest.substr(b, n - b);
            e.status = signal_number(e.name);
            e.core = rest.find("(core dumped)") != std::string::npos;
        } else {
            return; // "+++ superseded by execve +++" and the like: the process goes on
        }
        sink_(e);
        return;
    }
    if (rest.rfind("--- ", 0) == 0) {
        // "--- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=20987, si_uid=0} ---";
        // "--- stopped by SIGSTOP ---" is not a delivery.
        size_t n = rest.find(' ', 4);
        std::string name = rest.substr(4, n - 4);
        if (name.rfind("SIG", 0) != 0)
            return;
        Event e;
        e.kind = Event::Signal;
        e.pid = p;
        e.time = e.end = time;
        e.name = name;
        size_t open = rest.find('{');
        if (open != std::string::npos) {
            std::string body = rest.substr(open + 1, rest.rfind('}') - open - 1);
            for (const std::string &field : split_top(body)) {
                if (field.rfind("si_code=", 0) == 0)
                    e.code = field.substr(8);
                else if (field.rfind("si_pid=", 0) == 0)
                    e.sender = atoi(field.c_str() + 7);
            }
        }
        sink_(e);
        return;
    }
    if (rest.rfind("<... ", 0) == 0) {
        // "<... wait4 resumed>NULL, 0, NULL) = 12188": the second half of a call begun earlier.
        size_t close = rest.find(" resumed>");
        if (close == std::string::npos)
            return;
        auto it = pending_.find(p);
        if (it == pending_.end())
            return;
        Pending begun = it->second;
        pending_.erase(it);
        call(p, begun.time, time, begun.head + rest.substr(close + 9));
        return;
    }
    const std::string unfinished = " <unfinished ...>";
    if (rest.size() >= unfinished.size() && rest.compare(rest.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
        flush_pending(p);
        pending_[p] = {time, rest.substr(0, rest.size() - unfinished.size())};
        return;
    }
    call(p, time, time, rest);
}

// One whole call: "name(args) = result".
void Parser::call(int pid, double time, double end, const std::string &text)
{
    size_t open = text.find('(');
    if (open == std::string::npos || open == 0)
        return;
    Event e;
    e.pid = pid;
    e.time = time;
    e.end = end;
    e.name = text.substr(0, open);
    if (e.name.find(' ') != std::string::npos)
        return;
    size_t close = closing(text, open);
    std::string inner = close == std::string::npos ? text.substr(open + 1) : text.substr(open + 1, close - open - 1);
    e.args = split_top(inner);
    if (close != std::string::npos) {
        size_t eq = text.find(" = ", close);
        if (eq != std::string::npos) {
            e.result_text = text.substr(eq + 3);
            if (!e.result_text.empty() && e.result_text[0] != '?') {
                e.returned = true;
                e.result = strtol(e.result_text.c_str(), nullptr, 0);
                if (e.result == -1) {
                    size_t b = e.result_text.find(' ');
                    if (b != std::string::npos) {
                        size_t n = e.result_text.find(' ', b + 1);
                        e.error = e.result_text.substr(b + 1, n == std::string::npos ? std::string::npos : n - b - 1);
                    }
                }
            } else if (!e.result_text.empty()) {
                // "? ERESTARTNOHAND (To be restarted if no handler)": interrupted by a signal.
                size_t b = e.result_text.find(' ');
                if (b != std::string::npos) {
                    size_t n = e.result_text.find(' ', b + 1);
                    e.error = e.result_text.substr(b + 1, n == std::string::npos ? std::string::npos : n - b - 1);
                }
            }
        }
    }
    sink_(e);
}

} // namespace osserva
