// What the tests of the two signal relays, varnet.x and tolvane.x, share: checking a narration in
// which several processes print at once, seeing whether a signal is pending on a process, catching
// signals that stray to the test process, and the runs that both programs make the same way: a
// whole run, a parent held back, one process killed at a chosen moment, output that cannot be
// written and a failed set-up.
#pragma once

#include "harness.hpp"
#include "texts.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace relay {

// A stretch of the narration in which several processes print. Each chain is a run of lines (from
// texts.hpp, each with its newline) whose order is guaranteed (one process, or a line and the
// signal it announces); chains interleave in whatever order the scheduler chose.
using Chain = std::vector<std::string>;
using Window = std::vector<Chain>;

// True when the lines are the window's chains interleaved, every line of each chain used once.
inline bool interleaves(const std::vector<std::string> &part, const Window &window)
{
    std::vector<size_t> next(window.size(), 0);
    for (const auto &line : part) {
        size_t c = 0;
        while (c < window.size() && (next[c] == window[c].size() || window[c][next[c]] != line))
            c++;
        if (c == window.size())
            return false;
        next[c]++;
    }
    for (size_t c = 0; c < window.size(); c++)
        if (next[c] != window[c].size())
            return false;
    return true;
}

// The lines of an output, each with its newline, as texts.hpp writes them.
inline std::vector<std::string> printed_lines(const std::string &out)
{
    std::vector<std::string> got = harness::lines(out);
    for (auto &line : got)
        line += "\n";
    return got;
}

inline size_t window_size(const Window &window)
{
    size_t size = 0;
    for (const auto &chain : window)
        size += chain.size();
    return size;
}

// The terminal shows the windows one after the other, and nothing else.
inline void expect_narration(const std::string &out, const std::vector<Window> &windows)
{
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << out;
    std::vector<std::string> got = printed_lines(out);
    size_t at = 0;
    for (size_t w = 0; w < windows.size(); w++) {
        size_t size = window_size(windows[w]);
        ASSERT_LE(at + size, got.size()) << "the output ends in window " << w << ":\n" << out;
        std::vector<std::string> part(got.begin() + at, got.begin() + at + size);
        EXPECT_TRUE(interleaves(part, windows[w])) << "window " << w << " of:\n" << out;
        at += size;
    }
    EXPECT_EQ(at, got.size()) << out;
}

// Redirected output holds the same lines, each exactly once, in whatever order.
inline void expect_each_once(const std::string &out, const std::vector<Window> &windows)
{
    ASSERT_FALSE(out.empty());
    std::vector<std::string> want;
    for (const auto &window : windows)
        for (const auto &chain : window)
            want.insert(want.end(), chain.begin(), chain.end());
    std::vector<std::string> got = printed_lines(out);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << out;
    EXPECT_EQ(out.back(), '\n');
}

