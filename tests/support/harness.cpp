#include "harness.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

extern char **environ;

namespace harness {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Once per test process: become the subreaper of every orphan below us, and survive writing into a
// pipe whose reader has gone (a program that ends without reading its input).
void setup_process()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
        fail("prctl");
    signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> make_env(const Options &o)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.emplace_back(*e);
    auto set = [&env](const std::string &entry) {
        std::string name = entry.substr(0, entry.find('='));
        std::erase_if(env, [&](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (entry.find('=') != std::string::npos)
            env.push_back(entry);
    };
    if (!o.faults.empty()) {
        // LD_PRELOAD splits its list at spaces and colons, so a library in a folder whose path has
        // one ("~/OS lab") is named by its file name alone, and the loader looks for it along
        // LD_LIBRARY_PATH, which splits at colons only.
        std::filesystem::path fault = FAULT_LIB;
        if (fault.string().find_first_of(" :") == std::string::npos) {
            set("LD_PRELOAD=" + fault.string());
        } else {
            const char *search = getenv("LD_LIBRARY_PATH");
            set("LD_PRELOAD=" + fault.filename().string());
            set("LD_LIBRARY_PATH=" + fault.parent_path().string() + (search && *search ? std::string(":") + search : ""));
        }
        set("FAULT_RULES=" + o.faults);
        set("FAULT_IMAGE");
        // The sanitizer runtime wants to be first in the list of libraries; the fault library is
        // preloaded before it on purpose, so that its wrappers see the program's calls first.
        const char *asan = getenv("ASAN_OPTIONS");
        set(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
    }
    for (const auto &e : o.env)
        set(e);
    return env;
}

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        fail("fcntl");
}

// In the new process, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_child(const Options &o, const char *path, char *const argv[], char *const envp[],
                              int in, int out, int err)
{
    if (!o.pty) {
        setpgid(0, 0);
        if (dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1)
            _exit(126);
    } else if (login_tty(in) == -1) { // a new session with the terminal as its controlling one
        _exit(126);
    }
    // The files first, while 0, 1 and 2 are all open (so that no open lands on one), then the closes.
    for (const auto &[fd, file] : o.std_files) {
        if (file.empty())
            continue;
        int f = open(file.c_str(), fd == 0 ? O_RDONLY : O_WRONLY);
        if (f == -1 || dup2(f, fd) == -1)
            _exit(126);
        close(f);
    }
    for (const auto &[fd, file] : o.std_files)
        if (file.empty())
            close(fd);
    // Nothing of the test process leaks into the program, but what the test asks to keep.
    int highest = 2;
    for (int fd : o.keep_fds)
        highest = fd > highest ? fd : highest;
    for (int fd = 3; fd <= highest; fd++) {
        bool keep = false;
        for (int k : o.keep_fds)
            keep = keep || k == fd;
        if (!keep)
            close(fd);
        else
            fcntl(fd, F_SETFD, 0);
    }
    syscall(SYS_close_range, highest + 1, ~0U, 0);
    // Default dispositions and an empty mask, whatever the test process had.
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) == -1)
        _exit(126);
    execve(path, argv, envp);
    _exit(127);
}

} // namespace

double slowdown()
{
    const char *logs = getenv("HARNESS_VALGRIND");
    return logs && *logs ? 20 : 1;
}

namespace {

// One process as /proc/PID/stat shows it.
struct ProcStat {
    ChildInfo info;
    pid_t ppid, pgrp;
};

// Every process on the machine; one that ends while being read is simply left out.
std::vector<ProcStat> all_processes()
{
    std::vector<ProcStat> found;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text))
            continue;
        // "pid (comm) state ppid pgrp ...": comm may hold anything, so it ends at the last ')'.
        size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        ProcStat p;
        if (sscanf(text.c_str() + close + 1, " %c %d %d", &p.info.state, &p.ppid, &p.pgrp) != 3)
            continue;
        p.info.pid = std::stoi(text);
        p.info.comm = text.substr(open + 1, close - open - 1);
        found.push_back(p);
    }
    return found;
}

} // namespace

std::vector<ChildInfo> children(pid_t parent)
{
    std::vector<ChildInfo> found;
    for (const auto &p : all_processes())
        if (p.ppid == parent)
            found.push_back(p.info);
    return found;
}

