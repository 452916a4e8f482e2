// The engine. The record is made with "strace -DD -f -ttt -T -y -q -s 128 --seccomp-bpf -e
// trace=...": -T gives how long each call took, -y shows what each descriptor argument is
// ("3<pipe:[7801]>", "5</tmp/f>"), -DD runs the tracer as a grandchild in a process group of its
// own. So the command is osserva's own child, as it would be the shell's: its stops come back to
// us as they would to a shell (and osserva stops with it, as sudo does), and neither the
// terminal's signals nor a "kill 0" of the command reach the tracer. strace writes the record into
// a pipe, which the watcher reads as it comes, so that nothing of it piles up and nothing is left
// on disk; strace's own messages come on a second pipe.
//
// Before that, osserva takes over what of its caller's state it must change, to give it back to
// the command: the command starts with exactly the descriptors, ignored signals and signal mask
// that osserva was started with, while osserva keeps its own descriptors above 2 and closed on
// exec, and takes its signals through a signalfd (so none of them kills it). And when strace
// traced nothing, the engine tries a trace of its own, to tell whether tracing is refused here.
#include "engine.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "calls.hpp"
#include "launcher.hpp"
#include "system.hpp"

namespace {

// -DD came with strace 5.4, after --seccomp-bpf and clone3 (5.3); every other option is older.
constexpr int oldest_major = 5, oldest_minor = 4;

// The signals osserva takes through its signalfd: every one that would end or stop it, so that
// it can pass them on, and SIGCHLD, SIGCONT, SIGURG and SIGWINCH, which the command gets as well;
// all but SIGKILL and SIGSTOP, which cannot be taken, and the two below SIGRTMIN that the C
// library keeps for its threads.
bool taken_signal_number(int sig)
{
    return sig != SIGKILL && sig != SIGSTOP && (sig < 32 || sig >= SIGRTMIN);
}

// strace's words: its options (a shake's delays among them), the record into writer, and the
// launcher (osserva.x itself) with the copy of our standard error, the descriptors it closes, and
// the command.
std::vector<std::string> strace_words(const Options &o, const std::string &strace, const CallerState &in, int writer,
                                      int copy)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        fail_errno(1, "/proc/self/exe");
    self[n] = '\0';
    std::string close_list = std::to_string(writer);
    for (int fd = 0; fd < 2; fd++)
        if (in.closed[fd])
            close_list += "," + std::to_string(fd);
    std::vector<std::string> args = {strace, "-DD", "-f", "-ttt", "-T", "-y", "-q", "-s", "128", "--seccomp-bpf"};
    args.insert(args.end(), o.inject.begin(), o.inject.end());
    for (const std::string &word : {std::string("-e"), "trace=" + osserva::traced_calls(), std::string("-o"),
                                    "/dev/fd/" + std::to_string(writer), std::string("--"), std::string(self),
                                    std::string(launch_option), std::to_string(copy), close_list, std::string("--")})
        args.push_back(word);
    args.insert(args.end(), o.command.begin(), o.command.end());
    return args;
}

} // namespace

std::string find_strace()
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string file = (dir.empty() ? "." : dir) + "/strace";
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

// strace -V says "strace -- version 6.1": older than the oldest that has every option we pass,
// the run would fail on an option, so we say so first.
void check_version(const std::string &strace)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        fail_errno(1, "pipe");
    pid_t child = fork();
    if (child == -1)
        fail_errno(1, "fork");
    if (child == 0) {
        if (dup2(ends[1], 1) == -1)
            _exit(127);
        execl(strace.c_str(), "strace", "-V", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = read(ends[0], buffer, sizeof buffer)) > 0 || (n == -1 && errno == EINTR))
        if (n > 0 && said.size() < 4096)
            said.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
    }
    int major = 0, minor = 0;
    size_t at = said.find("version ");
    if (at == std::string::npos || sscanf(said.c_str() + at, "version %d.%d", &major, &minor) < 1)
        fail(status_old_engine, strace + " does not tell its version (strace -V): osserva needs strace " +
                                    std::to_string(oldest_major) + "." + std::to_string(oldest_minor) + " or later");
    if (major < oldest_major || (major == oldest_major && minor < oldest_minor))
        fail(status_old_engine, "strace " + std::to_string(major) + "." + std::to_string(minor) +
                                    " is too old: osserva needs strace " + std::to_string(oldest_major) + "." +
                                    std::to_string(oldest_minor) + " or later (install a newer one)");
}

