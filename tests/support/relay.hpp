// What the tests of the two signal relays, varnet.x and tolvane.x, share: checking a narration in
// which several processes print at once, seeing whether a signal is pending on a process, catching
// signals that stray to the test process, and killing one process of a run at a chosen moment.
#pragma once

#include "harness.hpp"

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

// A stretch of the narration in which several processes print. Each chain is a run of lines whose
// order is guaranteed (one process, or a line and the signal it announces); chains interleave in
// whatever order the scheduler chose.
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
    std::vector<std::string> got = harness::lines(out);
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
    std::vector<std::string> want;
    for (const auto &window : windows)
        for (const auto &chain : window)
            want.insert(want.end(), chain.begin(), chain.end());
    std::vector<std::string> got = harness::lines(out);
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

// One process of a run killed (SIGKILL) at a moment of the run: once the fault rule `stop` has
// stopped it there, or else once the process `watched` is blocked in the system call `call`.
struct KillCase {
    const char *name;
    Role victim;
    const char *stop;
    Role watched;
    long call;
};
inline void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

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
        EXPECT_TRUE(r.exited(1)) << "status " << r.status << ", signal " << r.signal;
        EXPECT_EQ(r.err, "figlio " + std::to_string(c.victim) + ": terminato prima del tempo (segnale 9)\n");
        EXPECT_TRUE(r.left_statuses.empty()) << "the parent collects both children";
    }
}

// A run whose standard output cannot be written: on /dev/full, or closed.
struct OutputCase {
    const char *name, *redirect;
    int error;
};
const OutputCase output_cases[] = {
    {"FullDisk", ">/dev/full", ENOSPC},
    {"Closed", "1>&-", EBADF},
};
inline void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }
inline harness::Result run_redirected(const std::string &program, const OutputCase &c)
{
    return harness::run("/bin/sh", {.args = {"-c", std::string("exec \"$0\" ") + c.redirect, harness::bin(program)},
                                    .timeout = 60});
}

} // namespace relay