DescriptorInfo descriptor(pid_t pid, int fd)
{
    DescriptorInfo info;
    std::string process = "/proc/" + std::to_string(pid), number = std::to_string(fd);
    std::error_code error;
    info.target = std::filesystem::read_symlink(process + "/fd/" + number, error).string();
    if (error)
        return {};
    // "pos: 0", then "flags: 0100001" in octal, then more.
    std::ifstream fdinfo(process + "/fdinfo/" + number);
    std::string word;
    while (fdinfo >> word)
        if (word == "flags:" && fdinfo >> std::oct >> info.flags)
            break;
    return info;
}

pid_t wait_for_stopped(pid_t group, double timeout)
{
    double deadline = now() + timeout * slowdown();
    while (now() < deadline) {
        for (const auto &p : all_processes())
            if (p.pgrp == group && p.info.state == 'T')
                return p.info.pid;
        usleep(5000);
    }
    return -1;
}

pid_t wait_for_child(pid_t parent, const std::string &comm, double timeout)
{
    double deadline = now() + timeout * slowdown();
    while (now() < deadline) {
        for (const auto &c : children(parent))
            if (c.comm == comm && c.state != 'Z')
                return c.pid;
        usleep(5000);
    }
    return -1;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

std::string bin(const std::string &name)
{
    return name.find('/') == std::string::npos ? std::string(BIN_DIR) + "/" + name : name;
}

Process::Process(const std::string &program, const Options &options) : options_(options)
{
    options_.timeout *= slowdown();
    setup_process();
    std::string path = bin(program);
    std::string argv0 = path.substr(path.rfind('/') + 1);
    std::vector<std::string> args{argv0};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // Under HARNESS_VALGRIND=1 our own programs run under memcheck, followed into their children
    // and into the programs of ours that they start. Its reports go to the program's standard
    // error and an error changes the exit status, so the test that saw it fails. (A log file would
    // take a descriptor of the program's own, and shift the numbers that pipes get.)
    if (const char *on = getenv("HARNESS_VALGRIND"); on && *on && path.rfind(BIN_DIR, 0) == 0) {
        args = {"valgrind", "--quiet", "--trace-children=yes", "--trace-children-skip=/usr/*,/bin/*,*/showfds.x",
                "--error-exitcode=99", "--log-fd=2", path};
        args.insert(args.end(), options.args.begin(), options.args.end());
        // The launcher itself, not the distribution's wrapper script: a shell would run first, and
        // the fault rules would meet its calls.
        path = access("/usr/bin/valgrind.bin", X_OK) == 0 ? "/usr/bin/valgrind.bin" : "/usr/bin/valgrind";
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = make_env(options);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    start_ = now();
    if (options.pty) {
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1)
            fail("openpty");
        // Set the terminal up before anything is written to it, so that no input is ever echoed
        // and the program's bytes arrive as they are ("\n" is not turned into "\r\n").
        struct termios t;
        if (tcgetattr(slave, &t) == -1)
            fail("tcgetattr");
        t.c_lflag &= ~(ECHO | ECHONL);
        t.c_oflag &= ~ONLCR;
        if (tcsetattr(slave, TCSANOW, &t) == -1)
            fail("tcsetattr");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        pid_ = fork();
        if (pid_ == -1)
            fail("fork");
        if (pid_ == 0)
            start_child(options, path.c_str(), argv.data(), envp.data(), slave, -1, -1);
        close(slave);
        out_ = master;
        keys_ = fcntl(master, F_DUPFD_CLOEXEC, 0);
        if (keys_ == -1)
            fail("fcntl");
    } else {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1)
            fail("pipe2");
        pid_ = fork();
        if (pid_ == -1)
            fail("fork");
        if (pid_ == 0)
            start_child(options, path.c_str(), argv.data(), envp.data(), in[0], out[1], err[1]);
        // Both sides set the group, so that it exists before anyone signals it.
        setpgid(pid_, pid_);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    set_nonblocking(out_);
    if (err_ != -1)
        set_nonblocking(err_);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ == -1)
        fail("pidfd_open");
    thread_ = std::thread([this] { pump(); });
}

Process::~Process()
{
    if (!waited_)
        wait();
}

// The program's time is counted from its start: first its own end, then that of everything it left
// in its process group, and at the bound whatever is still running is killed.
void Process::pump()
{
    const double deadline = start_ + options_.timeout;
    exchange(deadline);
    collect_group(deadline);
    result_.tree_seconds = now() - start_;
    close(pidfd_);
}

// How the program itself ended, from its wait status.
void Process::ended(int status)
{
    result_.seconds = now() - start_;
    if (WIFEXITED(status))
        result_.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result_.signal = WTERMSIG(status);
}

