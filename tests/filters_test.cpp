// What both sort filters must do, pembrel.x and gandry.x alike, as their users run them: a file to
// sort, the sorted text on standard output, which they redirect and pipe on. The system's sort,
// run by the test in the same environment, is the oracle. Each case runs for both programs; a
// gandry case also checks which of its FIFOs are left, and starts and ends with neither (its name
// says Gandry, so that CTest runs it under the lock on the two paths).
#include "filter.hpp"
#include "harness.hpp"
#include "texts.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace harness;
using namespace filter;

namespace {

const std::string programs[] = {"pembrel.x", "gandry.x"};

bool is_gandry(const std::string &program) { return program == "gandry.x"; }

std::string title(const std::string &program) { return is_gandry(program) ? "Gandry" : "Pembrel"; }

// The program's report for an input that is one of its own channels.
std::string own(const std::string &program, const std::string &path)
{
    return is_gandry(program) ? texts::own_fifo(path) : texts::own_pipe(path);
}

// A gandry case starts and ends with neither FIFO path; a pembrel case leaves them alone.
struct Paths {
    bool gandry;
    Paths(const std::string &program) : gandry(is_gandry(program)) { tidy(); }
    ~Paths() { tidy(); }
    void tidy()
    {
        if (gandry)
            NoFifos::clear();
    }
};

// For a case of a table: the program and the row.
template <typename Case> using With = std::tuple<std::string, Case>;
template <typename Case> std::string name(const testing::TestParamInfo<With<Case>> &info)
{
    return title(std::get<0>(info.param)) + std::get<1>(info.param).name;
}

} // namespace

using harness::PrintTo;

// Normal runs: the output is sort's, byte for byte, whatever the size; gandry's FIFOs are gone.
struct SortCase {
    const char *name;
    std::string text;
};
const SortCase sort_cases[] = {
    {"EmptyFile", ""},
    {"OneLine", "only\n"},
    {"LastLineWithoutNewline", "b\nc\na"},
    {"BlankLinesAndBytesAbove127", "gi\xE0\n\nzeta\n alfa\n\xE8 vero\nalfa\n\n"},
    {"NulBytesInLines", std::string("b\0x\na\0y\na\n", 11)},
    {"LargerThanOneChunk", std::string(300, 'y') + "\n" + std::string(300, 'x') + "\n"},
    {"LargerThanAPipe", big_text()},
};
class Sorts : public testing::TestWithParam<With<SortCase>> {};
TEST_P(Sorts, LikeSortItself)
{
    const auto &[program, c] = GetParam();
    Paths paths(program);
    TempDir dir;
    write_file(dir.file("in"), c.text);
    auto r = run(program, {.args = {dir.file("in")}, .env = {c_locale}});
    EXPECT_TRUE(r.out == sorted(c.text)) << "output of " << r.out.size() << " bytes differs";
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
    if (paths.gandry) {
        EXPECT_EQ(left(), none);
    }
}
INSTANTIATE_TEST_SUITE_P(Filters, Sorts, testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(sort_cases)),
                         name<SortCase>);

// Runs that fail for real: nothing on standard output, a report, status 1. A gandry failure before
// the end leaves both FIFOs; a sort that failed is found at the end, when they are removed
// already. The input is empty or read whole by the stand-in sort, so that no write can meet a sort
// that has already gone.
struct FailCase {
    const char *name;
    std::vector<std::string> args; // "IN" is an empty file
    const char *sort;              // as for SortOnPath
    std::string err;
    Left left; // gandry's FIFOs after the run
};
const FailCase fail_cases[] = {
    {"MissingFile", {"DIR/nosuch"}, nullptr, report("open", ENOENT), both},
    {"NoArgument", {}, nullptr, report("open", ENOENT), both},
    {"FolderIsNoFile", {"DIR"}, nullptr, report("read", EISDIR), both},
    {"SortNotOnTheSearchPath", {"IN"}, "", report("execlp", ENOENT), none},
    {"SortEndsWithFailure", {"IN"}, "/bin/cat >/dev/null; exit 3", "", none},
    {"SortKilled", {"IN"}, "/bin/cat >/dev/null; kill -KILL $$", "", none},
};
class Fails : public testing::TestWithParam<With<FailCase>> {};
TEST_P(Fails, ReportAndStatusOne)
{
    const auto &[program, c] = GetParam();
    Paths paths(program);
    TempDir dir;
    write_file(dir.file("in"), "");
    std::vector<std::string> args;
    for (const auto &a : c.args)
        args.push_back(expand(a, dir));
    SortOnPath sort(c.sort);
    auto r = run(program, {.args = args, .env = sort.env, .timeout = 20});
    expect_run(r, "", c.err, 1);
    if (paths.gandry) {
        EXPECT_EQ(left(), c.left);
    }
}
INSTANTIATE_TEST_SUITE_P(Filters, Fails, testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(fail_cases)),
                         name<FailCase>);

