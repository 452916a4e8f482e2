// The small routines that the launcher, the engine, the watcher and main share.
#include "system.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <climits>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {
int failures_fd = -1;
}

void say_failures_on(int fd)
{
    failures_fd = fd;
}

[[noreturn]] void fail(int status, const std::string &message)
{
    if (failures_fd == -1) {
        std::cerr << "osserva.x: " << message << "\n";
    } else {
        std::cerr.flush();
        write_all(failures_fd, "osserva.x: " + message + "\n");
    }
    exit(status);
}

[[noreturn]] void fail_errno(int status, const std::string &what) { fail(status, what + ": " + strerror(errno)); }

long status_field(int pid, const char *name)
{
    char path[64], text[4096];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    std::string key = "\n";
    key += name;
    key += ":";
    const char *at = strstr(text, key.c_str());
    return at ? atol(at + key.size()) : -1;
}

bool ends_by_default(int sig)
{
    switch (sig) {
    case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
    case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
        return false;
    default:
        return sig > 0 && sig < NSIG;
    }
}

void stop_as(int sig)
{
    if (sig == SIGSTOP) {
        kill(getpid(), SIGSTOP);
        return;
    }
    // Blocked, it would stay pending: let it in for the stop, then take it again.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    sigprocmask(SIG_BLOCK, &one, nullptr);
}

[[noreturn]] void end_by_signal(int sig)
{
    std::cout.flush();
    // A core of osserva's own would tell nothing of the command's, and would take its place.
    prctl(PR_SET_DUMPABLE, 0);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    sigaction(sig, &deflt, nullptr);
    // The signal is blocked (osserva takes its signals through the signalfd): raised, it waits
    // pending until the unblock, which lets it in at once.
    raise(sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    _exit(128 + sig);
}

int taken_signal(int signals)
{
    struct signalfd_siginfo si;
    if (read(signals, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
        return 0;
    int sig = static_cast<int>(si.ssi_signo);
    if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
        stop_as(sig);
        return 0;
    }
    // Our own SIGPIPE, from a write whose reader has gone, comes with the write's error.
    bool own = si.ssi_code == SI_USER && static_cast<pid_t>(si.ssi_pid) == getpid();
    return ends_by_default(sig) && !own ? sig : 0;
}

Waited write_all(int fd, const std::string &text, int signals)
{
    size_t done = 0;
    while (done < text.size()) {
        if (signals != -1) {
            struct pollfd p[2] = {{fd, POLLOUT, 0}, {signals, POLLIN, 0}};
            if (poll(p, 2, -1) == -1) {
                if (errno == EINTR)
                    continue;
                return {};
            }
            if (p[1].revents) {
                if (int sig = taken_signal(signals))
                    return {false, sig};
                continue;
            }
        }
        // With room found by poll, a pipe takes up to PIPE_BUF bytes without waiting for more.
        size_t left = text.size() - done;
        ssize_t w = write(fd, text.data() + done, signals == -1 || left < PIPE_BUF ? left : PIPE_BUF);
        if (w == -1 && errno != EINTR && errno != EAGAIN)
            return {};
        if (w > 0)
            done += static_cast<size_t>(w);
    }
    return {true, 0};
}