// Polls until the condition holds or the seconds are up; tells which.
template <typename Condition> bool wait_until(Condition condition, double seconds)
{
    double end = harness::now() + seconds;
    while (!condition()) {
        if (harness::now() > end)
            return false;
        usleep(10'000);
    }
    return true;
}

// Whether a signal sent to the process is pending: sent, and not yet handled.
inline bool pending(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long long mask = 0;
    while (std::getline(status, line))
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
            mask |= std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

// Whether the process is inside the system call with this number now (/proc's "syscall" file
// starts with it; "running" or -1 when it is in none).
inline bool in_call(pid_t pid, long number)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long current = -1;
    return (file >> current) && current == number;
}

// Whether a signal is blocked in the process now. Inside sigsuspend this is the wait's own mask.
inline bool blocked(pid_t pid, int sig)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// The harness adopts every orphan of a program, so a child that signals "its parent" after the
// parent has gone signals the test process. These count such signals instead of dying of them.
inline volatile sig_atomic_t strays = 0;
inline void count_stray(int)
{
    strays = strays + 1;
}
inline void catch_strays()
{
    strays = 0;
    signal(SIGUSR1, count_stray);
    signal(SIGUSR2, count_stray);
}

// The system call that a process is blocked in, as /proc shows it (its number), or -1 while it
// runs or once it has gone.
inline long blocked_in(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    file >> call;
    return file ? call : -1;
}

// The three processes of a run.
enum Role { parent, first, second };

// A whole run on a terminal (every line in narration order) or on a pipe (each line once), which
// takes from at_least to at_most seconds.
inline void expect_whole_run(const std::string &program, bool pty, const std::vector<Window> &narration,
                             double at_least, double at_most)
{
    auto r = harness::run(program, {.pty = pty, .timeout = 60});
    if (pty)
        expect_narration(r.out, narration);
    else
        expect_each_once(r.out, narration);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_FALSE(r.tree_killed);
    EXPECT_GE(r.seconds, at_least);
    EXPECT_LT(r.seconds, at_most);
}

// A SIGCHLD comes while the parent's report of a signal waits to be written, as it does when the
// sender ends at once and the terminal is slow to take the report. The sender stops right before
// its kill (fault); the terminal's output is stopped (Ctrl-S), and the sender goes on, signals and
// ends. Once the parent waits in its write, a SIGCHLD is sent to it (the sender's own may have
// come a moment before, so one more makes it certain). The write must go on when the output does
// (Ctrl-Q), not fail: the whole narration, status 0.
inline void expect_report_outlasts_a_childs_end(const std::string &program, const std::string &sender,
                                                const std::vector<Window> &narration)
{
    harness::Process p(program, {.pty = true, .timeout = 60, .faults = sender + ":kill:1:STOP"});
    pid_t stopped = harness::wait_for_stopped(p.pid(), 30);
    ASSERT_NE(stopped, -1) << "the sender stops before its kill";
    p.type("\x13");
    usleep(200'000); // the terminal takes the key in its own time
    kill(stopped, SIGCONT);
    EXPECT_TRUE(wait_until([&] { return in_call(p.pid(), SYS_write); }, 10 * harness::slowdown()))
        << "the parent's report waits for the terminal";
    kill(p.pid(), SIGCHLD);
    usleep(300'000);
    p.type("\x11");
    auto r = p.wait();
    expect_narration(r.out, narration);
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_FALSE(r.tree_killed);
}

// The parent stops right after creating its first child (before its second fork), so before it
// waits; it goes on only after the first child's SIGUSR1 has come (within `seconds`). The signal
// must be held for the wait, not spent before it: else the parent would wait for ever.
inline void expect_late_parent(const std::string &program, double seconds, const std::vector<Window> &narration)
{
    harness::Process p(program, {.pty = true, .timeout = 60, .faults = "0:fork:2:STOP"});
    ASSERT_EQ(harness::wait_for_stopped(p.pid()), p.pid()) << "the parent itself stops";
    EXPECT_EQ(harness::children(p.pid()).size(), 1u);
    EXPECT_TRUE(wait_until([&] { return pending(p.pid(), SIGUSR1); }, seconds));
    usleep(500'000);
    kill(p.pid(), SIGCONT);
    auto r = p.wait();
    expect_narration(r.out, narration);
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_FALSE(r.tree_killed);
}

// One process of a run killed (SIGKILL) at a moment of the run: once the fault rule `stop` has
// stopped it there, or else once the process `watched` is blocked in the system call `call`.
struct KillCase {
    const char *name;
    Role victim;
    const char *stop;
    Role watched;
    long call;
};

// Runs the program, kills the victim at its moment, and checks that the run still ends at once and
// leaves nothing behind: a killed parent takes its children with it; a killed child is reported by
// the parent, which ends the other child, collects both and fails.
inline void kill_at(const std::string &program, const KillCase &c)
{
    using namespace harness;
    catch_strays();
    // The parent stops before its second fork, so that its only child is the first one.
    std::string faults = std::string("0:fork:2:STOP") + (c.stop ? std::string(";") + c.stop : "");
    double start = now();
    Process p(program, {.timeout = 60, .faults = faults});
    ASSERT_EQ(wait_for_stopped(p.pid()), p.pid());
    std::vector<ChildInfo> found = children(p.pid());
    ASSERT_EQ(found.size(), 1u);
    pid_t role[3] = {p.pid(), found[0].pid, -1};
    kill(p.pid(), SIGCONT);
    ASSERT_TRUE(wait_until([&] {
        for (const auto &child : children(p.pid()))
            if (child.pid != role[first])
                role[second] = child.pid;
        return role[second] != -1;
    }, 10 * slowdown()));
    if (c.stop) {
        ASSERT_EQ(wait_for_stopped(p.pid(), 30), role[c.victim]) << "the rule stops the victim";
    } else {
        ASSERT_TRUE(wait_until([&] { return blocked_in(role[c.watched]) == c.call; }, 30 * slowdown()))
            << "the moment never came";
    }
    double killed = now() - start;
    kill(role[c.victim], SIGKILL);
    Result r = p.wait();
    EXPECT_FALSE(r.timed_out || r.tree_killed) << "a process waited for ever";
    EXPECT_LT(r.tree_seconds - killed, 4 * slowdown()) << "the run went on after the kill";
    EXPECT_EQ(strays, 0);
    if (c.victim == parent) {
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_TRUE(r.exited(1)) << r.ending();
        EXPECT_EQ(r.err, texts::child_killed_early(c.victim, SIGKILL));
        EXPECT_TRUE(r.left_statuses.empty()) << "the parent collects both children";
    }
}

// Output that cannot be written fails each process that prints. The child that prints last before
// it signals (`teller`) tells first; the parent then reports it as ended early, ends the other
// child, and tells of its own output.
inline void expect_unwritable(const std::string &program, const harness::UnwritableCase &c, int teller)
{
    auto r = harness::run(program, {.timeout = 60, .std_files = {{1, c.file}}});
    EXPECT_EQ(r.err, harness::report("stdout", c.error) + texts::child_exited_early(teller, 1) +
                         harness::report("stdout", c.error));
    EXPECT_TRUE(r.exited(1)) << r.ending();
    EXPECT_FALSE(r.tree_killed);
}

// Each failed process creation, or signal set-up, of the parent. Each rule counts the parent's calls
// of its kind: its first or second fork, its one sigprocmask and its one sigaction.
struct FaultCase {
    const char *name, *faults;
    std::string err;
};
inline const FaultCase fault_cases[] = {
    {"FirstFork", "0:fork:1:EAGAIN", harness::report("fork: figlio 1\n", EAGAIN)},
    {"SecondFork", "0:fork:2:EAGAIN", harness::report("fork: figlio 2\n", EAGAIN)},
    {"Sigprocmask", "0:sigprocmask:1:EINVAL", harness::report("sigprocmask", EINVAL)},
    {"Sigaction", "0:sigaction:1:EINVAL", harness::report("sigaction", EINVAL)},
};

// The report after the parent's first line, status 1, and no first child left running: the whole
// run ends within `seconds`, before the first child would have signalled.
inline void expect_failed_start(const std::string &program, const FaultCase &c, const std::string &first_line,
                                double seconds)
{
    catch_strays();
    auto r = harness::run(program, {.faults = c.faults});
    EXPECT_EQ(r.out, first_line);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(1)) << r.ending();
    EXPECT_FALSE(r.tree_killed);
    EXPECT_LT(r.tree_seconds, seconds);
    EXPECT_EQ(strays, 0);
}

// Each child asks the kernel to end it with the parent (prctl): that call made to fail in both
// children, each that gets that far reports it and ends with status 1 before its first line; the
// parent tells of the first it collects (either: the two fail at once), ends the other and ends
// with status 1, maybe before its second line. ("*": the parent makes no such call.)
inline void expect_untied_children(const std::string &program, const std::string &registers,
                                   const std::string &created)
{
    catch_strays();
    auto r = harness::run(program, {.timeout = 30, .faults = "*:prctl:1:EINVAL"});
    EXPECT_TRUE(r.out == registers || r.out == registers + created) << r.out;
    const std::string report = harness::report("prctl", EINVAL);
    int reports = 0, told = 0;
    for (const std::string &line : harness::lines(r.err)) {
        if (line + "\n" == report)
            reports++;
        else if (line + "\n" == texts::child_exited_early(1, 1) || line + "\n" == texts::child_exited_early(2, 1))
            told++;
        else
            ADD_FAILURE() << "unexpected line \"" << line << "\" in:\n" << r.err;
    }
    EXPECT_TRUE(reports == 1 || reports == 2) << r.err;
    EXPECT_EQ(told, 1) << r.err;
    EXPECT_TRUE(r.exited(1)) << r.ending();
    EXPECT_FALSE(r.tree_killed);
    EXPECT_EQ(strays, 0);
}

using harness::PrintTo;

} // namespace relay