// The input named as one of the program's own channels, by the names that the system gives each
// open descriptor: refused, not waited on for ever. Before the fork the program has the four ends
// as 3 to 6 (0, 1 and 2 are open); after it, it keeps pembrel's 4 and 5, gandry's 3 and 6. A
// gandry run removes the FIFOs, as they are its own, and the next run sorts as usual.
struct OwnCase {
    const char *name, *path;
};
const OwnCase own_cases[] = {
    {"DevFd3", "/dev/fd/3"},
    {"DevFd4", "/dev/fd/4"},
    {"DevFd5", "/dev/fd/5"},
    {"DevFd6", "/dev/fd/6"},
    {"ProcSelfFd6", "/proc/self/fd/6"},
};
class OwnChannel : public testing::TestWithParam<With<OwnCase>> {};
TEST_P(OwnChannel, IsNoInput)
{
    const auto &[program, c] = GetParam();
    Paths paths(program);
    auto r = run(program, {.args = {c.path}, .timeout = 20});
    expect_run(r, "", own(program, c.path), 1);
    EXPECT_FALSE(r.timed_out);
    if (paths.gandry) {
        EXPECT_EQ(left(), none);
    }
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    expect_run(run(program, {.args = {dir.file("in")}, .env = {c_locale}, .timeout = 20}), "a\nb\n", "", 0);
}
INSTANTIATE_TEST_SUITE_P(Filters, OwnChannel, testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(own_cases)),
                         name<OwnCase>);

// A descriptor among 0, 1 and 2 closed when the program starts. No pipe or FIFO end may land on
// it: sort still gets its input and output. A closed standard output still cannot be written to;
// with a closed standard error the run is as usual, and so is its status when it fails.
struct ClosedCase {
    const char *name;
    const char *redirect, *file;
    bool sorted;
    std::string err;
    int status;
};
const ClosedCase closed_cases[] = {
    {"Input", "0<&-", "IN", true, "", 0},
    {"Output", "1>&-", "IN", false, report("write", EBADF), 1},
    {"Error", "2>&-", "IN", true, "", 0},
    {"ErrorWhenTheFileIsMissing", "2>&-", "DIR/nosuch", false, "", 1},
};
class ClosedAtStart : public testing::TestWithParam<With<ClosedCase>> {};
TEST_P(ClosedAtStart, ChannelsStayApart)
{
    const auto &[program, c] = GetParam();
    Paths paths(program);
    TempDir dir;
    std::string text = "b\nc\na\n";
    write_file(dir.file("in"), text);
    auto r = run("/bin/sh", {.args = {"-c", std::string("exec \"$0\" \"$1\" ") + c.redirect, bin(program), expand(c.file, dir)},
                             .env = {c_locale}, .timeout = 20});
    expect_run(r, c.sorted ? sorted(text) : "", c.err, c.status);
}
INSTANTIATE_TEST_SUITE_P(Filters, ClosedAtStart,
                         testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(closed_cases)), name<ClosedCase>);

// The cases below need nothing but the program.
class Filter : public testing::TestWithParam<std::string> {
protected:
    Paths paths{GetParam()};
};

// Without sort, a file larger than a pipe meets no reader: the write fails, and is reported after
// the child's report, with status 1 as every failure. No broken-pipe signal ends the program, and
// no open of one of gandry's FIFOs waits for sort's side. (A small file is all taken by the pipe
// before sort's process ends: the failure is found at the end, in Fails above.)
TEST_P(Filter, SortMissingWithALargeFile)
{
    TempDir dir, empty;
    write_file(dir.file("in"), big_text());
    auto r = run(GetParam(), {.args = {dir.file("in")}, .env = {"PATH=" + empty.path()}, .timeout = 20});
    expect_run(r, "", report("execlp", ENOENT) + report("write", EPIPE), 1);
    EXPECT_FALSE(r.timed_out);
    if (paths.gandry) {
        EXPECT_EQ(left(), both);
    }
}

// Standard output into a pipe whose reader has gone (a pipeline cut short): the sorted text, far
// more than the pipe holds, cannot all be written, which is a failure like any other, reported
// with status 1 rather than an end by the broken-pipe signal.
TEST_P(Filter, OutputIntoAPipeWithNoReader)
{
    TempDir dir;
    write_file(dir.file("in"), big_text());
    auto r = run("/bin/bash", {.args = {"-c", "\"$0\" \"$1\" | true; exit ${PIPESTATUS[0]}", bin(GetParam()), dir.file("in")},
                               .env = {c_locale}, .timeout = 20});
    expect_run(r, "", report("write", EPIPE), 1);
    if (paths.gandry) {
        EXPECT_EQ(left(), both);
    }
}

