// quorrin.x as its users run it: from build/bin, where karsk.x lies beside it, on a terminal and
// redirected; from a folder without karsk.x; with each of its calls made to fail, karsk killed,
// its output unwritable and its standard descriptors closed.
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string creating = "Sono il padre e creo un figlio\n";
const std::string writing = "Sono il padre, scrivo nella pipe.\n";
// The harness leaves only 0, 1 and 2 open, so the pipe's read end is 3.
const std::string reading = "Figlio -- Leggo dal file descriptor numero 3\n";
const std::string received = "Figlio -- ho letto 17 bytes: In bocca al lupo\n";
const std::string end_of_file = "end of file\n";
// The report of a process whose output could not be written: on a full disk, or on a standard
// output that was closed (the program opened /dev/null there, for reading only).
const std::string unwritten_full = report("stdout", ENOSPC);
const std::string unwritten_closed = report("stdout", EBADF);

} // namespace

// On a terminal the parent's second line and karsk's first come in either order.
TEST(Normal, Terminal)
{
    auto r = run("quorrin.x", {.cwd = BIN_DIR, .pty = true});
    EXPECT_TRUE(r.out == creating + writing + reading + received || r.out == creating + reading + writing + received)
        << r.out;
    EXPECT_TRUE(r.exited(0));
}

// Redirected, the parent's second line waits in its buffer until it ends, after karsk.
TEST(Normal, Redirected)
{
    auto r = run("quorrin.x", {.cwd = BIN_DIR});
    EXPECT_EQ(r.out, creating + reading + received + writing);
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
    EXPECT_TRUE(r.exited(0) || r.signal == SIGPIPE) << "status " << r.status << ", signal " << r.signal;
}

