// quorrin.x as its users run it: from build/bin, where karsk.x lies beside it, on a terminal and
// redirected; from a folder without karsk.x; with each of its calls made to fail, karsk killed,
// its output unwritable and its standard descriptors closed.
#include "harness.hpp"
#include "pipes.hpp"
#include "texts.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace harness;
using namespace texts;
using harness::PrintTo;

namespace {

// The harness leaves only 0, 1 and 2 open, so the pipe's read end is 3.
const std::string reading = karsk_reads("3");
// The report of a process whose output could not be written: on a full disk, or on a standard
// output that was closed (the program opened /dev/null there, for reading only).
const std::string unwritten_full = report("stdout", ENOSPC);
const std::string unwritten_closed = report("stdout", EBADF);

} // namespace

// On a terminal the parent's second line and karsk's first come in either order.
TEST(Normal, Terminal)
{
    auto r = run("quorrin.x", {.cwd = BIN_DIR, .pty = true});
    EXPECT_TRUE(r.out == quorrin_run || r.out == parent_forks + reading + parent_writes + karsk_read(17, "In bocca al lupo"))
        << r.out;
    EXPECT_TRUE(r.exited(0));
}

// Redirected, the parent's second line waits in its buffer until it ends, after karsk.
TEST(Normal, Redirected)
{
    auto r = run("quorrin.x", {.cwd = BIN_DIR});
    EXPECT_EQ(r.out, parent_forks + karsk_greeted + parent_writes);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    EXPECT_TRUE(r.left_statuses.empty());
}

// karsk.x is here a link to the descriptor lister, started just as karsk would be: "karsk.x 3".
// Given an argument, the lister writes its open descriptors into the file of that name. So the
// file "3" says both that the number handed over is 3 and which descriptors came with it.
TEST(Descriptors, ReaderHoldsOnlyTheStandardOnesAndTheReadEnd)
{
    TempDir dir;
    std::filesystem::create_symlink(SHOWFDS, dir.file("karsk.x"));
    auto r = run("quorrin.x", {.cwd = dir.path()});
    EXPECT_EQ(read_file(dir.file("3")), "0 1 2 3\n");
    // The lister reads nothing and may end before the parent writes: then SIGPIPE ends the parent.
    EXPECT_TRUE(r.exited(0) || r.signal == SIGPIPE) << r.ending();
}

// Each checked call made to fail, and how the run ends (pipes::Ending). Process "0" is the parent,
// "0.1" the child and "0.1e" the karsk that the child became; a rule about a pipe end counts only
// the calls on such an end, and each process makes one of each. A parent whose child failed ends
// with the child's status.
struct FaultCase {
    const char *name, *faults;
    bool empty_folder;
    pipes::Ending ending;
};
const FaultCase fault_cases[] = {
    {"Pipe", "0:pipe:1:EMFILE", false, {"", report("pipe", EMFILE), 1, {}, ""}},
    {"Fork", "0:fork:1:EAGAIN", false, {parent_forks, report("fork() fallita\n", EAGAIN), 2, {}, ""}},
    {"ChildClose", "0.1:close@pipe-write:1:EIO", false,
     {parent_forks + parent_writes, report("figlio -- close", EIO), 3, {}, parent_forks}},
    {"Execlp", "0.1:execlp@./karsk.x:1:ENOENT", false,
     {parent_forks + parent_writes, report("execlp", ENOENT), 4, {}, parent_forks}},
    {"NoKarskInFolder", "", true, {parent_forks + parent_writes, report("execlp", ENOENT), 4, {}, parent_forks}},
    // The parent ends without writing; karsk reads end of file once the parent's ends have closed.
    {"ParentClose", "0:close@pipe-read:1:EIO", false,
     {parent_forks + reading + karsk_end_of_file, report("padre -- close", EIO), 5, {0}, ""}},
    // Its second line is written when it ends, before its write end closes and karsk reads.
    {"ParentWrite", "0:write@pipe-write:1:EIO", false,
     {parent_forks + parent_writes + reading + karsk_end_of_file, report("padre -- write", EIO), 6, {0}, ""}},
    // karsk goes on after its failed read and ends with 1; the parent collects it, then prints.
    {"KarskRead", "0.1e:read@pipe-read:1:EIO", false,
     {parent_forks + reading + karsk_end_of_file + parent_writes, report("read", EIO), 1, {},
      parent_forks + reading + karsk_end_of_file}},
};
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    TempDir empty;
    pipes::expect_ending(run("quorrin.x", {.cwd = c.empty_folder ? empty.path() : BIN_DIR, .faults = c.faults}),
                         c.ending);
}
INSTANTIATE_TEST_SUITE_P(Quorrin, Faults, testing::ValuesIn(fault_cases), case_name);

