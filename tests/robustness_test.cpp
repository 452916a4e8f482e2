// All the programs under conditions that their fixed sleeps do not foresee: a process stopped at an
// awkward moment, many runs at once on a busy machine, and bad input of every shape. Each run must
// end by itself with its exact lines and status, and leave nothing behind.
#include "harness.hpp"
#include "texts.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;
using harness::PrintTo;

namespace {

// The lines of an output in sorted order: the processes of one run write in an order that only
// the scheduler decides when their output is a pipe, but never lose or repeat a line.
std::vector<std::string> sorted_lines(const std::string &text)
{
    auto result = lines(text);
    std::sort(result.begin(), result.end());
    return result;
}

// A file for the filters, larger than a pipe holds: the numbers below `count`, six digits a line,
// in a scrambled order, so that sorted they come back in counting order.
struct Numbers {
    static constexpr int count = 40000;
    TempDir dir;
    std::string path = dir.file("numbers");
    std::string sorted;
    Numbers()
    {
        std::string scrambled;
        char line[16];
        for (int i = 0; i < count; i++) {
            snprintf(line, sizeof line, "%06d\n", i);
            sorted += line;
            snprintf(line, sizeof line, "%06d\n", static_cast<int>((i * 7919L) % count));
            scrambled += line;
        }
        write_file(path, scrambled);
    }
};
const Numbers &numbers()
{
    static const Numbers instance;
    return instance;
}

// How a job is run: the filters get the numbers file and the C locale, quorrin runs from build/bin
// (where it finds ./karsk.x), torvel sleeps one second.
Options options_for(const std::string &program, const std::string &input)
{
    Options o{.input = input, .env = {"LC_ALL=C"}, .timeout = 120};
    if (program == "pembrel.x" || program == "gandry.x")
        o.args = {numbers().path};
    if (program == "quorrin.x")
        o.cwd = BIN_DIR;
    if (program == "torvel.x")
        o.args = {"1"};
    return o;
}

// A run that ended well: the expected lines (out empty: the sorted numbers; exact: in this order,
// else in any order), nothing on standard error, status 0, nothing killed, and (collected) no child
// left for someone else to collect.
void expect_clean_run(const Result &r, const std::string &out, bool exact, bool collected, const std::string &where)
{
    if (out.empty()) {
        EXPECT_TRUE(r.out == numbers().sorted) << where << ": not the sorted numbers, whole";
    } else if (exact) {
        EXPECT_EQ(r.out, out) << where;
    } else {
        EXPECT_EQ(sorted_lines(r.out), sorted_lines(out)) << where;
    }
    EXPECT_EQ(r.err, "") << where;
    EXPECT_TRUE(r.exited(0)) << where;
    EXPECT_FALSE(r.timed_out || r.tree_killed) << where;
    if (collected) {
        EXPECT_TRUE(r.left_statuses.empty()) << where << ": a child was left for someone else to collect";
    }
}

} // namespace

