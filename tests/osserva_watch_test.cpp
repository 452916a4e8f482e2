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
#include <fcntl.h>
#include <sys/ioctl.h>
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
    // Started with both closed, the watcher's own first pipe must not land on them.
    {"StdinAndStdoutClosed", {}, {{0, ""}, {1, ""}}},
    // A caller that blocks SIGCHLD: the tracer's helper, a child of the command's process before
    // the command ran, must not leave its SIGCHLD pending.
    {"ChldBlocked", {"-b", "17"}, {}},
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

// Under job control the command leads its own process group, as it would have led the job bare:
// a setsid() of its own fails with EPERM where it fails bare, and works where it works bare. The
// program is the job's leader on pipes, the session's leader on a terminal, and a shell's child
// (no leader) when started by "sh -c".
struct SessionCase {
    const char *name;
    bool pty;
    bool by_shell;
    const char *said; // what the program tells, bare and watched alike
};
const SessionCase session_cases[] = {
    {"GroupLeader", false, false, "setsid: EPERM\n"},
    {"SessionLeaderOnATerminal", true, false, "setsid: EPERM\n"},
    {"ChildOfAShell", false, true, "setsid works\n"},
};
const std::string setsid_probe = "import os\n"
                                 "try:\n"
                                 "    os.setsid()\n"
                                 "    print('setsid works')\n"
                                 "except PermissionError:\n"
                                 "    print('setsid: EPERM')\n";
class Sessions : public testing::TestWithParam<SessionCase> {};
TEST_P(Sessions, AsWithoutTheWatcher)
{
    NEED_TRACING();
    const SessionCase &c = GetParam();
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    TempDir folder;
    std::vector<std::string> bare = {"/usr/bin/python3", "-c", setsid_probe};
    std::vector<std::string> watched = {bin("osserva.x"), "--no-times", "-o", folder.file("report")};
    watched.insert(watched.end(), bare.begin(), bare.end());
    auto start = [&](const std::vector<std::string> &command) {
        if (!c.by_shell)
            return run(command[0], {.args = std::vector<std::string>(command.begin() + 1, command.end()),
                                    .pty = c.pty, .timeout = 30});
        // The shell runs the command as its child, and waits: the command leads no group.
        std::vector<std::string> args = {"-c", "\"$@\"; true", "sh"};
        args.insert(args.end(), command.begin(), command.end());
        return run("/bin/sh", {.args = args, .timeout = 30});
    };
    auto without = start(bare);
    auto with = start(watched);
    EXPECT_EQ(without.out, c.said);
    EXPECT_EQ(with.out, c.said) << with.err;
    EXPECT_TRUE(has(read_file(folder.file("report")), "P       exited with status 0; ")) << read_file(folder.file("report"));
}
INSTANTIATE_TEST_SUITE_P(Osserva, Sessions, testing::ValuesIn(session_cases), case_name);

// Signals that are not the watcher's: one the run sends to its own process group, and those sent
// to the watcher alone from outside, which it passes on to the command (as sudo does): every one
// that would end or stop osserva, and those the command would get without it. The watcher is
// never ended by one before it reports, and then ends as the command ended.
struct SignalCase {
    const char *name;
    std::vector<std::string> command;
    int to_watcher;      // sent to osserva alone once the command runs, or 0
    const char *printed; // the command's standard output
    const char *ended;   // the command's end, as the report tells it
    bool interrupted;
    int status;          // osserva's exit status, or -N: ended by signal N
};
// A shell that catches the signal, once its loop is running; and a sleep that dumps no core.
std::vector<std::string> catching(const std::string &name)
{
    return {"/bin/sh", "-c", "trap 'echo got; exit 5' " + name + "; while :; do sleep 0.1; done"};
}
const std::vector<std::string> sleeping = {"/bin/sh", "-c", "ulimit -c 0; exec sleep 30"};
const SignalCase signal_cases[] = {
    {"GroupKill", {"/bin/sh", "-c", "trap '' USR1; kill -USR1 0; echo after"}, 0, "after\n",
     "P       exited with status 0; ", false, 0},
    {"GroupKillKillsTheCommand", {"/bin/sh", "-c", "kill -USR1 0; echo after"}, 0, "",
     "P       killed by SIGUSR1; ", false, -SIGUSR1},
    {"ParentKilled", {"/bin/sh", "-c", "kill -TERM $PPID; echo after"}, 0, "after\n",
     "P       exited with status 0; ", false, 0},
    {"Usr1PassedOn", {"/bin/sleep", "30"}, SIGUSR1, "", "P       killed by SIGUSR1; ", false, -SIGUSR1},
    {"AlrmPassedOn", {"/bin/sleep", "30"}, SIGALRM, "", "P       killed by SIGALRM; ", false, -SIGALRM},
    {"PipePassedOn", {"/bin/sleep", "30"}, SIGPIPE, "", "P       killed by SIGPIPE; ", false, -SIGPIPE},
    {"QuitEndsTheRun", sleeping, SIGQUIT, "", "P       killed by SIGQUIT; ", true, -SIGQUIT},
    {"AbrtPassedOn", sleeping, SIGABRT, "", "P       killed by SIGABRT; ", false, -SIGABRT},
    {"XcpuPassedOn", sleeping, SIGXCPU, "", "P       killed by SIGXCPU; ", false, -SIGXCPU},
    {"XfszPassedOn", sleeping, SIGXFSZ, "", "P       killed by SIGXFSZ; ", false, -SIGXFSZ},
    {"SysPassedOn", sleeping, SIGSYS, "", "P       killed by SIGSYS; ", false, -SIGSYS},
    {"TrapPassedOn", sleeping, SIGTRAP, "", "P       killed by SIGTRAP; ", false, -SIGTRAP},
    {"StkfltPassedOn", sleeping, SIGSTKFLT, "", "P       killed by SIGSTKFLT; ", false, -SIGSTKFLT},
    {"RtminPassedOn", sleeping, SIGRTMIN, "", "P       killed by SIGRTMIN; ", false, -SIGRTMIN},
    {"RtmaxPassedOn", sleeping, SIGRTMAX, "", "P       killed by SIGRTMAX; ", false, -SIGRTMAX},
    // Those whose default is to be ignored or to stop: the command catches each and ends.
    {"ContPassedOn", catching("CONT"), SIGCONT, "got\n", "P       exited with status 5; ", false, 5},
    {"UrgPassedOn", catching("URG"), SIGURG, "got\n", "P       exited with status 5; ", false, 5},
    {"TtinPassedOn", catching("TTIN"), SIGTTIN, "got\n", "P       exited with status 5; ", false, 5},
    {"TtouPassedOn", catching("TTOU"), SIGTTOU, "got\n", "P       exited with status 5; ", false, 5},
};

