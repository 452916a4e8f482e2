// tolvane.x as its users run it: the whole narration on a terminal and redirected, a parent held
// back while its first child signals, each process killed mid-run, output that cannot be written,
// and the failed process creations. A normal run takes about 15 seconds, so each run checks all
// that belongs to it.
#include "harness.hpp"
#include "relay.hpp"
#include "texts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>

using namespace harness;
using relay::Window;

namespace {

using namespace texts::tolvane;
using texts::report_10, texts::report_12;

// From the relay of the question on, the same in every run that completes. The four reports come
// in order: the parent's for 10 (before), the second child's for 10, the parent's for 12, the first
// child's for 12; the parent's last line only after both children have ended.
const std::vector<Window> from_relay = {
    {{passes_question, report_10}},
    {{answers, report_12, passes_answer}},
    {{waits}, {report_12, woken}},
    {{leaves}},
};

std::vector<Window> with_relay(std::vector<Window> start)
{
    start.insert(start.end(), from_relay.begin(), from_relay.end());
    return start;
}

// At once the parent's and both children's opening lines; at 5 s the question, its report in the
// parent beside the first child's waiting line; at 10 s the relay; at 15 s the answer.
const std::vector<Window> narration = with_relay({
    {{registers}},
    {{created}, {first_registers}, {second_registers}},
    {{asks}},
    {{first_waits}, {report_10}},
});

} // namespace

TEST(TolvaneTerminal, FullNarrationInOrder)
{
    relay::expect_whole_run("tolvane.x", true, narration, 14, 45);
}

TEST(TolvaneTerminal, ReportOutlastsTheSendersEnd)
{
    relay::expect_report_outlasts_a_childs_end("tolvane.x", "0.2", narration);
}

TEST(TolvaneRedirected, EachLineOnce)
{
    relay::expect_whole_run("tolvane.x", false, narration, 14, 45);
}

// The parent is held before its second fork while its first child asks its question.
TEST(TolvaneLateParent, QuestionHeldUntilTheWait)
{
    relay::expect_late_parent("tolvane.x", 20, with_relay({
        {{registers}},
        {{first_registers, asks, first_waits}},
        {{created, report_10}, {second_registers}},
    }));
}

// Each wait lets in only the signal it is for and holds the other back, so that neither can be
// taken for the other: the parent and the second child wait for the question (SIGUSR1) with SIGUSR2
// blocked, the first child waits for the answer (SIGUSR2) with SIGUSR1 blocked.
TEST(TolvaneWaits, EachHoldsTheOtherSignalBack)
{
    if (slowdown() > 1)
        GTEST_SKIP() << "under valgrind the program's own signal mask is not what /proc shows";
    Process p("tolvane.x", {.timeout = 60});
    auto in_wait = [](pid_t pid) { return relay::blocked_in(pid) == SYS_rt_sigsuspend; };
    auto holds = [](pid_t pid, int let_in, int held) {
        return !relay::blocked(pid, let_in) && relay::blocked(pid, held);
    };
    pid_t parent = p.pid();
    ASSERT_TRUE(relay::wait_until([&] { return in_wait(parent); }, 10));
    EXPECT_TRUE(holds(parent, SIGUSR1, SIGUSR2));
    // The second child waits from its start; the first sleeps first, then waits for the answer.
    pid_t first = -1, second = -1;
    ASSERT_TRUE(relay::wait_until([&] {
        for (const ChildInfo &c : children(parent))
            (in_wait(c.pid) ? second : first) = c.pid;
        return first != -1 && second != -1 && first != second;
    }, 10));
    EXPECT_TRUE(holds(second, SIGUSR1, SIGUSR2));
    ASSERT_TRUE(relay::wait_until([&] { return in_wait(first); }, 20));
    EXPECT_TRUE(holds(first, SIGUSR2, SIGUSR1));
    EXPECT_TRUE(p.wait().exited(0));
}

// Each process killed at each stage of the run: the rest of the run ends at once, and nothing
// waits for ever for a signal that can no longer come. The parent's own delay is cut short too.
// The parent's wait for the answer is the moment the second child sleeps before answering. A stop
// rule counts the calls of its kind in its process: the parent's first kill passes the question
// on, its second the answer; each child's first kill is its own signal.
const relay::KillCase kill_cases[] = {
    {"ParentWhileItWaitsForTheQuestion", relay::parent, nullptr, relay::parent, SYS_rt_sigsuspend},
    {"ParentWhileItSleeps", relay::parent, nullptr, relay::parent, SYS_rt_sigtimedwait},
    {"ParentBeforeItPassesTheQuestion", relay::parent, "0:kill:1:STOP"},
    {"ParentWhileItWaitsForTheAnswer", relay::parent, nullptr, relay::second, SYS_clock_nanosleep},
    {"ParentBeforeItPassesTheAnswer", relay::parent, "0:kill:2:STOP"},
    {"FirstChildWhileItSleeps", relay::first, nullptr, relay::first, SYS_clock_nanosleep},
    {"FirstChildBeforeItAsks", relay::first, "0.1:kill:1:STOP"},
    {"FirstChildWhileItWaits", relay::first, nullptr, relay::first, SYS_rt_sigsuspend},
    {"SecondChildWhileItWaits", relay::second, nullptr, relay::second, SYS_rt_sigsuspend},
    {"SecondChildWhileTheParentSleeps", relay::second, nullptr, relay::parent, SYS_rt_sigtimedwait},
    {"SecondChildWhileItSleeps", relay::second, nullptr, relay::second, SYS_clock_nanosleep},
    {"SecondChildBeforeItAnswers", relay::second, "0.2:kill:1:STOP"},
};
class Kill : public testing::TestWithParam<relay::KillCase> {};
TEST_P(Kill, RunEndsAtOnce)
{
    relay::kill_at("tolvane.x", GetParam());
}
INSTANTIATE_TEST_SUITE_P(Tolvane, Kill, testing::ValuesIn(kill_cases), case_name);

// The second child prints its last line before it answers, so it tells first.
class Output : public testing::TestWithParam<UnwritableCase> {};
TEST_P(Output, EachProcessReportsAndTheRunFails)
{
    relay::expect_unwritable("tolvane.x", GetParam(), 2);
}
INSTANTIATE_TEST_SUITE_P(Tolvane, Output, testing::ValuesIn(unwritable_cases), case_name);

// The first child would ask its question 5 seconds after its start.
class Faults : public testing::TestWithParam<relay::FaultCase> {};
TEST_P(Faults, Run)
{
    relay::expect_failed_start("tolvane.x", GetParam(), registers, 4);
}
INSTANTIATE_TEST_SUITE_P(Tolvane, Faults, testing::ValuesIn(relay::fault_cases), case_name);

TEST(ChildFaults, PrctlInBothChildren)
{
    relay::expect_untied_children("tolvane.x", registers, created);
}
