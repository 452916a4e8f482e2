// The mistakes (tests/mistakes) run bare, as a learner runs them: each shows its mistake as the
// learner sees it (a run that never ends, a death by a signal, a line twice, a zombie), and each
// mended twin does the same work and ends by itself. For the hangs, /proc also shows where each
// process waits and who holds the write end that keeps a reader from its end of file: what the
// record of such a run must show.
#include "harness.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace harness;
using harness::PrintTo;

namespace {

#ifdef SYS_pause
constexpr long sys_pause = SYS_pause;
#else
constexpr long sys_pause = SYS_ppoll; // where the system has no pause call, the C library's uses ppoll
#endif

std::string mistake(const std::string &name)
{
    return std::string(MISTAKES_DIR) + "/" + name + ".x";
}

// The arguments of a run: the FIFO program takes a path in a fresh folder, the others nothing.
std::vector<std::string> arguments(const std::string &program, const TempDir &dir)
{
    return program.starts_with("hang_fifo_open") ? std::vector<std::string>{dir.file("fifo")}
                                                  : std::vector<std::string>{};
}

// Where a process waits, as /proc/PID/syscall gives it: the call's number and its first argument
// (the descriptor, for a read or a write); call -1 when it is in no call (running, or gone).
struct Waiting {
    long call = -1;
    long first = -1;
};
Waiting waiting(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    Waiting w;
    std::string first;
    if (!(file >> w.call))
        return {};
    if (file >> first)
        w.first = std::stol(first, nullptr, 16);
    return w;
}

// Whether a process is still running: its /proc entry is there, and not a zombie's.
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string number, comm, state;
    return stat >> number >> comm >> state && state != "Z";
}

} // namespace

// The hangs: each waits for ever, so the time bound ends it. Meanwhile the program (the parent)
// waits in a call, and so does its child that is still alive: child names its command ("" for a
// child that did not exec; nullptr when no child is alive, and then zombie says whether an ended
// one is there). When pipe.read_fd is not -1, the child waits for end of file on the pipe that is
// its pipe.read_fd, and the parent or the child itself still holds a write end of that very pipe
// as pipe.write_fd.
struct Blocked {
    long call = -1;
    int fd = -1; // the descriptor it waits on; -1: any, or none
};
enum class Side { Parent, Child };
struct HeldPipe {
    int read_fd = -1;
    Side holder = Side::Parent;
    int write_fd = -1;
};
struct HangCase {
    const char *name, *program;
    std::string out;
    Blocked parent;
    const char *child;
    Blocked child_waits;
    bool zombie;
    HeldPipe pipe;
};
const HangCase hang_cases[] = {
    // The child reads pipe 3 until end of file, holding its write end 4 itself.
    {"OwnWriteEnd", "hang_own_write_end", "one line through the pipe\n", {SYS_wait4}, "", {SYS_read, 3}, false,
     {3, Side::Child, 4}},
    // Each writes into a full pipe: the parent into 4 (to the child), the child into 6.
    {"WriteCycle", "hang_write_cycle", "", {SYS_write, 4}, "", {SYS_write, 6}},
    // The parent waits for the child, which reads pipe 3, whose write end 4 the parent holds.
    {"WaitChain", "hang_wait_chain", "", {SYS_wait4}, "", {SYS_read, 3}, false, {3, Side::Parent, 4}},
    // The parent opens the FIFO for reading; no child was made.
    {"FifoOpen", "hang_fifo_open", "", {SYS_openat}, nullptr},
    // The child has ended and its SIGCHLD came; the parent pauses after it.
    {"PauseAfterSignal", "hang_pause_after_signal", "", {sys_pause}, nullptr, {}, true},
    // The child sent SIGUSR1 and ended; the parent pauses after it.
    {"LostWakeup", "lost_wakeup", "", {sys_pause}, nullptr, {}, true},
    // cat reads pipe 0 until end of file, holding its write end as 4 itself.
    {"LeakedWriteEnd", "leaked_write_end", "hello\n", {SYS_wait4}, "cat", {SYS_read, 0}, false, {0, Side::Child, 4}},
};