// Waits until the command runs its sleep: the command itself, or the shell's child in its loop
// (which comes once the shell's trap is set).
bool wait_for_sleep(pid_t watcher)
{
    double deadline = now() + 10 * slowdown();
    while (now() < deadline) {
        for (const ChildInfo &child : children(watcher)) {
            if (child.comm == "sleep")
                return true;
            for (const ChildInfo &grandchild : children(child.pid))
                if (grandchild.comm == "sleep")
                    return true;
        }
        usleep(10000);
    }
    return false;
}

class Signals : public testing::TestWithParam<SignalCase> {};
TEST_P(Signals, NotTheWatchers)
{
    NEED_TRACING();
    const SignalCase &c = GetParam();
    // valgrind keeps these for itself, or fails on them: osserva cannot be seen passing them on there.
    for (const char *kept : {"SysPassedOn", "TrapPassedOn", "StkfltPassedOn", "RtmaxPassedOn"})
        if (under_valgrind() && std::string(c.name) == kept)
            GTEST_SKIP() << "under valgrind, which takes this signal itself";
    std::vector<std::string> args = {"--no-times", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Process watcher("osserva.x", {.args = args, .timeout = 60});
    if (c.to_watcher) {
        ASSERT_TRUE(wait_for_sleep(watcher.pid()));
        kill(watcher.pid(), c.to_watcher);
    }
    auto r = watcher.wait();
    EXPECT_EQ(r.out, c.printed);
    EXPECT_TRUE(has(r.err, "osserva: the run of ")) << r.err;
    EXPECT_TRUE(has(r.err, c.ended)) << r.err;
    EXPECT_EQ(has(r.err, interrupted), c.interrupted) << r.err;
    EXPECT_TRUE(ended_as(r, c.status)) << r.ending() << "\n" << r.err;
    EXPECT_LT(r.seconds, 20 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(Osserva, Signals, testing::ValuesIn(signal_cases), case_name);

// A caller that is no terminal (a script, a Python program, timeout) shares osserva's process
// group: what it sends to osserva reaches the command, as it would without the watcher, and it
// sees osserva end as the command ended. "{osserva}" is the watcher, "{dir}" a fresh folder;
// each caller waits for the command to run ({dir}/ready), then signals osserva by its pid, and
// prints the status it saw.
struct CallerCase {
    const char *name;
    std::vector<std::string> caller;
    const char *printed; // what the caller prints: the status it saw
    const char *ended;   // the command's end, as the report tells it
};
const std::string ready_command = "sh -c 'ulimit -c 0; touch {dir}/ready; exec sleep 30'";
std::vector<std::string> shell_sends(const std::string &sig)
{
    return {"/bin/sh", "-c", "{osserva} --no-times -o {dir}/report " + ready_command +
                                 " & until [ -e {dir}/ready ]; do sleep 0.05; done; kill -" + sig +
                                 " $!; wait $!; echo $?"};
}
std::vector<std::string> python_sends(const std::string &how)
{
    return {"/usr/bin/python3", "-c",
            "import os, signal, subprocess, sys, time\n"
            "p = subprocess.Popen([sys.argv[1], '--no-times', '-o', '{dir}/report', 'sh', '-c',\n"
            "                      'ulimit -c 0; touch {dir}/ready; exec sleep 30'])\n"
            "while not os.path.exists('{dir}/ready'):\n"
            "    time.sleep(0.05)\n"
            "p." + how + "\n"
            "print(p.wait())\n",
            "{osserva_path}"};
}
std::vector<std::string> timeout_sends(const std::string &sig)
{
    return {"/bin/sh", "-c", "timeout --foreground --preserve-status -s " + sig + " 3 {osserva} --no-times -o {dir}/report "
                             "sleep 30; echo $?"};
}
// One request that comes as two signals: GNU timeout signals its child, then its own process
// group, osserva's; a script sends twice, 20 ms apart. The command takes its time to end cleanly,
// and osserva must not take the second signal for a second request and end the run by force.
const std::string clean_end = "sh -c 'trap \"sleep 0.5; exit 0\" TERM; touch {dir}/ready; while :; do sleep 0.1; done'";
const std::vector<std::string> timeout_once = {
    "/bin/sh", "-c", "timeout --preserve-status -s TERM 2 {osserva} --no-times -o {dir}/report " + clean_end + "; echo $?"};
const std::vector<std::string> shell_twice = {
    "/bin/sh", "-c", "{osserva} --no-times -o {dir}/report " + clean_end +
                         " & until [ -e {dir}/ready ]; do sleep 0.05; done; kill -TERM $!; sleep 0.02; kill -TERM $!; "
                         "wait $!; echo $?"};
const CallerCase caller_cases[] = {
    {"TimeoutSendsOneRequest", timeout_once, "0\n", "P       exited with status 0; "},
    {"ShellSendsTwiceAsOneRequest", shell_twice, "0\n", "P       exited with status 0; "},
    {"ShellSendsTerm", shell_sends("TERM"), "143\n", "P       killed by SIGTERM; "},
    {"ShellSendsHup", shell_sends("HUP"), "129\n", "P       killed by SIGHUP; "},
    {"ShellSendsUsr1", shell_sends("USR1"), "138\n", "P       killed by SIGUSR1; "},
    {"PythonTerminates", python_sends("terminate()"), "-15\n", "P       killed by SIGTERM; "},
    {"PythonSendsInt", python_sends("send_signal(signal.SIGINT)"), "-2\n", "P       killed by SIGINT; "},
    {"PythonSendsQuit", python_sends("send_signal(signal.SIGQUIT)"), "-3\n", "P       killed by SIGQUIT; "},
    {"TimeoutSendsTerm", timeout_sends("TERM"), "143\n", "P       killed by SIGTERM; "},
    {"TimeoutSendsInt", timeout_sends("INT"), "130\n", "P       killed by SIGINT; "},
};
class Callers : public testing::TestWithParam<CallerCase> {};
TEST_P(Callers, InTheSameProcessGroup)
{
    NEED_TRACING();
    const CallerCase &c = GetParam();
    if (access(c.caller[0].c_str(), X_OK) != 0)
        GTEST_SKIP() << c.caller[0] << " is not installed";
    TempDir folder;
    std::vector<std::string> args;
    for (size_t i = 1; i < c.caller.size(); i++)
        args.push_back(replace_all(replace_all(replace_all(c.caller[i], "{osserva_path}", bin("osserva.x")), "{osserva}",
                                               shell_word(bin("osserva.x"))),
                                   "{dir}", folder.path()));
    auto r = run(c.caller[0], {.args = args, .env = {system_path}, .timeout = 60});
    EXPECT_EQ(r.out, c.printed) << r.err;
    EXPECT_TRUE(has(read_file(folder.file("report")), c.ended)) << read_file(folder.file("report"));
    EXPECT_LT(r.seconds, 20 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(Osserva, Callers, testing::ValuesIn(caller_cases), case_name);

// The command writes the launcher's line into its tracer's standard error (through /proc), which
// is where strace's own messages go to osserva, naming the caller as its tracer: osserva must go on
// knowing the run by its real tracer. The caller's SIGTERM then still reaches the command (143, as
// bare), and the time limit still ends the command's child, which the command left running.
const std::string forge = "T=$(sed -n \"s/^TracerPid:\\t//p\" /proc/$$/status); "
                          "printf \"osserva.x launcher: traced by %s\\n\" $CALLER > /proc/$T/fd/2; ";
const std::vector<std::string> forged_sigterm = {
    "/bin/sh", "-c", "export CALLER=$$; {osserva} --no-times -o {dir}/report sh -c '" + forge +
                         "touch {dir}/ready; exec sleep 30' & until [ -e {dir}/ready ]; do sleep 0.05; done; "
                         "sleep 0.2; kill -TERM $!; wait $!; echo $?"};
const std::vector<std::string> forged_timeout = {
    "/bin/sh", "-c", "export CALLER=$$; {osserva} --no-times --timeout 1 -o {dir}/report sh -c '" + forge +
                         "sleep 60 & sleep 61'; echo $?"};
const CallerCase forged_cases[] = {
    {"CallersTermCounts", forged_sigterm, "143\n", "P       killed by SIGTERM; "},
    {"TimeLimitEndsTheChild", forged_timeout, "130\n", "  P.2   killed by SIGKILL; "},
};
class ForgedTracer : public testing::TestWithParam<CallerCase> {};
TEST_P(ForgedTracer, TakenForNothing)
{
    NEED_TRACING();
    const CallerCase &c = GetParam();
    TempDir folder;
    std::vector<std::string> args;
    for (size_t i = 1; i < c.caller.size(); i++)
        args.push_back(replace_all(replace_all(c.caller[i], "{osserva}", shell_word(bin("osserva.x"))), "{dir}", folder.path()));
    auto r = run(c.caller[0], {.args = args, .env = {system_path}, .timeout = 120});
    EXPECT_EQ(r.out, c.printed) << r.err;
    EXPECT_TRUE(has(read_file(folder.file("report")), c.ended)) << read_file(folder.file("report"));
    EXPECT_LT(r.tree_seconds, 20 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(Osserva, ForgedTracer, testing::ValuesIn(forged_cases), case_name);

// Job control's group signals, as a script with "set -m" sends them: "kill %1" and "kill --
// -PGID" signal the job's process group, which bare is the command's and its children's; under
// osserva the job's group is osserva's, and the command's whole group must get what was sent to
// it, while "kill PID" still reaches the command alone. A SIGSTOP sent to the group stops the
// command's group too, so that a command that ticks ticks no more, and a SIGCONT continues it.
// Each script runs bare ("{run}" empty) and watched, and must print the same.
struct JobCase {
    const char *name;
    const char *script; // "{run}" runs the command; "{dir}" is a fresh folder
    const char *printed;
    const char *told; // a line of the watched run's report
};
const char *const job_term = "set -m\n"
                             "{run} sh -c 'trap \"echo caught\" TERM; touch {dir}/ready; sleep 2; echo after' &\n"
                             "until [ -e {dir}/ready ]; do sleep 0.05; done; sleep 0.3\n";
const std::string job_stop =
    "set -m\n"
    "{run} sh -c 'while [ ! -e {dir}/go ]; do echo tick >> {dir}/ticks; sleep 0.1; done; exit 4' &\n"
    "until [ -e {dir}/ticks ]; do sleep 0.05; done; sleep 0.3\n"
    "kill -STOP %1; sleep 0.5\n"
    "a=$(wc -l < {dir}/ticks); sleep 1; b=$(wc -l < {dir}/ticks)\n"
    "echo \"ticks while stopped: $((b - a))\"; touch {dir}/go\n"
    "kill -CONT %1; wait %1; echo \"status $?\"\n";
const std::string job_kill_job = std::string(job_term) + "kill %1; wait %1; echo \"status $?\"\n";
const std::string job_kill_group = std::string(job_term) + "kill -TERM -- -$!; wait %1; echo \"status $?\"\n";
const std::string job_kill_pid = std::string(job_term) + "kill $!; wait %1; echo \"status $?\"\n";
const JobCase job_cases[] = {
    {"KillJob", job_kill_job.c_str(), "caught\nafter\nstatus 0\n", "  P.2   killed by SIGTERM; "},
    {"KillGroup", job_kill_group.c_str(), "caught\nafter\nstatus 0\n", "  P.2   killed by SIGTERM; "},
    {"KillPid", job_kill_pid.c_str(), "caught\nafter\nstatus 0\n", "  P.2   exited with status 0; "},
    {"StopGroup", job_stop.c_str(), "ticks while stopped: 0\nstatus 4\n", "P       exited with status 4; "},
};
class JobControl : public testing::TestWithParam<JobCase> {};
TEST_P(JobControl, GroupSignalsAsBare)
{
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind: a stop and a continue of valgrind's guest are not those of a bare program";
    NEED_TRACING();
    const JobCase &c = GetParam();
    auto start = [&](const std::string &watcher) {
        TempDir folder;
        std::string script = replace_all(replace_all(c.script, "{run}", watcher), "{dir}", folder.path());
        auto r = run("/bin/bash", {.args = {"-c", replace_all(script, "{report}", folder.file("report"))},
                                   .env = {system_path}, .timeout = 60});
        return std::make_pair(r, watcher.empty() ? "" : read_file(folder.file("report")));
    };
    auto [bare, none] = start("");
    auto [watched, report] = start(shell_word(bin("osserva.x")) + " --no-times -o {report}");
    EXPECT_EQ(bare.out, c.printed) << bare.err;
    EXPECT_EQ(watched.out, c.printed) << watched.err;
    EXPECT_TRUE(has(report, c.told)) << report;
    EXPECT_LT(watched.seconds, 20 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(Osserva, JobControl, testing::ValuesIn(job_cases), case_name);

// Without job control the command shares osserva's process group: what a caller sends to the
// group reached the command already, and osserva must not pass it on once more. The command
// counts each SIGUSR1 in its handler; the record tells each one it received.
TEST(Osserva, GroupSignalReachesTheCommandOnce)
{
    NEED_TRACING();
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    TempDir folder;
    std::string caller = "import os, signal, subprocess, time\n"
                         "signal.signal(signal.SIGUSR1, lambda *a: None)\n"
                         "p = subprocess.Popen(['" + bin("osserva.x") + "', '--no-times', '-o', '" + folder.file("report") +
                         "', 'sh', '-c', 'trap \"echo got\" USR1; touch " + folder.file("ready") +
                         "; while [ ! -e " + folder.file("go") + " ]; do sleep 0.05; done'])\n"
                         "while not os.path.exists('" + folder.file("ready") + "'):\n"
                         "    time.sleep(0.05)\n"
                         "time.sleep(0.2)\n"
                         "os.killpg(os.getpgrp(), signal.SIGUSR1)\n"
                         "time.sleep(1)\n"
                         "open('" + folder.file("go") + "', 'w').close()\n"
                         "print(p.wait())\n";
    auto r = run("/usr/bin/python3", {.args = {"-c", caller}, .env = {system_path}, .timeout = 60});
    EXPECT_EQ(r.out, "got\n0\n") << r.err;
    std::string report = read_file(folder.file("report"));
    size_t first = report.find("P     receives SIGUSR1");
    EXPECT_NE(first, std::string::npos) << report;
    EXPECT_EQ(report.find("P     receives SIGUSR1", first + 1), std::string::npos) << report;
}

// Whether a process is stopped, as /proc shows it ("T"), within a bound.
bool wait_until_stopped(pid_t pid)
{
    double deadline = now() + 10 * slowdown();
    while (now() < deadline) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T')
            return true;
        usleep(10000);
    }
    return false;
}

// A stop sent to osserva by its pid reaches the command, osserva stops with it, and a continue
// sent to osserva by its pid continues both, as a shell's job control would: the command goes on
// to its end, and nothing waits on a command left stopped.
TEST(Osserva, StopAndContinueByPid)
{
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind: a stop and a continue of valgrind's guest are not those of a bare program";
    NEED_TRACING();
    TempDir folder;
    Process watcher("osserva.x", {.args = {"--no-times", "-o", folder.file("report"), "/bin/sh", "-c",
                                           "touch " + folder.file("ready") + "; while [ ! -e " + folder.file("go") +
                                               " ]; do sleep 0.1; done; echo continued"},
                                  .timeout = 30});
    double deadline = now() + 10 * slowdown();
    while (now() < deadline && access(folder.file("ready").c_str(), F_OK) != 0)
        usleep(10000);
    kill(watcher.pid(), SIGTSTP);
    EXPECT_TRUE(wait_until_stopped(watcher.pid()));
    write_file(folder.file("go"), "");
    kill(watcher.pid(), SIGCONT);
    auto r = watcher.wait();
    EXPECT_EQ(r.out, "continued\n");
    EXPECT_TRUE(has(read_file(folder.file("report")), "P       exited with status 0; ")) << read_file(folder.file("report"));
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_LT(r.seconds, 20 * slowdown());
}

// A program that catches an interrupt and carries on is not killed for surviving it: the signal
// sent to osserva reaches the command, which goes on to its own end. Its loop outlasts by far the
// two seconds after which a run was once ended by force.
struct SurvivorCase {
    const char *name;
    int signal;
    const char *trap; // the signal's name for the shell
};
const SurvivorCase survivor_cases[] = {
    {"Int", SIGINT, "INT"},
    {"Term", SIGTERM, "TERM"},
    {"Hup", SIGHUP, "HUP"},
};
class Survivors : public testing::TestWithParam<SurvivorCase> {};
TEST_P(Survivors, GoOnToTheirEnd)
{
    NEED_TRACING();
    const SurvivorCase &c = GetParam();
    std::string script = std::string("trap 'echo caught' ") + c.trap +
                         "; i=0; while [ $i -lt 40 ]; do sleep 0.1; i=$((i+1)); done; echo survived; exit 7";
    Process watcher("osserva.x", {.args = {"--no-times", "/bin/sh", "-c", script}, .timeout = 60});
    ASSERT_TRUE(wait_for_sleep(watcher.pid()));
    kill(watcher.pid(), c.signal);
    auto r = watcher.wait();
    EXPECT_EQ(r.out, "caught\nsurvived\n");
    EXPECT_TRUE(has(r.err, "P       exited with status 7; ")) << r.err;
    EXPECT_FALSE(has(r.err, interrupted)) << r.err;
    EXPECT_TRUE(r.exited(7)) << r.ending() << "\n" << r.err;
}
INSTANTIATE_TEST_SUITE_P(Osserva, Survivors, testing::ValuesIn(survivor_cases), case_name);

// The shell ferlo ignores Ctrl-C, which ends the command it runs: on a terminal, under osserva as
// without it, the session goes on after the Ctrl-C, here for longer than the two seconds after
// which it was once killed.
TEST(Osserva, FerloLivesOnAfterCtrlC)
{
    NEED_TRACING();
    Process watcher("osserva.x", {.args = {"--no-times", "./ferlo.x"}, .input = "sleep 30\nsleep 3\necho alive\nexit\n",
                                  .env = {system_path, "NO_COLOR=1"}, .cwd = BIN_DIR, .pty = true, .timeout = 60, .prompt = ">"});
    pid_t ferlo = wait_for_child(watcher.pid(), "ferlo.x");
    ASSERT_NE(ferlo, -1);
    ASSERT_NE(wait_for_child(ferlo, "sleep"), -1);
    usleep(200000);
    watcher.type("\x03");
    auto r = watcher.wait();
    EXPECT_TRUE(has(r.out, "alive\n")) << r.out;
    EXPECT_TRUE(has(r.out, "P       exited with status 0; ")) << r.out;
    EXPECT_TRUE(has(r.out, "  P.1   killed by SIGINT; ")) << r.out;
    EXPECT_TRUE(r.exited(0)) << r.ending() << "\n" << r.out;
    EXPECT_LT(r.seconds, 20 * slowdown());
}

// A second interrupt sent to osserva itself, a second request, ends by force a run that survived
// the first, and osserva says so.
TEST(Osserva, SecondInterruptEndsTheRunByForce)
{
    NEED_TRACING();
    Process watcher("osserva.x", {.args = {"--no-times", "/bin/sh", "-c", "trap 'echo caught' TERM; while :; do sleep 0.1; done"},
                                  .timeout = 60});
    ASSERT_TRUE(wait_for_sleep(watcher.pid()));
    kill(watcher.pid(), SIGTERM);
    // Well after the time in which a repeat is taken for the same request.
    usleep(1500000);
    kill(watcher.pid(), SIGTERM);
    auto r = watcher.wait();
    EXPECT_EQ(r.out, "caught\n");
    EXPECT_TRUE(has(r.err, "osserva.x: a second SIGTERM sent to osserva: ending the run by force (SIGKILL)\n")) << r.err;
    EXPECT_TRUE(has(r.err, "P       killed by SIGKILL; ")) << r.err;
    EXPECT_TRUE(r.signal == SIGKILL) << r.ending();
    EXPECT_LT(r.seconds, 20 * slowdown());
}

// A script whose command got Ctrl-C stops, as it would without the watcher: osserva ends by the
// SIGINT that ended the command, so bash, which got the same Ctrl-C, ends by it too.
TEST(Osserva, ScriptStopsAfterCtrlC)
{
    NEED_TRACING();
    TempDir folder;
    Process script("/bin/bash", {.args = {"-c", shell_word(bin("osserva.x")) + " --no-times -o " + folder.file("report") + " sleep 30; echo after"},
                                 .env = {system_path}, .pty = true, .timeout = 60});
    pid_t watcher = wait_for_child(script.pid(), "osserva.x");
    ASSERT_NE(watcher, -1);
    ASSERT_NE(wait_for_child(watcher, "sleep"), -1);
    usleep(200000);
    script.type("\x03");
    auto r = script.wait();
    EXPECT_FALSE(has(r.out, "after")) << r.out;
    EXPECT_TRUE(r.signal == SIGINT) << r.ending() << "\n" << r.out;
    EXPECT_TRUE(has(read_file(folder.file("report")), "P       killed by SIGINT; "));
}

// A report that cannot be written (its reader gone) ends osserva with a status of its own, not
// with a silent SIGPIPE; but when the command itself died of SIGPIPE into the same reader, osserva
// ends as the command did.
struct ClosedPipeCase {
    const char *name;
    const char *command;
    const char *printed; // the first line, and osserva's status as bash saw it
};
const ClosedPipeCase closed_pipe_cases[] = {
    {"CommandExited", "sh -c 'sleep 1; exit 3' 2>&1 | true", "1\n"},
    {"CommandDiedOfSigpipe", "yes 2>&1 | head -1", "y\n141\n"},
};
class ReportIntoAClosedPipe : public testing::TestWithParam<ClosedPipeCase> {};
TEST_P(ReportIntoAClosedPipe, EndsAsItShould)
{
    NEED_TRACING();
    const ClosedPipeCase &c = GetParam();
    auto r = run("/bin/bash", {.args = {"-c", shell_word(bin("osserva.x")) + " " + c.command + "; echo \"${PIPESTATUS[0]}\""},
                               .env = {system_path}, .timeout = 60});
    EXPECT_EQ(r.out, c.printed);
    EXPECT_TRUE(r.exited(0)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Osserva, ReportIntoAClosedPipe, testing::ValuesIn(closed_pipe_cases), case_name);

// One Ctrl-C on the terminal reaches the command once: the terminal signals the whole foreground
// group, and osserva must not send it again. bash quits on its second SIGINT only; the first
// runs its trap, and the shell, which took it, goes on: the test ends it then with a SIGTERM.
TEST(Osserva, CtrlCReachesTheCommandOnce)
{
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind: valgrind's guests take the terminal's signals in their own time";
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
    // Sent twice, the second SIGINT would have ended the shell by now.
    usleep(static_cast<useconds_t>(1500000 * slowdown()));
    bool alive = false;
    for (const ChildInfo &child : children(watcher.pid()))
        alive = alive || (child.pid == command && child.state != 'Z');
    EXPECT_TRUE(alive) << "the shell did not survive its first Ctrl-C";
    kill(command, SIGTERM);
    auto r = watcher.wait();
    EXPECT_TRUE(has(r.out, "once\n")) << r.out;
    EXPECT_FALSE(has(r.out, "once\nonce")) << r.out;
    EXPECT_TRUE(has(r.out, "P       killed by SIGTERM")) << r.out;
    // The report starts on a line of its own, after the terminal's "^C" (not echoed here).
    EXPECT_TRUE(has(r.out, "once\n\nosserva: the run of ")) << r.out;
    EXPECT_TRUE(r.signal == SIGTERM) << r.ending();
}

// A command that stops itself gives the terminal back to the shell, as it would without osserva,
// and fg continues it: the shell is interactive, on a terminal, and starts osserva as a job.
TEST(Osserva, StopGivesTheTerminalBack)
{
    NEED_TRACING();
    TempDir folder;
    std::string line = shell_word(bin("osserva.x")) + " --no-times -o " + folder.file("report") +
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
    int status;           // osserva's exit status, or -N: ended by signal N
};
// The job or daemon ignores SIGINT (a shell's background job does): what ends it is the SIGKILL
// that follows, whenever the command itself ended.
const std::string leftover_ended = "\n  P.1   killed by SIGKILL; ";
const LeftoverCase leftover_cases[] = {
    {"BackgroundJobTimeout", {"--timeout", "2", "./ferlo.x"}, "sleep 30 &\nexit\n", false,
     "osserva.x: the command has ended, but processes it started are still running: waiting for them "
     "(Ctrl-C ends them)\n",
     0},
    {"DaemonInterrupt", {"/bin/sh", "-c", "setsid sleep 30 & exec sleep 31"}, "", true, "", -SIGINT},
    {"DaemonTimeout", {"--timeout", "2", "/bin/sh", "-c", "setsid sleep 30 & sleep 31"}, "", false, "", -SIGINT},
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
    EXPECT_TRUE(ended_as(r, c.status)) << r.ending() << "\n" << r.err;
    EXPECT_FALSE(r.tree_killed);
    EXPECT_LT(r.tree_seconds, 20 * slowdown());
    // The daemon left the group: as an orphan it came to this test process (a subreaper).
    for (const ChildInfo &child : children(getpid()))
        EXPECT_FALSE(child.comm == "sleep" && child.state != 'Z') << "sleep " << child.pid << " left running";
}
INSTANTIATE_TEST_SUITE_P(Osserva, Leftovers, testing::ValuesIn(leftover_cases), case_name);

// A report file that cannot be written, or that is the command's own input, output or error, is
// refused before the command runs, naming it. On a pseudo-terminal, what osserva says is on it.
struct OutputCase {
    const char *name;
    std::string file;   // "{dir}" is a fresh folder
    std::string faults;
    int standard;       // the file is also the command's standard output (1) or error (2), or -1
    bool pty;
    std::string said;   // after "osserva.x: FILE: "
};
const OutputCase output_cases[] = {
    {"ProcFile", "/proc/version", "", -1, false, ""}, // Permission denied, or as root Input/output error
    {"Folder", "{dir}", "", -1, false, "Is a directory\n"},
    {"NoPermission", "{dir}/report", "0:open@{dir}/report:1:EACCES", -1, false, "Permission denied\n"},
    {"CommandsOutput", "{dir}/out", "", 1, false, "is the command's standard output: the report would overwrite it\n"},
    {"CommandsError", "{dir}/out", "", 2, false, "is the command's standard error: the report would overwrite it\n"},
    {"StdoutOnAPipe", "/dev/stdout", "", -1, false, "is the command's standard output: the report would mix into it\n"},
    {"StdoutOnATerminal", "/dev/stdout", "", -1, true, "is the command's standard output: the report would mix into it\n"},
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
    if (c.standard != -1)
        std_files = {{c.standard, file}};
    auto r = run("osserva.x", {.args = {"-o", file, "/bin/sh", "-c", "echo ran"}, .pty = c.pty, .faults = fill(c.faults),
                               .std_files = std_files});
    // Where osserva's standard error is the file, what it says is there, over what was.
    std::string said = c.pty ? r.out : c.standard == 2 ? read_file(file) : r.err;
    EXPECT_EQ(c.pty ? r.err : r.out, "");
    EXPECT_EQ(said.rfind("osserva.x: " + file + ": " + c.said, 0), 0u) << said;
    EXPECT_FALSE(has(said, "ran")) << said;
    EXPECT_TRUE(r.exited(2)) << r.ending();
    if (c.standard != 2) {
        EXPECT_EQ(read_file(folder.file("out")), "before\n");
    }
}
INSTANTIATE_TEST_SUITE_P(Osserva, Output, testing::ValuesIn(output_cases), case_name);

// A FIFO as the report file: held open from before the run, so that its reader is not given an
// end of file before the report. With no reader yet, osserva waits for one, but a signal that
// would end it ends the wait, and osserva, saying so.
struct FifoWaitCase {
    const char *name;
    int signal;
    const char *said; // the signal, as osserva names it
};
const FifoWaitCase fifo_wait_cases[] = {{"Int", SIGINT, "SIGINT"}, {"Term", SIGTERM, "SIGTERM"}, {"Hup", SIGHUP, "SIGHUP"}};
class FifoWithoutReader : public testing::TestWithParam<FifoWaitCase> {};
TEST_P(FifoWithoutReader, WaitEndsBySignal)
{
    const FifoWaitCase &c = GetParam();
    TempDir folder;
    ASSERT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    Process watcher("osserva.x", {.args = {"-o", folder.file("fifo"), "/bin/sh", "-c", "echo ran"}, .timeout = 20});
    usleep(static_cast<useconds_t>(500000 * slowdown()));
    kill(watcher.pid(), c.signal);
    auto r = watcher.wait();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "osserva.x: " + folder.file("fifo") + ": interrupted by " + c.said +
                         " while waiting for a reader of the FIFO\n");
    EXPECT_TRUE(r.signal == c.signal) << r.ending();
    EXPECT_FALSE(r.timed_out);
}
INSTANTIATE_TEST_SUITE_P(Osserva, FifoWithoutReader, testing::ValuesIn(fifo_wait_cases), case_name);

// A FIFO with a reader from before the run gets the whole report, and no end of file before it.
TEST(Osserva, FifoReaderGetsTheReport)
{
    NEED_TRACING();
    TempDir folder;
    ASSERT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    Process reader("/bin/sh", {.args = {"-c", "cat " + folder.file("fifo")}, .timeout = 60});
    auto r = run("osserva.x", {.args = {"--no-times", "-o", folder.file("fifo"), "/bin/sh", "-c", "sleep 0.5; echo ran"},
                               .timeout = 60});
    auto got = reader.wait();
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_TRUE(r.exited(0)) << r.ending() << r.err;
    EXPECT_EQ(got.out.rfind("osserva: the run of /bin/sh -c 'sleep 0.5; echo ran'\n", 0), 0u) << got.out;
}

// A report written into a pipe or FIFO whose reader does not read (it is full) holds osserva
// only until a signal that would end it: osserva ends by it, saying so where it still can (not
// on the full standard error itself). The command fills the pipe first, then ends.
struct FullCase {
    const char *name;
    bool into_fifo; // -o FIFO; else the report goes to standard error, the same full pipe
    std::string said;
};
const FullCase full_cases[] = {
    {"StandardError", false, ""},
    {"Fifo", true, ": the report could not be written: interrupted by SIGTERM\n"},
};
class FullReader : public testing::TestWithParam<FullCase> {};
TEST_P(FullReader, WriteEndsBySignal)
{
    NEED_TRACING();
    const FullCase &c = GetParam();
    TempDir folder;
    std::string fifo = folder.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The test holds the read end and never reads.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(reader, -1);
    std::string fill = "head -c " + std::to_string(fcntl(reader, F_GETPIPE_SZ)) + " /dev/zero > " + fifo;
    Options o{.args = {"--no-times", "/bin/sh", "-c", fill}, .timeout = 30, .std_files = {{2, fifo}}};
    if (c.into_fifo)
        o = {.args = {"--no-times", "-o", fifo, "/bin/sh", "-c", fill}, .timeout = 30};
    Process watcher("osserva.x", o);
    // The command has filled the pipe, then ended when osserva has no child left; the report
    // then waits for room.
    int size = fcntl(reader, F_GETPIPE_SZ), queued = 0;
    double deadline = now() + 20 * slowdown();
    while (now() < deadline && (ioctl(reader, FIONREAD, &queued) == -1 || queued < size))
        usleep(50000);
    auto running = [&] {
        for (const ChildInfo &child : children(watcher.pid()))
            if (child.state != 'Z')
                return true;
        return false;
    };
    while (now() < deadline && running())
        usleep(50000);
    usleep(static_cast<useconds_t>(500000 * slowdown()));
    kill(watcher.pid(), SIGTERM);
    auto r = watcher.wait();
    close(reader);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.signal == SIGTERM) << r.ending();
    EXPECT_EQ(r.err, c.said.empty() ? "" : "osserva.x: " + fifo + c.said);
}
INSTANTIATE_TEST_SUITE_P(Osserva, FullReader, testing::ValuesIn(full_cases), case_name);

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

// Under another tracer that follows forks (strace -f, osserva itself) the command cannot be
// traced: osserva says why, not how to allow tracing, and refuses before the command runs. A
// tracer that does not follow forks leaves the command to osserva, which watches it as usual.
struct TracerCase {
    const char *name;
    std::vector<std::string> around; // what runs osserva; "{osserva}" is the watcher
    bool refused;
};
const TracerCase tracer_cases[] = {
    {"StraceFollowingForks", {"strace", "-f", "-o", "/dev/null", "{osserva}"}, true},
    {"OsservaInOsserva", {"{osserva}", "--no-times", "-o", "/dev/null", "--", "{osserva}"}, true},
    {"StraceOfOsservaAlone", {"strace", "-o", "/dev/null", "{osserva}"}, false},
};
class UnderAnotherTracer : public testing::TestWithParam<TracerCase> {};
TEST_P(UnderAnotherTracer, RefusedBeforeTheCommandRuns)
{
    NEED_TRACING();
    const TracerCase &c = GetParam();
    TempDir folder;
    std::vector<std::string> args;
    for (const std::string &word : c.around)
        args.push_back(replace_all(word, "{osserva}", bin("osserva.x")));
    for (const std::string &word : {std::string("--no-times"), std::string("/bin/sh"), std::string("-c"),
                                    "touch " + folder.file("ran") + "; exit 3"})
        args.push_back(word);
    // A sanitizer build's leak check cannot work under a tracer, and would fail osserva's own end.
    auto r = run("/usr/bin/env", {.args = args, .env = {system_path, "ASAN_OPTIONS=detect_leaks=0"}, .timeout = 60});
    EXPECT_EQ(access(folder.file("ran").c_str(), F_OK) == 0, !c.refused);
    if (c.refused) {
        EXPECT_TRUE(has(r.err, "osserva.x: this process is traced already (by pid ")) << r.err;
        EXPECT_TRUE(has(r.err, "under another tracer (a debugger, strace, osserva), so it did not run it\n")) << r.err;
        EXPECT_FALSE(has(r.err, "sysctl")) << r.err;
        EXPECT_TRUE(r.exited(no_tracing)) << r.ending();
    } else {
        EXPECT_TRUE(has(r.err, "P       exited with status 3; ")) << r.err;
        EXPECT_TRUE(r.exited(3)) << r.ending();
    }
}
INSTANTIATE_TEST_SUITE_P(Osserva, UnderAnotherTracer, testing::ValuesIn(tracer_cases), case_name);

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
