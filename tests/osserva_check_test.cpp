// osserva.x --check, as a teacher's script runs it: on each program of the corpus of mistakes
// (tests/mistakes) the "What went wrong" section names the mistake with its processes, channel,
// descriptor or signal, and the status is 1; on each mended twin, on our nine programs and on
// ordinary runs of the system's commands it says "No problems found." and the status is 0,
// whatever the command's own. The hangs are ended by --timeout. Last, the full report ends with
// the same section, and the diagram shows the problem as a note over its processes.
#include "harness.hpp"
#include "texts.hpp"
#include "watching.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;
using namespace watching;

namespace {

using harness::PrintTo;

const std::string clean = "5. What went wrong\nNo problems found.\n";

std::string mistake(const std::string &name) { return std::string(MISTAKES_DIR) + "/" + name + ".x"; }

// A program of the corpus and what --check says of it ("{fifo}" stands for the FIFO's path, in a
// fresh folder: the FIFO program's argument). The hangs need --timeout to end.
struct MistakeCase {
    const char *name, *program;
    std::string told;
};
const MistakeCase mistake_cases[] = {
    {"OwnWriteEnd", "hang_own_write_end",
     "5. What went wrong\n"
     "P.1 waits in a read of pipe A (descriptor 3) for data or end of file, but a write end is still open:\n"
     "    P.1 itself holds one as descriptor 4, inherited from P at the fork and never closed. End of file\n"
     "    comes only once every write end is closed: close the write end in the reader (and in every\n"
     "    process that does not write) before it reads.\n"
     "P waits for P.1 to end (wait4), and P.1 waits in a read of pipe A. A wait for a child ends only when\n"
     "    the child ends: mend what P.1 waits for, or wait only after giving it what it needs.\n"},
    {"WriteCycle", "hang_write_cycle",
     "5. What went wrong\n"
     "A cycle of writers: P in a write into pipe A and P.1 in a write into pipe B; each pipe is full, and\n"
     "    its only reader is the next writer, itself waiting to write, so nobody reads. Let one side read\n"
     "    everything before it writes, or read and write in turn.\n"},
    {"WaitChain", "hang_wait_chain", texts::osserva::wait_chain_told},
    {"FifoOpen", "hang_fifo_open",
     "5. What went wrong\n"
     "P waits in an open of FIFO {fifo} for reading, and no process of the run opens it for writing: an\n"
     "    open of a FIFO waits until its other side is opened too. Start the process that opens the other\n"
     "    side before this open.\n"},
    {"PauseAfterSignal", "hang_pause_after_signal",
     "5. What went wrong\n"
     "P waits for a signal (pause), but SIGCHLD, which its handler catches, came already, from the end of\n"
     "    P.1, before the wait began, and no process of the run is left to send another. Wait for the\n"
     "    child with waitpid, which cannot miss its end.\n"},
    {"LostWakeup", "lost_wakeup",
     "5. What went wrong\n"
     "P waits for a signal (pause), but SIGUSR1, which its handler catches, came already, from P.1, before\n"
     "    the wait began, and no process of the run is left to send another. Block the signal before the\n"
     "    fork (sigprocmask) and wait with sigsuspend, which lets it in and waits in one step.\n"},
    {"SignalBeforeHandler", "signal_before_handler",
     "5. What went wrong\n"
     "P was ended by SIGUSR1 from P.1: SIGUSR1 still had its default action in P, which ends the process.\n"
     "    No handler for it had been set yet. Set the handler before the fork that makes the sender (or\n"
     "    block the signal until it is set).\n"},
    {"OutputTwice", "output_twice",
     "5. What went wrong\n"
     "P.1, which runs its parent's program (no exec), wrote \"the parent starts a child\\n\" through\n"
     "    descriptor 1, and P wrote the same into the same output after the fork: text still in P's buffer\n"
     "    when it forked, which each wrote once. Flush before fork (fflush(stdout)), or end the child with\n"
     "    _exit.\n"},
    {"LeakedWriteEnd", "leaked_write_end",
     "5. What went wrong\n"
     "P.2 waits in a read of pipe A (descriptor 0) for data or end of file, but a write end is still open:\n"
     "    P.2 itself holds one as descriptor 4, inherited from P at the fork and still open when it\n"
     "    started /usr/bin/cat. End of file comes only once every write end is closed: close every pipe\n"
     "    end the program does not use before the exec that starts it.\n"
     "P waits for P.2 to end (wait4), and P.2 waits in a read of pipe A. A wait for a child ends only when\n"
     "    the child ends: mend what P.2 waits for, or wait only after giving it what it needs.\n"
     "P.2 started /usr/bin/cat with descriptor 4 open (pipe A, write end), inherited from P at the fork,\n"
     "    and the program never used it. While it is open, a reader of pipe A never sees end of file.\n"
     "    Close every pipe end that the new program does not need before the exec.\n"},
    {"ChildNeverCollected", "child_never_collected",
     "5. What went wrong\n"
     "P.1 ended, and its parent P, which lived on, never waited for it: P.1 stayed a zombie until P ended.\n"
     "    Collect every child with waitpid.\n"},
    {"ChildOutlivesParent", "child_outlives_parent",
     "5. What went wrong\n"
     "P.1 outlived its parent P, which ended without waiting for it, while P.1 went on. A parent that\n"
     "    waits for its children with waitpid before it ends has none left behind.\n"},
    {"MessageNeverRead", "message_never_read",
     "5. What went wrong\n"
     "P wrote 25 bytes into pipe A (the first: \"one line through the pipe\"), and no process ever read from\n"
     "    it: its read ends were all closed unread, and the bytes thrown away. Let the reader read the\n"
     "    pipe's read end (dup2 it onto 0 if it reads its standard input).\n"},
};

// What --check tells of a program of the corpus, from its row.
std::string told_of(const std::string &program)
{
    for (const MistakeCase &c : mistake_cases)
        if (program == c.program)
            return c.told;
    ADD_FAILURE() << program << " has no row";
    return "";
}

// How long a hang is given to form before --timeout ends it: 2 s, more where the programs run
// slower (under valgrind).
std::string time_limit() { return std::to_string(static_cast<int>(2 * std::min(slowdown(), 5.0))); }

// Runs osserva.x --check --no-times --timeout on a program of the corpus (its own output on a
// pipe, as in a script), with the FIFO program's argument in a fresh folder.
Result check(const std::string &program, const TempDir &dir)
{
    std::vector<std::string> args = {"--check", "--no-times", "--timeout", time_limit(), mistake(program)};
    if (program.starts_with("hang_fifo_open"))
        args.push_back(dir.file("fifo"));
    return run("osserva.x", {.args = args, .env = {system_path}, .timeout = 60});
}

// A section with each paragraph on one line: the folding depends on the length of the FIFO's path.
std::string unfolded(const std::string &text) { return replace_all(text, "\n    ", " "); }

class Mistakes : public testing::TestWithParam<MistakeCase> {};
TEST_P(Mistakes, ToldWithStatusOne)
{
    NEED_TRACING();
    const MistakeCase &c = GetParam();
    TempDir dir;
    auto r = check(c.program, dir);
    EXPECT_EQ(unfolded(r.err), unfolded(replace_all(c.told, "{fifo}", dir.file("fifo"))));
    EXPECT_TRUE(r.exited(1)) << r.ending();
    EXPECT_LT(r.seconds, 30 * slowdown());
}
// The FIFO named from the folder it is in ("./fifo") is the one made there: its open is told as
// when the path is whole.
TEST(Check, AFifoNamedFromItsFolderIsTheSame)
{
    NEED_TRACING();
    TempDir dir;
    auto r = run("osserva.x", {.args = {"--check", "--no-times", "--timeout", time_limit(), mistake("hang_fifo_open"), "./fifo"},
                               .env = {system_path}, .cwd = dir.path(), .timeout = 60});
    EXPECT_EQ(unfolded(r.err), unfolded(replace_all(told_of("hang_fifo_open"), "{fifo}", dir.file("fifo"))));
    EXPECT_TRUE(r.exited(1)) << r.ending();
}
// A process that ends itself with SIGUSR1 and no handler for it gets no advice about a fork:
// there was none between the signal and its handler.
TEST(Check, ASignalToItselfGetsNoAdviceAboutAFork)
{
    NEED_TRACING();
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    auto r = run("osserva.x", {.args = {"--check", "--no-times", "/usr/bin/python3", "-c",
                                        "import os, signal\nos.kill(os.getpid(), signal.SIGUSR1)"},
                               .env = {system_path}, .timeout = 60});
    EXPECT_EQ(unfolded(r.err), "5. What went wrong\n"
                               "P was ended by SIGUSR1: SIGUSR1 still had its default action in P, which ends the "
                               "process. No handler for it had been set yet. Set the handler before the process sends "
                               "it to itself (or block the signal until it is set).\n");
    EXPECT_TRUE(r.exited(1)) << r.ending();
}
// A child that went on after its parent ended without waiting for it outlived it, whatever ended
// it after, the end of the run too; one that detached itself on purpose (a shell's background job,
// a new session) did not: that is its design. Each is ended by --timeout.
struct OutlivedCase {
    const char *name;
    std::vector<std::string> command;
    bool told;
};
const OutlivedCase outlived_cases[] = {
    {"EndedByTheEndOfTheRun", {"/usr/bin/python3", "-c", "import os, time\nif os.fork() == 0:\n    time.sleep(60)"}, true},
    {"BackgroundJob", {"/bin/sh", "-c", "sleep 3 &"}, false},
    {"NewSession", {"/usr/bin/python3", "-c", "import os, time\nif os.fork() == 0:\n    os.setsid()\n    time.sleep(3)"}, false},
};
class Outlived : public testing::TestWithParam<OutlivedCase> {};
TEST_P(Outlived, ToldUnlessDetached)
{
    NEED_TRACING();
    const OutlivedCase &c = GetParam();
    if (access(c.command[0].c_str(), X_OK) != 0)
        GTEST_SKIP() << c.command[0] << " is not installed";
    std::vector<std::string> args = {"--check", "--no-times", "--timeout", time_limit()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = run("osserva.x", {.args = args, .env = {system_path}, .timeout = 60});
    const std::string outlived = "P.1 outlived its parent P, which ended without waiting for it, while P.1 went on.";
    EXPECT_EQ(unfolded(r.err).find(outlived) != std::string::npos, c.told) << r.err;
    EXPECT_EQ(r.err.find("No problems found.") != std::string::npos, !c.told) << r.err;
    EXPECT_TRUE(r.exited(c.told ? 1 : 0)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Check, Outlived, testing::ValuesIn(outlived_cases), case_name);
// A FIFO made before the run, whose open never returns for want of a writer, is a channel of the
// run all the same: the hang is told.
TEST(Check, AFifoMadeBeforeTheRunHangsAsAnother)
{
    NEED_TRACING();
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    auto r = run("osserva.x", {.args = {"--check", "--no-times", "--timeout", time_limit(), "cat", "fifo"},
                               .env = {system_path}, .cwd = dir.path(), .timeout = 60});
    EXPECT_EQ(unfolded(r.err), unfolded(replace_all(told_of("hang_fifo_open"), "{fifo}", dir.file("fifo"))));
    EXPECT_TRUE(r.exited(1)) << r.ending();
}
// A program started with fexecve (execveat on a descriptor) is watched for leaks as one started
// with execve: here the pipe's write end made inheritable reaches true, which never uses it.
TEST(Check, ALeakThroughFexecveIsTold)
{
    NEED_TRACING();
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    auto r = run("osserva.x", {.args = {"--check", "--no-times", "/usr/bin/python3", "-c",
                                        "import os; r, w = os.pipe(); os.set_inheritable(w, True); "
                                        "os.execve(os.open('/bin/true', os.O_RDONLY), ['true'], {})"},
                               .env = {system_path}});
    EXPECT_NE(r.err.find("P started /usr/bin/true with descriptor 4 open (pipe A, write end) and the program never used it."),
              std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(1)) << r.ending();
}
// A program that catches the signal that ends the run (Python turns SIGINT into KeyboardInterrupt,
// then ends by it) hung all the same: the call it waited in when --timeout came is where it
// waited, though its handler let it return and end.
TEST(Check, AHangIsToldWhenTheProgramCatchesTheEnd)
{
    NEED_TRACING();
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    auto r = run("osserva.x", {.args = {"--check", "--no-times", "--timeout", time_limit(), "/usr/bin/python3", "-c",
                                        "import os\nr, w = os.pipe()\nos.read(r, 1)"},
                               .env = {system_path}, .timeout = 60});
    // Python's own traceback comes first, on the same standard error.
    size_t told = r.err.find("5. What went wrong\n");
    ASSERT_NE(told, std::string::npos) << r.err;
    EXPECT_EQ(unfolded(r.err.substr(told)), "5. What went wrong\n"
                               "P waits in a read of pipe A (descriptor 3) for data or end of file, but a write end is "
                               "still open: P itself holds one as descriptor 4. End of file comes only once every write "
                               "end is closed: close the write end in the reader (and in every process that does not "
                               "write) before it reads.\n");
    EXPECT_TRUE(r.exited(1)) << r.ending();
}
TEST_P(Mistakes, MendedTwinHasNone)
{
    NEED_TRACING();
    const MistakeCase &c = GetParam();
    TempDir dir;
    auto r = check(std::string(c.program) + "_mended", dir);
    EXPECT_EQ(r.err, clean);
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_LT(r.seconds, 30 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(Check, Mistakes, testing::ValuesIn(mistake_cases), case_name);

// Correct runs: our nine programs, and the system's ordinary ones (a pipeline, yes | head, which
// ends yes by SIGPIPE by design, Python's subprocess, make -j). "{src}" is the project's folder.
// Each runs in a fresh folder holding a Makefile, or from build/bin.
struct CleanCase {
    const char *name;
    std::vector<std::string> command;
    std::string input;
    bool in_folder;
};
const CleanCase clean_cases[] = {
    {"Quorrin", {"./quorrin.x"}, "", false},
    {"Wendro", {"./wendro.x"}, "", false},
    {"Karsk", {"./karsk.x", "0"}, "some bytes", false},
    {"Pembrel", {"./pembrel.x", "{src}/docs/frutta.txt"}, "", false},
    {"Gandry", {"./gandry.x", "{src}/docs/frutta.txt"}, "", false},
    {"Varnet", {"./varnet.x"}, "", false},
    {"Tolvane", {"./tolvane.x"}, "", false},
    {"Torvel", {"./torvel.x", "1"}, "", false},
    {"Ferlo", {"./ferlo.x"}, "ls | wc -l\necho ciao\n", false},
    {"ShellPipeline", {"/bin/sh", "-c", "echo x | cat | wc -c"}, "", false},
    {"YesHead", {"/bin/sh", "-c", "yes | head -3"}, "", false},
    {"PythonSubprocess",
     {"python3", "-c", "import subprocess; subprocess.run(['echo', 'hi']); print(subprocess.check_output(['cat'], input=b'x'))"},
     "", false},
    {"MakeParallel", {"make", "-s", "-j4"}, "", true},
    // A child collected by waitid, which returns 0, not its pid; and one only seen stopped by a
    // wait with WUNTRACED, then collected.
    {"CollectedByWaitid",
     {"python3", "-c", "import os\np = os.fork()\nif p == 0: os._exit(0)\nos.waitid(os.P_PID, p, os.WEXITED)"}, "", false},
    {"StoppedThenCollected",
     {"python3", "-c", "import os, signal\np = os.fork()\nif p == 0:\n    os.kill(os.getpid(), signal.SIGSTOP)\n    os._exit(0)\n"
                       "os.waitpid(p, os.WUNTRACED)\nos.kill(p, signal.SIGCONT)\nos.waitpid(p, 0)"}, "", false},
};
class Clean : public testing::TestWithParam<CleanCase> {};
TEST_P(Clean, NoProblemsFound)
{
    NEED_TRACING();
    const CleanCase &c = GetParam();
    TempDir folder;
    write_file(folder.file("Makefile"), "all: a b c\na:\n\techo a > a\nb:\n\techo b > b; sleep 0.1\nc: a\n\tcat a a > c\n");
    std::vector<std::string> args = {"--check", "--no-times", "--timeout", "30", "--"};
    for (const std::string &a : c.command)
        args.push_back(replace_all(a, "{src}", SOURCE_DIR));
    if (c.command[0][0] != '.' && c.command[0][0] != '/' && access(("/usr/bin/" + c.command[0]).c_str(), X_OK) != 0)
        GTEST_SKIP() << c.command[0] << " is not installed";
    auto r = run("osserva.x", {.args = args, .input = c.input, .env = {system_path},
                               .cwd = c.in_folder ? folder.path() : BIN_DIR, .timeout = 60});
    EXPECT_EQ(r.err, clean);
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_LT(r.seconds, 30 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(Check, Clean, testing::ValuesIn(clean_cases), case_name);

// --check gives 0 whatever the command's own status, and 1 for a problem even when the command
// itself exited with 0 (child_never_collected does).
TEST(Check, StatusIsTheDiagnosisNotTheCommands)
{
    NEED_TRACING();
    auto failed = run("osserva.x", {.args = {"--check", "--no-times", "/bin/sh", "-c", "exit 3"}});
    EXPECT_EQ(failed.err, clean);
    EXPECT_TRUE(failed.exited(0)) << failed.ending();
    auto bare = run(mistake("child_never_collected"));
    EXPECT_TRUE(bare.exited(0)) << bare.ending();
}

// Without --check the section closes the whole report, and the diagram has the problem as a note
// over the two processes that wait for each other.
TEST(Check, ReportEndsWithItAndTheDiagramNotesIt)
{
    NEED_TRACING();
    TempDir dir;
    auto r = run("osserva.x", {.args = {"--no-times", "--timeout", time_limit(), mistake("hang_wait_chain")}, .timeout = 60});
    std::string told = told_of("hang_wait_chain");
    ASSERT_GE(r.err.size(), told.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - told.size()), told) << r.err;
    EXPECT_NE(r.err.find("\n4. Timeline\n"), std::string::npos) << r.err;
    auto d = run("osserva.x", {.args = {"--mermaid", "--no-times", "--timeout", time_limit(), mistake("hang_wait_chain")},
                               .timeout = 60});
    // A long note is folded with <br>, so that it renders at a width a page can show.
    EXPECT_NE(d.err.find("\n    Note over P_1,P: hang: P.1 waits for end of file on pipe A, a write end still<br>open\n"),
              std::string::npos) << d.err;
    EXPECT_MERMAID_PARSES(d.err);
}

} // namespace