// Feeds the input and drains the outputs until both outputs are closed and the program has been
// collected; at the deadline it kills the process group and collects the program.
void Process::exchange(double deadline)
{
    size_t written = 0;
    bool main_done = false;
    int in = in_; // -1 on a pty, where the input goes to the master side, out_
    if (in != -1 && options_.input.empty()) {
        close(in);
        in = -1;
    }
    if (in != -1)
        set_nonblocking(in);
    int out = out_, err = err_;
    auto drain = [](int &fd, std::string &into) {
        char buffer[65536];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                into.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == -1 && (errno == EAGAIN || errno == EINTR))
                return;
            // End of file, or EIO from a pty master once no process holds the terminal.
            close(fd);
            fd = -1;
            return;
        }
    };
    while (out != -1 || err != -1 || !main_done) {
        double left = deadline - now();
        if (left <= 0) {
            if (!main_done)
                result_.timed_out = true;
            else
                result_.tree_killed = true;
            kill(-pid_, SIGKILL);
            if (!main_done)
                kill(pid_, SIGKILL);
            break;
        }
        pollfd fds[4];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
        if (out != -1)
            fds[i_out = n++] = {out, POLLIN, 0};
        if (err != -1)
            fds[i_err = n++] = {err, POLLIN, 0};
        int target = options_.pty ? out : in;
        size_t typed = typed_by_now();
        bool want_write = target != -1 && written < typed;
        if (want_write && options_.pty)
            fds[i_out].events |= POLLOUT;
        else if (want_write)
            fds[i_in = n++] = {in, POLLOUT, 0};
        if (!main_done)
            fds[i_pid = n++] = {pidfd_, POLLIN, 0};
        int ms = static_cast<int>(left * 1000) + 1;
        if (poll(fds, n, ms) == -1) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        auto ready = [&](int i, short what) { return i != -1 && (fds[i].revents & (what | POLLHUP | POLLERR)); };
        if (want_write && (options_.pty ? ready(i_out, POLLOUT) : ready(i_in, POLLOUT))) {
            ssize_t w = write(target, options_.input.data() + written, typed - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            else if (w == -1 && errno != EAGAIN && errno != EINTR)
                written = options_.input.size(); // the reader has gone
            if (written == options_.input.size() && !options_.pty) {
                close(in);
                in = -1;
            }
        }
        if (ready(i_out, POLLIN))
            drain(out, result_.out);
        if (ready(i_err, POLLIN))
            drain(err, result_.err);
        if (ready(i_pid, POLLIN)) {
            int status;
            if (waitpid(pid_, &status, 0) == pid_) {
                main_done = true;
                ended(status);
            }
        }
    }
    for (int fd : {in, out, err})
        if (fd != -1)
            close(fd);
    // Only the time bound leaves the loop before the program ended: it was killed.
    if (!main_done) {
        waitpid(pid_, nullptr, 0);
        result_.seconds = now() - start_;
        result_.signal = SIGKILL;
    }
}

// Collects what the program left behind in its group (it was re-parented to us), killing what is
// still there at the deadline.
void Process::collect_group(double deadline)
{
    for (;;) {
        int status;
        pid_t p = waitpid(-pid_, &status, WNOHANG);
        if (p > 0) {
            result_.left_statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            continue;
        }
        if (p == -1)
            return; // no process of the group is left
        if (now() >= deadline) {
            result_.tree_killed = true;
            kill(-pid_, SIGKILL);
            while (waitpid(-pid_, nullptr, 0) > 0) {
            }
            return;
        }
        usleep(2000);
    }
}

std::string Result::ending() const
{
    std::string how = signal != 0 ? "signal " + std::to_string(signal) : "status " + std::to_string(status);
    return timed_out ? "timed out (" + how + ")" : how;
}

// How much of the input the user has typed by now: all of it, or with a prompt the lines that the
// prompts received so far asked for.
size_t Process::typed_by_now() const
{
    const std::string &prompt = options_.prompt, &input = options_.input;
    if (prompt.empty())
        return input.size();
    size_t end = 0;
    for (size_t at = result_.out.find(prompt); at != std::string::npos && end < input.size();
         at = result_.out.find(prompt, at + prompt.size())) {
        size_t newline = input.find('\n', end);
        end = newline == std::string::npos ? input.size() : newline + 1;
    }
    return end;
}

