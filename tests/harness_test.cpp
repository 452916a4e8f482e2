// The harness and the fault library are what every other test stands on: these cases show that
// they see what they claim to see.
#include "harness.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace harness;

TEST(Harness, PipesKeepStreamsApart)
{
    auto r = run("/bin/sh", {.args = {"-c", "cat; echo to-err >&2; exit 3"}, .input = "in\n"});
    EXPECT_EQ(r.out, "in\n");
    EXPECT_EQ(r.err, "to-err\n");
    EXPECT_TRUE(r.exited(3));
    EXPECT_FALSE(r.timed_out);
}

TEST(Harness, PtyIsATerminalAndKeepsBytes)
{
    auto r = run("/bin/sh", {.args = {"-c", "test -t 0 && test -t 1 && read x && echo \"got $x\""},
                             .input = "word\n", .pty = true});
    EXPECT_EQ(r.out, "got word\n");
    EXPECT_TRUE(r.exited(0));
}

TEST(Harness, TimeBoundKillsTheWholeGroup)
{
    // The background sleep keeps standard output open: only killing the group ends the run.
    auto r = run("/bin/sh", {.args = {"-c", "sleep 60 & sleep 60"}, .timeout = 1});
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(r.tree_seconds, 30);
}

TEST(Harness, WaitsForWhatTheProgramLeavesBehind)
{
    auto r = run("/bin/sh", {.args = {"-c", "(sleep 1; echo late) & echo early"}});
    EXPECT_EQ(r.out, "early\nlate\n");
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
    EXPECT_LT(r.seconds, 0.9);
    EXPECT_GE(r.tree_seconds, 0.9);
}

TEST(Harness, EnvironmentWorkingDirectoryAndDescriptors)
{
    TempDir dir;
    auto r = run("/bin/sh", {.args = {"-c", "echo \"$HARNESS_X\"; pwd; exec \"$0\"", SHOWFDS},
                             .env = {"HARNESS_X=set"}, .cwd = dir.path()});
    EXPECT_EQ(r.out, "set\n" + dir.path() + "\n0 1 2\n");
}

// A standard descriptor given a file of its own, or left closed, with no shell in between: the
// lister sees 0 closed, and what it writes on 1 lands in the file (which must exist).
TEST(Harness, StandardFilesReplaceThePipes)
{
    TempDir dir;
    write_file(dir.file("out"), "");
    auto r = run(SHOWFDS, {.std_files = {{0, ""}, {1, dir.file("out")}}});
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("out")), "1 2\n");
}

TEST(Harness, TellsHowLeftBehindProcessesEnded)
{
    // The shell ends first; the subshell is re-parented to the test and collected by the harness.
    auto r = run("/bin/sh", {.args = {"-c", "(sleep 0.3; exit 7) & exit 0"}});
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(r.left_statuses, std::vector<int>{7});
    EXPECT_TRUE(run("/bin/sh", {.args = {"-c", "(exit 7) & wait"}}).left_statuses.empty());
}

namespace {
struct NamedRow { const char *name; int value; };
using harness::PrintTo;
} // namespace

// A failing row of a table is shown by its name, not as the bytes of the struct, and a run's end
// is told in words.
TEST(Harness, RowsPrintByNameAndRunsTellHowTheyEnded)
{
    EXPECT_EQ(testing::PrintToString(NamedRow{"EmptyLine", 3}), "EmptyLine");
    EXPECT_EQ(run("/bin/sh", {.args = {"-c", "exit 3"}}).ending(), "status 3");
    EXPECT_EQ(run("/bin/sh", {.args = {"-c", "kill -TERM $$"}}).ending(), "signal 15");
    EXPECT_EQ(run("/bin/sh", {.args = {"-c", "sleep 30"}, .timeout = 0.2}).ending(), "timed out (signal 9)");
}

// Two runs of the suite share gandry's FIFO paths through a lock file: a case of one run waits
// while another run's case holds the lock (here a process of its own, as another run's case is),
// takes it once that one has ended, and gives up, saying why, when it waits too long. The file it
// makes can be opened by every user, who may run the suite next.
TEST(Harness, ALockHeldByAnotherRunIsWaitedFor)
{
    TempDir dir;
    std::string path = dir.file("lock");
    int ready[2], done[2]; // [0] is the read end: ready from the other process, done to it
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t other = fork();
    ASSERT_NE(other, -1);
    if (other == 0) {
        close(ready[0]);
        close(done[1]);
        int fd = hold_lock(path, 5);
        (void)fd;
        char byte = 'x';
        if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1)
            _exit(1);
        usleep(300000); // the other run's case, still running a moment after
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    try {
        close(hold_lock(path, 0.1));
        ADD_FAILURE() << "the lock was taken while another process held it";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("another run of the suite has held " + path), std::string::npos) << e.what();
    }
    ASSERT_EQ(write(done[1], "x", 1), 1);
    close(done[1]);
    double start = now();
    int fd = hold_lock(path, 30);
    EXPECT_GE(now() - start, 0.2); // it waited for the other process's end
    int status;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 1);
    close(fd);
}

