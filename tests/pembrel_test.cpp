// pembrel.x as its users run it: a file to sort, the sorted text on standard output, which they
// redirect and pipe on. The system's sort, run by the test in the same environment, is the oracle.
#include "filter.hpp"
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;
using namespace filter;

// Normal runs: the output is sort's, byte for byte, whatever the size.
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
void PrintTo(const SortCase &c, std::ostream *os) { *os << c.name; }
class Sorts : public testing::TestWithParam<SortCase> {};
TEST_P(Sorts, LikeSortItself)
{
    const SortCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("in"), c.text);
    auto r = run("pembrel.x", {.args = {dir.file("in")}, .env = {c_locale}});
    EXPECT_TRUE(r.out == sorted(c.text)) << "output of " << r.out.size() << " bytes differs";
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
}
INSTANTIATE_TEST_SUITE_P(Pembrel, Sorts, testing::ValuesIn(sort_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs that fail for real: nothing on standard output, a report, status 1. The input is empty or
// read whole by the stand-in sort, so that no write can meet a sort that has already gone.
struct FailCase {
    const char *name;
    std::vector<std::string> args; // "IN" is an empty file
    const char *sort;              // as for SortOnPath
    std::string err;
};
const FailCase fail_cases[] = {
    {"MissingFile", {"DIR/nosuch"}, nullptr, report("open", ENOENT)},
    {"NoArgument", {}, nullptr, report("open", ENOENT)},
    {"FolderIsNoFile", {"DIR"}, nullptr, report("read", EISDIR)},
    {"SortNotOnTheSearchPath", {"IN"}, "", report("execlp", ENOENT)},
    {"SortEndsWithFailure", {"IN"}, "/bin/cat >/dev/null; exit 3", ""},
    {"SortKilled", {"IN"}, "/bin/cat >/dev/null; kill -KILL $$", ""},
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }
class Fails : public testing::TestWithParam<FailCase> {};
TEST_P(Fails, ReportAndStatusOne)
{
    const FailCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("in"), "");
    std::vector<std::string> args;
    for (const auto &a : c.args)
        args.push_back(expand(a, dir));
    SortOnPath sort(c.sort);
    auto r = run("pembrel.x", {.args = args, .env = sort.env});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(1)) << r.status << " " << r.signal;
    EXPECT_FALSE(r.tree_killed);
}
INSTANTIATE_TEST_SUITE_P(Pembrel, Fails, testing::ValuesIn(fail_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Without sort, a file larger than a pipe meets no reader: the broken-pipe signal ends the program
// (or, had every write been taken before sort's process ended, status 1). Never a success, never
// a hang.
TEST(Failures, SortMissingWithALargeFile)
{
    TempDir dir, empty;
    write_file(dir.file("in"), big_text());
    auto r = run("pembrel.x", {.args = {dir.file("in")}, .env = {"PATH=" + empty.path()}, .timeout = 20});
    EXPECT_TRUE(r.signal == SIGPIPE || r.exited(1)) << r.status << " " << r.signal;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("execlp", ENOENT));
    EXPECT_FALSE(r.timed_out);
}

// Standard output on a full device: the sorted text cannot be written, which is a failure.
TEST(Failures, OutputOnAFullDevice)
{
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    auto r = run("/bin/sh", {.args = {"-c", "exec \"$0\" \"$1\" >/dev/full", bin("pembrel.x"), dir.file("in")}});
    EXPECT_EQ(r.err, report("write", ENOSPC));
    EXPECT_TRUE(r.exited(1));
}

// sort is started with nothing but its standard input, output and error.
TEST(Descriptors, SortHoldsOnlyTheStandardOnes)
{
    TempDir dir;
    ASSERT_EQ(symlink(SHOWFDS, dir.file("sort").c_str()), 0);
    write_file(dir.file("in"), "b\na\n");
    auto r = run("pembrel.x", {.args = {dir.file("in")}, .env = {"PATH=" + dir.path(), "SHOWFDS_OUT=" + dir.file("fds")}});
    EXPECT_EQ(read_file(dir.file("fds")), "0 1 2\n");
    EXPECT_EQ(r.out, "a\nb\n");
    EXPECT_TRUE(r.exited(0));
}

// Each failing call of both processes. "0" is the program, "0.1" its child before it becomes sort.
// The program's reads: 1 the file's two lines, 2 its end, 3 the first read of sort's output; its
// writes: 1 into the pipe to sort, 2 to standard output; its closes: 1 and 2 the ends it does not
// use, 3 the file, 4 the pipe to sort, 5 the pipe from sort. The child's closes: 1 its standard
// input, 2 its standard output, 3 to 6 the four pipe ends. A failing child gets an empty file, so
// that the program never writes into a pipe without a reader.
struct FaultCase {
    const char *name, *faults;
    bool empty_file;
    std::string out, err;
    int status;
};
const FaultCase fault_cases[] = {
    {"FirstPipe", "0:pipe:1:EMFILE", false, "", report("pipe", EMFILE), 1},
    {"SecondPipe", "0:pipe:2:ENFILE", false, "", report("pipe", ENFILE), 1},
    {"Fork", "0:fork:1:EAGAIN", false, "", report("fork", EAGAIN), 1},
    {"ChildCloseInput", "0.1:close:1:EIO", true, "", report("close", EIO), 1},
    {"ChildDupInput", "0.1:dup:1:EMFILE", true, "", report("dup", EMFILE), 1},
    {"ChildCloseOutput", "0.1:close:2:EIO", true, "", report("close", EIO), 1},
    {"ChildDupOutput", "0.1:dup:2:EMFILE", true, "", report("dup", EMFILE), 1},
    {"ChildCloseFirstEnd", "0.1:close:3:EIO", true, "", report("close", EIO), 1},
    {"ChildCloseLastEnd", "0.1:close:6:EIO", true, "", report("close", EIO), 1},
    {"Execlp", "0.1:execlp:1:EACCES", true, "", report("execlp", EACCES), 1},
    {"CloseReadEndToSort", "0:close:1:EIO", false, "", report("close", EIO), 1},
    {"CloseWriteEndFromSort", "0:close:2:EIO", false, "", report("close", EIO), 1},
    {"Open", "0:open:1:EACCES", false, "", report("open", EACCES), 1},
    {"ReadFile", "0:read:1:EIO", false, "", report("read", EIO), 1},
    {"WriteToSort", "0:write:1:EIO", false, "", report("write", EIO), 1},
    {"CloseFile", "0:close:3:EIO", false, "", report("close", EIO), 1},
    {"CloseToSort", "0:close:4:EIO", false, "", report("close", EIO), 1},
    {"ReadFromSort", "0:read:3:EIO", false, "", report("read", EIO), 1},
    {"ReadFromSortInterrupted", "0:read:3:EINTR", false, "a\nb\n", "", 0},
    {"WriteToOutput", "0:write:2:EIO", false, "", report("write", EIO), 1},
    {"CloseFromSort", "0:close:5:EIO", false, "a\nb\n", report("close", EIO), 1},
    {"Wait", "0:waitpid:1:ECHILD", false, "a\nb\n", report("waitpid", ECHILD), 1},
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("in"), c.empty_file ? "" : "b\na\n");
    auto r = run("pembrel.x", {.args = {dir.file("in")}, .timeout = 20, .faults = c.faults});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status)) << r.status << " " << r.signal;
    EXPECT_FALSE(r.tree_killed);
}
INSTANTIATE_TEST_SUITE_P(Pembrel, Faults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });
