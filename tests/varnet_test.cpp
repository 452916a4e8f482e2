// varnet.x as its users run it: the whole narration on a terminal and redirected, a parent held
// back while its first child signals, each process killed mid-run, output that cannot be written,
// and the failed process creations.
// A normal run takes about 4 seconds, so each run checks all that belongs to it.
#include "harness.hpp"
#include "hup_handler.hpp"
#include "relay.hpp"
#include "texts.hpp"

#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace harness;
using relay::Window;

namespace {

using namespace texts::varnet;

// At once the parent's and both children's opening lines; at 2 s the parent's report; at 4 s the
// relay, then the second child's report and its last line beside the parent's waiting line; and
// the parent's last line only after the second child has ended.
const std::vector<Window> narration = {
    {{registers}},
    {{created}, {first_sends}, {second_registers}},
    {{texts::report_10, relays}},
    {{waits}, {texts::report_10, handled}},
    {{leaves}},
};

} // namespace

TEST(VarnetTerminal, FullNarrationInOrder)
{
    relay::expect_whole_run("varnet.x", true, narration, 3.5, 20);
}

TEST(VarnetTerminal, ReportOutlastsTheSendersEnd)
{
    relay::expect_report_outlasts_a_childs_end("varnet.x", "0.1", narration);
}

TEST(VarnetRedirected, EachLineOnce)
{
    relay::expect_whole_run("varnet.x", false, narration, 3.5, 20);
}

// The parent is held before its second fork while its first child signals.
TEST(VarnetLateParent, SignalHeldUntilTheWait)
{
    relay::expect_late_parent("varnet.x", 10, {
        {{registers}},
        {{first_sends}},
        {{created, texts::report_10}, {second_registers}},
        {{relays}},
        {{waits}, {texts::report_10, handled}},
        {{leaves}},
    });
}

// Each process killed at each stage of the run: the rest of the run ends at once, and nothing
// waits for ever for a signal that can no longer come. A stop rule counts the calls of its kind in
// its process: a child's first kill is its signal, the parent's first its relay to the second child.
const relay::KillCase kill_cases[] = {
    {"ParentWhileItWaits", relay::parent, nullptr, relay::parent, SYS_rt_sigsuspend},
    {"ParentWhileItSleeps", relay::parent, nullptr, relay::parent, SYS_clock_nanosleep},
    {"ParentBeforeItSignals", relay::parent, "0:kill:1:STOP"},
    {"FirstChildWhileItSleeps", relay::first, nullptr, relay::first, SYS_clock_nanosleep},
    {"FirstChildBeforeItSignals", relay::first, "0.1:kill:1:STOP"},
    {"SecondChildWhileItWaits", relay::second, nullptr, relay::second, SYS_rt_sigsuspend},
    {"SecondChildWhileTheParentSleeps", relay::second, nullptr, relay::parent, SYS_clock_nanosleep},
};
class Kill : public testing::TestWithParam<relay::KillCase> {};
TEST_P(Kill, RunEndsAtOnce)
{
    relay::kill_at("varnet.x", GetParam());
}
INSTANTIATE_TEST_SUITE_P(Varnet, Kill, testing::ValuesIn(kill_cases), case_name);

// The first child prints its last line before it signals, so it tells first.
class Output : public testing::TestWithParam<UnwritableCase> {};
TEST_P(Output, EachProcessReportsAndTheRunFails)
{
    relay::expect_unwritable("varnet.x", GetParam(), 1);
}
INSTANTIATE_TEST_SUITE_P(Varnet, Output, testing::ValuesIn(unwritable_cases), case_name);

// The first child would signal 2 seconds after its start.
class Faults : public testing::TestWithParam<relay::FaultCase> {};
TEST_P(Faults, Run)
{
    relay::expect_failed_start("varnet.x", GetParam(), registers, 1.5);
}
INSTANTIATE_TEST_SUITE_P(Varnet, Faults, testing::ValuesIn(relay::fault_cases), case_name);

TEST(ChildFaults, PrctlInBothChildren)
{
    relay::expect_untied_children("varnet.x", registers, created);
}

// The report goes by the number alone: a signal that neither relay sends gets the second child's
// text. Only the routine itself can be given such a signal.
TEST(HupHandler, OtherNumbersGetTheSecondChildsText)
{
    int to_test[2];
    ASSERT_EQ(pipe(to_test), 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(to_test[1], 1);
    hup_handler(SIGHUP);
    hup_handler(SIGTERM);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(to_test[1]);
    char buffer[512];
    ssize_t n = read(to_test[0], buffer, sizeof buffer);
    close(to_test[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
              texts::signal_report(SIGHUP, 2) + texts::signal_report(SIGTERM, 2));
}