// Each checked call made to fail, and its status. Process "0" is the parent, "0.1" the child and
// "0.1e" the karsk that the child became. A parent that ends on its own failure leaves its child to
// the harness, which tells the child's status (children). A parent whose child failed ends with the
// child's status. Where the child ends early, the parent's write races with its end: written first,
// the parent collects the child and passes its status on; written after, no reader is left and
// SIGPIPE ends the parent, its buffered second line lost (broken_out), and the child, left to the
// harness, shows the status that the parent would have passed on.
struct FaultCase {
    const char *name, *faults;
    bool empty_folder;
    std::string out, err;
    int status;
    std::vector<int> children;
    const char *broken_out;
};
const FaultCase fault_cases[] = {
    {"Pipe", "0:pipe:1:EMFILE", false, "", report("pipe", EMFILE), 1, {}, nullptr},
    {"Fork", "0:fork:1:EAGAIN", false, creating, report("fork() fallita\n", EAGAIN), 2, {}, nullptr},
    {"ChildClose", "0.1:close:1:EIO", false, creating + writing, report("figlio -- close", EIO), 3, {},
     "Sono il padre e creo un figlio\n"},
    {"Execlp", "0.1:execlp:1:ENOENT", false, creating + writing, report("execlp", ENOENT), 4, {},
     "Sono il padre e creo un figlio\n"},
    {"NoKarskInFolder", "", true, creating + writing, report("execlp", ENOENT), 4, {},
     "Sono il padre e creo un figlio\n"},
    // The parent ends without writing; karsk reads end of file once the parent's ends have closed.
    {"ParentClose", "0:close:1:EIO", false, creating + reading + end_of_file, report("padre -- close", EIO), 5, {0},
     nullptr},
    // Its second line is written when it ends, before its write end closes and karsk reads.
    {"ParentWrite", "0:write:1:EIO", false, creating + writing + reading + end_of_file,
     report("padre -- write", EIO), 6, {0}, nullptr},
    // karsk goes on after its failed read and ends with 1; the parent collects it, then prints.
    {"KarskRead", "0.1e:read:1:EIO", false, creating + reading + end_of_file + writing, report("read", EIO), 1, {},
     "Sono il padre e creo un figlio\nFiglio -- Leggo dal file descriptor numero 3\nend of file\n"},
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    TempDir empty;
    auto r = run("quorrin.x", {.cwd = c.empty_folder ? empty.path() : BIN_DIR, .faults = c.faults});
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
INSTANTIATE_TEST_SUITE_P(Quorrin, Faults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A parent whose wait fails cannot tell how karsk ended: status 7. It ends at once, its second
// line written then; karsk's lines come before or after it.
TEST(Wait, FailureHasItsOwnStatus)
{
    auto r = run("quorrin.x", {.cwd = BIN_DIR, .faults = "0:wait:1:ECHILD"});
    EXPECT_TRUE(r.out == creating + writing + reading + received || r.out == creating + reading + received + writing)
        << r.out;
    EXPECT_EQ(r.err, report("padre -- wait", ECHILD));
    EXPECT_TRUE(r.exited(7)) << "status " << r.status << ", signal " << r.signal;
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
    Process p("quorrin.x", {.cwd = BIN_DIR, .faults = "0:wait:1:STOP;0.1e:read:1:STOP"});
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
    EXPECT_EQ(r.out, creating + writing);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(128 + SIGTERM)) << "status " << r.status << ", signal " << r.signal;
    EXPECT_TRUE(r.left_statuses.empty());
}

// Standard output on a full disk, or a standard descriptor closed by the caller. The program
// opens /dev/null on a closed one, 0 write-only and 1 and 2 read-only, so that its pipe gets 3 and
// 4, karsk is handed 3, and using the closed one still fails. karsk is held before its read, to see
// its descriptors. karsk, whose output cannot be written either, ends with 1; the parent's own
// failure has its own status, 8.
struct StandardCase {
    const char *name, *redirections;
    int closed; // the descriptor closed by the caller, or -1
    std::string out, err;
    int status;
};
const StandardCase standard_cases[] = {
    {"OutputOnFullDisk", ">/dev/full", -1, "", unwritten_full + unwritten_full, 8},
    {"InputClosed", "0<&-", 0, creating + reading + received + writing, "", 0},
    {"OutputClosed", "1>&-", 1, "", unwritten_closed + unwritten_closed, 8},
    {"ErrorClosed", "2>&-", 2, creating + reading + received + writing, "", 0},
};
void PrintTo(const StandardCase &c, std::ostream *os) { *os << c.name; }
class Standard : public testing::TestWithParam<StandardCase> {};
TEST_P(Standard, Run)
{
    const StandardCase &c = GetParam();
    Process p("/bin/sh", redirected("quorrin.x", c.redirections, {.cwd = BIN_DIR, .faults = "0.1e:read:1:STOP"}));
    pid_t karsk = wait_for_stopped(p.pid());
    ASSERT_NE(karsk, -1) << "karsk never came to its read";
    DescriptorInfo read_end = descriptor(karsk, 3);
    EXPECT_EQ(read_end.target.rfind("pipe:", 0), 0u) << read_end.target;
    EXPECT_EQ(read_end.flags & O_ACCMODE, O_RDONLY);
    if (c.closed != -1) {
        DescriptorInfo filled = descriptor(karsk, c.closed);
        EXPECT_EQ(filled.target, "/dev/null");
        EXPECT_EQ(filled.flags & O_ACCMODE, c.closed == 0 ? O_WRONLY : O_RDONLY);
    }
    kill(karsk, SIGCONT);
    auto r = p.wait();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status)) << "status " << r.status << ", signal " << r.signal;
    EXPECT_TRUE(r.left_statuses.empty());
}
INSTANTIATE_TEST_SUITE_P(Quorrin, Standard, testing::ValuesIn(standard_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With no /dev/null to fill the closed descriptor, the program cannot make its pipe safely: it
// reports and ends before it makes one, with the pipe's status.
TEST(Closed, NoDevNull)
{
    auto r = run("/bin/sh", redirected("quorrin.x", "0<&-", {.cwd = BIN_DIR, .faults = "0:open:1:ENOENT"}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("/dev/null", ENOENT));
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ", signal " << r.signal;
}
