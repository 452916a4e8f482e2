// An interpreter of scenes: short scripts of processes, pipes and signals that the scene tests
// (osserva_scenes_test.cpp) draw from a seed and run under osserva, so that nothing is compiled
// while they run:
//   scene_interp.x SCRIPT LOG
// SCRIPT is a file of operations, one a line; "NAME ... {" opens a block that a child, a thread or
// an exec'd image runs, "}" closes it. At each "checkpoint" a process appends to LOG what the
// kernel says of it (/proc/self/status and /proc/self/fd with fdinfo), then sleeps for a length
// that names the process and the checkpoint (1 ms, plus 100 ns per unit of its pid modulo 10000,
// plus its number, below 100, in nanoseconds): that sleep is the step of the process in osserva's
// timeline where the judge holds the model against what was written. Every
// call's result is appended to LOG too, as a line of its own ("op PID INDEX NAME RESULT ERRNO"),
// so that the judge knows what the kernel answered (bytes read, the status a wait collected).
//
// The script names descriptors and children by variables, so that a scene with an operation left
// out still means the same thing for the rest. A script that uses a name it never bound ends with
// status 99: the scene is invalid, not a disagreement. No operation can signal anything outside
// the scene: a pid is a child the scene made (and has not collected), the parent only when it is
// in the scene's own group, a group only the one the scene's first process made (setpgid or
// setsid), and never 0 or -1.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int invalid_script = 99;
constexpr long marker_base_ns = 1000000;

struct Op {
    std::vector<std::string> words;
    std::vector<Op> body; // a block: what a child, a thread or an exec'd image runs
    int index = 0;        // its place in the whole script, counted in order
};

std::string script_path, log_path;
std::vector<Op> script;
std::map<std::string, long> vars; // descriptors and children by name; copied by fork, passed by exec
int checkpoints = 0;              // this process's, carried over its execs
std::vector<long> reaped;         // children collected, which may no longer be signalled
volatile sig_atomic_t caught[65];

// Appends one line to the log: opened by path and closed at once, so that no descriptor of the
// log ever sits in a table the judge compares.
void note(const std::string &line)
{
    int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1)
        _exit(invalid_script);
    std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(invalid_script);
    close(fd);
}

[[noreturn]] void bad(const std::string &why)
{
    note("invalid " + std::to_string(getpid()) + " " + why);
    _exit(invalid_script);
}

void result(const Op &op, long value, int error)
{
    note("op " + std::to_string(getpid()) + " " + std::to_string(op.index) + " " + op.words[0] + " " +
         std::to_string(value) + " " + std::to_string(value == -1 ? error : 0));
}