// One process of a program is stopped (by a fault rule, right before the call named) and the test
// continues it only after a hold: the parent before it waits, a child before it signals, reads,
// writes or starts its program. Every run must still end by itself with all its lines. A rule that
// names no path or descriptor counts the calls of its kind in its process: the shell's first
// waitpid collects finished background commands, its second waits for the line's command; a
// relay child's first kill is its signal, and of the relays' sigsuspends the first is the first
// wait (tolvane's parent waits for the question, then for the answer); the filters' one waitpid
// waits for sort, and torvel's one sigsuspend is its sleep.
struct DelayCase {
    const char *name, *program, *faults;
    std::string input, out; // out empty: the sorted numbers
    double hold;            // seconds the process stays stopped
    bool collected;         // the program collects every process it makes
};
const std::string pipeline = "/bin/echo a b | /usr/bin/wc -w\n";
const DelayCase delay_cases[] = {
    // The left side of a pipeline is never waited for: the harness collects it.
    {"ShellBeforeItsWait", "ferlo.x", "0:waitpid:2:STOP", pipeline, ">2\n>", 1, false},
    {"ShellLeftSideBeforeExec", "ferlo.x", "0.1.1:execvp@/bin/echo:1:STOP", pipeline, ">2\n>", 1, false},
    {"ShellRightSideBeforeExec", "ferlo.x", "0.1:execvp@/usr/bin/wc:1:STOP", pipeline, ">2\n>", 1, false},
    {"VarnetParentBeforeItsWait", "varnet.x", "0:sigsuspend:1:STOP", "", texts::varnet::run, 3, true},
    {"VarnetFirstChildBeforeItSignals", "varnet.x", "0.1:kill:1:STOP", "", texts::varnet::run, 2, true},
    {"VarnetSecondChildBeforeItsWait", "varnet.x", "0.2:sigsuspend:1:STOP", "", texts::varnet::run, 5, true},
    {"TolvaneParentBeforeTheAnswer", "tolvane.x", "0:sigsuspend:2:STOP", "", texts::tolvane::run, 7, true},
    {"TolvaneFirstChildBeforeItsWait", "tolvane.x", "0.1:sigsuspend:1:STOP", "", texts::tolvane::run, 12, true},
    {"TolvaneSecondChildBeforeItAnswers", "tolvane.x", "0.2:kill:1:STOP", "", texts::tolvane::run, 3, true},
    {"WendroChildBeforeItReads", "wendro.x", "0.1:read@pipe-read:1:STOP", "", texts::wendro_run, 1, true},
    {"WendroParentBeforeItWrites", "wendro.x", "0:write@pipe-write:1:STOP", "", texts::wendro_run, 1, true},
    {"QuorrinChildBeforeExec", "quorrin.x", "0.1:execlp@./karsk.x:1:STOP", "", texts::quorrin_run, 1, true},
    {"QuorrinReaderBeforeItReads", "quorrin.x", "0.1e:read@pipe-read:1:STOP", "", texts::quorrin_run, 1, true},
    {"QuorrinParentBeforeItWrites", "quorrin.x", "0:write@pipe-write:1:STOP", "", texts::quorrin_run, 1, true},
    {"PembrelSortBeforeExec", "pembrel.x", "0.1:execlp@sort:1:STOP", "", "", 1, true},
    // pembrel's first write to a pipe is into sort's input; its output, also a pipe, comes after.
    {"PembrelParentBeforeItWrites", "pembrel.x", "0:write@pipe-write:1:STOP", "", "", 1, true},
    {"PembrelParentBeforeItsWait", "pembrel.x", "0:waitpid:1:STOP", "", "", 1, true},
    {"GandrySortBeforeExec", "gandry.x", "0.1:execlp@sort:1:STOP", "", "", 1, true},
    {"GandryParentBeforeItWrites", "gandry.x", "0:write@/tmp/f_from_P_to_F:1:STOP", "", "", 1, true},
    {"GandryParentBeforeItsWait", "gandry.x", "0:waitpid:1:STOP", "", "", 1, true},
    // The alarm comes due while the sleeper is stopped: it must be held until the wait.
    {"TorvelBeforeItsWait", "torvel.x", "0:sigsuspend:1:STOP", "", texts::torvel_run(1), 2, true},
};
class Delays : public testing::TestWithParam<DelayCase> {};
TEST_P(Delays, RunStillEndsWithAllItsLines)
{
    const DelayCase &c = GetParam();
    Options o = options_for(c.program, c.input);
    o.faults = c.faults;
    Process p(c.program, o);
    pid_t stopped = wait_for_stopped(p.pid(), 30);
    ASSERT_NE(stopped, -1) << "the rule never stopped a process";
    usleep(static_cast<useconds_t>(c.hold * 1e6));
    kill(stopped, SIGCONT);
    auto r = p.wait();
    // The shell's lines come in one order; the other programs' processes write in any order.
    expect_clean_run(r, c.out, !strcmp(c.program, "ferlo.x"), c.collected, c.name);
    EXPECT_GE(r.seconds, c.hold);
}
INSTANTIATE_TEST_SUITE_P(All, Delays, testing::ValuesIn(delay_cases), case_name);

