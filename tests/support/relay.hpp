// What the tests of the two signal relays, varnet.x and tolvane.x, share: checking a narration in
// which several processes print at once, seeing whether a signal is pending on a process, and
// catching signals that stray to the test process.
#pragma once

#include "harness.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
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

} // namespace relay