// The variable's value, or a number written out.
long value(const std::string &word)
{
    if (!word.empty() && (isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-'))
        return strtol(word.c_str(), nullptr, 10);
    auto it = vars.find(word);
    if (it == vars.end())
        bad("unbound " + word);
    return it->second;
}

const std::string &arg(const Op &op, size_t n)
{
    if (n >= op.words.size())
        bad("operation " + std::to_string(op.index) + " lacks an argument");
    return op.words[n];
}

bool has(const Op &op, const char *word)
{
    for (size_t n = 1; n < op.words.size(); n++)
        if (op.words[n] == word)
            return true;
    return false;
}

int signal_number(const std::string &name)
{
    static const std::pair<const char *, int> names[] = {
        {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"ABRT", SIGABRT}, {"KILL", SIGKILL},
        {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM}, {"TERM", SIGTERM},
        {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"WINCH", SIGWINCH}, {"URG", SIGURG}, {"RT1", SIGRTMIN + 1},
        {"RT2", SIGRTMIN + 2}};
    for (const auto &[text, number] : names)
        if (name == text)
            return number;
    bad("no signal " + name);
}

// The signals named after the operation's first word, up to a word that is no signal.
sigset_t signal_set(const Op &op, size_t from)
{
    sigset_t set;
    sigemptyset(&set);
    for (size_t n = from; n < op.words.size() && op.words[n].find('=') == std::string::npos; n++)
        sigaddset(&set, signal_number(op.words[n]));
    return set;
}

std::string hex_line(const char *key, const std::string &status)
{
    size_t at = status.find(std::string("\n") + key + ":");
    if (at == std::string::npos)
        return "?";
    at += strlen(key) + 2;
    while (status[at] == '\t' || status[at] == ' ')
        at++;
    return status.substr(at, status.find('\n', at) - at);
}

std::string slurp(const std::string &path)
{
    std::string text = "\n";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// What the kernel says of this process: its parent, masks, dispositions and pending signals from
// /proc/thread-self/status, and each descriptor from /proc/self/fd and fdinfo (target, flags in
// octal, inode).
std::string described()
{
    std::string status = slurp("/proc/thread-self/status");
    std::string line = " ppid=" + hex_line("PPid", status) + " blk=" +
                       hex_line("SigBlk", status) + " ign=" + hex_line("SigIgn", status) + " cgt=" +
                       hex_line("SigCgt", status) + " pnd=" + hex_line("SigPnd", status) + " shd=" +
                       hex_line("ShdPnd", status);
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        bad("opendir");
    std::vector<int> fds;
    while (dirent *entry = readdir(dir))
        if (isdigit(static_cast<unsigned char>(entry->d_name[0])) && atoi(entry->d_name) != dirfd(dir))
            fds.push_back(atoi(entry->d_name));
    closedir(dir);
    for (int fd : fds) {
        char target[512];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        for (char *c = target; *c; c++)
            if (*c == ' ')
                *c = '_';
        std::string info = slurp("/proc/self/fdinfo/" + std::to_string(fd));
        line += " fd=" + std::to_string(fd) + ":" + target + ":" + hex_line("flags", info) + ":" + hex_line("ino", info);
    }
    return line;
}

// What the kernel says of this process now, written down, then the sleep that marks it.
void checkpoint(const Op &op)
{
    note("cp " + std::to_string(getpid()) + " " + std::to_string(checkpoints) + " op=" + std::to_string(op.index) +
         described());
    if (checkpoints >= 100)
        bad("more than 100 checkpoints in one process");
    struct timespec span = {0, marker_base_ns + getpid() % 10000 * 100L + checkpoints};
    checkpoints++;
    nanosleep(&span, nullptr);
}

// Counts the signal; nothing else, so that it is safe wherever it runs.
void count_handler(int sig)
{
    caught[sig] = caught[sig] + 1;
}

std::string encode_vars()
{
    std::string text;
    for (const auto &[name, number] : vars)
        text += name + "=" + std::to_string(number) + ",";
    return text.empty() ? "-" : text;
}

// Whether pid runs this scene: a process of the scene, forked or exec'd, has the scene's log among
// its arguments (a folder of its own for every run). A sibling, or a child the kernel reaped
// because SIGCHLD is ignored, may have ended: its pid is then looked at anew rather than trusted.
// A process that has ended and waits to be collected has no arguments any more: it is the scene's
// when its parent is this process or this process's parent, which keep its pid from being reused.
bool in_scene(long pid)
{
    std::string arguments = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(arguments.begin(), arguments.end(), '\0', '\n');
    if (arguments.find("\n" + log_path + "\n") != std::string::npos)
        return true;
    // /proc/PID/stat: "PID (NAME) STATE PPID ...", the name in parentheses may hold anything.
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    char state = 0;
    long parent = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
        return false;
    return state == 'Z' && (parent == getpid() || parent == getppid());
}

// The same, looked at again for a while: a process of the scene in the middle of its exec shows
// no arguments for a moment.
bool in_scene_soon(long pid)
{
    for (int tries = 0; tries < 250; tries++) {
        if (in_scene(pid))
            return true;
        usleep(2000);
    }
    return in_scene(pid);
}

// A child or group the scene may signal; anything else ends the interpreter.
long target(const std::string &word)
{
    if (word == "self")
        return getpid();
    if (word == "parent") {
        auto group = vars.find("scene_group");
        pid_t parent = getppid();
        if (group == vars.end() || parent <= 1 || getpgid(parent) != group->second || !in_scene_soon(parent))
            bad("the parent is not in the scene's group");
        return parent;
    }
    if (word == "group") {
        // Only from a process of that group: the group then has a member and is the scene's.
        auto group = vars.find("scene_group");
        if (group == vars.end() || group->second <= 1 || getpgid(0) != group->second)
            bad("no group of the scene's own, or the sender is not in it");
        return -group->second;
    }
    long pid = value(word);
    for (long done : reaped)
        if (done == pid)
            bad("signal to a collected child");
    if (pid <= 1)
        bad("signal to pid " + std::to_string(pid));
    if (!in_scene_soon(pid))
        bad("signal to pid " + std::to_string(pid) + ", which is no process of the scene");
    return pid;
}

void run_block(const std::vector<Op> &ops, size_t from);

[[noreturn]] void end_process()
{
    note("end " + std::to_string(getpid()) + " 0");
    exit(0);
}

// The arguments that start a copy of this program running the block from the operation with
// index resume (-1: none, the copy ends at once): an exec of the interpreter itself, with an
// argv[0] of its own. Made before a vfork, whose child may only exec or _exit.
struct SelfExec {
    std::string argv0, index, given, count;
    const char *argv[8];
    SelfExec(const std::string &name, int resume)
        : argv0(name), index(std::to_string(resume)), given(encode_vars()), count(std::to_string(checkpoints)),
          argv{argv0.c_str(), "--resume", index.c_str(), given.c_str(), count.c_str(), script_path.c_str(),
               log_path.c_str(), nullptr}
    {
    }
    int exec() { return execv("/proc/self/exe", const_cast<char **>(argv)); }
};

void *thread_main(void *block)
{
    const auto *ops = static_cast<const std::vector<Op> *>(block);
    run_block(*ops, 0);
    return nullptr;
}

// Collects a child and says what the kernel said of it.
void collected(const Op &op, pid_t pid, int status)
{
    if (pid > 0)
        reaped.push_back(pid);
    note("waited " + std::to_string(getpid()) + " " + std::to_string(op.index) + " " + std::to_string(pid) + " " +
         (pid <= 0 ? "none" : WIFEXITED(status) ? "exited " + std::to_string(WEXITSTATUS(status))
                              : WIFSIGNALED(status) ? "killed " + std::to_string(WTERMSIG(status)) +
                                                          (WCOREDUMP(status) ? " core" : "")
                                                    : "other"));
}

void set_handler(const Op &op)
{
    struct sigaction action = {};
    const std::string &how = arg(op, 2);
    action.sa_handler = how == "handle" ? count_handler : how == "ignore" ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (size_t n = 3; n < op.words.size(); n++) {
        const std::string &w = op.words[n];
        if (w == "restart")
            action.sa_flags |= SA_RESTART;
        else if (w == "resethand")
            action.sa_flags |= SA_RESETHAND;
        else if (w == "nodefer")
            action.sa_flags |= SA_NODEFER;
        else if (w.rfind("mask=", 0) == 0)
            sigaddset(&action.sa_mask, signal_number(w.substr(5)));
    }
    result(op, sigaction(signal_number(arg(op, 1)), &action, nullptr), errno);
}

// Reads or writes count bytes in a loop, each call's result a line of the log.
void transfer(const Op &op, bool reading)
{
    int fd = static_cast<int>(value(arg(op, 1)));
    long left = value(arg(op, 2));
    static char buffer[1 << 18];
    memset(buffer, 'x', sizeof buffer);
    while (left > 0) {
        size_t chunk = static_cast<size_t>(std::min<long>(left, sizeof buffer));
        ssize_t n = reading ? read(fd, buffer, chunk) : write(fd, buffer, chunk);
        result(op, n, errno);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        left -= n;
    }
}

// One byte and room for one descriptor: what a descriptor passed over a socket travels in.
struct FdMessage {
    char byte = 'f';
    iovec io = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    FdMessage()
    {
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete; // io and message point into the object itself
};

void pass_fd(const Op &op)
{
    int socket = static_cast<int>(value(arg(op, 1))), fd = static_cast<int>(value(arg(op, 2)));
    FdMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    result(op, sendmsg(socket, &m.message, 0), errno);
}

void take_fd(const Op &op)
{
    int socket = static_cast<int>(value(arg(op, 1)));
    FdMessage m;
    ssize_t n = recvmsg(socket, &m.message, has(op, "cloexec") ? MSG_CMSG_CLOEXEC : 0);
    result(op, n, errno);
    cmsghdr *c = CMSG_FIRSTHDR(&m.message);
    if (n > 0 && c && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
        vars[arg(op, 2)] = fd;
    }
}

// A fork, or a raw clone that behaves as one (vfork is called in place: its child may not return
// from the routine that called it).
pid_t start_child(const Op &op)
{
    const std::string &call = op.words[0];
    if (call == "fork")
        return fork();
    // A raw clone that behaves as fork, or, with "parent", makes a sibling of the caller.
    long flags = SIGCHLD | (has(op, "parent") ? CLONE_PARENT : 0);
    return static_cast<pid_t>(syscall(SYS_clone, flags, 0, 0, 0, 0));
}

void child_op(const Op &op)
{
    const std::string &call = op.words[0];
    if (call == "vfork_exit") {
        pid_t pid = vfork();
        if (pid == 0)
            _exit(static_cast<int>(value(arg(op, 2))));
        result(op, pid, errno);
        vars[arg(op, 1)] = pid;
        return;
    }
    SelfExec image("scene-vforked", op.body.empty() ? -1 : op.body.front().index);
    pid_t pid = call == "vfork" ? vfork() : start_child(op);
    if (pid == 0) {
        // A vfork's child shares its parent's memory until it execs: it execs at once.
        if (call == "vfork") {
            image.exec();
            _exit(127);
        }
        checkpoints = 0;
        run_block(op.body, 0);
        end_process();
    }
    result(op, pid, errno);
    vars[arg(op, 1)] = pid;
}

void wait_op(const Op &op)
{
    const std::string &call = op.words[0];
    int status = 0;
    pid_t pid;
    if (call == "waitall") {
        // Every child there is, until the kernel says there are none (ECHILD).
        for (;;) {
            pid = wait(&status);
            if (pid == -1 && errno == EINTR)
                continue;
            result(op, pid, errno);
            if (pid == -1)
                return;
            collected(op, pid, status);
        }
    }
    if (call == "wait") {
        do
            pid = wait(&status);
        while (pid == -1 && errno == EINTR);
    } else if (call == "waitpid") {
        do
            pid = waitpid(static_cast<pid_t>(value(arg(op, 1))), &status, has(op, "nohang") ? WNOHANG : 0);
        while (pid == -1 && errno == EINTR);
    } else {
        siginfo_t info = {};
        int r;
        do
            r = waitid(P_PID, static_cast<id_t>(value(arg(op, 1))), &info, WEXITED);
        while (r == -1 && errno == EINTR);
        pid = r == -1 ? -1 : info.si_pid;
        status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0)
                 : info.si_code == CLD_DUMPED ? info.si_status | 0x80 : info.si_status;
    }
    result(op, pid, errno);
    collected(op, pid, status);
}

void signal_op(const Op &op)
{
    const std::string &call = op.words[0];
    if (call == "kill" || call == "sigqueue" || call == "pidfd_send" || call == "tgkill") {
        long to = target(arg(op, 1));
        int sig = signal_number(arg(op, 2));
        long r;
        if (call == "kill") {
            r = kill(static_cast<pid_t>(to), sig);
        } else if (call == "tgkill") {
            r = syscall(SYS_tgkill, getpid(), gettid(), sig);
        } else if (call == "sigqueue") {
            r = sigqueue(static_cast<pid_t>(to), sig, sigval{7});
        } else {
            int pidfd = to > 0 ? static_cast<int>(syscall(SYS_pidfd_open, to, 0)) : -1;
            r = pidfd == -1 ? -1 : syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
            int error = errno;
            if (pidfd != -1)
                close(pidfd);
            errno = error;
        }
        result(op, r, errno);
    } else if (call == "raise") {
        result(op, raise(signal_number(arg(op, 1))), errno);
    } else if (call == "handler") {
        set_handler(op);
    } else if (call == "block" || call == "unblock" || call == "setmask") {
        sigset_t set = signal_set(op, 1);
        int how = call == "block" ? SIG_BLOCK : call == "unblock" ? SIG_UNBLOCK : SIG_SETMASK;
        result(op, pthread_sigmask(how, &set, nullptr) == 0 ? 0 : -1, errno);
    } else if (call == "alarm") {
        result(op, alarm(static_cast<unsigned>(value(arg(op, 1)))), 0);
    } else if (call == "setitimer") {
        long ms = value(arg(op, 1)), every = op.words.size() > 2 ? value(op.words[2]) : 0;
        itimerval timer = {{every / 1000, every % 1000 * 1000}, {ms / 1000, ms % 1000 * 1000}};
        result(op, setitimer(ITIMER_REAL, &timer, nullptr), errno);
    } else if (call == "pause") {
        result(op, pause(), errno);
    } else if (call == "sigsuspend") {
        sigset_t set = signal_set(op, 1);
        result(op, sigsuspend(&set), errno);
    } else if (call == "sigwaitinfo") {
        sigset_t set = signal_set(op, 1);
        int r;
        do
            r = sigwaitinfo(&set, nullptr);
        while (r == -1 && errno == EINTR);
        result(op, r, errno);
    } else if (call == "signalfd") {
        sigset_t set = signal_set(op, 2);
        int fd = signalfd(-1, &set, has(op, "cloexec") ? SFD_CLOEXEC : 0);
        result(op, fd, errno);
        vars[arg(op, 1)] = fd;
    } else if (call == "sfdread") {
        signalfd_siginfo info;
        ssize_t n;
        do
            n = read(static_cast<int>(value(arg(op, 1))), &info, sizeof info);
        while (n == -1 && errno == EINTR);
        result(op, n == -1 ? -1 : static_cast<long>(info.ssi_signo), errno);
    } else {
        bad("unknown operation " + call);
    }
}

void fd_op(const Op &op)
{
    const std::string &call = op.words[0];
    auto fd = [&](size_t n) { return static_cast<int>(value(arg(op, n))); };
    if (call == "pipe" || call == "pipe2") {
        int ends[2];
        int r = call == "pipe" ? pipe(ends) : pipe2(ends, has(op, "cloexec") ? O_CLOEXEC : 0);
        result(op, r, errno);
        if (r == 0)
            vars[arg(op, 1)] = ends[0], vars[arg(op, 2)] = ends[1];
    } else if (call == "dup") {
        int r = dup(fd(1));
        result(op, r, errno);
        vars[arg(op, 2)] = r;
    } else if (call == "dup2") {
        result(op, dup2(fd(1), fd(2)), errno);
    } else if (call == "dup3") {
        result(op, dup3(fd(1), fd(2), has(op, "cloexec") ? O_CLOEXEC : 0), errno);
    } else if (call == "dupfd") {
        int r = fcntl(fd(1), has(op, "cloexec") ? F_DUPFD_CLOEXEC : F_DUPFD, fd(2));
        result(op, r, errno);
        vars[arg(op, 3)] = r;
    } else if (call == "setfd") {
        result(op, fcntl(fd(1), F_SETFD, value(arg(op, 2)) ? FD_CLOEXEC : 0), errno);
    } else if (call == "close") {
        result(op, close(fd(1)), errno);
    } else if (call == "close_range") {
        result(op, static_cast<long>(syscall(SYS_close_range, fd(1), fd(2), has(op, "cloexec") ? 4 /* CLOSE_RANGE_CLOEXEC */ : 0)), errno);
    } else if (call == "mkfifo") {
        result(op, mkfifo(arg(op, 1).c_str(), 0600), errno);
    } else if (call == "unlink") {
        result(op, unlink(arg(op, 1).c_str()), errno);
    } else if (call == "open") {
        const std::string &mode = arg(op, 3);
        int flags = mode == "r" ? O_RDONLY : mode == "w" ? O_WRONLY : O_RDWR;
        flags |= has(op, "nonblock") ? O_NONBLOCK : 0;
        flags |= has(op, "cloexec") ? O_CLOEXEC : 0;
        // /dev/fd/N and /proc/self/fd/N: the path of a descriptor the script names.
        std::string path = arg(op, 2);
        if (path.rfind("fd:", 0) == 0)
            path = "/dev/fd/" + std::to_string(value(path.substr(3)));
        else if (path.rfind("procfd:", 0) == 0)
            path = "/proc/self/fd/" + std::to_string(value(path.substr(7)));
        // A FIFO's open waits for its other side, and a handler without SA_RESTART ends that wait:
        // opened again, so that the other side is not left waiting for ever.
        int r;
        while ((r = open(path.c_str(), flags)) == -1 && errno == EINTR)
            result(op, r, errno);
        result(op, r, errno);
        vars[arg(op, 1)] = r;
    } else if (call == "socketpair") {
        int ends[2];
        int r = socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
        result(op, r, errno);
        if (r == 0)
            vars[arg(op, 1)] = ends[0], vars[arg(op, 2)] = ends[1];
    } else if (call == "sendfd") {
        pass_fd(op);
    } else if (call == "recvfd") {
        take_fd(op);
    } else if (call == "ready") {
        // One byte that tells the parent this process has written down every call before: the
        // parent kills it next, so the write's line goes into the log before the write. The parent
        // reads that byte before its signal, which proves the write was made, whole.
        note("op " + std::to_string(getpid()) + " " + std::to_string(op.index) + " write 1 0");
        if (write(fd(1), "r", 1) != 1)
            bad("the ready byte could not be written");
    } else if (call == "write" || call == "read") {
        transfer(op, call == "read");
    } else {
        signal_op(op);
    }
}

void run_op(const Op &op)
{
    const std::string &call = op.words[0];
    if (call == "checkpoint") {
        checkpoint(op);
    } else if (call == "fork" || call == "vfork" || call == "clone" || call == "vfork_exit") {
        child_op(op);
    } else if (call == "thread") {
        pthread_t thread;
        int r = pthread_create(&thread, nullptr, thread_main, const_cast<std::vector<Op> *>(&op.body));
        result(op, r == 0 ? 0 : -1, r);
        if (r == 0)
            pthread_join(thread, nullptr);
    } else if (call == "exec_missing") {
        char *argv[] = {const_cast<char *>("missing"), nullptr};
        result(op, execv("/nonexistent/scene-missing", argv), errno);
    } else if (call == "exit" || call == "_exit") {
        note("end " + std::to_string(getpid()) + " " + arg(op, 1));
        if (call == "exit")
            exit(static_cast<int>(value(arg(op, 1))));
        _exit(static_cast<int>(value(arg(op, 1))));
    } else if (call == "abort") {
        abort();
    } else if (call == "wait" || call == "waitpid" || call == "waitid" || call == "waitall") {
        wait_op(op);
    } else if (call == "setsid") {
        pid_t r = setsid();
        result(op, r, errno);
        if (r != -1 && !vars.count("scene_group"))
            vars["scene_group"] = r;
    } else if (call == "setpgid") {
        int r = setpgid(0, 0);
        result(op, r, errno);
        if (r == 0 && !vars.count("scene_group"))
            vars["scene_group"] = getpid();
    } else if (call == "sleep") {
        long ms = value(arg(op, 1));
        struct timespec span = {ms / 1000, ms % 1000 * 1000000L};
        result(op, nanosleep(&span, nullptr), errno);
    } else {
        fd_op(op);
    }
}

void run_block(const std::vector<Op> &ops, size_t from)
{
    for (size_t n = from; n < ops.size(); n++) {
        if (ops[n].words[0] != "exec") {
            run_op(ops[n]);
            continue;
        }
        // The rest of this block runs in the new image, from the operation after the exec.
        SelfExec image(arg(ops[n], 1), n + 1 < ops.size() ? ops[n + 1].index : -1);
        result(ops[n], image.exec(), errno);
    }
}

// Reads the script into a tree of blocks, each operation numbered in order.
void parse(const std::string &text)
{
    std::vector<std::vector<Op> *> open_blocks = {&script};
    int index = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        std::vector<std::string> words;
        for (size_t b = line.find_first_not_of(" \t"); b != std::string::npos; b = line.find_first_not_of(" \t", b)) {
            size_t e = line.find_first_of(" \t", b);
            words.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
            b = e;
        }
        if (words.empty() || words[0][0] == '#')
            continue;
        if (words[0] == "}") {
            if (open_blocks.size() < 2)
                bad("a } with no block");
            open_blocks.pop_back();
            continue;
        }
        bool opens = words.back() == "{";
        if (opens)
            words.pop_back();
        open_blocks.back()->push_back({words, {}, index++});
        if (opens)
            open_blocks.push_back(&open_blocks.back()->back().body);
    }
    if (open_blocks.size() != 1)
        bad("a block never closed");
}

// The block and place of the operation with this index.
bool find(std::vector<Op> &ops, int index, std::vector<Op> *&block, size_t &place)
{
    for (size_t n = 0; n < ops.size(); n++) {
        if (ops[n].index == index) {
            block = &ops, place = n;
            return true;
        }
        if (find(ops[n].body, index, block, place))
            return true;
    }
    return false;
}

// Bounds on what a scene may take, inherited by every process of it and kept across its execs.
// A scene makes at most one process per fork operation of its script (a child runs its block and
// ends; nothing loops), and its buffers are fixed: these only catch a slip of the interpreter. The
// kernel does not hold root to RLIMIT_NPROC, so the count of processes rests on that construction.
// Under AddressSanitizer a program reserves terabytes of address space at its start, so a limit on
// it would stop the interpreter's own exec: there, the size of the files it writes and its time
// stay bounded, and its memory by construction.
void limit_resources()
{
    auto limit = [](int resource, rlim_t most) {
        rlimit now;
        if (getrlimit(resource, &now) == 0 && (now.rlim_max == RLIM_INFINITY || now.rlim_max > most)) {
            now.rlim_cur = now.rlim_max = most;
            setrlimit(resource, &now);
        }
    };
#ifndef __SANITIZE_ADDRESS__
    limit(RLIMIT_AS, 512ul << 20);
#endif
    limit(RLIMIT_FSIZE, 64ul << 20);
    limit(RLIMIT_CPU, 30);
}

} // namespace

int main(int argc, char **argv)
{
    limit_resources();
    bool resume = argc == 7 && strcmp(argv[1], "--resume") == 0;
    if (argc != 3 && !resume) {
        fprintf(stderr, "usage: scene_interp.x SCRIPT LOG\n");
        return 2;
    }
    script_path = argv[resume ? 5 : 1];
    log_path = argv[resume ? 6 : 2];
    std::string text = slurp(script_path);
    parse(text);
    if (!resume) {
        // The scene's first process, and what it started with (its caller's descriptors).
        note("start " + std::to_string(getpid()) + " 0 op=-1" + described());
        run_block(script, 0);
        end_process();
    }
    // An exec'd copy: the variables and the count of checkpoints that its former image had.
    checkpoints = atoi(argv[4]);
    for (char *item = strtok(argv[3], ","); item; item = strtok(nullptr, ","))
        if (char *eq = strchr(item, '='))
            vars[std::string(item, eq)] = atol(eq + 1);
    std::vector<Op> *block = nullptr;
    size_t place = 0;
    if (find(script, atoi(argv[2]), block, place))
        run_block(*block, place);
    end_process();
}
