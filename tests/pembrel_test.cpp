// pembrel.x's own failures, each call made to fail in turn. What both filters must do is in
// filters_test.cpp.
#include "harness.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

using namespace harness;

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
