// quorrin.x as its users run it: from build/bin, where karsk.x lies beside it, on a terminal and
// redirected; from a folder without karsk.x; and with each of its calls made to fail.
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace harness;

namespace {

const std::string creating = "Sono il padre e creo un figlio\n";
const std::string writing = "Sono il padre, scrivo nella pipe.\n";
// The harness leaves only 0, 1 and 2 open, so the pipe's read end is 3.
const std::string reading = "Figlio -- Leggo dal file descriptor numero 3\n";
const std::string received = "Figlio -- ho letto 17 bytes: In bocca al lupo\n";
const std::string end_of_file = "end of file\n";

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

// Without karsk.x in the folder the child's exec fails. The parent's write races with the child's
// end: written first, the parent collects the child and ends normally; written after, no reader
// is left and SIGPIPE ends the parent.
TEST(NoReader, FolderWithoutKarsk)
{
    TempDir empty;
    auto r = run("quorrin.x", {.cwd = empty.path()});
    EXPECT_EQ(r.err, report("execlp", ENOENT));
    if (r.signal == SIGPIPE) {
        EXPECT_EQ(r.out, creating);
    } else {
        EXPECT_EQ(r.out, creating + writing);
        EXPECT_TRUE(r.exited(0)) << "status " << r.status << ", signal " << r.signal;
    }
}

// Each checked call made to fail, and its status. Process "0" is the parent, "0.1" the child and
// "0.1e" the karsk that the child became. Where the child fails, the parent's wait is made to fail
// too, so that the child is left to the harness, which tells its status (children). A parent that
// writes after its reader has gone is ended by SIGPIPE, its buffered second line lost (broken_out).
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
    {"ChildClose", "0.1:close:1:EIO;0:wait:1:ECHILD", false, creating + writing, report("figlio -- close", EIO), 0,
     {3}, "Sono il padre e creo un figlio\n"},
    {"Execlp", "0.1:execlp:1:ENOENT;0:wait:1:ECHILD", false, creating + writing, report("execlp", ENOENT), 0, {4},
     "Sono il padre e creo un figlio\n"},
    {"NoKarskInFolder", "0:wait:1:ECHILD", true, creating + writing, report("execlp", ENOENT), 0, {4},
     "Sono il padre e creo un figlio\n"},
    // The parent ends without writing; karsk reads end of file once the parent's ends have closed.
    {"ParentClose", "0:close:1:EIO", false, creating + reading + end_of_file, report("padre -- close", EIO), 5, {0},
     nullptr},
    // Its second line is written when it ends, before its write end closes and karsk reads.
    {"ParentWrite", "0:write:1:EIO", false, creating + writing + reading + end_of_file,
     report("padre -- write", EIO), 6, {0}, nullptr},
    // karsk goes on after its failed read and ends; the parent collects it, then prints.
    {"KarskRead", "0.1e:read:1:EIO", false, creating + reading + end_of_file + writing, report("read", EIO), 0, {},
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
    EXPECT_EQ(r.left_statuses, c.children);
    if (c.broken_out && r.signal == SIGPIPE) {
        EXPECT_EQ(r.out, c.broken_out);
    } else {
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.exited(c.status)) << "status " << r.status << ", signal " << r.signal;
    }
}
INSTANTIATE_TEST_SUITE_P(Quorrin, Faults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });
