// ferlo.x as its users run it: command lines on standard input, through pipes or on a terminal.
#include "harness.hpp"
#include "texts.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace harness;
using namespace texts::ferlo;
using harness::PrintTo;

namespace {

const std::string no_file = report("execvp", ENOENT);

// Under valgrind (HARNESS_VALGRIND=1) a process that ends with _exit() still runs the C library's
// cleanup, which moves the offset of a shared standard input just as exit() would; the program
// itself never does. Runs that read their commands from a file turn that off.
const std::string plain_exit = "VALGRIND_OPTS=--run-libc-freeres=no";

std::string numbered_words(int count, const char *last = nullptr)
{
    std::string line = "/bin/echo";
    for (int i = 2; i <= count; i++)
        line += " " + std::to_string(i);
    if (last)
        line += std::string(" ") + last;
    return line + "\n";
}

// The shell has no quoting, so a command that must wait before it prints is a script in a file.
struct LateScript {
    TempDir dir;
    std::string path = dir.file("late.sh");
    LateScript(const std::string &text) { write_file(path, "sleep 1; echo " + text + "\n"); }
    std::string line() const { return "/bin/sh " + path; }
};

} // namespace

// Whole sessions on pipes whose output does not depend on timing.
struct LineCase {
    const char *name;
    std::string input, out, err;
};
const LineCase line_cases[] = {
    {"EndOfInputAtOnce", "", ">", ""},
    {"EmptyAndBlankLines", "\n  \t \n", ">>>", ""},
    {"WordsSplitBySpacesAndTabs", "  /bin/echo a  b\tc \t\n", ">a b c\n>", ""},
    {"LastLineWithoutNewline", "/bin/echo last", ">last\n>", ""},
    {"ExitEnds", "exit\n/bin/echo never\n", ">", ""},
    {"ExitIsAPrefixTest", "exitnow\n/bin/echo never\n", ">", ""},
    {"ExitWithDigit", "exit2\n", ">", ""},
    {"ExitBeforeBackground", "exit &\n/bin/echo never\n", ">", ""},
    {"ExitAsLaterWord", "/bin/echo exit\n", ">exit\n>", ""},
    {"ShortOfExit", "exi\n", ">" + cant_execute + ">", no_file},
    {"CapitalExit", "Exit\n", ">" + cant_execute + ">", no_file},
    {"TwentyWords", numbered_words(20), ">2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n>", ""},
    {"TwentyOneWords", numbered_words(21) + "/bin/echo next\n", ">" + too_many_arguments + ">next\n>", ""},
    {"MarkerCountsAsAWord", numbered_words(20, "&"), ">" + too_many_arguments + ">", ""},
    {"OnlyAMarker", "&\n&x\n", ">>>", ""},
    {"AmpersandInsideAWord", "/bin/echo&\n", ">" + cant_execute + ">", no_file},
    {"MissingCommand", "nosuchcmd arg\n/bin/echo next\n", ">" + cant_execute + ">next\n>", no_file},
    {"NulByteInLine", std::string("/bin/echo a\0b c\n", 16) + "/bin/echo next\n", ">" + null_byte + ">next\n>", ""},
    {"NinetyNineCharacters", "/bin/echo " + std::string(89, 'x') + "\n", ">" + std::string(89, 'x') + "\n>", ""},
    {"NinetyNineAtEndOfInput", "/bin/echo " + std::string(89, 'x'), ">" + std::string(89, 'x') + "\n>", ""},
    {"HundredCharacters", "/bin/echo " + std::string(90, 'x') + "\n/bin/echo next\n", ">" + line_too_long + ">next\n>", ""},
    {"VeryLongLine", "/bin/echo " + std::string(100000, 'y') + "\n/bin/echo next\n", ">" + line_too_long + ">next\n>", ""},
    {"LongLineAtEndOfInput", std::string(500, 'z'), ">" + line_too_long + ">", ""},
    {"PipeJoinsTwoCommands", "/bin/echo a b c | /usr/bin/wc -w\n", ">3\n>", ""},
    {"MarkerDroppedWhole", "/bin/echo a |xyz /usr/bin/wc -c\n", ">2\n>", ""},
    {"OnlyFirstMarkerSplits", "/bin/echo a | /bin/echo | c\n", ">| c\n>", ""},
    {"FirstWordIsNoMarker", "| /bin/echo\n", ">" + cant_execute + ">", no_file},
    {"LeftCannotStart", "nosuchcmd | /usr/bin/wc -c\n", ">14\n>", no_file},
    {"RightCannotStart", "/bin/echo a | nosuchcmd\n", ">" + cant_execute + ">", no_file},
    {"EmptyRightSide", "/bin/echo a |\n/bin/echo b |wc\n/bin/echo next\n", ">" + cant_execute + ">" + cant_execute + ">next\n>", ""},
};
class Lines : public testing::TestWithParam<LineCase> {};
TEST_P(Lines, Run)
{
    const LineCase &c = GetParam();
    auto r = run("ferlo.x", {.input = c.input, .env = {system_path}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
}
INSTANTIATE_TEST_SUITE_P(Ferlo, Lines, testing::ValuesIn(line_cases), case_name);

// Each line is typed only once its prompt shows: a shell that read before its prompt reached the
// terminal would wait for a line that never comes.
TEST(Terminal, PromptOutputAndReportsInOrder)
{
    auto r = run("ferlo.x", {.input = "/bin/echo hi\nnosuchcmd\n/bin/echo a | /usr/bin/wc -c\nexit\n",
                             .env = {system_path}, .pty = true, .timeout = 10, .prompt = ">"});
    EXPECT_EQ(r.out, ">hi\n>" + cant_execute + no_file + ">2\n>");
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.timed_out);
}

// Commands read from a regular file, whose offset the shell shares with every process it creates.
// A process that ended through exit() would move that offset back to what its copy of the input
// buffer had not used: the shell would run lines again, or from the middle of a line.
TEST(File, EveryLineRunsOnceInOrder)
{
    TempDir dir;
    std::string proof = dir.file("proof");
    write_file(dir.file("lines"), "nosuchcmd\n/bin/echo one\n"
                                  "/bin/echo a |\n/bin/echo two\n"
                                  "nosuchcmd | /bin/cat\n/bin/echo three\n"
                                  "nosuchcmd | nosuchcmd\n/bin/echo four\n"
                                  "Xtouch " + proof + "\n/bin/echo five\n");
    auto r = run("ferlo.x", {.env = {system_path, plain_exit}, .timeout = 10, .std_files = {{0, dir.file("lines")}}});
    EXPECT_EQ(r.out, ">" + cant_execute + ">one\n>" + cant_execute + ">two\n>" + cant_execute + ">three\n"
                     ">" + cant_execute + ">four\n>" + cant_execute + ">five\n>");
    EXPECT_EQ(r.err, no_file + no_file + no_file + no_file + no_file);
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(std::filesystem::exists(proof));
}

// Output that cannot be written, by the shell and by its new processes (their "Can't execute"):
// each says so on standard error when it ends, and the shell ends with status 1.
struct OutputCase {
    const char *name, *file; // what standard output is: a file, or "" for closed
    std::string input, err;
};
const OutputCase output_cases[] = {
    {"FullAtExit", "/dev/full", "nosuchcmd\nexit\n", no_file + report("stdout", ENOSPC) + report("stdout", ENOSPC)},
    {"FullAtEndOfInput", "/dev/full", "nosuchcmd\n", no_file + report("stdout", ENOSPC) + report("stdout", ENOSPC)},
    // The left side's output goes into the pipe and is written: the shell's failure is not its own.
    {"FullLeftSideWritesIntoThePipe", "/dev/full", "nosuchcmd | /usr/bin/sort -o /dev/null\nexit\n",
     no_file + report("stdout", ENOSPC)},
    {"ClosedAtExit", "", "nosuchcmd\nexit\n", no_file + report("stdout", EBADF) + report("stdout", EBADF)},
    {"ClosedAtEndOfInput", "", "/bin/true\n", report("stdout", EBADF)},
};
class Output : public testing::TestWithParam<OutputCase> {};
TEST_P(Output, FailureIsReported)
{
    const OutputCase &c = GetParam();
    auto r = run("ferlo.x", {.input = c.input, .env = {system_path}, .std_files = {{1, c.file}}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(1));
}
INSTANTIATE_TEST_SUITE_P(Ferlo, Output, testing::ValuesIn(output_cases), case_name);

// Started with one standard descriptor closed, the shell must not let a pipe end land on it: both
// sides of a pipeline still hold exactly 0, 1 and 2. Using the closed one still fails: with 0 closed
// the shell reads nothing, with 1 closed its output is lost and said to be.
struct ClosedCase {
    const char *name;
    int fd;
    std::string input, out, err;
    int status;
};
const ClosedCase closed_cases[] = {
    {"Input", 0, "exit\n", ">", report("stdin", EBADF), 1},
    {"Output", 1, "exit\n", "", report("stdout", EBADF), 1},
    {"Error", 2, "/bin/echo a b | /usr/bin/wc -w\nexit\n", ">>2\n>", "", 0},
};
class Closed : public testing::TestWithParam<ClosedCase> {};
TEST_P(Closed, AtStart)
{
    const ClosedCase &c = GetParam();
    if (c.fd == 2 && slowdown() > 1)
        GTEST_SKIP() << "valgrind writes its reports to standard error and cannot start without it";
    TempDir dir;
    // Under a short name: a build folder's path, twice, would make the line too long.
    std::filesystem::create_symlink(SHOWFDS, dir.file("showfds"));
    std::string pipeline = "./showfds left | ./showfds right\n";
    auto r = run("ferlo.x", {.input = pipeline + c.input, .cwd = dir.path(), .std_files = {{c.fd, ""}}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status));
    if (c.fd == 0) {
        EXPECT_FALSE(std::filesystem::exists(dir.file("left")));
    } else {
        EXPECT_EQ(read_file(dir.file("left")), "0 1 2\n");
        EXPECT_EQ(read_file(dir.file("right")), "0 1 2\n");
    }
}
INSTANTIATE_TEST_SUITE_P(Ferlo, Closed, testing::ValuesIn(closed_cases), case_name);

TEST(Background, PromptComesBackAtOnce)
{
    auto r = run("ferlo.x", {.input = "/bin/sleep 2 &\n/bin/echo now\n"});
    EXPECT_EQ(r.out, ">>now\n>");
    EXPECT_TRUE(r.exited(0));
    // The shell ended long before the sleep it left behind.
    EXPECT_LT(r.seconds + 1, r.tree_seconds);
    EXPECT_GE(r.tree_seconds, 2);
}

TEST(Background, LeftSideOfAPipelineOutlivesTheShell)
{
    // The shell waits for the right side only: echo ends at once, and so does the shell.
    auto r = run("ferlo.x", {.input = "/bin/sleep 2 | /bin/echo subito\n"});
    EXPECT_EQ(r.out, ">subito\n>");
    EXPECT_TRUE(r.exited(0));
    EXPECT_LT(r.seconds + 1, r.tree_seconds);
    EXPECT_EQ(r.left_statuses, std::vector<int>{0});
}

TEST(Background, WholeLastWordIsTheMarker)
{
    auto r = run("ferlo.x", {.input = "/bin/echo bg &x\n"});
    EXPECT_TRUE(r.out == ">>bg\n" || r.out == ">bg\n>") << r.out;
    EXPECT_TRUE(r.exited(0));
}

TEST(Background, PipelineInTheBackground)
{
    LateScript late("late");
    auto r = run("ferlo.x", {.input = late.line() + " | /usr/bin/wc -l &\n/bin/echo now\n"});
    EXPECT_EQ(r.out, ">>now\n>1\n");
    EXPECT_LT(r.seconds + 0.5, r.tree_seconds);
}

// Without job control a background command must not read the terminal with the shell: its standard
// input is /dev/null, on a terminal as on pipes, and in a pipeline the left side's; the right side
// reads the pipe. readlink names what its own standard input is.
struct InputCase {
    const char *name;
    std::string line, shown;
    bool pty;
};
const InputCase input_cases[] = {
    {"OnPipes", "/bin/readlink /proc/self/fd/0 &", "/dev/null\n", false},
    {"OnATerminal", "/bin/readlink /proc/self/fd/0 &", "/dev/null\n", true},
    {"LeftSideOfAPipeline", "/bin/readlink /proc/self/fd/0 | /bin/cat &", "/dev/null\n", false},
    {"RightSideOfAPipeline", "/bin/echo piped | /bin/cat &", "piped\n", false},
};
class BackgroundInput : public testing::TestWithParam<InputCase> {};
TEST_P(BackgroundInput, IsNotTheShells)
{
    const InputCase &c = GetParam();
    // On the terminal each line is typed once the prompt is back. The shell's end hangs the
    // terminal up, so it first waits, long enough for the command to have printed.
    auto r = run("ferlo.x", {.input = c.line + "\n/bin/sleep 1\nexit\n", .pty = c.pty, .prompt = c.pty ? ">" : ""});
    std::string out = r.out;
    std::erase(out, '>');
    EXPECT_EQ(out, c.shown) << r.out;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Ferlo, BackgroundInput, testing::ValuesIn(input_cases), case_name);

// A background command that reads: it gets end of file at once, and the line typed after it runs.
TEST(Background, ReaderLeavesTheTypedLineToTheShell)
{
    auto r = run("ferlo.x", {.input = "/bin/cat &\n/bin/echo typed\nexit\n", .pty = true, .timeout = 20,
                             .prompt = ">"});
    EXPECT_EQ(r.out, ">>typed\n>");
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_FALSE(r.tree_killed);
}

TEST(Background, ForegroundWaitIsForItsOwnCommand)
{
    // The background sleep ends while the foreground command still runs; the shell must go on
    // waiting for the foreground one, so "late" comes before "next".
    LateScript late("late");
    auto r = run("ferlo.x", {.input = "/bin/sleep 0.2 &\n" + late.line() + "\n/bin/echo next\n"});
    EXPECT_EQ(r.out, ">>late\n>next\n>");
    EXPECT_TRUE(r.exited(0));
}

TEST(Background, FinishedCommandsDoNotStayZombies)
{
    Process shell("ferlo.x", {.input = "/bin/true &\n/bin/true &\n/bin/sleep 0.5\n/usr/bin/timeout 3 /bin/sleep 3\n"});
    // By the time the last line runs, both background commands have ended and a prompt has passed.
    ASSERT_NE(wait_for_child(shell.pid(), "timeout"), -1);
    for (const auto &child : children(shell.pid()))
        EXPECT_NE(child.state, 'Z') << child.comm;
    auto r = shell.wait();
    EXPECT_EQ(r.out, ">>>>>");
}

// The shell splits its lines at spaces, so the stand-in is named through a link in a folder of
// the test's own: the build's folder may have a space in its path.
TEST(Descriptors, CommandsHoldOnlyTheStandardOnes)
{
    TempDir dir;
    std::filesystem::create_symlink(SHOWFDS, dir.file("showfds"));
    std::string fds = dir.file("showfds");
    auto r = run("ferlo.x", {.input = fds + "\n" + fds + " | /bin/cat\n/bin/echo x | " + fds + "\n"});
    EXPECT_EQ(r.out, ">0 1 2\n>0 1 2\n>0 1 2\n>");
}

// Ctrl-C and Ctrl-\ on a terminal reach the whole foreground group: the shell and its command.
class Interrupt : public testing::TestWithParam<int> {};
TEST_P(Interrupt, EndsTheForegroundCommandOnly)
{
    TempDir dir; // a core file from SIGQUIT lands here, not in the source tree
    Process shell("ferlo.x", {.input = "/bin/sleep 10\n/bin/echo alive\n", .cwd = dir.path()});
    ASSERT_NE(wait_for_child(shell.pid(), "sleep"), -1);
    kill(-shell.pid(), GetParam());
    auto r = shell.wait();
    EXPECT_EQ(r.out, ">>alive\n>");
    EXPECT_TRUE(r.exited(0));
    EXPECT_LT(r.seconds, 8 * slowdown());
}
TEST_P(Interrupt, LeavesBackgroundCommandsAlone)
{
    LateScript late("survived");
    Process shell("ferlo.x", {.input = late.line() + " &\n/bin/sleep 10\n"});
    ASSERT_NE(wait_for_child(shell.pid(), "sleep"), -1);
    kill(-shell.pid(), GetParam());
    auto r = shell.wait();
    EXPECT_EQ(r.out, ">>>survived\n");
}
INSTANTIATE_TEST_SUITE_P(Ferlo, Interrupt, testing::Values(SIGINT, SIGQUIT),
                         [](const auto &info) { return info.param == SIGINT ? "Int" : "Quit"; });

// Each failure of the launcher, made to happen in the process where it matters. Process "0" is the
// shell, "0.1" the new process of its first line (the right side of a pipeline), "0.1.1" the left.
// Standard input is a file, standard output the harness's pipe. A rule names its call by what it is
// about; those without (fork, pipe, waitpid) count the calls of their kind in their process.
struct FaultCase {
    const char *name, *faults;
    std::string input, out, err;
};
const std::string pipeline = "/bin/echo a | /bin/cat\n";
const FaultCase fault_cases[] = {
    {"ShellFork", "0:fork:1:EAGAIN", "/bin/echo a\n/bin/echo b\n", ">" + cant_create + ">b\n>", ""},
    // waitpid 1 is the collection of finished background commands before the first prompt.
    {"ShellWait", "0:waitpid:2:ECHILD", "/bin/true\n/bin/echo b\n", ">>b\n>", report("wait", ECHILD)},
    {"Pipe", "0.1:pipe:1:EMFILE", pipeline, ">>", report("pipe", EMFILE)},
    {"SecondFork", "0.1:fork:1:EAGAIN", pipeline, ">" + cant_create + ">", ""},
    {"LeftClose", "0.1.1:close@1:1:EIO", pipeline, ">>", report("close", EIO)},
    {"LeftDup", "0.1.1:dup@pipe-write:1:EMFILE", pipeline, ">>", report("dup", EMFILE)},
    {"LeftCloseReadEnd", "0.1.1:close@pipe-read:1:EIO", pipeline, ">>", report("close2", EIO)},
    // The left side's first close of a pipe's write end is that of its standard output, the
    // harness's pipe, before the dup; the second is the original write end of its own pipe.
    {"LeftCloseWriteEnd", "0.1.1:close@pipe-write:2:EIO", pipeline, ">>", report("close2", EIO)},
    {"LeftExecvp", "0.1.1:execvp@/bin/echo:1:ENOEXEC", "/bin/echo a | /usr/bin/wc -c\n", ">14\n>",
     report("execvp", ENOEXEC)},
    {"RightClose", "0.1:close@0:1:EIO", pipeline, ">>", report("close", EIO)},
    {"RightDup", "0.1:dup@pipe-read:1:EMFILE", pipeline, ">>", report("dup", EMFILE)},
    {"RightCloseReadEnd", "0.1:close@pipe-read:1:EIO", pipeline, ">>", report("close2", EIO)},
    {"RightCloseWriteEnd", "0.1:close@pipe-write:1:EIO", pipeline, ">>", report("close2", EIO)},
    {"RightExecvp", "0.1:execvp@/bin/cat:1:EACCES", pipeline, ">" + cant_execute + ">", report("execvp", EACCES)},
    {"SingleExecvp", "0.1:execvp@/bin/echo:1:E2BIG", "/bin/echo a\n", ">" + cant_execute + ">", report("execvp", E2BIG)},
    // A background command's standard input, given /dev/null: the command does not run.
    {"BackgroundClose", "0.1:close@0:1:EIO", "/bin/echo a &\n", ">>", report("close", EIO)},
    {"BackgroundOpen", "0.1:open@/dev/null:1:EMFILE", "/bin/echo a &\n", ">>", report("open", EMFILE)},
};
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    // From a regular file and with a line after: a process that failed must leave the offset of
    // the input it shares with the shell where it was, so "next" runs once (see File above).
    TempDir dir;
    write_file(dir.file("lines"), c.input + "/bin/echo next\n");
    auto r = run("ferlo.x", {.env = {plain_exit}, .timeout = 10, .faults = c.faults,
                             .std_files = {{0, dir.file("lines")}}});
    EXPECT_EQ(r.out, c.out + "next\n>");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
}
INSTANTIATE_TEST_SUITE_P(Ferlo, Faults, testing::ValuesIn(fault_cases), case_name);

// Random bytes, many words and NUL bytes never crash the shell or make it write past its line
// (the sanitizer build would report it). Nothing can run: the search path is an empty folder and
// no word holds a '/'.
TEST(BadInput, RandomBytes)
{
    TempDir empty;
    std::mt19937 random(20261222);
    const char alphabet[] = " \t\n\n&|aeexit\x01\xE0\xff";
    for (int round = 0; round < (slowdown() > 1 ? 1 : 3); round++) {
        std::string input;
        for (int i = 0; i < 8000; i++) {
            unsigned value = random();
            input += value % 7 == 0 ? static_cast<char>(value >> 8) : alphabet[(value >> 8) % (sizeof alphabet - 1)];
        }
        std::erase(input, '/');
        auto r = run("ferlo.x", {.input = input, .env = {"PATH=" + empty.path()}});
        EXPECT_EQ(r.signal, 0) << "round " << round;
        EXPECT_TRUE(r.exited(0) || r.exited(1)) << "round " << round;
        // Only the shell's own reports: a word may also name a folder (".") and give EACCES.
        for (const auto &line : lines(r.err))
            EXPECT_EQ(line.rfind("execvp: ", 0), 0u) << line << " in round " << round;
    }
}