namespace {

// Keeps every core busy while it lives: one spinning child per core, killed by the destructor (or
// by the kernel, should the test process die first).
class Busy {
public:
    Busy()
    {
        long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cores; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;)
                    asm volatile("" ::: "memory"); // a loop the compiler may not remove

            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~Busy()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    std::vector<pid_t> pids_;
};

long knob(const char *name, long fallback)
{
    const char *text = getenv(name);
    return text && *text ? std::max(1L, strtol(text, nullptr, 10)) : fallback;
}

struct LoadJob {
    const char *program;
    std::string input, out; // out empty: the sorted numbers
    bool exact, collected;
};

} // namespace

// Many runs of every multi-process program at once, while every core is kept busy. Each run is
// checked for its exact lines and status. LOAD_ROUNDS (default 1) and LOAD_COPIES (default 3) make
// it a soak; LOAD_SECONDS (default 600) bounds the whole of it in time.
TEST(Load, ManyRunsAtOnceOnABusyMachine)
{
    const long rounds = knob("LOAD_ROUNDS", 1), copies = knob("LOAD_COPIES", 3);
    const double until = now() + static_cast<double>(knob("LOAD_SECONDS", 600));
    const LoadJob jobs[] = {
        {"ferlo.x", pipeline + "/bin/echo x | /bin/cat\n", ">2\n>x\n>", true, false},
        {"pembrel.x", "", "", true, true},
        {"varnet.x", "", texts::varnet::run, false, true},
        {"tolvane.x", "", texts::tolvane::run, false, true},
        {"wendro.x", "", texts::wendro_run, false, true},
        {"quorrin.x", "", texts::quorrin_run, false, true},
        {"torvel.x", "", texts::torvel_run(1), true, true},
    };
    Busy busy;
    for (long round = 0; round < rounds && now() < until; round++) {
        std::vector<std::pair<const LoadJob *, std::unique_ptr<Process>>> started;
        for (const auto &job : jobs)
            for (long i = 0; i < copies; i++)
                started.emplace_back(&job, std::make_unique<Process>(job.program, options_for(job.program, job.input)));
        for (auto &[job, process] : started)
            expect_clean_run(process->wait(), job->out, job->exact, job->collected,
                             std::string(job->program) + " in round " + std::to_string(round));
    }
}

// gandry lets one run at a time use its FIFOs, so on the busy machine its runs follow each other.
TEST(LoadGandry, RunsInTurnOnABusyMachine)
{
    const long rounds = knob("LOAD_ROUNDS", 1), copies = knob("LOAD_COPIES", 3);
    const double until = now() + static_cast<double>(knob("LOAD_SECONDS", 600));
    const LoadJob job = {"gandry.x", "", "", true, true};
    Busy busy;
    for (long round = 0; round < rounds * copies && now() < until; round++) {
        expect_clean_run(run(job.program, options_for(job.program, "")), job.out, job.exact, job.collected,
                         "run " + std::to_string(round));
        EXPECT_FALSE(std::filesystem::exists("/tmp/f_from_P_to_F") || std::filesystem::exists("/tmp/f_from_F_to_P"))
            << "a FIFO was left after a normal run";
    }
}

// Programs that take no arguments ignore whatever they are given: empty, numbers beyond any range,
// options, a very long word.
struct IgnoredArgsCase {
    const char *name, *program;
    std::string input, out;
    bool exact;
};
const IgnoredArgsCase ignored_args_cases[] = {
    {"ferlo", "ferlo.x", "/bin/echo hi\n", ">hi\n>", true},
    {"varnet", "varnet.x", "", texts::varnet::run, false},
    {"tolvane", "tolvane.x", "", texts::tolvane::run, false},
    {"wendro", "wendro.x", "", texts::wendro_run, false},
    {"quorrin", "quorrin.x", "", texts::quorrin_run, false},
};
class IgnoredArgs : public testing::TestWithParam<IgnoredArgsCase> {};
TEST_P(IgnoredArgs, SameRun)
{
    const auto &c = GetParam();
    Options o = options_for(c.program, c.input);
    o.args = {"", "-1", "99999999999999999999999", "--help", std::string(5000, 'x')};
    expect_clean_run(run(c.program, o), c.out, c.exact, false, c.program);
}
INSTANTIATE_TEST_SUITE_P(All, IgnoredArgs, testing::ValuesIn(ignored_args_cases), case_name);

