#include "calls.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include <fcntl.h>

namespace osserva {

namespace {

bool named(const Event &e, std::string_view name) { return e.name == name; }

// A string argument as the model keeps it (a bare word, such as NULL, as it stands).
Word word(const Arg &a) { return {a.string.value_or(a.text), a.cut}; }

// The number of a descriptor argument, annotated ("3<pipe:[7]>") or not ("3").
int fd_number(const Arg &a) { return a.fd ? a.fd->fd : static_cast<int>(a.number()); }

bool any_flag(const Event &e, std::string_view flag)
{
    return std::any_of(e.args.begin(), e.args.end(), [&](const Arg &a) { return a.flag(flag); });
}

// The path a call names, made whole with the folder that the engine shows beside AT_FDCWD or
// the descriptor of a call that takes one ("...at"), spelled as the kernel names the file's
// descriptors: "./f" and "sub/../f" are one FIFO.
std::string path_of(const Event &e, size_t path_arg)
{
    std::string folder = path_arg > 0 && e.args[0].fd ? e.args[0].fd->path : "";
    return normal_path(folder, word(e.args[path_arg]).text);
}

// An "...at" call names its path second, after the folder's descriptor.
size_t path_position(const Event &e, std::string_view at_form) { return e.name == at_form ? 1 : 0; }

CallValue read_nothing(const Event &) { return Other{}; }

CallValue read_resumed(const Event &) { return Resumed{}; }

CallValue read_fork(const Event &e)
{
    Fork f;
    f.thread = any_flag(e, "CLONE_THREAD");
    f.vfork = named(e, "vfork") || any_flag(e, "CLONE_VFORK");
    f.begun = e.begun;
    f.child = !e.begun && e.returned && e.result > 0 ? static_cast<int>(e.result) : 0;
    return f;
}

// execveat(dirfd, path, argv, ...): an empty path with AT_EMPTY_PATH runs the file dirfd is open
// on (fexecve).
CallValue read_exec(const Event &e)
{
    size_t path_arg = path_position(e, "execveat");
    ExecCall x;
    if (e.args.size() > path_arg)
        x.program.path = word(e.args[path_arg]);
    if (path_arg == 1 && x.program.path.text.empty() && e.args[0].fd)
        x.program.path = {e.args[0].fd->path, false};
    if (e.args.size() > path_arg + 1)
        for (const Arg &a : e.args[path_arg + 1].items) {
            if (a.more)
                x.program.more = true;
            else
                x.program.argv.push_back(word(a));
        }
    x.has_path = !e.args.empty();
    if (x.has_path)
        x.given = word(e.args[path_arg == 1 && e.args.size() > 1 ? 1 : 0]);
    x.error_name = e.error;
    return x;
}

// The child a wait returned for: wait4 gives its pid as the result, waitid in the status it fills
// (its result is 0).
CallValue read_wait(const Event &e)
{
    Wait w;
    for (const Arg &a : e.args)
        if (a.child)
            w.state = a.child;
    if (e.returned && e.result >= 0) {
        if (!named(e, "waitid"))
            w.collected = static_cast<int>(e.result);
        else
            for (const Arg &a : e.args)
                if (a.child) {
                    w.collected = a.child->pid;
                    break;
                }
    }
    long target = named(e, "wait4") ? (e.args.empty() ? -1 : e.args[0].number())
                                    : (e.args.size() > 1 && e.args[0].flag("P_PID") ? e.args[1].number() : -1);
    w.target = target > 0 ? static_cast<int>(target) : -1;
    w.peek = any_flag(e, "WNOWAIT");
    return w;
}

CallValue read_pipe(const Event &e)
{
    if (!e.returned || e.result != 0 || e.args.empty() || e.args[0].items.size() != 2)
        return Other{};
    const Arg &r = e.args[0].items[0], &w = e.args[0].items[1];
    if (!r.fd || !w.fd)
        return Other{};
    return Pipe{*r.fd, *w.fd, e.args.size() > 1 && e.args[1].flag("O_CLOEXEC")};
}

CallValue read_dup(const Event &e)
{
    const auto &a = e.args;
    if (a.empty())
        return Other{};
    Dup d;
    d.from = fd_number(a[0]);
    d.from_descriptor = a[0].fd;
    if (a.size() > 1 && !named(e, "dup"))
        d.named_to = fd_number(a[1]);
    d.cloexec = named(e, "dup3") && a.size() > 2 && a[2].flag("O_CLOEXEC");
    return d;
}

// fcntl copies (F_DUPFD), sets close-on-exec (F_SETFD), or does what the model does not keep.
CallValue read_fcntl(const Event &e)
{
    const auto &a = e.args;
    if (a.empty())
        return Other{};
    if (a.size() > 2 && a[1].flag("F_SETFD"))
        return SetCloexec{fd_number(a[0]), a[2].flag("FD_CLOEXEC"), true};
    if (a.size() > 1 && (a[1].flag("F_DUPFD") || a[1].flag("F_DUPFD_CLOEXEC"))) {
        Dup d;
        d.from = fd_number(a[0]);
        d.from_descriptor = a[0].fd;
        d.cloexec = a[1].flag("F_DUPFD_CLOEXEC");
        return d;
    }
    return Touch{fd_number(a[0])};
}

CallValue read_ioctl(const Event &e)
{
    if (e.args.size() < 2)
        return Other{};
    if (e.args[1].flag("TCGETS"))
        return Ask{fd_number(e.args[0]), e.args[0].fd ? e.args[0].fd->kind : Descriptor::Unknown, true};
    bool set = e.args[1].flag("FIOCLEX");
    if (!set && !e.args[1].flag("FIONCLEX"))
        return Other{};
    return SetCloexec{fd_number(e.args[0]), set, false};
}

CallValue read_close(const Event &e)
{
    if (e.args.empty())
        return Other{};
    return Close{fd_number(e.args[0]), e.args[0].fd};
}

// fstat(fd, buf); newfstatat(fd, "", buf, AT_EMPTY_PATH); statx(fd, "", AT_EMPTY_PATH, mask, buf).
// A look at a path (a file's, or one relative to a folder's descriptor) is no look at a descriptor.
CallValue read_ask(const Event &e)
{
    if (e.args.empty())
        return Other{};
    Ask ask{fd_number(e.args[0]), e.args[0].fd ? e.args[0].fd->kind : Descriptor::Unknown};
    if (named(e, "fstat"))
        return ask;
    size_t flags = named(e, "statx") ? 2 : 3;
    if (e.args.size() <= flags || e.args[1].string != "" || !e.args[flags].flag("AT_EMPTY_PATH"))
        return Other{};
    return ask;
}

// close_range(first, last, flags): with CLOSE_RANGE_CLOEXEC each is marked to close at the next
// exec instead (Python's subprocess does this).
CallValue read_close_range(const Event &e)
{
    if (e.args.size() < 2)
        return Other{};
    return CloseRange{e.args[0].number(), e.args[1].unsigned_number(),
                      e.args.size() > 2 && e.args[2].flag("CLOSE_RANGE_CLOEXEC")};
}

// The end of a FIFO that an open asks for, by its flags.
int end_of(const Arg &flags) { return flags.flag("O_RDWR") ? BothEnds : flags.flag("O_WRONLY") ? WriteEnd : ReadEnd; }

CallValue read_open(const Event &e)
{
    size_t path_arg = path_position(e, "openat");
    if (e.args.size() <= path_arg + 1)
        return Other{};
    const Arg &flags = e.args[path_arg + 1];
    Open o;
    if (e.args[path_arg].string)
        o.path = path_of(e, path_arg);
    o.end = end_of(flags);
    o.cloexec = flags.flag("O_CLOEXEC");
    o.opened = e.result_fd;
    if (path_arg == 1 && e.args[0].fd && e.args[0].fd->fd == AT_FDCWD && !e.args[0].fd->path.empty())
        o.folder = e.args[0].fd->path;
    return o;
}

CallValue read_mknod(const Event &e)
{
    size_t path_arg = path_position(e, "mknodat");
    if (e.args.size() <= path_arg + 1 || !e.args[path_arg + 1].flag("S_IFIFO"))
        return Other{};
    return MakeFifo{path_of(e, path_arg)};
}

CallValue read_unlink(const Event &e)
{
    size_t path_arg = path_position(e, "unlinkat");
    if (e.args.size() <= path_arg)
        return Other{};
    return Unlink{path_of(e, path_arg)};
}

CallValue read_transfer(const Event &e)
{
    Transfer t;
    t.writing = named(e, "write");
    if (!e.args.empty()) {
        t.descriptor = e.args[0].fd;
        t.fd = fd_number(e.args[0]);
    }
    if (e.args.size() > 1 && t.writing)
        t.data = e.args[1].string;
    if (e.args.size() > 2)
        t.asked = e.args[2].number();
    // A signalfd gives each signal it takes as a record of 128 bytes that begins with its number
    // (little-endian, as this machine writes it): strace shows the first bytes read.
    constexpr size_t signal_record = 128;
    if (!t.writing && t.descriptor && t.descriptor->kind == Descriptor::Other &&
        t.descriptor->path == "anon_inode:[signalfd]" && e.returned && e.result > 0 && e.args.size() > 1 &&
        e.args[1].string)
        for (size_t at = 0; at + 4 <= e.args[1].string->size() && at < static_cast<size_t>(e.result); at += signal_record) {
            const std::string &bytes = *e.args[1].string;
            uint32_t signo = 0;
            for (int k = 3; k >= 0; k--)
                signo = signo << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(k)]);
            if (signo >= 1 && signo <= 64)
                t.signals_taken.push_back(static_cast<int>(signo));
        }
    return t;
}