// A fault rule that names what its call is about fails only such calls, and counts only them.
// karsk.x reads once from the descriptor it is given, here its standard input, a pipe's read end.
struct AboutCase { const char *name, *rules; bool fails; };
const AboutCase about_cases[] = {
    {"ByNumber", "0:read@0:1:EIO", true},
    {"ByPipeEnd", "0:read@pipe-read:1:EIO", true},
    {"OtherNumber", "0:read@5:1:EIO", false},
    {"OtherPipeEnd", "0:read@pipe-write:1:EIO", false},
    // Counted among the reads of descriptor 0 only: the program's one read is the first.
    {"SecondOfItsKind", "0:read@0:2:EIO", false},
    {"OtherImage", "0.1:read@0:1:EIO", false},
};
class FaultAbout : public testing::TestWithParam<AboutCase> {};
using harness::PrintTo;
TEST_P(FaultAbout, FailsOnlyTheCallsItNames)
{
    const AboutCase &c = GetParam();
    auto r = run("karsk.x", {.args = {"0"}, .input = "ciao", .faults = c.rules});
    EXPECT_EQ(r.err.find(report("read", EIO)) != std::string::npos, c.fails) << r.err;
    EXPECT_EQ(r.out.find("ciao") != std::string::npos, !c.fails) << r.out;
}
INSTANTIATE_TEST_SUITE_P(Harness, FaultAbout, testing::ValuesIn(about_cases), harness::case_name);

// By path: pembrel.x opens the file it is given; a rule for another path leaves that open alone.
TEST(Harness, FaultRuleNamesAPath)
{
    TempDir dir;
    std::string file = dir.file("frutta");
    write_file(file, "pera\nmela\n");
    auto failed = run("pembrel.x", {.args = {file}, .faults = "0:open@" + file + ":1:ENOENT"});
    EXPECT_EQ(failed.err, report("open", ENOENT));
    auto other = run("pembrel.x", {.args = {file}, .env = {"LC_ALL=C"}, .faults = "0:open@/nowhere:1:ENOENT"});
    EXPECT_EQ(other.out, "mela\npera\n");
    EXPECT_EQ(other.err, "");
}

// The Mermaid checker rejects what Mermaid's parser rejects, and also what it reads otherwise than
// written: a message's text ends at a ';' (what follows must be a statement of its own) or at a
// '#' (the rest of the line is a comment, dropped in silence), and a byte that is not UTF-8 (as a
// page holds) is shown as a replacement mark. Mermaid's entity codes (#59; for ';', #35; for '#')
// are how a text says them. The diagram around each text is the shape osserva writes.
struct MermaidCase { const char *name, *text, *error; }; // error: part of the message, or "" for none
const MermaidCase mermaid_cases[] = {
    {"Valid", "    P->>P_1: write 5 bytes #59; fd 3\n    Note over P: #35;1 ran #lt;here#gt;\n", ""},
    {"UnknownArrow", "    P-->>>P_1: SIGUSR1\n", "Parse error on line 4"},
    {"RawNewline", "    P->>P_1: two\nlines\n", "Parse error on line 5"},
    {"RawSemicolon", "    P->>P_1: one; two\n", "Parse error on line 4"},
    {"RawSemicolonLast", "    Note over P: it ended;\n", "line 4: Mermaid does not keep the text \"it ended;\": it reads \"it ended\""},
    {"RawHash", "    P->>P_1: fd #3 closed\n", "line 4: Mermaid does not keep the text \"fd #3 closed\": it reads \"fd\""},
    {"RawHashInAlias", "    participant x as the #2\n", "line 4: Mermaid does not keep the text \"the #2\": it reads \"the\""},
    {"Latin1Letter", "    Note over P: gi\xE0\n", "not UTF-8"},
};
class MermaidCheck : public testing::TestWithParam<MermaidCase> {};
std::string mermaid_diagram(const MermaidCase &c)
{
    return std::string("sequenceDiagram\n    participant P\n    participant P_1 as P.1\n") + c.text;
}
TEST_P(MermaidCheck, SaysWhatTheParserSays)
{
    if (std::string why = mermaid_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    const MermaidCase &c = GetParam();
    std::string error = mermaid_error(mermaid_diagram(c));
    if (*c.error == '\0')
        EXPECT_EQ(error, "");
    else
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
}
INSTANTIATE_TEST_SUITE_P(Harness, MermaidCheck, testing::ValuesIn(mermaid_cases), harness::case_name);

// Many diagrams in one start of node come back in order, each with its own verdict; one that is
// no diagram at all, and one too long for Mermaid to draw, are rejected too.
TEST(Harness, MermaidChecksManyDiagramsInOneRun)
{
    if (std::string why = mermaid_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> diagrams = {"not a diagram\n"};
    for (const MermaidCase &c : mermaid_cases)
        diagrams.push_back(mermaid_diagram(c));
    diagrams.push_back("sequenceDiagram\n    A->>B: " + std::string(50000, 'x') + "\n");
    std::vector<std::string> errors = mermaid_errors(diagrams);
    ASSERT_EQ(errors.size(), diagrams.size());
    EXPECT_NE(errors.front().find("No diagram type detected"), std::string::npos) << errors.front();
    for (size_t i = 0; i < std::size(mermaid_cases); i++)
        EXPECT_EQ(errors[i + 1].empty(), *mermaid_cases[i].error == '\0') << mermaid_cases[i].name << ": " << errors[i + 1];
    EXPECT_EQ(errors.back(), std::to_string(diagrams.back().size()) +
                                 " characters: Mermaid draws no diagram longer than 50000");
}