// The filters' input in shapes other than a plain file that stays as it is.
class FilterInput : public testing::TestWithParam<const char *> {
protected:
    // A failed gandry run leaves its FIFOs for the next run to reuse; these cases tidy up. Only
    // gandry's cases may touch the paths: they alone hold the lock that keeps other users away.
    void TearDown() override
    {
        if (strcmp(GetParam(), "gandry.x") != 0)
            return;
        std::error_code ignored;
        std::filesystem::remove("/tmp/f_from_P_to_F", ignored);
        std::filesystem::remove("/tmp/f_from_F_to_P", ignored);
    }
};

TEST_P(FilterInput, FifoFedByAWriter)
{
    TempDir dir;
    std::string fifo = dir.file("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Options o = options_for(GetParam(), "");
    o.args = {fifo};
    Process p(GetParam(), o);
    // The open for writing waits until the program has opened the FIFO for reading.
    write_file(fifo, read_file(numbers().path));
    auto r = p.wait();
    EXPECT_TRUE(r.out == numbers().sorted) << "the sorted numbers, whole";
    EXPECT_TRUE(r.exited(0));
}

namespace {

// Runs the filter on the numbers in a file of the folder; the filter is stopped before its read
// number nth of that file, and the file is changed (by change) before it goes on.
template <class Change> Result changed_mid_read(const char *program, const TempDir &dir, int nth, Change change)
{
    std::string file = dir.file("numbers");
    write_file(file, read_file(numbers().path));
    Options o = options_for(program, "");
    o.args = {file};
    o.faults = "0:read@" + file + ":" + std::to_string(nth) + ":STOP";
    Process p(program, o);
    pid_t stopped = wait_for_stopped(p.pid());
    EXPECT_NE(stopped, -1) << "the filter never came to its read";
    change(file);
    if (stopped != -1)
        kill(stopped, SIGCONT);
    return p.wait();
}

} // namespace

TEST_P(FilterInput, FileRemovedMidRunIsStillReadWhole)
{
    TempDir dir;
    auto r = changed_mid_read(GetParam(), dir, 1, [](const std::string &file) { std::filesystem::remove(file); });
    EXPECT_TRUE(r.out == numbers().sorted) << "the sorted numbers, whole";
    EXPECT_TRUE(r.exited(0));
}

// Truncated after the first chunk of 512 bytes: the filter sorts what it had read.
TEST_P(FilterInput, FileTruncatedMidRunGivesWhatWasRead)
{
    TempDir dir;
    auto r = changed_mid_read(GetParam(), dir, 2, [](const std::string &file) { write_file(file, ""); });
    write_file(dir.file("first"), read_file(numbers().path).substr(0, 512));
    auto sorted = run("/usr/bin/sort", {.args = {dir.file("first")}, .env = {"LC_ALL=C"}});
    EXPECT_EQ(r.out, sorted.out);
    EXPECT_TRUE(r.exited(0));
}

TEST_P(FilterInput, BadPathsAreReported)
{
    const std::pair<std::string, int> paths[] = {{"", ENOENT}, {std::string(5000, 'a'), ENAMETOOLONG}};
    for (const auto &[path, error] : paths) {
        auto r = run(GetParam(), {.args = {path}});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, report("open", error));
        EXPECT_TRUE(r.exited(1));
        EXPECT_FALSE(r.tree_killed);
    }
}

TEST_P(FilterInput, ArgumentsAfterTheFirstAreIgnored)
{
    Options o = options_for(GetParam(), "");
    o.args.insert(o.args.end(), {"", "/nonexistent", "-r"});
    auto r = run(GetParam(), o);
    EXPECT_TRUE(r.out == numbers().sorted) << "the sorted numbers, whole";
    EXPECT_TRUE(r.exited(0));
}
INSTANTIATE_TEST_SUITE_P(Filters, FilterInput, testing::Values("pembrel.x", "gandry.x"),
                         [](const auto &info) { return std::string(info.param)[0] == 'p' ? "Pembrel" : "Gandry"; });