// The signal is the first argument that is one: kill(pid, sig), tgkill(tgid, tid, sig),
// rt_sigqueueinfo(pid, sig, info). tgkill and rt_tgsigqueueinfo always name a process.
CallValue read_kill(const Event &e)
{
    const auto &a = e.args;
    if (a.size() < 2)
        return Other{};
    auto sig = std::find_if(a.begin() + 1, a.end(), [](const Arg &x) { return x.signal != 0; });
    if (sig == a.end())
        return Other{};
    Kill k;
    k.error_name = e.error;
    k.signal = sig->signal;
    k.pid = static_cast<int>(a[0].number());
    if (!named(e, "tgkill") && !named(e, "rt_tgsigqueueinfo") && k.pid <= 0)
        k.target = k.pid == 0 ? Kill::OwnGroup : k.pid == -1 ? Kill::Everyone : Kill::Group;
    return k;
}

CallValue read_action(const Event &e)
{
    const auto &a = e.args;
    if (a.size() < 2 || !a[1].action)
        return Other{};
    return Action{a[0].signal, *a[1].action, a[1].flag("SA_NOCLDWAIT"), a[1].set.value_or(SignalSet{}),
                  a[1].flag("SA_NODEFER")};
}

CallValue read_sigreturn(const Event &e)
{
    HandlerReturn r;
    if (!e.args.empty())
        r.mask = e.args[0].set;
    return r;
}