// Only the program ignores the broken-pipe signal: sort, which would inherit an ignored signal
// through its exec, starts with the default.
TEST_P(Filter, SortKeepsTheBrokenPipeSignal)
{
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    SortOnPath sort(("/bin/cat; /bin/grep SigIgn /proc/$$/status >" + dir.file("ignored")).c_str());
    auto r = run(GetParam(), {.args = {dir.file("in")}, .env = sort.env, .timeout = 20});
    expect_run(r, "b\na\n", "", 0);
    std::string ignored = read_file(dir.file("ignored"));
    ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
    unsigned long long mask = std::stoull(ignored.substr(8), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

// Standard output on a full device: the sorted text cannot be written, which is a failure. gandry
// leaves its FIFOs, as after any failure.
TEST_P(Filter, OutputOnAFullDevice)
{
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    auto r = run("/bin/sh", {.args = {"-c", "exec \"$0\" \"$1\" >/dev/full", bin(GetParam()), dir.file("in")}});
    EXPECT_EQ(r.err, report("write", ENOSPC));
    EXPECT_TRUE(r.exited(1));
    EXPECT_FALSE(r.tree_killed);
    if (paths.gandry) {
        EXPECT_EQ(left(), both);
    }
}

// Standard output on a file in a small file system that fills up in the middle of the sorted text:
// the write that finds no room left is reported, after the part that fitted.
TEST_P(Filter, OutputOnADiskThatFillsUp)
{
    TempDir dir, disk;
    if (mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=256k") == -1)
        GTEST_SKIP() << "mounting a small file system needs root: " << strerror(errno);
    std::string text = big_text(3, 1'000'000);
    write_file(dir.file("in"), text);
    auto r = run("/bin/sh", {.args = {"-c", "exec \"$0\" \"$1\" >\"$2\"", bin(GetParam()), dir.file("in"), disk.file("out")},
                             .env = {c_locale}, .timeout = 20});
    std::string out = read_file(disk.file("out"));
    umount2(disk.path().c_str(), MNT_DETACH);
    EXPECT_EQ(r.err, report("write", ENOSPC));
    EXPECT_TRUE(r.exited(1)) << r.ending();
    EXPECT_FALSE(r.tree_killed);
    EXPECT_GT(out.size(), 100'000u);
    EXPECT_TRUE(sorted(text).compare(0, out.size(), out) == 0) << "what was written is the sorted text's start";
}

// The input's name turned into one of the program's own channels after the program looked at it:
// a link to the file, made to point at the end that the program keeps toward sort while the
// program is stopped right before its open. What was opened is checked too.
TEST_P(Filter, InputTurnedIntoAnOwnChannelBeforeTheOpen)
{
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    const std::string link = dir.file("link");
    ASSERT_EQ(symlink(dir.file("in").c_str(), link.c_str()), 0);
    Process p(GetParam(), {.args = {link}, .timeout = 20, .faults = "0:open@" + link + ":1:STOP"});
    pid_t stopped = wait_for_stopped(p.pid());
    ASSERT_EQ(stopped, p.pid()) << "the program never came to its open";
    const std::string end = "/proc/" + std::to_string(stopped) + "/fd/" + (paths.gandry ? "6" : "4");
    EXPECT_EQ(unlink(link.c_str()), 0);
    EXPECT_EQ(symlink(end.c_str(), link.c_str()), 0);
    kill(stopped, SIGCONT);
    auto r = p.wait();
    expect_run(r, "", own(GetParam(), link), 1);
    EXPECT_FALSE(r.timed_out);
    if (paths.gandry) {
        EXPECT_EQ(left(), none);
    }
}

// sort is started with nothing but its standard input, output and error.
TEST_P(Filter, SortHoldsOnlyTheStandardDescriptors)
{
    TempDir dir;
    ASSERT_EQ(symlink(SHOWFDS, dir.file("sort").c_str()), 0);
    write_file(dir.file("in"), "b\na\n");
    auto r = run(GetParam(), {.args = {dir.file("in")}, .env = {"PATH=" + dir.path(), "SHOWFDS_OUT=" + dir.file("fds")}});
    EXPECT_EQ(read_file(dir.file("fds")), "0 1 2\n");
    EXPECT_EQ(r.out, "a\nb\n");
    EXPECT_TRUE(r.exited(0));
}
INSTANTIATE_TEST_SUITE_P(Filters, Filter, testing::ValuesIn(programs),
                         [](const auto &info) { return title(info.param); });
