// wendro.x as its users run it: on a terminal, redirected, and with each of its calls made to fail.
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace harness;

namespace {

const std::string creating = "Sono il padre e creo un figlio\n";
const std::string writing = "Sono il padre, scrivo nella pipe.\n";
const std::string received = "figlio -- ricevuto: In bocca al lupo\n";
// What the child prints when its read gives end of file: the parent ended without writing.
const std::string received_nothing = "figlio -- ricevuto: \n";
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
    {"Terminal", true, creating + writing + received},
    {"Redirected", false, creating + received + writing},
};
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }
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
INSTANTIATE_TEST_SUITE_P(Wendro, Normal, testing::ValuesIn(run_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each checked call made to fail. Process "0" is the parent, "0.1" the child. A parent that ends
// on its own failure leaves its child to the harness, which tells the child's status (children).
// Where the child fails, the parent's write races with the child's end: written first, the parent
// collects the child and ends with 1; written after, it has no reader left and SIGPIPE ends it,
// its buffered second line lost (broken_out), and the child, left to the harness, shows the
// status that the parent would have passed on.
struct FaultCase {
    const char *name, *faults;
    std::string out, err;
    int status;
    std::vector<int> children;
    const char *broken_out;
};
const FaultCase fault_cases[] = {
    {"Pipe", "0:pipe:1:EMFILE", "", report("pipe", EMFILE), 1, {}, nullptr},
    {"Fork", "0:fork:1:EAGAIN", creating, report("fork() fallita\n", EAGAIN), 1, {}, nullptr},
    // The parent ends without writing; its end of the pipe closes and the child reads end of file.
    {"ParentClose", "0:close:1:EIO", creating + received_nothing, report("close p[0] del padre\n", EIO), 1, {0},
     nullptr},
    // Its second line is written when it ends, before its write end closes and the child reads.
    {"ParentWrite", "0:write:1:EIO", creating + writing + received_nothing,
     report("write() del padre fallita\n", EIO), 1, {0}, nullptr},
    {"ChildClose", "0.1:close:1:EIO", creating + writing, report("close p[1] del figlio\n", EIO), 1, {},
     "Sono il padre e creo un figlio\n"},
    {"ChildRead", "0.1:read:1:EIO", creating + writing, report("read() del figlio fallita\n", EIO), 1, {},
     "Sono il padre e creo un figlio\n"},
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    auto r = run("wendro.x", {.faults = c.faults});
    EXPECT_EQ(r.err, c.err);
    if (c.broken_out && r.signal == SIGPIPE) {
        EXPECT_EQ(r.out, c.broken_out);
        EXPECT_EQ(r.left_statuses, std::vector<int>{c.status});
    } else {
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.exited(c.status)) << "status " << r.status << ", signal " << r.signal;
        EXPECT_EQ(r.left_statuses, c.children);
    }
}
INSTANTIATE_TEST_SUITE_P(Wendro, Faults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A parent whose wait fails cannot tell how its child ended, so it cannot say the run went well.
// It ends at once, its second line written then; the child's line comes before or after it.
TEST(Wait, FailureIsReported)
{
    auto r = run("wendro.x", {.faults = "0:wait:1:ECHILD"});
    EXPECT_TRUE(r.out == creating + writing + received || r.out == creating + received + writing) << r.out;
    EXPECT_EQ(r.err, report("wait() del padre fallita\n", ECHILD));
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ", signal " << r.signal;
    EXPECT_EQ(r.left_statuses, std::vector<int>{0});
}

// Standard output on a full disk, or a standard descriptor closed by the caller. The program
// opens /dev/null on a closed one, 0 write-only and 1 and 2 read-only, so that its pipe gets 3 and
// 4 and using the closed one still fails. The child is held before its read, to see its
// descriptors: 3 must be the read end. Each process that cannot write what it printed reports it
// and ends with 1.
struct StandardCase {
    const char *name, *redirections;
    int closed; // the descriptor closed by the caller, or -1
    std::string out, err;
    int status;
};
const StandardCase standard_cases[] = {
    {"OutputOnFullDisk", ">/dev/full", -1, "", unwritten_full + unwritten_full, 1},
    {"InputClosed", "0<&-", 0, creating + received + writing, "", 0},
    {"OutputClosed", "1>&-", 1, "", unwritten_closed + unwritten_closed, 1},
    {"ErrorClosed", "2>&-", 2, creating + received + writing, "", 0},
};
void PrintTo(const StandardCase &c, std::ostream *os) { *os << c.name; }
class Standard : public testing::TestWithParam<StandardCase> {};
TEST_P(Standard, Run)
{
    const StandardCase &c = GetParam();
    Process p("/bin/sh", redirected("wendro.x", c.redirections, {.faults = "0.1:read:1:STOP"}));
    pid_t child = wait_for_stopped(p.pid());
    ASSERT_NE(child, -1) << "the child never came to its read";
    DescriptorInfo read_end = descriptor(child, 3);
    EXPECT_EQ(read_end.target.rfind("pipe:", 0), 0u) << read_end.target;
    EXPECT_EQ(read_end.flags & O_ACCMODE, O_RDONLY);
    if (c.closed != -1) {
        DescriptorInfo filled = descriptor(child, c.closed);
        EXPECT_EQ(filled.target, "/dev/null");
        EXPECT_EQ(filled.flags & O_ACCMODE, c.closed == 0 ? O_WRONLY : O_RDONLY);
    }
    kill(child, SIGCONT);
    auto r = p.wait();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status)) << "status " << r.status << ", signal " << r.signal;
    EXPECT_TRUE(r.left_statuses.empty());
}
INSTANTIATE_TEST_SUITE_P(Wendro, Standard, testing::ValuesIn(standard_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With no /dev/null to fill the closed descriptor, the program cannot make its pipe safely: it
// reports and ends before it makes one.
TEST(Closed, NoDevNull)
{
    auto r = run("/bin/sh", redirected("wendro.x", "0<&-", {.faults = "0:open:1:ENOENT"}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("/dev/null", ENOENT));
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ", signal " << r.signal;
}