CallValue read_mask(const Event &e)
{
    const auto &a = e.args;
    if (a.size() < 2 || !a[1].set)
        return Other{};
    Mask m;
    m.how = a[0].flag("SIG_BLOCK") ? Mask::Block : a[0].flag("SIG_UNBLOCK") ? Mask::Unblock : Mask::Set;
    m.set = *a[1].set;
    return m;
}

CallValue read_suspend(const Event &e)
{
    Suspend s;
    s.sigsuspend = named(e, "rt_sigsuspend");
    if (s.sigsuspend && !e.args.empty())
        s.during = e.args[0].set;
    return s;
}

CallValue read_timedwait(const Event &e)
{
    const auto &a = e.args;
    if (a.size() < 3 || !a[0].set)
        return Other{};
    return TimedWait{*a[0].set, a[2].null() ? -1 : a[2].seconds.value_or(0)};
}

CallValue read_alarm(const Event &e)
{
    if (e.args.empty())
        return Other{};
    return Alarm{static_cast<double>(e.args[0].number())};
}

// "{it_interval={tv_sec=0, tv_usec=0}, it_value={tv_sec=1, tv_usec=500000}}", or a POSIX timer's
// with tv_nsec: the seconds of one of its two times.
double itimer_field(const std::string &text, const std::string &name)
{
    size_t at = text.find(name + "={tv_sec=");
    if (at == std::string::npos)
        return 0;
    at += name.size() + 9;
    double seconds = atof(text.c_str() + at);
    size_t close = text.find('}', at);
    size_t usec = text.find("tv_usec=", at), nsec = text.find("tv_nsec=", at);
    if (usec < close)
        return seconds + atof(text.c_str() + usec + 8) / 1e6;
    if (nsec < close)
        return seconds + atof(text.c_str() + nsec + 8) / 1e9;
    return seconds;
}

// timer_create(CLOCK_REALTIME, {sigev_signo=SIGUSR1, sigev_notify=SIGEV_SIGNAL}, [1]); NULL for
// the event is SIGALRM. The C library makes SIGEV_THREAD a SIGEV_THREAD_ID of its own signal, to
// a helper thread that starts the function's: the program names no signal there.
CallValue read_timer_create(const Event &e)
{
    if (e.args.size() < 3 || e.args[2].items.empty())
        return Other{};
    TimerMake t;
    t.timer = static_cast<int>(e.args[2].items[0].number());
    const std::string &event = e.args[1].text;
    t.signal = SIGALRM;
    if (!e.args[1].null()) {
        size_t at = event.find("sigev_signo=");
        size_t end = at == std::string::npos ? at : event.find_first_of(",}", at);
        t.signal = at == std::string::npos ? 0 : signal_number(event.substr(at + 12, end - at - 12));
    }
    if (e.args[1].flag("SIGEV_NONE"))
        t.notify = TimerMake::None;
    else if (e.args[1].flag("SIGEV_THREAD") || (e.args[1].flag("SIGEV_THREAD_ID") && t.signal < SIGRTMIN))
        t.notify = TimerMake::Thread;
    return t;
}

