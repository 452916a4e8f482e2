// wendro.x as its users run it: on a terminal, redirected, and with each of its calls made to fail.
#include "harness.hpp"
#include "pipes.hpp"
#include "texts.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace harness;
using namespace texts;
using harness::PrintTo;

namespace {

// The report of a process whose output could not be written: on a full disk, or on a standard
// output that was closed (the program opened /dev/null there, for reading only).
const std::string unwritten_full = report("stdout", ENOSPC);
const std::string unwritten_closed = report("stdout", EBADF);

} // namespace

// On a terminal every line is out as soon as it is printed; redirected, the parent's second line
// waits in its buffer until it ends, after the child. Either way each line comes once.
struct RunCase {
    const char *name;
    bool pty;
    std::string out;
};
const RunCase run_cases[] = {
    {"Terminal", true, parent_forks + parent_writes + child_received},
    {"Redirected", false, parent_forks + child_received + parent_writes},
};
class Normal : public testing::TestWithParam<RunCase> {};
TEST_P(Normal, Run)
{
    const RunCase &c = GetParam();
    auto r = run("wendro.x", {.pty = c.pty});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    // The parent collected its child itself.
    EXPECT_TRUE(r.left_statuses.empty());
}
INSTANTIATE_TEST_SUITE_P(Wendro, Normal, testing::ValuesIn(run_cases), case_name);

// Each checked call made to fail, and how the run ends (pipes::Ending). Process "0" is the parent,
// "0.1" the child; a rule about a pipe end counts only the calls on such an end, and each process
// makes one of each. A failed parent ends with 1, and so does a parent whose child failed.
struct FaultCase {
    const char *name, *faults;
    pipes::Ending ending;
};
const FaultCase fault_cases[] = {
    {"Pipe", "0:pipe:1:EMFILE", {"", report("pipe", EMFILE), 1, {}, ""}},
    {"Fork", "0:fork:1:EAGAIN", {parent_forks, report("fork() fallita\n", EAGAIN), 1, {}, ""}},
    // The parent ends without writing; its end of the pipe closes and the child reads end of file.
    {"ParentClose", "0:close@pipe-read:1:EIO",
     {parent_forks + child_received_nothing, report("close p[0] del padre\n", EIO), 1, {0}, ""}},
    // Its second line is written when it ends, before its write end closes and the child reads.
    {"ParentWrite", "0:write@pipe-write:1:EIO",
     {parent_forks + parent_writes + child_received_nothing, report("write() del padre fallita\n", EIO), 1, {0}, ""}},
    {"ChildClose", "0.1:close@pipe-write:1:EIO",
     {parent_forks + parent_writes, report("close p[1] del figlio\n", EIO), 1, {}, parent_forks}},
    {"ChildRead", "0.1:read@pipe-read:1:EIO",
     {parent_forks + parent_writes, report("read() del figlio fallita\n", EIO), 1, {}, parent_forks}},
};
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    pipes::expect_ending(run("wendro.x", {.faults = c.faults}), c.ending);
}
INSTANTIATE_TEST_SUITE_P(Wendro, Faults, testing::ValuesIn(fault_cases), case_name);

// A parent whose wait fails cannot tell how its child ended, so it cannot say the run went well.
// It ends at once, its second line written then; the child's line comes before or after it.
TEST(Wait, FailureIsReported)
{
    auto r = run("wendro.x", {.faults = "0:wait:1:ECHILD"});
    EXPECT_TRUE(r.out == wendro_run || r.out == parent_forks + child_received + parent_writes) << r.out;
    EXPECT_EQ(r.err, report("wait() del padre fallita\n", ECHILD));
    EXPECT_TRUE(r.exited(1)) << r.ending();
    EXPECT_EQ(r.left_statuses, std::vector<int>{0});
}

// Standard output on a full disk, or a standard descriptor closed by the caller (pipes.hpp). The
// child is held before its read; each process that cannot write ends with 1.
const pipes::StandardCase standard_cases[] = {
    {"OutputOnFullDisk", 1, "/dev/full", "", unwritten_full + unwritten_full, 1},
    {"InputClosed", 0, "", parent_forks + child_received + parent_writes, "", 0},
    {"OutputClosed", 1, "", "", unwritten_closed + unwritten_closed, 1},
    {"ErrorClosed", 2, "", parent_forks + child_received + parent_writes, "", 0},
};
class Standard : public testing::TestWithParam<pipes::StandardCase> {};
TEST_P(Standard, Run)
{
    pipes::expect_standard_run("wendro.x", "0.1", "", GetParam());
}
INSTANTIATE_TEST_SUITE_P(Wendro, Standard, testing::ValuesIn(standard_cases), case_name);

TEST(Closed, NoDevNull)
{
    pipes::expect_no_dev_null("wendro.x", "");
}