CallerState take_over()
{
    CallerState in;
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        in.closed[fd] = true;
        if (open("/dev/null", O_RDWR | O_CLOEXEC) != fd)
            fail_errno(1, "/dev/null");
    }
    sigemptyset(&in.taken);
    for (int sig = 1; sig < NSIG; sig++) {
        if (!taken_signal_number(sig))
            continue;
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == -1)
            fail_errno(1, "sigaction");
        // A signal ignored by the caller (nohup, trap '' INT) stays ignored, for us as for the command.
        if (now.sa_handler == SIG_IGN && sig != SIGCHLD)
            continue;
        if (sig == SIGCHLD && now.sa_handler == SIG_IGN) {
            in.chld_ignored = true;
            struct sigaction deflt = {};
            deflt.sa_handler = SIG_DFL;
            if (sigaction(SIGCHLD, &deflt, nullptr) == -1)
                fail_errno(1, "sigaction");
        }
        sigaddset(&in.taken, sig);
    }
    if (sigprocmask(SIG_BLOCK, &in.taken, &in.mask) == -1)
        fail_errno(1, "sigprocmask");
    in.leader = getpgrp() == getpid();
    for (int fd = 0; fd < 3 && in.leader && in.terminal == -1; fd++)
        if (!in.closed[fd] && isatty(fd) && tcgetpgrp(fd) == getpgrp())
            in.terminal = fd;
    return in;
}

Engine start(const Options &o, const std::string &strace, const CallerState &in)
{
    int record[2], errors[2];
    if (pipe2(record, O_CLOEXEC) == -1 || pipe2(errors, O_CLOEXEC) == -1)
        fail_errno(1, "pipe");
    // Room for a burst of lines while we parse; a smaller pipe only means strace waits a little.
    if (fcntl(record[0], F_SETPIPE_SZ, 1 << 20) == -1 && errno != EPERM)
        fail_errno(1, "fcntl");
    // A copy of our standard error for the command, and the record's write end for strace, both
    // inherited through strace into the launcher, which closes them.
    int copy = in.closed[2] ? -1 : fcntl(2, F_DUPFD, 3);
    if (!in.closed[2] && copy == -1)
        fail_errno(1, "fcntl");
    int writer = record[1]; // strace's, so open across its exec
    if (fcntl(writer, F_SETFD, 0) == -1)
        fail_errno(1, "fcntl");
    std::vector<std::string> args = strace_words(o, strace, in, writer, copy);
    std::vector<char *> c_args;
    for (std::string &a : args)
        c_args.push_back(a.data());
    c_args.push_back(nullptr);

    Engine e;
    e.command = fork();
    if (e.command == -1)
        fail_errno(1, "fork");
    if (e.command == 0) {
        // Under job control the command leads a group of its own, as it would have led the job's
        // (a setsid() of its own then fails as it would bare), and has the terminal; both are
        // done here and in osserva, as a shell does, so that neither waits for the other. The
        // terminal is handed over while SIGTTOU is still blocked: from a background group it
        // would stop us. strace's own messages go into a pipe of ours; the command gets our
        // standard error back from the launcher, and its TZ too, when strace got one of its own
        // (launcher.hpp). The signals we took are given back last.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        if ((in.leader && setpgid(0, 0) == -1) || (in.terminal != -1 && tcsetpgrp(in.terminal, getpid()) == -1) ||
            (!getenv("TZ") && setenv("TZ", strace_tz, 1) == -1) ||
            dup2(errors[1], 2) == -1 || sigprocmask(SIG_SETMASK, &in.mask, nullptr) == -1 ||
            (in.chld_ignored && sigaction(SIGCHLD, &ignore, nullptr) == -1)) {
            dprintf(copy, "osserva.x: starting strace: %s\n", strerror(errno));
            _exit(1);
        }
        execv(strace.c_str(), c_args.data());
        // The command's words fitted osserva's own start, but not with strace's and the
        // launcher's before them: the command cannot be run this way, as a shell says of one
        // whose words are too long.
        if (errno == E2BIG) {
            dprintf(copy, "osserva.x: %s: %s (with the %zu words that run it under strace)\n", o.command[0].c_str(),
                    strerror(E2BIG), args.size() - o.command.size());
            _exit(126);
        }
        dprintf(copy, "osserva.x: %s: %s\n", strace.c_str(), strerror(errno));
        _exit(127);
    }
    if (in.leader) {
        // The child may have done both already; EACCES then says it has exec'd, in its group.
        if (setpgid(e.command, e.command) == -1 && errno != EACCES)
            fail_errno(1, "setpgid");
        e.own_group = true;
        if (in.terminal != -1 && tcsetpgrp(in.terminal, e.command) == 0)
            e.terminal = in.terminal;
    }
    for (int fd : {writer, errors[1], copy})
        if (fd != -1 && close(fd) == -1)
            fail_errno(1, "close");
    e.record = record[0];
    e.errors = errors[0];
    return e;
}