// timer_settime(0, 0, {it_interval={...}, it_value={tv_sec=0, tv_nsec=500000000}}, NULL).
CallValue read_timer_settime(const Event &e)
{
    if (e.args.size() < 3)
        return Other{};
    return TimerSet{static_cast<int>(e.args[0].number()), itimer_field(e.args[2].text, "it_value"),
                    itimer_field(e.args[2].text, "it_interval"), e.args[1].flag("TIMER_ABSTIME")};
}

CallValue read_timer_delete(const Event &e)
{
    if (e.args.empty())
        return Other{};
    return TimerDelete{static_cast<int>(e.args[0].number())};
}

// Only the real-time timer sends SIGALRM: the others (ITIMER_VIRTUAL, ITIMER_PROF) are not alarms.
CallValue read_setitimer(const Event &e)
{
    if (e.args.size() < 2 || !e.args[0].flag("ITIMER_REAL"))
        return Other{};
    return Alarm{itimer_field(e.args[1].text, "it_value"), itimer_field(e.args[1].text, "it_interval"), true};
}

CallValue read_setsid(const Event &e) { return Session{e.error}; }

CallValue read_setpgid(const Event &e)
{
    if (e.args.size() < 2)
        return Other{};
    return Group{static_cast<int>(e.args[0].number()), static_cast<int>(e.args[1].number()), e.error};
}

// A sleep for a length, or until a set time (TIMER_ABSTIME), whose length is then the call's own.
CallValue read_sleep(const Event &e)
{
    size_t duration = named(e, "nanosleep") ? 0 : 2;
    if (e.args.size() <= duration)
        return Other{};
    Sleep s;
    s.until = named(e, "clock_nanosleep") && e.args[1].flag("TIMER_ABSTIME");
    s.seconds = s.until ? e.end - e.time : e.args[duration].seconds.value_or(0);
    return s;
}

