// The group's sentinel. A signal sent to a process group reaches every process in it, and the
// kernel queues it on each in turn, from the newest member of the group to the oldest, before the
// sender's kill() returns. The member joins osserva's group after osserva did, so when osserva
// reads a signal sent to its group, the member's copy is queued already: pending in the member
// (its /proc status says so), or taken by it and told, or on its way (a moment's wait covers the
// step between taking and telling). A signal sent to osserva's pid alone reaches no member. So
// the rule: a signal from sender S is one sent to the group when the member got the same signal
// from S within the last second; every other one was aimed at osserva.
//
// The member blocks every signal osserva takes, as osserva does, and tells each one it takes on a
// pipe whose read end is osserva's. SIGSTOP it cannot block: under job control a group's SIGSTOP
// stops osserva and the member, while the command, in a group of its own, would run on. The
// member's parent, the keeper, in a group of its own that the stop does not reach, sees the
// member stop and stops the command's group; the SIGCONT that continues osserva's group is then
// passed on to the command's group, as any signal sent to the group is.
#include "group.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr double taken_seconds = 1; // a member's report older than this matches nothing
constexpr size_t most_taken = 64;   // reports kept that no signal of osserva's matched yet

// What the member and the keeper tell osserva: a signal the member took ('S'), its own pid
// ('M', from the keeper), or a stop of the command's group ('T').
struct Report {
    char kind;
    int sig, sender;
    double at;
};

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Whether sig is pending for the whole of process pid: its status's ShdPnd, a mask in hex.
bool pending(pid_t pid, int sig)
{
    char path[64], text[4096];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char *at = strstr(text, "\nShdPnd:");
    unsigned long long mask = 0;
    return at && sscanf(at + 8, "%llx", &mask) == 1 && sig <= 64 && (mask >> (sig - 1) & 1);
}

// Tells osserva one report; a pipe whose reader has gone ends the teller (SIGPIPE is blocked).
void tell(int to_watcher, Report r)
{
    // The whole struct goes down the pipe, its padding too: that is zeroed, not left as it was.
    Report out;
    memset(&out, 0, sizeof out);
    out.kind = r.kind;
    out.sig = r.sig;
    out.sender = r.sender;
    out.at = r.at;
    while (write(to_watcher, &out, sizeof out) == -1)
        if (errno != EINTR)
            _exit(0);
}

// The member: every signal it is sent waits blocked (its mask is osserva's) until it takes it
// and tells it. Its parent's end ends it too.
[[noreturn]] void be_member(int to_watcher, pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (;;) {
        siginfo_t si;
        int sig = sigwaitinfo(&blocked, &si);
        if (sig > 0 && si.si_code == SI_USER)
            tell(to_watcher, {'S', sig, si.si_pid, now()});
    }
}

// The keeper: in a group of its own, parent of the member, which it makes in osserva's group; it
// tells osserva the member's pid, then stops the command's group whenever the member stops.
[[noreturn]] void be_keeper(int to_watcher, pid_t watcher, pid_t command_group)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != watcher || setpgid(0, 0) == -1)
        _exit(0);
    pid_t member = fork();
    if (member == -1)
        _exit(0);
    if (member == 0) {
        if (setpgid(0, getpgid(watcher)) == -1)
            _exit(0);
        be_member(to_watcher, getppid());
    }
    tell(to_watcher, {'M', 0, member, now()});
    for (;;) {
        int status;
        pid_t p = waitpid(member, &status, WUNTRACED);
        if (p == -1 && errno == EINTR)
            continue;
        if (p == -1 || !WIFSTOPPED(status))
            _exit(0);
        // Told before the stop, so that osserva knows the command's stop for the group's.
        tell(to_watcher, {'T', WSTOPSIG(status), 0, now()});
        if (command_group > 1)
            kill(-command_group, WSTOPSIG(status));
    }
}

} // namespace

void Sentinel::start(pid_t command_group)
{
    int ends[2]; // [0] is the read end, osserva's; [1] the write end, the member's and keeper's
    if (pipe2(ends, O_CLOEXEC) == -1)
        return;
    pid_t watcher = getpid();
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        if (command_group > 1)
            be_keeper(ends[1], watcher, command_group);
        be_member(ends[1], watcher);
    }
    // Only the member and the keeper write: with our copy of the write end gone, the read end
    // sees end of file once they have ended.
    close(ends[1]);
    if (child == -1) {
        close(ends[0]);
        return;
    }
    reports_ = ends[0];
    if (command_group <= 1) {
        member_ = child;
    } else {
        keeper_ = child;
        Report r;
        ssize_t n;
        while ((n = read(reports_, &r, sizeof r)) == -1 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof r) && r.kind == 'M')
            member_ = r.sender;
    }
    fcntl(reports_, F_SETFL, O_NONBLOCK);
}

// The reports that have come, waiting up to wait_seconds for the first.
void Sentinel::read_reports(double wait_seconds)
{
    if (reports_ == -1)
        return;
    struct pollfd p = {reports_, POLLIN, 0};
    if (wait_seconds > 0 && poll(&p, 1, static_cast<int>(wait_seconds * 1000)) <= 0)
        return;
    Report r;
    while (read(reports_, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        if (r.kind == 'T')
            group_stopped_ = true;
        if (r.kind != 'S')
            continue;
        if (taken_.size() == most_taken)
            taken_.erase(taken_.begin());
        taken_.push_back({r.sig, r.sender, r.at});
    }
}

// A report of sig from sender, not too old, matches once; older ones go.
bool Sentinel::match(int sig, int sender)
{
    double t = now();
    for (auto it = taken_.begin(); it != taken_.end();) {
        if (t - it->at > taken_seconds) {
            it = taken_.erase(it);
        } else if (it->sig == sig && it->sender == sender) {
            taken_.erase(it);
            return true;
        } else {
            ++it;
        }
    }
    return false;
}

bool Sentinel::to_group(int sig, int sender)
{
    if (member_ <= 0)
        return false;
    read_reports(0);
    if (match(sig, sender))
        return true;
    // Queued on the member and not yet taken: its report comes soon. Not queued: taken and on
    // its way, or never sent to the group; a moment tells which.
    read_reports(pending(member_, sig) ? 1 : 0.01);
    read_reports(0);
    return match(sig, sender);
}

bool Sentinel::stopped_group()
{
    read_reports(0);
    bool stopped = group_stopped_;
    group_stopped_ = false;
    return stopped;
}

void Sentinel::end()
{
    if (member_ > 0)
        kill(member_, SIGKILL);
    // The keeper ends when its member has; the member is the keeper's to collect, or ours.
    pid_t ours = keeper_ > 0 ? keeper_ : member_;
    if (ours > 0)
        while (waitpid(ours, nullptr, 0) == -1 && errno == EINTR) {
        }
    if (reports_ != -1)
        close(reports_);
    member_ = keeper_ = -1;
    reports_ = -1;
    taken_.clear();
}
