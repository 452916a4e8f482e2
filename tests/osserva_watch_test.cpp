// osserva.x kept out of the way of the run it watches, tried as a hostile user would: the command
// starts with the descriptors, ignored signals, mask and descriptor limit it would have without
// the watcher (the probe sigprobe.x tells them, run bare and watched); signals from the terminal,
// from the run itself and from outside each go where they would; a command that stops gives the
// terminal back to the shell; what a command leaves running is ended with the run; the report
// file is refused before the run when it cannot be written, and written only at the end.
#include "harness.hpp"
#include "watching.hpp"

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;
using namespace watching;

namespace {

using harness::PrintTo;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

const std::string interrupted = "The run was interrupted";

// The same probe, bare and watched: what it inherited must read the same.
struct InheritCase {
    const char *name;
    std::vector<std::string> setup; // sigprobe.x's own options, before "--"
    std::vector<std::pair<int, std::string>> std_files;
};
const InheritCase inherit_cases[] = {
    {"Plain", {}, {}},
    // nohup and "trap '' INT" leave signals ignored; a caller may leave some blocked.
    {"IgnoredAndBlocked", {"-i", "1,2,3,13,17", "-b", "10,15"}, {}},
    {"StdinClosed", {}, {{0, ""}}},
    {"StdoutClosed", {}, {{1, ""}}},
    {"StderrClosed", {}, {{2, ""}}},
    // Few descriptors allowed: the watcher's own must not cost the command its standard error.
    {"EightFiles", {"-n", "8"}, {}},
};
class Inherit : public testing::TestWithParam<InheritCase> {};
TEST_P(Inherit, AsWithoutTheWatcher)
{
    NEED_TRACING();
    const InheritCase &c = GetParam();
    TempDir folder;
    std::vector<std::string> bare = c.setup, watched = c.setup;
    bare.insert(bare.end(), {"--", SIGPROBE});
    watched.insert(watched.end(), {"--", bin("osserva.x"), "--no-times", "-o", folder.file("report"), SIGPROBE});
    auto without = run(SIGPROBE, {.args = bare, .std_files = c.std_files});
    auto with = run(SIGPROBE, {.args = watched, .std_files = c.std_files});
    ASSERT_TRUE(has(without.out + without.err, "ignored")) << without.out << without.err;
    EXPECT_EQ(with.out, without.out) << with.err;
    EXPECT_EQ(with.err, without.err);
    EXPECT_TRUE(with.exited(0)) << with.ending();
    EXPECT_TRUE(has(read_file(folder.file("report")), "P       exited with status 0; "));
}
INSTANTIATE_TEST_SUITE_P(Osserva, Inherit, testing::ValuesIn(inherit_cases), case_name);

// Signals that are not the watcher's: one the run sends to its own process group, and those sent
// to the watcher alone from outside, which it passes on to the command (as sudo does) or, for
// those that end a run, to all of it. The watcher is never ended by one, and reports.
struct SignalCase {
    const char *name;
    std::vector<std::string> command;
    int to_watcher;      // sent to osserva alone once the command runs, or 0
    const char *printed; // the command's standard output
    const char *ended;   // the command's end, as the report tells it
    bool interrupted;
    int status;
};
const SignalCase signal_cases[] = {
    {"GroupKill", {"/bin/sh", "-c", "trap '' USR1; kill -USR1 0; echo after"}, 0, "after\n",
     "P       exited with status 0; ", false, 0},
    {"GroupKillKillsTheCommand", {"/bin/sh", "-c", "kill -USR1 0; echo after"}, 0, "",
     "P       killed by SIGUSR1; ", false, 128 + SIGUSR1},
    {"ParentKilled", {"/bin/sh", "-c", "kill -TERM $PPID; echo after"}, 0, "after\n",
     "P       exited with status 0; ", false, 0},
    {"Usr1PassedOn", {"/bin/sleep", "30"}, SIGUSR1, "", "P       killed by SIGUSR1; ", false, 128 + SIGUSR1},
    {"AlrmPassedOn", {"/bin/sleep", "30"}, SIGALRM, "", "P       killed by SIGALRM; ", false, 128 + SIGALRM},
    {"PipePassedOn", {"/bin/sleep", "30"}, SIGPIPE, "", "P       killed by SIGPIPE; ", false, 128 + SIGPIPE},
    {"QuitEndsTheRun", {"/bin/sleep", "30"}, SIGQUIT, "", "P       killed by SIGQUIT (core dumped); ", true,
     128 + SIGQUIT},
};
class Signals : public testing::TestWithParam<SignalCase> {};
TEST_P(Signals, NotTheWatchers)
{
    NEED_TRACING();
    const SignalCase &c = GetParam();
    std::vector<std::string> args = {"--no-times", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Process watcher("osserva.x", {.args = args, .timeout = 60});
    if (c.to_watcher) {
        ASSERT_NE(wait_for_child(watcher.pid(), "sleep"), -1);
        kill(watcher.pid(), c.to_watcher);
    }
    auto r = watcher.wait();
    EXPECT_EQ(r.out, c.printed);
    EXPECT_TRUE(has(r.err, "osserva: the run of ")) << r.err;
    // A core dump depends on the system's settings: the end is told up to the signal.
    std::string ended = c.ended;
    EXPECT_TRUE(has(r.err, ended.substr(0, ended.find(" (")))) << r.err;
    EXPECT_EQ(has(r.err, interrupted), c.interrupted) << r.err;
    EXPECT_TRUE(r.exited(c.status)) << r.ending() << "\n" << r.err;
    EXPECT_LT(r.seconds, 20 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(Osserva, Signals, testing::ValuesIn(signal_cases), case_name);

// A report that cannot be written (its reader gone) ends osserva with a status of its own, not
// with a silent SIGPIPE.
TEST(Osserva, ReportIntoAClosedPipe)
{
    NEED_TRACING();
    auto r = run("/bin/bash", {.args = {"-c", bin("osserva.x") + " sh -c 'sleep 1; exit 3' 2>&1 | true; "
                                                                   "echo \"${PIPESTATUS[0]}\""}});
    EXPECT_EQ(r.out, "1\n");
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// One Ctrl-C on the terminal reaches the command once: the terminal signals the whole foreground
// group, and osserva must not send it again. bash quits on its second SIGINT only; the first
// runs its trap, and two seconds later osserva kills what did not end.
TEST(Osserva, CtrlCReachesTheCommandOnce)
{
    NEED_TRACING();
    Process watcher("osserva.x", {.args = {"--no-times", "/bin/bash", "-c",
                                           "trap 'echo once; trap - INT' INT; while :; do sleep 0.1; done"},
                                  .env = {"NO_COLOR=1"}, .pty = true, .timeout = 60});
    pid_t command = wait_for_child(watcher.pid(), "bash");
    ASSERT_NE(command, -1);
    double deadline = now() + 10 * slowdown();
    while (now() < deadline && !has(read_file("/proc/" + std::to_string(command) + "/status"), "SigCgt:\t0000000000010002"))
        usleep(10000);
    usleep(200000);
    watcher.type("\x03");
    auto r = watcher.wait();
    EXPECT_TRUE(has(r.out, "once\n")) << r.out;
    EXPECT_FALSE(has(r.out, "once\nonce")) << r.out;
    EXPECT_TRUE(has(r.out, "P          killed by SIGKILL") || has(r.out, "P       killed by SIGKILL")) << r.out;
    // The report starts on a line of its own, after the terminal's "^C" (not echoed here).
    EXPECT_TRUE(has(r.out, "once\n\nosserva: the run of ")) << r.out;
    EXPECT_TRUE(r.exited(128 + SIGKILL)) << r.ending();
}

// A command that stops itself gives the terminal back to the shell, as it would without osserva,
// and fg continues it: the shell is interactive, on a terminal, and starts osserva as a job.
TEST(Osserva, StopGivesTheTerminalBack)
{
    NEED_TRACING();
    TempDir folder;
    std::string line = bin("osserva.x") + " --no-times -o " + folder.file("report") +
                       " sh -c 'kill -STOP $$; echo continued'\n";
    auto r = run("/bin/bash", {.args = {"--norc", "--noprofile", "-i"}, .input = line + "fg\nexit\n",
                               .env = {"PS1=prompt$ ", system_path}, .pty = true, .timeout = 60,
                               .prompt = "prompt$ "});
    size_t stopped = r.out.find("Stopped"), continued = r.out.find("continued\n");
    EXPECT_NE(stopped, std::string::npos) << r.out;
    EXPECT_NE(continued, std::string::npos) << r.out;
    EXPECT_LT(stopped, continued) << r.out;
    EXPECT_TRUE(has(read_file(folder.file("report")), "P       exited with status 0; "));
    EXPECT_TRUE(r.exited(0)) << r.ending() << "\n" << r.out;
}

// What a command leaves running (a background job, a daemon in a session of its own) is waited
// for, with a line saying so, and ended with the run by Ctrl-C or --timeout: nothing is left.
struct LeftoverCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    bool interrupt;       // SIGINT to osserva once the command runs; else the time limit ends it
    const char *waiting;  // the line osserva says while it waits, or "" when the command is still on
    int status;
};
// The job or daemon ignores SIGINT (a shell's background job does): what ends it is the SIGKILL
// that follows, whenever the command itself ended.
const std::string leftover_ended = "\n  P.1   killed by SIGKILL; ";
const LeftoverCase leftover_cases[] = {
    {"BackgroundJobTimeout", {"--timeout", "2", "./ferlo.x"}, "sleep 30 &\nexit\n", false,
     "osserva.x: the command has ended, but processes it started are still running: waiting for them "
     "(Ctrl-C ends them)\n",
     0},
    {"DaemonInterrupt", {"/bin/sh", "-c", "setsid sleep 30 & exec sleep 31"}, "", true, "", 128 + SIGINT},
    {"DaemonTimeout", {"--timeout", "2", "/bin/sh", "-c", "setsid sleep 30 & sleep 31"}, "", false, "", 128 + SIGINT},
};
class Leftovers : public testing::TestWithParam<LeftoverCase> {};
TEST_P(Leftovers, EndedWithTheRun)
{
    NEED_TRACING();
    const LeftoverCase &c = GetParam();
    std::vector<std::string> args = {"--no-times"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process watcher("osserva.x", {.args = args, .input = c.input, .env = {system_path}, .cwd = BIN_DIR, .timeout = 60});
    if (c.interrupt) {
        ASSERT_NE(wait_for_child(watcher.pid(), "sleep"), -1);
        usleep(300000);
        kill(watcher.pid(), SIGINT);
    }
    auto r = watcher.wait();
    EXPECT_TRUE(has(r.err, interrupted + (c.interrupt ? ":" : " by the time limit (--timeout 2)"))) << r.err;
    EXPECT_TRUE(has(r.err, c.waiting)) << r.err;
    EXPECT_TRUE(has(r.err, leftover_ended)) << r.err;
    EXPECT_TRUE(r.exited(c.status)) << r.ending() << "\n" << r.err;
    EXPECT_FALSE(r.tree_killed);
    EXPECT_LT(r.tree_seconds, 20 * slowdown());
    // The daemon left the group: as an orphan it came to this test process (a subreaper).
    for (const ChildInfo &child : children(getpid()))
        EXPECT_FALSE(child.comm == "sleep" && child.state != 'Z') << "sleep " << child.pid << " left running";
}
INSTANTIATE_TEST_SUITE_P(Osserva, Leftovers, testing::ValuesIn(leftover_cases), case_name);

// A report file that cannot be written is refused before the command runs, naming it.
struct OutputCase {
    const char *name;
    std::string file;   // "{dir}" is a fresh folder
    std::string faults;
    bool as_stdout;     // the file is also the command's standard output
    std::string said;   // after "osserva.x: FILE: "
};
const OutputCase output_cases[] = {
    {"ProcFile", "/proc/version", "", false, ""}, // Permission denied, or as root Input/output error
    {"Folder", "{dir}", "", false, "Is a directory\n"},
    {"NoPermission", "{dir}/report", "0:open@{dir}/report:1:EACCES", false, "Permission denied\n"},
    {"CommandsOutput", "{dir}/out", "", true, "is the command's standard output: the report would overwrite it\n"},
};
class Output : public testing::TestWithParam<OutputCase> {};
TEST_P(Output, RefusedBeforeTheRun)
{
    const OutputCase &c = GetParam();
    TempDir folder;
    auto fill = [&](const std::string &text) { return replace_all(text, "{dir}", folder.path()); };
    std::string file = fill(c.file);
    write_file(folder.file("out"), "before\n");
    std::vector<std::pair<int, std::string>> std_files;
    if (c.as_stdout)
        std_files = {{1, file}};
    auto r = run("osserva.x", {.args = {"-o", file, "/bin/sh", "-c", "echo ran"}, .faults = fill(c.faults),
                               .std_files = std_files});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("osserva.x: " + file + ": " + c.said, 0), 0u) << r.err;
    EXPECT_TRUE(r.exited(2)) << r.ending();
    EXPECT_EQ(read_file(folder.file("out")), "before\n");
}
INSTANTIATE_TEST_SUITE_P(Osserva, Output, testing::ValuesIn(output_cases), case_name);

// The report file is written when the report is, not before: the command may read it first.
TEST(Osserva, ReportFileReadByTheCommand)
{
    NEED_TRACING();
    TempDir folder;
    write_file(folder.file("fruit"), "pera\nmela\n");
    auto r = run("osserva.x", {.args = {"-o", folder.file("fruit"), "sort", folder.file("fruit")}, .env = {system_path}});
    EXPECT_EQ(r.out, "mela\npera\n");
    EXPECT_EQ(read_file(folder.file("fruit")).rfind("osserva: the run of sort ", 0), 0u);
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// Under another tracer the command cannot be traced: osserva says why, not how to allow tracing.
TEST(Osserva, UnderAnotherTracer)
{
    NEED_TRACING();
    auto r = run("osserva.x", {.args = {"--no-times", "--", bin("osserva.x"), "/bin/true"}});
    EXPECT_TRUE(has(r.err, "osserva.x: this process is traced already (by pid ")) << r.err;
    EXPECT_FALSE(has(r.err, "sysctl")) << r.err;
    EXPECT_TRUE(r.exited(no_tracing)) << r.ending();
}

// An engine older than the options need is told so before anything runs.
TEST(Osserva, OldStrace)
{
    TempDir folder;
    write_file(folder.file("strace"), "#!/bin/sh\necho 'strace -- version 5.3'\n");
    chmod(folder.file("strace").c_str(), 0755);
    auto r = run("osserva.x", {.args = {"/bin/sh", "-c", "echo ran"}, .env = {"PATH=" + folder.path() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "osserva.x: strace 5.3 is too old: osserva needs strace 5.4 or later (install a newer one)\n");
    EXPECT_TRUE(r.exited(123)) << r.ending();
}

} // namespace
