// Real runs where osserva.x tells what a shell, make or a small program of ours does on purpose,
// and what resembles something it already tells: copies of pipe ends moved above 2 (bash's coproc,
// fcntl's F_DUPFD), each shown before its close; a pipe end that a shell only passes on to the make
// it runs (make's jobserver), which is no leak; the mask each process or thread starts with, which
// its first unblock is told against; and POSIX timers, told as alarms. Then the same facts in
// replayed records, through the model alone.
#include "harness.hpp"
#include "replay.hpp"
#include "watching.hpp"

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;
using namespace watching;
using namespace replay;

namespace {

const std::string python = "/usr/bin/python3";

// Each close in a timeline, checked against the numbers that timeline has shown its process to
// hold: made by a pipe, a copy or an open, or had at the fork from its parent. The closes that
// name a number never shown, one line each ("" when every close fits).
std::string closes_not_shown(const std::string &timeline)
{
    std::map<std::string, std::set<int>> shown;
    std::string wrong;
    const std::regex step(R"(^(P[.0-9]*) +(?:thread [0-9]+: )?(.*)$)"), pipe(R"(read end ([0-9]+), write end ([0-9]+))"),
        copy(R"(: ([0-9]+) is now )"), open(R"( as ([0-9]+)$)"), fork(R"(^(?:v?fork): creates (P[.0-9]*)$)"),
        close(R"(^closes ([0-9]+) \()");
    for (const std::string &line : lines(timeline)) {
        std::smatch m, n;
        if (!std::regex_match(line, m, step))
            continue;
        std::string role = m[1], text = m[2];
        std::set<int> &mine = shown.try_emplace(role, std::set<int>{0, 1, 2}).first->second;
        if (std::regex_search(text, n, pipe)) {
            mine.insert(std::stoi(n[1]));
            mine.insert(std::stoi(n[2]));
        } else if (std::regex_search(text, n, copy) || std::regex_search(text, n, open)) {
            mine.insert(std::stoi(n[1]));
        } else if (std::regex_search(text, n, fork)) {
            shown[n[1]] = mine;
        } else if (std::regex_search(text, n, close)) {
            if (!mine.erase(std::stoi(n[1])))
                wrong += line + "\n";
        }
    }
    return wrong;
}

TEST(OsservaKin, TheCheckOfClosesFindsANumberNeverShown)
{
    EXPECT_EQ(closes_not_shown("P    makes pipe A: read end 3, write end 4\nP    fork: creates P.1\n"
                               "P.1  fcntl: 10 is now pipe A, read end\nP.1  closes 10 (pipe A, read end)\n"
                               "P    closes 4 (pipe A, write end)\n"),
              "");
    EXPECT_EQ(closes_not_shown("P    makes pipe A: read end 3, write end 4\nP    closes 11 (pipe A, write end)\n"),
              "P    closes 11 (pipe A, write end)\n");
    EXPECT_EQ(closes_not_shown("P    makes pipe A: read end 3, write end 4\nP    closes 3 (pipe A, read end)\n"
                               "P    closes 3 (pipe A, read end)\n"),
              "P    closes 3 (pipe A, read end)\n");
}

// Runs osserva.x --no-times on a command, with options before it.
Result watch(const std::vector<std::string> &command, std::vector<std::string> options = {}, const std::string &cwd = "")
{
    options.push_back("--no-times");
    options.push_back("--");
    options.insert(options.end(), command.begin(), command.end());
    return run("osserva.x", {.args = options, .env = {system_path}, .cwd = cwd, .timeout = 60});
}

// bash's coproc moves both pipes' ends above 2 (dup2 onto 60 to 63) and closes them there; its
// redirection of the coproc's write end keeps a copy made with fcntl's F_DUPFD, and closes it.
TEST(OsservaKin, ACoprocsEndsAreClosedUnderNumbersShown)
{
    NEED_TRACING();
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "/bin/bash is not installed";
    auto r = watch({"/bin/bash", "-c", "coproc cat; echo hi >&${COPROC[1]}; exec {COPROC[1]}>&-; read l <&${COPROC[0]}; "
                                       "echo $l"});
    EXPECT_EQ(r.out, "hi\n");
    std::string timeline = section(r.err, 4);
    EXPECT_NE(timeline.find(" is now pipe A, read end\n"), std::string::npos) << r.err;
    EXPECT_NE(timeline.find("closes "), std::string::npos) << r.err;
    EXPECT_EQ(closes_not_shown(timeline), "") << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// fcntl's F_DUPFD and F_DUPFD_CLOEXEC copies, each closed under its own number, the child's too.
TEST(OsservaKin, FcntlCopiesShownBeforeTheirCloses)
{
    NEED_TRACING();
    auto r = watch({SCENES, "moved_ends"});
    std::string timeline = section(r.err, 4);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(timeline, m, std::regex(R"(\nP    fcntl: ([0-9]+) is now pipe A, read end\n)"))) << r.err;
    std::string reader = m[1];
    EXPECT_NE(timeline.find("\nP    fcntl: 20 is now pipe A, write end\n"), std::string::npos) << r.err;
    EXPECT_NE(timeline.find("\nP    closes " + reader + " (pipe A, read end)\n"), std::string::npos) << r.err;
    EXPECT_NE(timeline.find("\nP    closes 20 (pipe A, write end)\n"), std::string::npos) << r.err;
    EXPECT_EQ(closes_not_shown(timeline), "") << r.err;
    EXPECT_NE(section(r.err, 5).find("No problems found."), std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// make -j4 whose recipe runs a shell that runs make: the jobserver's pipe reaches the inner make
// through the shell, which never names it; the inner make does, under the same numbers. make
// marks the pipe close-on-exec for a recipe that runs no make, so the plain one inherits nothing.
TEST(OsservaKin, MakesJobserverPassedOnIsNoLeak)
{
    NEED_TRACING();
    if (access("/usr/bin/make", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/make is not installed";
    TempDir dir;
    mkdir(dir.file("sub").c_str(), 0755);
    write_file(dir.file("Makefile"), "all: a b\na:\n\t@cd sub && $(MAKE) -s\nb:\n\t@sh -c 'echo b; sleep 0.1'\n");
    write_file(dir.file("sub/Makefile"), "all:\n\t@echo sub; sleep 0.1\n");
    auto r = watch({"make", "-s", "-j4"}, {}, dir.path());
    EXPECT_EQ(r.out.size(), 6u) << r.out; // "b" and "sub", in either order
    EXPECT_NE(section(r.err, 2).find(" held the read end as descriptor 3 when it started /bin/sh\n"), std::string::npos)
        << r.err;
    EXPECT_NE(section(r.err, 5).find("No problems found."), std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
    auto checked = watch({"make", "-s", "-j4"}, {"--check"}, dir.path());
    EXPECT_EQ(checked.err, "5. What went wrong\nNo problems found.\n");
    EXPECT_TRUE(checked.exited(0)) << checked.ending();
}

// An end passed on through a shell to a program that never names it either is leaked by both.
TEST(OsservaKin, AnEndPassedOnToNoUserIsStillLeaked)
{
    NEED_TRACING();
    if (access(python.c_str(), X_OK) != 0)
        GTEST_SKIP() << python << " is not installed";
    auto r = watch({python, "-c", "import os, subprocess\nr, w = os.pipe()\nos.set_inheritable(w, True)\n"
                                  "subprocess.run(['/bin/sh', '-c', 'sleep 0.1; true'], close_fds=False)"},
                   {"--check"});
    EXPECT_NE(r.err.find("P.1 started /bin/sh with descriptor 4 open (pipe A, write end)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("P.1.1 started /usr/bin/sleep with descriptor 4 open (pipe A, write end)"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.exited(1)) << r.ending();
}

// Each child's first change of mask told against the mask it started with: its parent's, kept by
// an exec; a thread's child, the thread's.
TEST(OsservaKin, AFirstUnblockIsToldAgainstTheMaskItStartedWith)
{
    NEED_TRACING();
    auto r = watch({SCENES, "inherited_masks"});
    std::string timeline = section(r.err, 4);
    size_t from = 0;
    for (const std::string text :
         {"\nP    blocks SIGUSR1 (sigprocmask)\n", "\nP.1  unblocks SIGUSR1 (sigprocmask)\n",
          "\nP.2  unblocks SIGUSR1 (sigprocmask)\n", "\nP.3  exec ", "\nP.3  unblocks SIGUSR1 (sigprocmask)\n",
          "\nP    thread 1: blocks SIGUSR2 (sigprocmask)\n", "\nP.4  unblocks SIGUSR1, SIGUSR2 (sigprocmask)\n"}) {
        size_t at = timeline.find(text, from);
        EXPECT_NE(at, std::string::npos) << "missing, or not after the text before it:\n" << text << "\n" << r.err;
        from = at == std::string::npos ? from : at + 1;
    }
    // Right after its exec (a long path to the scenes cuts the exec's line short, so only its
    // start is looked for).
    size_t exec = timeline.find("\nP.3  exec ");
    ASSERT_NE(exec, std::string::npos) << r.err;
    EXPECT_EQ(timeline.find("\nP.3  unblocks SIGUSR1 (sigprocmask)\n"), timeline.find('\n', exec + 1)) << r.err;
    EXPECT_EQ(r.err.find("every signal"), std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// A shell's children give back, with every step shown, what it blocked around making them, in
// words; nothing is unblocked that the timeline never showed blocked.
TEST(OsservaKin, AShellsChildrenUnblockOnlyWhatWasBlocked)
{
    NEED_TRACING();
    if (access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "/bin/bash is not installed";
    auto r = watch({"/bin/bash", "-c", "trap '' USR1; sleep 0.1 & wait; echo x | cat"}, {"--all"});
    std::string timeline = section(r.err, 4);
    EXPECT_NE(timeline.find("which its creator blocked only while making it (sigprocmask)\n"), std::string::npos) << r.err;
    EXPECT_EQ(timeline.find("unblocks every signal"), std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// POSIX timers, told as alarms: what each sends and when, its signals from the alarm, and a
// timer that starts a thread instead.
TEST(OsservaKin, PosixTimersToldAsAlarms)
{
    NEED_TRACING();
    auto r = watch({SCENES, "posix_timers"});
    EXPECT_NE(section(r.err, 3).find("the alarm -> P: SIGALRM from timer 0, an alarm of 0.2 s: its handler ran\n"
                                     "the alarm -> P: SIGALRM from timer 0, an alarm of 0.2 s: its handler ran\n"
                                     "the alarm -> P: SIGUSR1 from timer 1, an alarm of 0.1 s: its handler ran\n"),
              std::string::npos)
        << r.err;
    std::string timeline = section(r.err, 4);
    size_t from = 0;
    for (const std::string text :
         {"\nP   sets timer 0 to send SIGALRM in 0.2 s, then every 0.2 s\n", "\nP   receives SIGALRM from its timer 0: ",
          "\nP   receives SIGALRM from its timer 0: ", "\nP   deletes timer 0\nP   sets timer 1 to send SIGUSR1 in 0.1 s\n",
          "\nP   receives SIGUSR1 from its timer 1: its handler ran\n", "\nP   sets timer 2 to start a thread in 0.1 s\n",
          "\nP   sets timer 1 to send SIGUSR1 in 0.1 s\nP   unsets timer 1\n"}) {
        size_t at = timeline.find(text, from);
        EXPECT_NE(at, std::string::npos) << "missing, or not after the text before it:\n" << text << "\n" << r.err;
        from = at == std::string::npos ? from : at + 1;
    }
    EXPECT_EQ(r.err.find("never delivered"), std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// The same timers in a replayed record: the signal's sender, its timer and when it was sent,
// reckoned from when the timer was set (then again from each ring); a signal of a timer the
// process does not have is no alarm's.
const std::string timers_record = "100 1.0 execve(\"./t.x\", [\"./t.x\"], 0x1 /* 1 var */) = 0 <0.01>\n"
                                  "100 1.1 timer_create(CLOCK_MONOTONIC, NULL, [0]) = 0 <0.0>\n"
                                  "100 1.2 timer_settime(0, 0, {it_interval={tv_sec=0, tv_nsec=250000000}, "
                                  "it_value={tv_sec=0, tv_nsec=500000000}}, NULL) = 0 <0.0>\n"
                                  "100 1.7 --- SIGALRM {si_signo=SIGALRM, si_code=SI_TIMER, si_timerid=0, si_overrun=0, "
                                  "si_int=0, si_ptr=NULL} ---\n"
                                  "100 1.95 --- SIGALRM {si_signo=SIGALRM, si_code=SI_TIMER, si_timerid=0, "
                                  "si_overrun=0, si_int=0, si_ptr=NULL} ---\n"
                                  "100 2.0 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_TIMER, si_timerid=0x7, "
                                  "si_overrun=0, si_int=0, si_ptr=NULL} ---\n"
                                  "100 2.1 +++ exited with 0 +++\n";

TEST(OsservaKin, TimersInAReplayedRecord)
{
    Replay r;
    r.feed(timers_record);
    ASSERT_EQ(r.run.signals.size(), 3u);
    for (int n : {0, 1}) {
        const osserva::SignalRecord &s = r.run.signals[static_cast<size_t>(n)];
        EXPECT_EQ(s.sender.kind, osserva::Peer::Alarm);
        EXPECT_EQ(s.timer, 0);
        EXPECT_NEAR(s.alarm_seconds, n == 0 ? 0.5 : 0.25, 1e-9);
        EXPECT_NEAR(s.sent, n == 0 ? 1.7 : 1.95, 1e-9);
    }
    EXPECT_NE(r.run.signals[2].sender.kind, osserva::Peer::Alarm);
    EXPECT_EQ(r.run.signals[2].timer, -1);
    EXPECT_NE(r.report().find("\nP   sets timer 0 to send SIGALRM in 0.5 s, then every 0.25 s\n"
                              "P   receives SIGALRM from its timer 0: its default action ends the process\n"),
              std::string::npos)
        << r.report();
}

// A shell that passed a pipe end on from make has not leaked it once the make it runs names it
// under that number; the ends neither names stay leaks of both; a copy above 2 is a step.
const std::string passed_record =
    "100 1.0 execve(\"./m.x\", [\"./m.x\"], 0x1 /* 1 var */) = 0 <0.01>\n"
    "100 1.1 pipe2([3<pipe:[9]>, 4<pipe:[9]>], 0) = 0 <0.0>\n"
    "100 1.2 fcntl(4<pipe:[9]>, F_DUPFD, 10) = 10<pipe:[9]> <0.0>\n"
    "100 1.3 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD) = 101 <0.0>\n"
    "101 1.4 execve(\"/bin/sh\", [\"sh\", \"-c\", \"make\"], 0x1 /* 1 var */) = 0 <0.01>\n"
    "101 1.5 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD) = 102 <0.0>\n"
    "102 1.6 execve(\"/usr/bin/make\", [\"make\"], 0x1 /* 1 var */) = 0 <0.01>\n"
    "102 1.7 read(3<pipe:[9]>, \"+\", 1) = 1 <0.0>\n"
    "102 1.8 +++ exited with 0 +++\n"
    "101 1.9 +++ exited with 0 +++\n"
    "100 2.0 +++ exited with 0 +++\n";

TEST(OsservaKin, PassedOnInAReplayedRecord)
{
    Replay r;
    r.feed(passed_record);
    const osserva::Process *shell = r.run.find("P.1"), *make = r.run.find("P.1.1");
    ASSERT_TRUE(shell && make);
    // The shell never named 3, 4 or 10; make named 3 alone.
    std::set<int> shell_unused, make_unused;
    for (const osserva::UnusedEnd &u : shell->unused)
        shell_unused.insert(u.fd);
    for (const osserva::UnusedEnd &u : make->unused)
        make_unused.insert(u.fd);
    EXPECT_EQ(shell_unused, (std::set<int>{4, 10}));
    EXPECT_EQ(make_unused, (std::set<int>{4, 10}));
    EXPECT_NE(r.report().find("\nP      fcntl: 10 is now pipe A, write end\n"), std::string::npos) << r.report();
}

} // namespace