// The descriptors the command will start with: ours, as we have them now.
void initial_fds(osserva::Builder &run)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    int own = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        // One closed at exec does not reach strace, nor the command (nor do those that a tool
        // running us keeps for itself, which it tells as not open).
        int descriptor_flags = fcntl(fd, F_GETFD);
        if (fd == own || descriptor_flags == -1 || (descriptor_flags & FD_CLOEXEC))
            continue;
        char target[512];
        ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
        std::string what = n > 0 ? std::string(target, n) : "?";
        int flags = fcntl(fd, F_GETFL);
        int end = flags == -1 ? osserva::NoEnd : (flags & O_ACCMODE) == O_RDONLY ? osserva::ReadEnd :
                  (flags & O_ACCMODE) == O_WRONLY ? osserva::WriteEnd : osserva::BothEnds;
        osserva::Fd f;
        f.end = end;
        f.kind = what.rfind("pipe:", 0) == 0 ? osserva::Descriptor::Pipe : osserva::Descriptor::Path;
        f.path = f.kind == osserva::Descriptor::Pipe ? "" : what;
        run.initial_fd(fd, f);
    }
    closedir(dir);
}

// Whether this system lets osserva trace, asked of the system itself rather than read from
// strace's message, which comes in the user's language: a child of ours that waits on a pipe is
// seized, then killed. EPERM or EACCES is a refusal: no capability to trace, a ptrace restriction,
// or a tracer of osserva's own that already traces every child osserva makes.
bool may_trace()
{
    int to_child[2]; // [0] is the read end, [1] the write end
    if (pipe2(to_child, O_CLOEXEC) == -1)
        fail_errno(1, "pipe");
    pid_t child = fork();
    if (child == -1)
        fail_errno(1, "fork");
    if (child == 0) {
        // Child: waits until it is killed. Its copy of the write end goes, so that were osserva to
        // die first, the read would see end of file and the child would not stay behind.
        close(to_child[1]);
        char byte;
        read(to_child[0], &byte, 1);
        _exit(0);
    }
    // Parent: the read end is the child's alone.
    if (close(to_child[0]) == -1)
        fail_errno(1, "close");
    int error = ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == -1 ? errno : 0;
    // Seized or not, the child has served: SIGKILL ends it either way, and as its parent we
    // collect it.
    if (kill(child, SIGKILL) == -1)
        fail_errno(1, "kill");
    while (waitpid(child, nullptr, 0) == -1)
        if (errno != EINTR)
            fail_errno(1, "waitpid");
    if (close(to_child[1]) == -1)
        fail_errno(1, "close");
    return error != EPERM && error != EACCES;
}

// A tracer of osserva's own that follows forks has every child of ours from its fork on: the
// child that may_trace makes is then traced already, and cannot be seized. A tracer that does not
// follow forks (a debugger's default) leaves the command to strace, and the run goes on.
void check_not_traced()
{
    long tracer = status_field(getpid(), "TracerPid");
    if (tracer > 0 && !may_trace())
        fail(status_no_tracing, "this process is traced already (by pid " + std::to_string(tracer) +
                                    "), and a process can have only one tracer: osserva cannot watch the command "
                                    "under another tracer (a debugger, strace, osserva), so it did not run it");
}
