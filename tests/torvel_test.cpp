// torvel.x as its users run it: its usage errors, whole sleeps timed on pipes and on a terminal,
// SIGALRM sent from outside at any moment, SIGALRM blocked or ignored by the caller, output that
// cannot be written, and its signal set-up made to fail.
#include "harness.hpp"
#include "texts.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace harness;
using namespace texts;
using harness::PrintTo;

namespace {

// A whole sleep of 2 seconds: all three lines, status 0, and the time of the sleep.
void expect_two_seconds(const Result &r)
{
    EXPECT_EQ(r.out, torvel_run(2));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_GE(r.seconds, 1.9);
    EXPECT_LT(r.seconds, 15);
}

} // namespace

// Anything but one argument with a number of seconds from 1 to INT_MAX: the usage line alone, at
// once.
struct UsageCase {
    const char *name;
    std::vector<std::string> args;
};
const UsageCase usage_cases[] = {
    {"NoArgument", {}},
    {"TwoArguments", {"1", "2"}},
    {"Zero", {"0"}},
    {"Negative", {"-3"}},
    {"NoDigits", {"x2"}},
    {"Empty", {""}},
    {"AboveIntMax", {"2147483648"}},
    {"FarTooLarge", {"99999999999"}},
    {"BeyondLong", {"99999999999999999999999"}},
};
class Usage : public testing::TestWithParam<UsageCase> {};
TEST_P(Usage, Run)
{
    const UsageCase &c = GetParam();
    auto r = run("torvel.x", {.args = c.args, .timeout = 10});
    EXPECT_EQ(r.out, torvel_usage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(1));
    EXPECT_FALSE(r.timed_out);
}
INSTANTIATE_TEST_SUITE_P(Torvel, Usage, testing::ValuesIn(usage_cases), case_name);

// Whole sleeps of 2 seconds: the argument read as atoi would read it.
struct SleepCase {
    const char *name, *arg;
    bool pty;
};
const SleepCase sleep_cases[] = {
    {"Redirected", "2", false},
    {"Terminal", "2", true},
    {"LeadingDigits", "2x", false},
    {"SpaceAndSign", " +2", false},
};
class Sleep : public testing::TestWithParam<SleepCase> {};
TEST_P(Sleep, Run)
{
    const SleepCase &c = GetParam();
    expect_two_seconds(run("torvel.x", {.args = {c.arg}, .pty = c.pty}));
}
INSTANTIATE_TEST_SUITE_P(Torvel, Sleep, testing::ValuesIn(sleep_cases), case_name);

// Any SIGALRM ends the sleep, also one sent by another process long before the alarm is due.
TEST(Signals, EarlyAlarmFromOutsideEndsTheSleep)
{
    if (slowdown() > 1)
        GTEST_SKIP() << "a signal sent at a fixed moment of a run that valgrind slows down";
    Process sleeper("torvel.x", {.args = {"10"}});
    usleep(500'000);
    ASSERT_EQ(kill(sleeper.pid(), SIGALRM), 0);
    auto r = sleeper.wait();
    EXPECT_EQ(r.out, torvel_run(10));
    EXPECT_TRUE(r.exited(0));
    EXPECT_GE(r.seconds, 0.5);
    EXPECT_LT(r.seconds, 9);
}

// The announcement is out before the sleep begins, even on a pipe: a program ended during its
// sleep has already written it.
TEST(Signals, AnnouncementIsOutBeforeTheSleep)
{
    if (slowdown() > 1)
        GTEST_SKIP() << "a signal sent at a fixed moment of a run that valgrind slows down";
    Process sleeper("torvel.x", {.args = {"10"}});
    usleep(500'000);
    ASSERT_EQ(kill(sleeper.pid(), SIGTERM), 0);
    auto r = sleeper.wait();
    EXPECT_EQ(r.out, torvel_goes_to_sleep(10));
    EXPECT_EQ(r.signal, SIGTERM);
}

// A SIGALRM sent from outside at a moment of the set-up: the program is stopped there (a fault
// rule: before its one sigaction, or its one sigsuspend), sent the signal, and continued. From the
// blocking on, the signal waits for the wait and wakes it at once: both lines, status 0, long
// before the alarm.
struct EarlyCase {
    const char *name, *stop;
};
const EarlyCase early_cases[] = {
    {"BeforeTheHandler", "0:sigaction:1:STOP"},
    {"BeforeTheWait", "0:sigsuspend:1:STOP"},
};
class Early : public testing::TestWithParam<EarlyCase> {};
TEST_P(Early, WakesTheSleep)
{
    const EarlyCase &c = GetParam();
    Process sleeper("torvel.x", {.args = {"30"}, .faults = c.stop});
    ASSERT_EQ(wait_for_stopped(sleeper.pid()), sleeper.pid());
    ASSERT_EQ(kill(sleeper.pid(), SIGALRM), 0);
    ASSERT_EQ(kill(sleeper.pid(), SIGCONT), 0);
    auto r = sleeper.wait();
    EXPECT_EQ(r.out, torvel_run(30));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_LT(r.seconds, 20);
}
INSTANTIATE_TEST_SUITE_P(Torvel, Early, testing::ValuesIn(early_cases), case_name);

// The caller leaves SIGALRM blocked or ignored (env sets that up, then starts the program): the
// sleep is the same.
struct InheritedCase {
    const char *name, *option;
};
const InheritedCase inherited_cases[] = {
    {"Blocked", "--block-signal=ALRM"},
    {"Ignored", "--ignore-signal=ALRM"},
};
class Inherited : public testing::TestWithParam<InheritedCase> {};
TEST_P(Inherited, SleepsTheSecondsAsked)
{
    const InheritedCase &c = GetParam();
    expect_two_seconds(run("/usr/bin/env", {.args = {c.option, bin("torvel.x"), "2"}}));
}
INSTANTIATE_TEST_SUITE_P(Torvel, Inherited, testing::ValuesIn(inherited_cases), case_name);

// Output that cannot be written (a full disk, a closed descriptor): the sleep still happens, then
// the report and status 1.
class Output : public testing::TestWithParam<UnwritableCase> {};
TEST_P(Output, ReportedAfterTheSleep)
{
    const UnwritableCase &c = GetParam();
    auto r = run("torvel.x", {.args = {"1"}, .std_files = {{1, c.file}}});
    EXPECT_EQ(r.err, report("stdout", c.error));
    EXPECT_TRUE(r.exited(1)) << r.ending();
    EXPECT_GE(r.seconds, 0.9);
}
INSTANTIATE_TEST_SUITE_P(Torvel, Output, testing::ValuesIn(unwritable_cases), case_name);

// The handler cannot be installed, or SIGALRM cannot be held back until the wait: reported before
// anything is printed, and the program ends at once instead of sleeping. The rules count the calls
// of their kind: the first sigprocmask is the one that blocks SIGALRM (the second only reads the
// mask), the one sigaction installs the handler.
struct FaultCase {
    const char *name, *faults;
    std::string err;
};
const FaultCase fault_cases[] = {
    {"Sigaction", "0:sigaction:1:EINVAL", report("sigaction", EINVAL)},
    {"Sigprocmask", "0:sigprocmask:1:EINVAL", report("sigprocmask", EINVAL)},
};
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    auto r = run("torvel.x", {.args = {"10"}, .faults = c.faults});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(1));
    EXPECT_LT(r.seconds, 5);
}
INSTANTIATE_TEST_SUITE_P(Torvel, Faults, testing::ValuesIn(fault_cases), case_name);
