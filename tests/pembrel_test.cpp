// pembrel.x's own failures, each call made to fail in turn. What both filters must do is in
// filters_test.cpp.
#include "filter.hpp"
#include "harness.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

using namespace harness;
using namespace filter;

// Each failing call of both processes. "0" is the program, "0.1" its child before it becomes sort.
// A rule names its call by what the call is about, and counts only such calls: "IN" is the file to
// sort, 0 and 1 the standard descriptors, "pipe-read" and "pipe-write" an end of either pipe. The
// program closes the read ends 1 of the pipe to sort, 2 of the one from sort, and the write ends 1
// of the pipe from sort, 2 of the one to sort; it reads a pipe only from sort, and its first write
// into one is to sort (its standard output, the test's pipe, comes later). The child's 0 and 1 are
// the test's pipes until it replaces them, so the ends it closes once it has its copies are named
// by number: 3 and 4 the pipe to sort, 5 and 6 the one from sort (0, 1 and 2 are open). The other
// rules count every call of their kind in their process: pipe 1 makes the pipe to sort, 2 the one
// from sort; fork and waitpid are made once each. The program looks with fstat once at each pipe,
// at its ends that it keeps (the write end to sort, the read end from sort), and once at the file
// it opened. A failing child gets an empty file, so that the
// program never writes into a pipe without a reader.
struct FaultCase {
    const char *name, *faults;
    bool empty_file;
    std::string out, err;
    int status;
};
using harness::PrintTo;
const FaultCase fault_cases[] = {
    {"FirstPipe", "0:pipe:1:EMFILE", false, "", report("pipe", EMFILE), 1},
    {"SecondPipe", "0:pipe:2:ENFILE", false, "", report("pipe", ENFILE), 1},
    {"Fork", "0:fork:1:EAGAIN", false, "", report("fork", EAGAIN), 1},
    {"ChildCloseInput", "0.1:close@0:1:EIO", true, "", report("close", EIO), 1},
    {"ChildDupInput", "0.1:dup@pipe-read:1:EMFILE", true, "", report("dup", EMFILE), 1},
    {"ChildCloseOutput", "0.1:close@1:1:EIO", true, "", report("close", EIO), 1},
    {"ChildDupOutput", "0.1:dup@pipe-write:1:EMFILE", true, "", report("dup", EMFILE), 1},
    {"ChildCloseFirstEnd", "0.1:close@3:1:EIO", true, "", report("close", EIO), 1},
    {"ChildCloseLastEnd", "0.1:close@6:1:EIO", true, "", report("close", EIO), 1},
    {"Execlp", "0.1:execlp@sort:1:EACCES", true, "", report("execlp", EACCES), 1},
    {"CloseReadEndToSort", "0:close@pipe-read:1:EIO", false, "", report("close", EIO), 1},
    {"CloseWriteEndFromSort", "0:close@pipe-write:1:EIO", false, "", report("close", EIO), 1},
    {"FstatPipeToSort", "0:fstat@pipe-write:1:EIO", false, "", report("fstat", EIO), 1},
    {"FstatPipeFromSort", "0:fstat@pipe-read:1:ENOMEM", false, "", report("fstat", ENOMEM), 1},
    {"Open", "0:open@IN:1:EACCES", false, "", report("open", EACCES), 1},
    {"FstatFile", "0:fstat@IN:1:EIO", false, "", report("fstat", EIO), 1},
    {"ReadFile", "0:read@IN:1:EIO", false, "", report("read", EIO), 1},
    {"WriteToSort", "0:write@pipe-write:1:EIO", false, "", report("write", EIO), 1},
    {"CloseFile", "0:close@IN:1:EIO", false, "", report("close", EIO), 1},
    {"CloseToSort", "0:close@pipe-write:2:EIO", false, "", report("close", EIO), 1},
    {"ReadFromSort", "0:read@pipe-read:1:EIO", false, "", report("read", EIO), 1},
    {"WriteToOutput", "0:write@1:1:EIO", false, "", report("write", EIO), 1},
    {"CloseFromSort", "0:close@pipe-read:2:EIO", false, "a\nb\n", report("close", EIO), 1},
    {"Wait", "0:waitpid:1:ECHILD", false, "a\nb\n", report("waitpid", ECHILD), 1},
};
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    expect_run(run_with_faults("pembrel.x", c.faults, c.empty_file), c.out, c.err, c.status);
}
INSTANTIATE_TEST_SUITE_P(Pembrel, Faults, testing::ValuesIn(fault_cases), harness::case_name);
