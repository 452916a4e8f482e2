// karsk.x as its users run it: reading standard input or a descriptor that the test hands it,
// on pipes and on a terminal.
#include "harness.hpp"
#include "texts.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace harness;
using namespace texts;
using harness::PrintTo;

namespace {

const std::string bad_descriptor = report("read", EBADF);

} // namespace

// The argument as atoi reads it, then one read of at most 100 bytes. The harness leaves only
// 0, 1 and 2 open, so 7 names no descriptor. A failed read ends with 1, end of file with 0.
struct ReadCase {
    const char *name;
    std::vector<std::string> args;
    std::string input, out, err;
    int status;
};
const ReadCase read_cases[] = {
    {"StandardInput", {"0"}, "hello", karsk_reads("0") + karsk_read(5, "hello"), "", 0},
    {"NoDigitsMeanStandardInput", {"abc"}, "hi", karsk_reads("0") + karsk_read(2, "hi"), "", 0},
    {"SpaceSignAndLeadingDigits", {" +0x7"}, "ok", karsk_reads("0") + karsk_read(2, "ok"), "", 0},
    {"LaterArgumentsIgnored", {"0", "7"}, "x", karsk_reads("0") + karsk_read(1, "x"), "", 0},
    {"TextEndsAtZeroByte", {"0"}, std::string("ab\0cd", 5), karsk_reads("0") + karsk_read(5, "ab"), "", 0},
    {"AtMostHundredBytes", {"0"}, std::string(150, 'x'),
     karsk_reads("0") + karsk_read(100, std::string(100, 'x')), "", 0},
    {"EndOfFile", {"0"}, "", karsk_reads("0") + karsk_end_of_file, "", 0},
    {"NotOpen", {"7"}, "unread", karsk_reads("7") + karsk_end_of_file, bad_descriptor, 1},
    {"Negative", {"-1"}, "unread", karsk_reads("-1") + karsk_end_of_file, bad_descriptor, 1},
    {"AboveIntRange", {"99999999999"}, "unread", karsk_reads("99999999999") + karsk_end_of_file, bad_descriptor, 1},
    {"BelowIntRange", {"-4294967296"}, "unread", karsk_reads("-4294967296") + karsk_end_of_file, bad_descriptor, 1},
};
class Reads : public testing::TestWithParam<ReadCase> {};
TEST_P(Reads, Run)
{
    const ReadCase &c = GetParam();
    auto r = run("karsk.x", {.args = c.args, .input = c.input});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Karsk, Reads, testing::ValuesIn(read_cases), case_name);

// A pipe made by the test, its read end handed over by number as quorrin hands its own, and its
// write end closed once the bytes are in: at end of file when nothing was written.
struct PipeCase {
    const char *name;
    std::string bytes, last_line;
};
const PipeCase pipe_cases[] = {
    {"Greeting", std::string("In bocca al lupo", 17), karsk_read(17, "In bocca al lupo")},
    {"EmptyPipeAtEndOfFile", "", karsk_end_of_file},
};
class Inherited : public testing::TestWithParam<PipeCase> {};
TEST_P(Inherited, Run)
{
    const PipeCase &c = GetParam();
    int to_karsk[2];
    ASSERT_EQ(pipe(to_karsk), 0);
    ASSERT_EQ(write(to_karsk[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(to_karsk[1]);
    std::string number = std::to_string(to_karsk[0]);
    auto r = run("karsk.x", {.args = {number}, .keep_fds = {to_karsk[0]}});
    close(to_karsk[0]);
    EXPECT_EQ(r.out, karsk_reads(number) + c.last_line);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
}
INSTANTIATE_TEST_SUITE_P(Karsk, Inherited, testing::ValuesIn(pipe_cases), case_name);

TEST(Terminal, ReportComesBetweenTheLines)
{
    auto r = run("karsk.x", {.args = {"7"}, .pty = true});
    EXPECT_EQ(r.out, karsk_reads("7") + bad_descriptor + karsk_end_of_file);
    EXPECT_TRUE(r.exited(1));
}

TEST(Terminal, ReadsWhatIsTyped)
{
    auto r = run("karsk.x", {.args = {"0"}, .input = "typed\n", .pty = true});
    EXPECT_EQ(r.out, karsk_reads("0") + karsk_read(6, "typed\n"));
    EXPECT_TRUE(r.exited(0));
}

TEST(Usage, NoArgument)
{
    auto r = run("karsk.x");
    EXPECT_EQ(r.out, karsk_usage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(1));
}

// A read that fails on a descriptor that is open and has data: reported, "end of file" all the
// same, and status 1, since nothing was read.
TEST(Faults, Read)
{
    auto r = run("karsk.x", {.args = {"0"}, .input = "hello", .faults = "0:read@0:1:EIO"});
    EXPECT_EQ(r.out, karsk_reads("0") + karsk_end_of_file);
    EXPECT_EQ(r.err, report("read", EIO));
    EXPECT_TRUE(r.exited(1));
}

// Output that cannot be written, after a good read: reported, and status 1.
class Output : public testing::TestWithParam<UnwritableCase> {};
TEST_P(Output, Unwritten)
{
    const UnwritableCase &c = GetParam();
    auto r = run("karsk.x", {.args = {"0"}, .input = "hello", .std_files = {{1, c.file}}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("stdout", c.error));
    EXPECT_TRUE(r.exited(1)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Karsk, Output, testing::ValuesIn(unwritable_cases), case_name);