// A parent whose wait fails cannot tell how karsk ended: status 7. It ends at once, its second
// line written then; karsk's lines come before or after it.
TEST(Wait, FailureHasItsOwnStatus)
{
    auto r = run("quorrin.x", {.cwd = BIN_DIR, .faults = "0:wait:1:ECHILD"});
    EXPECT_TRUE(r.out == quorrin_run || r.out == parent_forks + karsk_greeted + parent_writes) << r.out;
    EXPECT_EQ(r.err, report("padre -- wait", ECHILD));
    EXPECT_TRUE(r.exited(7)) << r.ending();
    EXPECT_EQ(r.left_statuses, std::vector<int>{0});
}

namespace {

// The one-letter state of a program that the test started, as /proc shows it; 0 when it is gone.
char state(pid_t pid)
{
    for (const auto &c : children(getpid()))
        if (c.pid == pid)
            return c.state;
    return 0;
}

} // namespace

// karsk killed by a signal: the parent ends as a shell tells it, with 128 + the signal's number.
// Both are held, karsk before its read and the parent after its write, before its wait, so that
// the signal comes while the parent is sure to collect it.
TEST(Killed, ReaderBySignal)
{
    Process p("quorrin.x", {.cwd = BIN_DIR, .faults = "0:wait:1:STOP;0.1e:read@pipe-read:1:STOP"});
    pid_t karsk = -1;
    double deadline = now() + 10 * slowdown();
    while (now() < deadline && karsk == -1) {
        for (const auto &c : children(p.pid()))
            if (c.state == 'T' && state(p.pid()) == 'T')
                karsk = c.pid;
        usleep(5000);
    }
    ASSERT_NE(karsk, -1) << "parent and karsk were never both held";
    kill(karsk, SIGTERM);
    kill(karsk, SIGCONT);
    kill(p.pid(), SIGCONT);
    auto r = p.wait();
    // karsk's first line was still in its buffer.
    EXPECT_EQ(r.out, parent_forks + parent_writes);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(128 + SIGTERM)) << r.ending();
    EXPECT_TRUE(r.left_statuses.empty());
}

// Standard output on a full disk, or a standard descriptor closed by the caller (pipes.hpp); karsk
// is handed 3, and is held before its read. karsk, whose output cannot be written either, ends
// with 1; the parent's own failure has its own status, 8.
const pipes::StandardCase standard_cases[] = {
    {"OutputOnFullDisk", 1, "/dev/full", "", unwritten_full + unwritten_full, 8},
    {"InputClosed", 0, "", parent_forks + karsk_greeted + parent_writes, "", 0},
    {"OutputClosed", 1, "", "", unwritten_closed + unwritten_closed, 8},
    {"ErrorClosed", 2, "", parent_forks + karsk_greeted + parent_writes, "", 0},
};
class Standard : public testing::TestWithParam<pipes::StandardCase> {};
TEST_P(Standard, Run)
{
    pipes::expect_standard_run("quorrin.x", "0.1e", BIN_DIR, GetParam());
}
INSTANTIATE_TEST_SUITE_P(Quorrin, Standard, testing::ValuesIn(standard_cases), case_name);

TEST(Closed, NoDevNull)
{
    pipes::expect_no_dev_null("quorrin.x", BIN_DIR);
}
