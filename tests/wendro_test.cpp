// wendro.x as its users run it: on a terminal, redirected, and with each of its calls made to fail.
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace harness;

namespace {

const std::string creating = "Sono il padre e creo un figlio\n";
const std::string writing = "Sono il padre, scrivo nella pipe.\n";
const std::string received = "figlio -- ricevuto: In bocca al lupo\n";
// What the child prints when its read gives end of file: the parent ended without writing.
const std::string received_nothing = "figlio -- ricevuto: \n";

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

// Each checked call made to fail. Process "0" is the parent, "0.1" the child. Where the child
// fails, the parent's wait is made to fail too, so that the child is left to the harness, which
// tells its status. The parent's write then races with the child's end: written first, the
// parent ends normally; written after, it has no reader left and SIGPIPE ends it, its buffered
// second line lost (broken_out).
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
    {"ChildClose", "0.1:close:1:EIO;0:wait:1:ECHILD", creating + writing, report("close p[1] del figlio\n", EIO), 0,
     {1}, "Sono il padre e creo un figlio\n"},
    {"ChildRead", "0.1:read:1:EIO;0:wait:1:ECHILD", creating + writing, report("read() del figlio fallita\n", EIO),
     0, {1}, "Sono il padre e creo un figlio\n"},
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    auto r = run("wendro.x", {.faults = c.faults});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.left_statuses, c.children);
    if (c.broken_out && r.signal == SIGPIPE) {
        EXPECT_EQ(r.out, c.broken_out);
    } else {
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.exited(c.status)) << "status " << r.status << ", signal " << r.signal;
    }
}
INSTANTIATE_TEST_SUITE_P(Wendro, Faults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });
