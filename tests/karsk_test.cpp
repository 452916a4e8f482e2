// karsk.x as its users run it: reading standard input or a descriptor that the test hands it,
// on pipes and on a terminal.
#include "harness.hpp"

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace harness;

namespace {

std::string reading(const std::string &number)
{
    return "Figlio -- Leggo dal file descriptor numero " + number + "\n";
}

const std::string end_of_file = "end of file\n";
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
    {"StandardInput", {"0"}, "hello", reading("0") + "Figlio -- ho letto 5 bytes: hello\n", "", 0},
    {"NoDigitsMeanStandardInput", {"abc"}, "hi", reading("0") + "Figlio -- ho letto 2 bytes: hi\n", "", 0},
    {"SpaceSignAndLeadingDigits", {" +0x7"}, "ok", reading("0") + "Figlio -- ho letto 2 bytes: ok\n", "", 0},
    {"LaterArgumentsIgnored", {"0", "7"}, "x", reading("0") + "Figlio -- ho letto 1 bytes: x\n", "", 0},
    {"TextEndsAtZeroByte", {"0"}, std::string("ab\0cd", 5), reading("0") + "Figlio -- ho letto 5 bytes: ab\n", "", 0},
    {"AtMostHundredBytes", {"0"}, std::string(150, 'x'),
     reading("0") + "Figlio -- ho letto 100 bytes: " + std::string(100, 'x') + "\n", "", 0},
    {"EndOfFile", {"0"}, "", reading("0") + end_of_file, "", 0},
    {"NotOpen", {"7"}, "unread", reading("7") + end_of_file, bad_descriptor, 1},
    {"Negative", {"-1"}, "unread", reading("-1") + end_of_file, bad_descriptor, 1},
    {"AboveIntRange", {"99999999999"}, "unread", reading("99999999999") + end_of_file, bad_descriptor, 1},
    {"BelowIntRange", {"-4294967296"}, "unread", reading("-4294967296") + end_of_file, bad_descriptor, 1},
};
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }
class Reads : public testing::TestWithParam<ReadCase> {};
TEST_P(Reads, Run)
{
    const ReadCase &c = GetParam();
    auto r = run("karsk.x", {.args = c.args, .input = c.input});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status)) << "status " << r.status << ", signal " << r.signal;
}
INSTANTIATE_TEST_SUITE_P(Karsk, Reads, testing::ValuesIn(read_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A pipe made by the test, its read end handed over by number as quorrin hands its own, and its
// write end closed once the bytes are in: at end of file when nothing was written.
struct PipeCase {
    const char *name;
    std::string bytes, last_line;
};
const PipeCase pipe_cases[] = {
    {"Greeting", std::string("In bocca al lupo", 17), "Figlio -- ho letto 17 bytes: In bocca al lupo\n"},
    {"EmptyPipeAtEndOfFile", "", end_of_file},
};
void PrintTo(const PipeCase &c, std::ostream *os) { *os << c.name; }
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
    EXPECT_EQ(r.out, reading(number) + c.last_line);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
}
INSTANTIATE_TEST_SUITE_P(Karsk, Inherited, testing::ValuesIn(pipe_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Terminal, ReportComesBetweenTheLines)
{
    auto r = run("karsk.x", {.args = {"7"}, .pty = true});
    EXPECT_EQ(r.out, reading("7") + bad_descriptor + end_of_file);
    EXPECT_TRUE(r.exited(1));
}

TEST(Terminal, ReadsWhatIsTyped)
{
    auto r = run("karsk.x", {.args = {"0"}, .input = "typed\n", .pty = true});
    EXPECT_EQ(r.out, reading("0") + "Figlio -- ho letto 6 bytes: typed\n\n");
    EXPECT_TRUE(r.exited(0));
}

TEST(Usage, NoArgument)
{
    auto r = run("karsk.x");
    EXPECT_EQ(r.out, "Usage: karsk.x <fd>\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(1));
}

// A read that fails on a descriptor that is open and has data: reported, "end of file" all the
// same, and status 1, since nothing was read.
TEST(Faults, Read)
{
    auto r = run("karsk.x", {.args = {"0"}, .input = "hello", .faults = "0:read:1:EIO"});
    EXPECT_EQ(r.out, reading("0") + end_of_file);
    EXPECT_EQ(r.err, report("read", EIO));
    EXPECT_TRUE(r.exited(1));
}

// Output that cannot be written, after a good read: reported, and status 1.
struct OutputCase {
    const char *name, *redirections;
    int error;
};
const OutputCase output_cases[] = {
    {"FullDisk", ">/dev/full", ENOSPC},
    {"Closed", "1>&-", EBADF},
};
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }
class Output : public testing::TestWithParam<OutputCase> {};
TEST_P(Output, Unwritten)
{
    const OutputCase &c = GetParam();
    auto r = run("/bin/sh", redirected("karsk.x", c.redirections, {.args = {"0"}, .input = "hello"}));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("stdout", c.error));
    EXPECT_TRUE(r.exited(1)) << "status " << r.status << ", signal " << r.signal;
}
INSTANTIATE_TEST_SUITE_P(Karsk, Output, testing::ValuesIn(output_cases),
                         [](const auto &info) { return std::string(info.param.name); });