namespace {

bool blocked_as(pid_t pid, const Blocked &b)
{
    Waiting w = waiting(pid);
    return w.call == b.call && (b.fd == -1 || w.first == b.fd);
}

// What differs, now, from the hang that the row describes; empty when nothing does.
std::string mismatch(const HangCase &c, pid_t program)
{
    if (!blocked_as(program, c.parent))
        return "the program does not wait where it should";
    // A child that did not exec has the program's name, of which /proc keeps 15 characters.
    std::string comm = c.child == nullptr ? "" : *c.child ? c.child : (std::string(c.program) + ".x").substr(0, 15);
    pid_t child = -1;
    int alive = 0, zombies = 0;
    for (const auto &k : children(program)) {
        if (k.state == 'Z') {
            zombies++;
            continue;
        }
        alive++;
        if (k.comm == comm)
            child = k.pid;
    }
    if (c.child == nullptr)
        return alive == 0 && zombies == (c.zombie ? 1 : 0) ? "" : "its children are not as they should be";
    if (child == -1 || !blocked_as(child, c.child_waits))
        return "its child does not wait where it should";
    if (c.pipe.read_fd == -1)
        return "";
    DescriptorInfo read_end = descriptor(child, c.pipe.read_fd);
    DescriptorInfo write_end = descriptor(c.pipe.holder == Side::Child ? child : program, c.pipe.write_fd);
    bool held = read_end.target.starts_with("pipe:") && write_end.target == read_end.target &&
                (read_end.flags & O_ACCMODE) == O_RDONLY && (write_end.flags & O_ACCMODE) == O_WRONLY;
    return held ? "" : "the pipe's write end is not held where it should be";
}

} // namespace

class Hangs : public testing::TestWithParam<HangCase> {};
TEST_P(Hangs, Run)
{
    const HangCase &c = GetParam();
    TempDir dir;
    Process p(mistake(c.program), {.args = arguments(c.program, dir), .env = {system_path}, .timeout = 1.5});
    // The hang sets in within moments and then holds: look until it is there, or the time bound
    // has ended the run.
    std::string differs = "not looked at";
    for (double end = now() + 1.4 * slowdown(); now() < end && !differs.empty(); usleep(10000))
        differs = mismatch(c, p.pid());
    auto r = p.wait();
    EXPECT_EQ(differs, "");
    EXPECT_TRUE(r.timed_out) << r.ending();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
}
INSTANTIATE_TEST_SUITE_P(Mistakes, Hangs, testing::ValuesIn(hang_cases), case_name);

// The runs that end by themselves: the mistakes that do not hang, and every mended program. Each
// prints its output, ends with its status or signal, and leaves behind (for the test, which adopts
// orphans) the processes that left_statuses lists: an orphan child, or a zombie whose parent ended.
struct EndCase {
    const char *name, *program;
    std::string out;
    int status, signal;
    std::vector<int> left;
};
const EndCase end_cases[] = {
    // Killed by the default action of SIGUSR1 during its set-up, its child's zombie left behind.
    {"SignalBeforeHandler", "signal_before_handler", "", -1, SIGUSR1, {0}},
    // The parent's first line twice: once from the child's exit, once from the parent's.
    {"OutputTwice", "output_twice",
     "the parent starts a child\nthe child says hello\nthe parent starts a child\nthe child has ended\n", 0, 0, {}},
    // The child ended uncollected: a zombie until its parent ended, then adopted by the test.
    {"ChildNeverCollected", "child_never_collected", "the parent is done\n", 0, 0, {0}},
    // The parent ended first; its child's line comes after, and the test collects the child.
    {"ChildOutlivesParent", "child_outlives_parent", "the parent is done\nthe child is done\n", 0, 0, {0}},
    // The child read its standard input (at end of file) and not the pipe: it received nothing.
    {"MessageNeverRead", "message_never_read", "the child received: \n", 0, 0, {}},

    {"OwnWriteEndMended", "hang_own_write_end_mended", "one line through the pipe\n", 0, 0, {}},
    {"WriteCycleMended", "hang_write_cycle_mended", "child received 131072 bytes\nparent received 131072 bytes\n",
     0, 0, {}},
    {"WaitChainMended", "hang_wait_chain_mended", "one line through the pipe\n", 0, 0, {}},
    {"FifoOpenMended", "hang_fifo_open_mended", "one line through the FIFO\n", 0, 0, {}},
    {"PauseAfterSignalMended", "hang_pause_after_signal_mended", "the child ended with status 0\n", 0, 0, {}},
    {"LostWakeupMended", "lost_wakeup_mended", "the child was ready\n", 0, 0, {}},
    {"SignalBeforeHandlerMended", "signal_before_handler_mended", "the child was ready\n", 0, 0, {}},
    {"OutputTwiceMended", "output_twice_mended", "the parent starts a child\nthe child says hello\nthe child has ended\n",
     0, 0, {}},
    {"LeakedWriteEndMended", "leaked_write_end_mended", "hello\n", 0, 0, {}},
    {"ChildNeverCollectedMended", "child_never_collected_mended", "the parent is done\n", 0, 0, {}},
    {"ChildOutlivesParentMended", "child_outlives_parent_mended", "the child is done\nthe parent is done\n", 0, 0, {}},
    {"MessageNeverReadMended", "message_never_read_mended", "the child received: one line through the pipe\n", 0, 0,
     {}},
};
class Ends : public testing::TestWithParam<EndCase> {};
TEST_P(Ends, Run)
{
    const EndCase &c = GetParam();
    TempDir dir;
    auto r = run(mistake(c.program), {.args = arguments(c.program, dir), .env = {system_path}, .timeout = 20});
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.tree_killed);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status) << r.ending();
    EXPECT_EQ(r.signal, c.signal) << r.ending();
    EXPECT_EQ(r.left_statuses, c.left);
    // The FIFO program removes its FIFO once done.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}