constexpr CallRow rows[] = {
    {CallKind::fork, "fork", Family::Forks, read_fork},
    {CallKind::vfork, "vfork", Family::Forks, read_fork},
    {CallKind::clone, "clone", Family::Forks, read_fork},
    {CallKind::clone3, "clone3", Family::Forks, read_fork},
    {CallKind::execve, "execve", Family::Programs, read_exec},
    // A process's end is strace's own line ("+++ exited with 0 +++"), which comes without a stop:
    // the call that asks for it tells nothing more, and the builder takes the end for it.
    {CallKind::exit, "exit", Family::Processes, read_nothing, false},
    {CallKind::exit_group, "exit_group", Family::Processes, read_nothing, false},
    {CallKind::wait4, "wait4", Family::Waits, read_wait},
    {CallKind::waitid, "waitid", Family::Waits, read_wait},
    {CallKind::kill, "kill", Family::Sends, read_kill},
    {CallKind::tgkill, "tgkill", Family::Sends, read_kill},
    {CallKind::tkill, "tkill", Family::Sends, read_kill},
    {CallKind::pipe, "pipe", Family::Descriptors, read_pipe},
    {CallKind::pipe2, "pipe2", Family::Descriptors, read_pipe},
    {CallKind::dup, "dup", Family::Descriptors, read_dup},
    {CallKind::dup2, "dup2", Family::Descriptors, read_dup},
    {CallKind::dup3, "dup3", Family::Descriptors, read_dup},
    {CallKind::close, "close", Family::Closes, read_close},
    {CallKind::openat, "openat", Family::Opens, read_open},
    {CallKind::open, "open", Family::Opens, read_open},
    {CallKind::mknod, "mknod", Family::Files, read_mknod},
    {CallKind::mknodat, "mknodat", Family::Files, read_mknod},
    {CallKind::read, "read", Family::Reads, read_transfer},
    {CallKind::write, "write", Family::Writes, read_transfer},
    {CallKind::fcntl, "fcntl", Family::Descriptors, read_fcntl},
    {CallKind::rt_sigaction, "rt_sigaction", Family::Handlers, read_action},
    {CallKind::rt_sigprocmask, "rt_sigprocmask", Family::Masks, read_mask},
    {CallKind::rt_sigsuspend, "rt_sigsuspend", Family::Pauses, read_suspend},
    {CallKind::rt_sigtimedwait, "rt_sigtimedwait", Family::Signals, read_timedwait},
    {CallKind::pause, "pause", Family::Pauses, read_suspend},
    {CallKind::alarm, "alarm", Family::Time, read_alarm},
    {CallKind::nanosleep, "nanosleep", Family::Time, read_sleep},
    {CallKind::clock_nanosleep, "clock_nanosleep", Family::Time, read_sleep},
    {CallKind::unlink, "unlink", Family::Files, read_unlink},
    {CallKind::unlinkat, "unlinkat", Family::Files, read_unlink},
    {CallKind::close_range, "close_range", Family::Descriptors, read_close_range},
    {CallKind::ioctl, "ioctl", Family::Descriptors, read_ioctl},
    {CallKind::execveat, "execveat", Family::Programs, read_exec},
    {CallKind::rt_sigqueueinfo, "rt_sigqueueinfo", Family::Sends, read_kill},
    {CallKind::rt_tgsigqueueinfo, "rt_tgsigqueueinfo", Family::Sends, read_kill},
    {CallKind::setitimer, "setitimer", Family::Time, read_setitimer},
    {CallKind::rt_sigreturn, "rt_sigreturn", Family::Signals, read_sigreturn},
    {CallKind::timer_create, "timer_create", Family::Time, read_timer_create},
    {CallKind::timer_settime, "timer_settime", Family::Time, read_timer_settime},
    {CallKind::timer_delete, "timer_delete", Family::Time, read_timer_delete},
    {CallKind::setsid, "setsid", Family::Processes, read_setsid},
    {CallKind::setpgid, "setpgid", Family::Processes, read_setpgid},
    {CallKind::fstat, "fstat", Family::Descriptors, read_ask},
    {CallKind::newfstatat, "newfstatat", Family::Descriptors, read_ask},
    // A C library looks at a descriptor with fstat or newfstatat (glibc's fstat is newfstatat with
    // AT_EMPTY_PATH), never statx: statx is a program's own look, most often at a path (ls's),
    // which the model has no use for.
    {CallKind::statx, "statx", Family::Descriptors, read_ask, false},
    {CallKind::restart_syscall, "restart_syscall", Family::Signals, read_resumed, false},
};

// Each row at the place of its kind, so that a kind finds its row without a search.
constexpr bool rows_in_kind_order()
{
    for (size_t i = 0; i < std::size(rows); i++)
        if (static_cast<size_t>(rows[i].kind) != i)
            return false;
    return true;
}
static_assert(rows_in_kind_order() && std::size(rows) == static_cast<size_t>(CallKind::restart_syscall) + 1);

Error error_of(const std::string &name)
{
    if (name.empty())
        return Error::None;
    if (name == "EINTR")
        return Error::Interrupted;
    if (name.rfind("ERESTART", 0) == 0)
        return Error::Restart;
    if (name == "EPIPE")
        return Error::BrokenPipe;
    if (name == "ENOENT")
        return Error::NoEntry;
    if (name == "EACCES")
        return Error::Access;
    if (name == "ENOEXEC")
        return Error::NotExecutable;
    if (name == "ESRCH")
        return Error::NoProcess;
    if (name == "ETXTBSY")
        return Error::TextBusy;
    if (name == "E2BIG")
        return Error::TooLong;
    if (name == "EPERM")
        return Error::NotPermitted;
    return Error::Other;
}

} // namespace

const CallRow *call_row(std::string_view name)
{
    for (const CallRow &row : rows)
        if (row.name == name)
            return &row;
    return nullptr;
}

std::string_view call_name(CallKind kind)
{
    return rows[static_cast<size_t>(kind)].name;
}

Call read_call(const Event &e)
{
    Call c;
    c.row = call_row(e.name);
    c.time = e.time;
    c.end = e.end;
    c.returned = e.returned;
    c.begun = e.begun;
    c.delayed = e.delayed;
    c.result = e.result;
    c.error = error_of(e.error);
    c.what = c.row ? c.row->read(e) : CallValue{Other{}};
    return c;
}

std::string traced_calls()
{
    std::string out;
    for (const CallRow &row : rows)
        if (row.traced)
            out += (out.empty() ? "" : ",") + std::string(row.name);
    return out;
}

std::string traced_calls(Family family)
{
    std::string out;
    for (const CallRow &row : rows)
        if (row.traced && row.family == family)
            out += (out.empty() ? "" : ",") + std::string(row.name);
    return out;
}

} // namespace osserva