void Process::type(const std::string &bytes)
{
    if (keys_ == -1 || write(keys_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("type: no terminal to type at");
}

Result Process::wait()
{
    if (!waited_) {
        waited_ = true;
        thread_.join();
        if (keys_ != -1)
            close(keys_);
        keys_ = -1;
    }
    return result_;
}

Result run(const std::string &program, const Options &options)
{
    Process r(program, options);
    return r.wait();
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/processi-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        fail("mkdtemp");
    // As the kernel names it (/proc/PID/fd, fault rules about a file opened there): no symbolic link.
    path_ = std::filesystem::canonical(name.data()).string();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string mermaid_unavailable()
{
    if (std::string(MERMAID_NODE).empty())
        return "node was not found when the build was configured: the diagrams are not checked "
               "(Debian packages nodejs and npm, then configure again)";
    if (std::string(MERMAID_NPM).empty())
        return "npm was not found when the build was configured, so the build installed no mermaid: "
               "the diagrams are not checked (Debian package npm, then configure again)";
    for (const char *package : {"mermaid", "jsdom"})
        if (!std::filesystem::exists(std::string(MERMAID_MODULES) + "/" + package + "/package.json"))
            return std::string("the npm package ") + package + " is not in " + MERMAID_MODULES +
                   " (the build installs it with npm; its output says why it could not): the diagrams are not checked";
    return "";
}

std::vector<std::string> mermaid_errors(const std::vector<std::string> &diagrams)
{
    if (std::string why = mermaid_unavailable(); !why.empty())
        throw std::runtime_error(why);
    if (diagrams.empty())
        return {};
    // The checker reads the diagrams ended by NUL bytes, so a diagram cannot hold one.
    std::string input;
    for (const std::string &d : diagrams) {
        if (d.find('\0') != std::string::npos)
            throw std::runtime_error("a diagram that holds a NUL byte");
        input += d + '\0';
    }
    Result r = run(MERMAID_NODE, {.args = {MERMAID_CHECK, MERMAID_MODULES}, .input = input, .timeout = 60});
    std::vector<std::string> verdicts = lines(r.out);
    if (!r.exited(0) || verdicts.size() != diagrams.size())
        throw std::runtime_error("the Mermaid checker failed (" + r.ending() + "): " + r.err + r.out);
    std::vector<std::string> errors;
    for (const std::string &v : verdicts) {
        if (v == "ok") {
            errors.push_back("");
            continue;
        }
        if (v.rfind("error ", 0) != 0)
            throw std::runtime_error("the Mermaid checker said: " + v);
        // The checker writes a message on one line: its newlines as \n, its backslashes doubled.
        std::string message;
        for (size_t i = 6; i < v.size(); i++) {
            if (v[i] == '\\' && i + 1 < v.size())
                message += v[++i] == 'n' ? '\n' : v[i];
            else
                message += v[i];
        }
        errors.push_back(message);
    }
    return errors;
}

std::string mermaid_error(const std::string &diagram)
{
    return mermaid_errors({diagram})[0];
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::string report(const std::string &label, int error)
{
    return label + ": " + std::strerror(error) + "\n";
}

std::string shell_word(const std::string &word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int hold_lock(const std::string &path, double seconds)
{
    // In a sticky folder such as /tmp the kernel refuses an open with O_CREAT of a file that
    // another user owns (protected_regular), even one that everyone may read: so the file is
    // opened as it is first, and made, readable by all, only when missing. A lock needs no more
    // than a descriptor open for reading.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT) {
        mode_t mask = umask(0);
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        umask(mask);
        if (fd == -1 && errno == EEXIST) // another run made it first
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd == -1)
        fail(path);
    double deadline = now() + seconds * slowdown();
    while (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            close(fd);
            fail("flock " + path);
        }
        if (now() > deadline) {
            close(fd);
            throw std::runtime_error("another run of the suite has held " + path + " for " +
                                     std::to_string(static_cast<int>(seconds * slowdown())) + " s");
        }
        usleep(20000);
    }
    return fd;
}

namespace {

// The cases that run gandry, when CTest runs them (HARNESS_GANDRY_LOCK names the lock file), hold
// the lock across runs for their whole process: a case may leave FIFOs at the two paths on purpose
// between two runs of gandry, and no other run's gandry must come between.
int hold_gandry_lock()
{
    const char *path = getenv("HARNESS_GANDRY_LOCK");
    if (!path || !*path)
        return -1;
    try {
        return hold_lock(path, 200);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "the lock on gandry's FIFO paths: %s\n", e.what());
        std::exit(1);
    }
}

[[maybe_unused]] const int gandry_lock = hold_gandry_lock();

} // namespace

} // namespace harness