INSTANTIATE_TEST_SUITE_P(Mistakes, Ends, testing::ValuesIn(end_cases), case_name);

// A child never collected is a zombie for as long as its parent lives on (a second), where the
// mended parent has collected it at once. A zombie counts when the same child is still one a
// fifth of a second after it was first seen, so the moment between a child's end and its
// collection by a waiting parent does not count.
struct ZombieCase {
    const char *name, *program;
    bool zombie;
};
const ZombieCase zombie_cases[] = {
    {"NeverCollected", "child_never_collected", true},
    {"Mended", "child_never_collected_mended", false},
};
class Zombie : public testing::TestWithParam<ZombieCase> {};
TEST_P(Zombie, Run)
{
    const ZombieCase &c = GetParam();
    Process p(mistake(c.program), {.timeout = 20});
    std::map<pid_t, double> first_seen;
    bool lasting = false;
    while (running(p.pid())) {
        for (const auto &k : children(p.pid()))
            if (k.state == 'Z' && now() - first_seen.try_emplace(k.pid, now()).first->second >= 0.2)
                lasting = true;
        usleep(10000);
    }
    auto r = p.wait();
    EXPECT_EQ(lasting, c.zombie);
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_EQ(r.out, "the parent is done\n");
}
INSTANTIATE_TEST_SUITE_P(Mistakes, Zombie, testing::ValuesIn(zombie_cases), case_name);

// docs/mistakes.md stays true to the programs: every block of code it quotes is in one of their
// sources as it stands, and every program built here has its place for osserva's paragraph.
TEST(Mistakes, PageQuotesTheSources)
{
    std::string sources;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/tests/mistakes"))
        if (entry.path().extension() == ".cpp")
            sources += read_file(entry.path());
    std::string page = read_file(std::string(SOURCE_DIR) + "/docs/mistakes.md");
    int quotes = 0;
    for (size_t start = page.find("```cpp\n"); start != std::string::npos; start = page.find("```cpp\n", start)) {
        start += 7;
        size_t end = page.find("```", start);
        ASSERT_NE(end, std::string::npos) << "unclosed block";
        EXPECT_NE(sources.find(page.substr(start, end - start)), std::string::npos)
            << "not in the sources:\n" << page.substr(start, end - start);
        quotes++;
        start = end + 3;
    }
    EXPECT_GT(quotes, 0);
    int programs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(MISTAKES_DIR)) {
        std::string name = entry.path().stem();
        if (entry.path().extension() != ".x" || name.ends_with("_mended"))
            continue;
        bool shown = page.find("<!-- osserva paragraph: " + name + " -->") != std::string::npos ||
                     page.find("<!-- osserva shake: " + name + " -->") != std::string::npos;
        EXPECT_TRUE(shown) << name;
        programs++;
    }
    EXPECT_EQ(programs, 16);
}
