// What a user of osserva.x sees, checked where a plausible slip in the watcher would change it:
// the status it ends with, the bytes it counts for each process on each channel, the order of
// roles past P.9, a child made by clone3, a pipe end copied onto 1 from a close-on-exec pipe, a
// signal sent to a process group, the report's own lines for a signal that waited blocked and for
// what the limits left out, the signals that end a run when sent to osserva alone, and a report
// file that was longer before. Real runs first, then recorded strace logs through the parser, the
// model and the report alone. Last, the behaviours that a slip would break unnoticed elsewhere:
// signals sent from outside or to a group, the real-time signals' names, sleeps, the handlers an
// exec resets, children the kernel collects, the alarms and masks a lost wake-up or a block
// depends on, the mistakes told and the false alarms not told, the names of pipes and of the
// run's inheritance, the diagram's notes and arrows, and the statuses of refused runs.
#include "harness.hpp"
#include "replay.hpp"
#include "watching.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report.hpp"
#include "model.hpp"
#include "order.hpp"
#include "words.hpp"
#include "texts.hpp"
#include "trace.hpp"

using namespace harness;
using namespace watching;
using namespace replay;
namespace report_text = texts::osserva;

namespace {

using harness::PrintTo;

// osserva.x ends with the command's own status, whatever it is, or by signal N when signal N
// killed the command, so that its caller sees what it would have seen of the command; the
// report's first section tells the same end.
struct StatusCase {
    const char *name, *script;
    std::string ended;
    int status; // osserva's exit status, or -N: ended by signal N
};
const StatusCase status_cases[] = {
    {"Zero", "exit 0", "P       exited with status 0; ", 0},
    {"One", "exit 1", "P       exited with status 1; ", 1},
    {"Three", "exit 3", "P       exited with status 3; ", 3},
    {"TwoHundred", "exit 200", "P       exited with status 200; ", 200},
    {"KilledByTerm", "kill -TERM $$", "P       killed by SIGTERM; ", -SIGTERM},
    {"KilledByUsr2", "kill -USR2 $$", "P       killed by SIGUSR2; ", -SIGUSR2},
    {"KilledByKill", "kill -KILL $$", "P       killed by SIGKILL; ", -SIGKILL},
    // The command's core is its own; osserva ends by the signal without one.
    {"KilledByAbrt", "ulimit -c 0; kill -ABRT $$", "P       killed by SIGABRT; ", -SIGABRT},
};
class Statuses : public testing::TestWithParam<StatusCase> {};
TEST_P(Statuses, AreTheCommands)
{
    NEED_TRACING();
    const StatusCase &c = GetParam();
    auto r = run("osserva.x", {.args = {"--no-times", "/bin/sh", "-c", c.script}});
    EXPECT_EQ(r.out, "");
    EXPECT_NE(section(r.err, 1).find(c.ended), std::string::npos) << r.err;
    EXPECT_TRUE(ended_as(r, c.status)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(OsservaFaults, Statuses, testing::ValuesIn(status_cases), case_name);

// A file of 2,000 bytes, 20 lines of 99 letters each, in reverse order: pembrel writes it to sort
// in 4 writes (3 of 512 bytes, one of 464) and reads sort's answer back in as many.
std::string two_thousand_bytes()
{
    std::string text;
    for (char letter = 't'; letter >= 'a'; letter--)
        text += std::string(99, letter) + "\n";
    return text;
}

// Real runs, each row about a fact that a slip in the watcher would make false: in its section of
// the report, lines that must be there, each after the one before ("{dir}" is the folder the
// command runs in, which holds the 2,000-byte file "f").
struct FactCase {
    const char *name;
    std::vector<std::string> command;
    const char *needs; // a program the row needs, or ""
    int section;
    std::vector<std::string> in_order;
};
// The same 2-byte and 3-byte lines from each of eleven children: P.1.10 and P.1.11 are made after
// P.1.9, and come after it.
const std::string eleven_children = "{ for i in 1 2 3 4 5 6 7 8 9 10 11; do echo $i & done; wait; } | cat";
// posix_spawn makes its child with clone3 in this C library: the fork step and the child's exec
// must show.
const std::string spawn = "import os; os.waitpid(os.posix_spawn('/bin/true', ['true'], {}), 0)";
// os.pipe() makes both ends close-on-exec; os.dup2() puts a copy without that flag onto 0 (in the
// child) and 1 (in the parent), which then start cat and echo holding them.
const std::string dup_of_cloexec = "import os; r, w = os.pipe(); os.fork() or (os.dup2(r, 0), os.execv('/bin/cat', "
                                   "['cat'])); os.dup2(w, 1); os.execv('/bin/echo', ['echo', 'x'])";
const FactCase fact_cases[] = {
    {"BytesSummedPerProcessAndChannel", {"./pembrel.x", "{dir}/f"}, "", 2,
     {"pipe A, made by P (read end 3, write end 4)\n"
      "    P.1 held the read end as descriptor 0 when it started /usr/bin/sort\n"
      "    P wrote 2000 bytes\n"
      "    P.1 read 2000 bytes\n"
      "pipe B, made by P (read end 5, write end 6)\n"
      "    P.1 held the write end as descriptor 1 when it started /usr/bin/sort\n"
      "    P.1 wrote 2000 bytes\n"
      "    P read 2000 bytes\n"}},
    {"BytesSummedInTheTimeline", {"./pembrel.x", "{dir}/f"}, "", 4,
     {"P    writes 2000 bytes into pipe A\n", "P.1  reads 2000 bytes from pipe A\n",
      "P    reads 2000 bytes from pipe B\n"}},
    {"RolesAsNumbersInTheTree", {"/bin/sh", "-c", eleven_children}, "", 1,
     {"    P.1.1   exited with status 0; ", "    P.1.2   exited with status 0; ", "    P.1.9   exited with status 0; ",
      "    P.1.10  exited with status 0; ", "    P.1.11  exited with status 0; ", "  P.2       exited with status 0; "}},
    {"RolesAsNumbersInTheWriters", {"/bin/sh", "-c", eleven_children}, "", 2,
     {"    P.1.1 wrote 2 bytes\n    P.1.2 wrote 2 bytes\n", "    P.1.9 wrote 2 bytes\n"
      "    P.1.10 wrote 3 bytes\n    P.1.11 wrote 3 bytes\n    P.2 read 24 bytes\n"}},
    {"Clone3ChildInTheTree", {"/usr/bin/python3", "-c", spawn}, "/usr/bin/python3", 1,
     {"  P.1   exited with status 0; exec /bin/true (arguments: true)\n"}},
    {"Clone3ForkAndExecInTheTimeline", {"/usr/bin/python3", "-c", spawn}, "/usr/bin/python3", 4,
     {"P    vfork: creates P.1\n", "P.1  exec /bin/true (arguments: true)\n", "P    wait returns: P.1 has ended\n"}},
    {"DupOfACloseOnExecEnd", {"/usr/bin/python3", "-c", dup_of_cloexec}, "/usr/bin/python3", 2,
     {"pipe A, made by P (read end 3, write end 4)\n"
      "    P held the write end as descriptor 1 when it started /bin/echo\n"
      "    P.1 held the read end as descriptor 0 when it started /bin/cat\n"
      "    P wrote 2 bytes\n"
      "    P.1 read 2 bytes\n"}},
};
class Facts : public testing::TestWithParam<FactCase> {};
TEST_P(Facts, InTheReport)
{
    NEED_TRACING();
    const FactCase &c = GetParam();
    if (*c.needs && access(c.needs, X_OK) != 0)
        GTEST_SKIP() << c.needs << " is not installed";
    TempDir dir;
    write_file(dir.file("f"), two_thousand_bytes());
    std::vector<std::string> args = {"--no-times", "--"};
    for (const std::string &a : c.command)
        args.push_back(replace_all(a, "{dir}", dir.path()));
    auto r = run("osserva.x", {.args = args, .env = {system_path}, .cwd = BIN_DIR});
    std::string where = section(r.err, c.section);
    size_t from = 0;
    for (const std::string &text : c.in_order) {
        size_t at = where.find(text, from);
        EXPECT_NE(at, std::string::npos) << "missing, or not after the line before it:\n" << text << "\n" << r.err;
        if (at != std::string::npos)
            from = at + text.size();
    }
    EXPECT_TRUE(r.exited(0)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(OsservaFaults, Facts, testing::ValuesIn(fact_cases), case_name);

// SIGINT, SIGTERM and SIGHUP sent to osserva alone, from outside (not from the terminal), each end
// the run: the command gets the signal, torvel (asked to sleep 30 s) dies of it, and the report
// of what was recorded follows, saying so; osserva ends by the same signal, as torvel did.
struct InterruptCase {
    const char *name;
    int signal;
    std::string ended;
};
const InterruptCase interrupt_cases[] = {
    {"Sigint", SIGINT, "P       killed by SIGINT; "},
    {"Sigterm", SIGTERM, "P       killed by SIGTERM; "},
    {"Sighup", SIGHUP, "P       killed by SIGHUP; "},
};
class Interrupts : public testing::TestWithParam<InterruptCase> {};
TEST_P(Interrupts, EndTheRunAndReport)
{
    NEED_TRACING();
    const InterruptCase &c = GetParam();
    Process watcher("osserva.x", {.args = {"--no-times", "./torvel.x", "30"}, .cwd = BIN_DIR, .timeout = 60});
    // The tracer runs apart: the command is osserva's own child.
    ASSERT_NE(wait_for_child(watcher.pid(), "torvel.x"), -1);
    kill(watcher.pid(), c.signal);
    auto r = watcher.wait();
    EXPECT_EQ(r.err.rfind("osserva: the run of ./torvel.x 30\n" + report_text::interrupted, 0), 0u) << r.err;
    EXPECT_NE(section(r.err, 1).find(c.ended), std::string::npos) << r.err;
    EXPECT_NE(section(r.err, 4), "") << r.err;
    EXPECT_TRUE(r.signal == c.signal) << r.ending();
    EXPECT_LT(r.seconds, 20 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(OsservaFaults, Interrupts, testing::ValuesIn(interrupt_cases), case_name);

// -o onto an existing file longer than the report: the file ends up holding the report and
// nothing of what it held before, the same report as the one standard error gets without -o.
TEST(OsservaFaults, ReportReplacesALongerFile)
{
    NEED_TRACING();
    TempDir folder;
    std::string old;
    while (old.size() < 100000)
        old += "an old line that the report must not leave behind\n";
    write_file(folder.file("report"), old);
    auto into_file = run("osserva.x", {.args = {"--no-times", "-o", folder.file("report"), "/bin/true"}});
    EXPECT_EQ(into_file.err, "");
    EXPECT_TRUE(into_file.exited(0)) << into_file.ending();
    auto on_stderr = run("osserva.x", {.args = {"--no-times", "/bin/true"}});
    ASSERT_EQ(on_stderr.err.rfind("osserva: the run of /bin/true\n", 0), 0u) << on_stderr.err;
    EXPECT_EQ(read_file(folder.file("report")), on_stderr.err);
}

// Recorded strace logs, through the parser, the model and the report only.
// A parent puts its two children, each in pause(), into a process group of their own (the first
// child's), sleeps 0.2 s and sends SIGTERM to the whole group with kill(-PID, SIGTERM); both die
// of it, and it collects them. Recorded with strace 6.1 and the options osserva passes, the
// loader's lines left out. The kill is told once, to the group, with both members it reached, in
// the order of the tree whichever line came first; no second send is invented for the other
// delivery. Nothing reads "never delivered".
TEST(OsservaFaults, GroupKillMatchedToItsDeliveries)
{
    Replay r;
    r.feed(fixture("group.log"));
    EXPECT_EQ(r.pipeline.not_understood(), 0) << r.pipeline.first_not_understood();
    std::string report = r.report();
    std::string processes = section(report, 1);
    EXPECT_NE(processes.find("  P.1   killed by SIGTERM; "), std::string::npos) << report;
    EXPECT_NE(processes.find("  P.2   killed by SIGTERM; "), std::string::npos) << report;
    const std::string signals = report_text::signals +
                                "P -> a process group (P.1 and P.2 got it): SIGTERM: its default action ends the process\n";
    EXPECT_EQ(section(report, 3), signals) << report;
    EXPECT_EQ(report.find("never delivered"), std::string::npos) << report;
}

// The report's own lines, not only the model's flags: a signal that waited blocked says so where
// it is listed, and past each limit of the model a line says how many more there were (the count
// taken from the same record read without limits).
enum class Counted { nothing, processes, channels, signals, steps };
// How many of them a run has, and how many a limit keeps.
size_t how_many(const osserva::Run &run, Counted what)
{
    switch (what) {
    case Counted::processes: return run.processes().size();
    case Counted::channels: return run.channels.size();
    case Counted::signals: return run.signals.size();
    case Counted::steps: return run.steps.size();
    case Counted::nothing: break;
    }
    return 0;
}
size_t kept(const osserva::Limits &limits, Counted what)
{
    switch (what) {
    case Counted::processes: return limits.processes;
    case Counted::channels: return limits.channels;
    case Counted::signals: return limits.signals;
    case Counted::steps: return limits.steps;
    case Counted::nothing: break;
    }
    return 0;
}
struct LineCase {
    const char *name, *file;
    osserva::Limits limits;
    Counted counted; // what the limit cuts, or nothing
    int section;
    std::string line; // "{N}": how many the limit left out
};
const LineCase line_cases[] = {
    {"BlockedWhenSent", "pending.log", {}, Counted::nothing, 3,
     "P.1 -> P: SIGUSR1; it was blocked when sent and waited, pending, until the receiver let it in: its handler ran\n"},
    {"MoreSteps", "varnet.log", {.steps = 5}, Counted::steps, 4, "... and {N} more steps, not shown\n"},
    {"MoreProcesses", "varnet.log", {.processes = 2}, Counted::processes, 1, "... and {N} more processes, not listed\n"},
    // A group's send past the limit is one signal more, whichever members it reached.
    {"MoreSignals", "group.log", {.signals = 0}, Counted::signals, 3, "... and {N} more signals, not listed\n"},
    // A send past the limit and its delivery are one signal, counted once.
    {"MoreSignalsSentAndDelivered", "varnet.log", {.signals = 1}, Counted::signals, 3,
     "... and {N} more signals, not listed\n"},
    {"MoreChannels", "eof.log", {.channels = 0}, Counted::channels, 2, "... and {N} more channels, not listed\n"},
};
class ReportLines : public testing::TestWithParam<LineCase> {};
TEST_P(ReportLines, Said)
{
    const LineCase &c = GetParam();
    Replay whole;
    whole.feed(fixture(c.file));
    size_t all = how_many(whole.run, c.counted), limit = kept(c.limits, c.counted);
    if (c.counted != Counted::nothing) {
        ASSERT_GT(all, limit) << c.file << " has too few for the limit to cut anything";
    }
    Replay cut(c.limits);
    cut.feed(fixture(c.file));
    std::string report = cut.report();
    std::string line = replace_all(c.line, "{N}", std::to_string(all - limit));
    EXPECT_NE(section(report, c.section).find(line), std::string::npos) << line << "\n" << report;
}
INSTANTIATE_TEST_SUITE_P(OsservaFaults, ReportLines, testing::ValuesIn(line_cases), case_name);

// The calls that set handlers, block signals and wait for them are steps of the timeline; they
// are listed apart under the signals only when the timeline is cut short, and then with the
// handlers varnet sets among its first steps.
TEST(OsservaFaults, HandlersListedApartOnlyWhenTheTimelineIsCut)
{
    const std::string list = "Handlers, blocking and waiting:\n";
    Replay whole;
    whole.feed(fixture("varnet.log"));
    EXPECT_EQ(section(whole.report(), 3).find(list), std::string::npos) << whole.report();
    EXPECT_NE(section(whole.report(), 4).find("\nP    sets a handler for SIGUSR1\nP    blocks SIGUSR1 (sigprocmask)\n"),
              std::string::npos) << whole.report();
    Replay cut({.steps = 5});
    cut.feed(fixture("varnet.log"));
    EXPECT_NE(section(cut.report(), 3).find(list + "    P sets a handler for SIGUSR1\n    P blocks SIGUSR1 (sigprocmask)\n"),
              std::string::npos) << cut.report();
}

// The words of each command's "What went wrong", as --check gives them (the whole of standard
// error), and its status: "{scenes}" is the program of small scenes (support/scenes.cpp). The
// false alarms first, each a run a learner makes on purpose, then the mistakes that must still be
// told however the run around them is made; a row that is timed ends by --timeout.
const std::string clean = "5. What went wrong\nNo problems found.\n";
// How long a hang is given to form before --timeout ends it: 2 s, more where the programs run
// slower (under valgrind).
std::string time_limit() { return std::to_string(static_cast<int>(2 * std::min(slowdown(), 5.0))); }
const std::string part_line_twice =
    "5. What went wrong\n"
    "P.1, which runs its parent's program (no exec), wrote \"progress: \" through descriptor 1, and P wrote\n"
    "    the same into the same output after the fork: text still in P's buffer when it forked, which\n"
    "    each wrote once. Flush before fork (fflush(stdout)), or end the child with _exit.\n";
const std::string own_full_pipe =
    "5. What went wrong\n"
    "P waits in a write into pipe A, which is full, and no other process holds its read end: P itself\n"
    "    holds it as descriptor 3, and cannot read while it waits to write. A pipe holds only so much:\n"
    "    let another process read it (fork the reader before writing), or write no more than it holds\n"
    "    before reading it back.\n";
struct CheckCase {
    const char *name;
    std::vector<std::string> command;
    bool timed; // ended by --timeout
    std::string told;
    int status;
};
const CheckCase check_cases[] = {
    // A shell that execs the left side of a pipeline has put the pipe on 1 and 2 itself: true
    // inherits no end it does not use.
    {"ExecIntoAPipeIsNoLeak", {"/bin/sh", "-c", "exec true 2>&1 | cat"}, false, clean, 0},
    // dup2(fd, fd) keeps close-on-exec, so the exec closes the end: true started without it.
    {"DupOntoItselfKeepsCloseOnExec", {"{scenes}", "dup_onto_itself"}, false, clean, 0},
    // The subshell's echo and the shell's own are two writes of the program, not a buffer copied.
    {"SameLineWrittenOnPurpose", {"/bin/sh", "-c", "(echo hi); echo hi"}, false, clean, 0},
    // Each begins its line as the other does, after the fork, with nothing printed before it.
    {"SameStartOnPurpose", {"{scenes}", "same_start_on_purpose"}, false, clean, 0},
    // A part of a line printed before the fork, and still in the buffer, is written by both: into
    // the pipe that takes the command's output, and into a file.
    {"PartLineIntoAPipe", {"{scenes}", "part_line_then_fork"}, false, part_line_twice, 1},
    {"PartLineIntoAFile", {"{scenes}", "part_line_into_a_file"}, false, part_line_twice, 1},
    // The writer holds the only read end of its pipe itself, and never reads it.
    {"FullPipeWhoseOnlyReaderIsTheWriter", {"{scenes}", "own_full_pipe"}, true, own_full_pipe, 1},
    // A parent waiting for a child that sleeps is no hang: the sleep would have ended by itself.
    {"WaitForASleepingChild", {"/bin/sh", "-c", "sleep 30"}, true, clean, 0},
    // A parent that ends its worker (another program) with SIGTERM meant to: no advice about a
    // handler set too late.
    {"WorkerEndedByTerm", {"{scenes}", "worker_stopped_by_term"}, false, clean, 0},
    // SA_NOCLDWAIT: the kernel collected the child, so its parent left no zombie.
    {"KernelCollectsTheChildren", {"{scenes}", "no_child_wait"}, false, clean, 0},
    // The alarm was cancelled with alarm(0): nothing is left to end the pause.
    {"LostWakeupAfterAlarmCancelled", {"{scenes}", "pause_after_cancelled_alarm"}, true,
     "5. What went wrong\n"
     "P waits for a signal (pause), but SIGUSR1, which its handler catches, came already, from P.1, before\n"
     "    the wait began, and no process of the run is left to send another. Block the signal before the\n"
     "    fork (sigprocmask) and wait with sigsuspend, which lets it in and waits in one step.\n",
     1},
    // SIGINT is ignored, so the SIGKILL that follows it ends the run: it hung all the same.
    {"HangIgnoringSigint", {"{scenes}", "deaf_reader"}, true,
     "5. What went wrong\n"
     "P waits in a read of pipe A (descriptor 3) for data or end of file, but a write end is still open: P\n"
     "    itself holds one as descriptor 4. End of file comes only once every write end is closed: close\n"
     "    the write end in the reader (and in every process that does not write) before it reads.\n",
     1},
    // SIGUSR2 means only what a program makes it mean: its default action ending a child is told.
    {"Usr2EndsAChild", {"{scenes}", "usr2_to_child"}, false,
     "5. What went wrong\n"
     "P.1 was ended by SIGUSR2 from P: SIGUSR2 still had its default action in P.1, which ends the\n"
     "    process. No handler for it had been set yet. Set the handler before the fork that makes the\n"
     "    sender (or block the signal until it is set).\n",
     1},
};
class Checked : public testing::TestWithParam<CheckCase> {};
TEST_P(Checked, Told)
{
    NEED_TRACING();
    const CheckCase &c = GetParam();
    std::vector<std::string> args = {"--check", "--no-times"};
    if (c.timed)
        args.insert(args.end(), {"--timeout", time_limit()});
    args.push_back("--");
    for (const std::string &a : c.command)
        args.push_back(replace_all(a, "{scenes}", SCENES));
    auto r = run("osserva.x", {.args = args, .env = {system_path}, .timeout = 60});
    EXPECT_EQ(r.err, c.told);
    EXPECT_TRUE(r.exited(c.status)) << r.ending();
    EXPECT_LT(r.seconds, 30 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(OsservaFaults, Checked, testing::ValuesIn(check_cases), case_name);

// Python catches the SIGINT that ends the run: its write into the full pipe returns with the bytes
// written so far, and the record tells that return before the signal. It was waiting all the
// same: a full pipe whose only reader is the writer, not a message that nobody read.
TEST(OsservaFaults, FullPipeOfAWriterThatCatchesTheEnd)
{
    NEED_TRACING();
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    auto r = run("osserva.x", {.args = {"--check", "--no-times", "--timeout", time_limit(), "--", "/usr/bin/python3",
                                        "-c", "import os; r, w = os.pipe(); os.write(w, b'x' * 1000000)"},
                               .env = {system_path},
                               .timeout = 60});
    EXPECT_NE(r.err.find("KeyboardInterrupt\n" + own_full_pipe), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no process ever read"), std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(1)) << r.ending();
}

// Facts of the report, each in its section: the texts of a row must be there, each after the one
// before it in that section; and osserva's status, the command's.
struct Told {
    int section;
    std::string text;
};
struct SceneCase {
    const char *name;
    std::vector<std::string> command;
    const char *needs; // a program the row needs, or ""
    std::vector<Told> in_order;
    int status;
};
const SceneCase scene_cases[] = {
    // The exec reset the handler that sleep's parent had set before the fork: SIGTERM ended it.
    {"ExecResetsTheHandlers", {"{scenes}", "handler_then_exec"}, "",
     {{1, "  P.1   killed by SIGTERM; exec /bin/sleep (arguments: sleep 30)\n"},
      {3, "P -> P.1: SIGTERM: its default action ends the process\n"}},
     0},
    // kill(0, sig) is a send to the sender's own group, here the sender alone.
    {"KillZeroIsTheOwnGroup", {"{scenes}", "own_group"}, "",
     {{3, "3. Signals\nP -> its own process group (P got it): SIGUSR1: its handler ran\n"},
      {4, "P   sends SIGUSR1 to its own process group\nP   receives SIGUSR1 from P: its handler ran\n"}},
     0},
    // The last real-time signal is SIGRTMAX, not one more SIGRTMIN+N, and it ends bash.
    {"HighestRealTimeSignal", {"/bin/bash", "-c", "kill -s RTMAX $$"}, "/bin/bash",
     {{1, "P       killed by SIGRTMAX; "}, {3, "P -> P: SIGRTMAX: its default action ends the process\n"}},
     -SIGRTMAX},
    // A sleep of a fraction of a second, read from nanoseconds.
    {"SleepOfAQuarterSecond", {"/bin/sh", "-c", "sleep 0.25"}, "", {{4, "P.1  sleeps 0.25 s\n"}}, 0},
    // A thread's block is the thread's: the main thread's own later block is a change of its mask,
    // and it is what kept the signal pending.
    {"ThreadMaskLeavesTheMainThreads", {"{scenes}", "masked_then_main"}, "",
     {{3, "P -> P: SIGUSR2; it was blocked when sent and waited, pending, until the receiver let it in: its handler ran\n"},
      {4, "P   thread 1: blocks SIGUSR2 (sigprocmask)\n"}, {4, "P   blocks SIGUSR2 (sigprocmask)\nP   sends SIGUSR2 to P\n"}},
     0},
    // After pipe Z comes pipe AA, as spreadsheet columns go.
    {"TwentySeventhPipe", {"{scenes}", "many_pipes"}, "",
     {{2, "\npipe Z, made by P (read end 3, write end 4)\n"},
      {2, "    no data went through it\npipe AA, made by P (read end 3, write end 4)\n"}},
     0},
};
class Scenes : public testing::TestWithParam<SceneCase> {};
TEST_P(Scenes, InTheReport)
{
    NEED_TRACING();
    const SceneCase &c = GetParam();
    if (std::string(c.name) == "HighestRealTimeSignal" && under_valgrind())
        GTEST_SKIP() << "under valgrind, which keeps the highest real-time signal for itself";
    if (*c.needs && access(c.needs, X_OK) != 0)
        GTEST_SKIP() << c.needs << " is not installed";
    std::vector<std::string> args = {"--no-times", "--"};
    for (const std::string &a : c.command)
        args.push_back(replace_all(a, "{scenes}", SCENES));
    auto r = run("osserva.x", {.args = args, .env = {system_path}});
    size_t from = 0;
    int last = 0;
    for (const Told &t : c.in_order) {
        if (t.section != last)
            from = 0;
        last = t.section;
        std::string where = section(r.err, t.section);
        size_t at = where.find(t.text, from);
        EXPECT_NE(at, std::string::npos) << "missing, or not after the text before it:\n" << t.text << "\n" << r.err;
        if (at != std::string::npos)
            from = at + t.text.size();
    }
    EXPECT_TRUE(ended_as(r, c.status)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(OsservaFaults, Scenes, testing::ValuesIn(scene_cases), case_name);

// A signal queued with sigqueue by a process outside the run (here the test itself) comes from
// that process, not from the kernel: a learner must see who sent it.
TEST(OsservaFaults, QueuedFromOutsideTheRun)
{
    NEED_TRACING();
    Process watcher("osserva.x", {.args = {"--no-times", "/bin/sleep", "30"}, .timeout = 60});
    pid_t sleeper = wait_for_child(watcher.pid(), "sleep");
    // Its name is sleep once the launcher's exec of it is over: the signal comes to sleep itself.
    ASSERT_NE(sleeper, -1);
    union sigval value = {};
    value.sival_int = 7;
    ASSERT_EQ(sigqueue(sleeper, SIGUSR1, value), 0);
    auto r = watcher.wait();
    EXPECT_EQ(section(r.err, 3), report_text::signals + "a process outside the run -> P: SIGUSR1: its default action ends the process\n")
        << r.err;
    EXPECT_TRUE(ended_as(r, -SIGUSR1)) << r.ending(); // osserva ends as the command did
}

// A child that dumped core and was collected by waitid (whose answer says "dumped", not "killed")
// is collected: no child left a zombie. Where this system makes no core, the row cannot be shown.
TEST(OsservaFaults, CoreDumpCollectedByWaitid)
{
    NEED_TRACING();
    TempDir dir;
    auto bare = run(SCENES, {.args = {"core_by_waitid"}, .cwd = dir.path()});
    if (bare.exited(3))
        GTEST_SKIP() << "this system made no core dump (RLIMIT_CORE or core_pattern)";
    ASSERT_TRUE(bare.exited(0)) << bare.ending() << bare.err;
    auto r = run("osserva.x", {.args = {"--no-times", SCENES, "core_by_waitid"}, .cwd = dir.path()});
    EXPECT_NE(section(r.err, 1).find("  P.1   killed by SIGABRT (core dumped); "), std::string::npos) << r.err;
    EXPECT_NE(section(r.err, 4).find("P    wait returns: P.1 has ended\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(r.err.find("\n5. ") + 1), clean) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// A FIFO whose reader is outside the run (the test holds its read end) is not "never read": the
// record cannot see what that reader does.
TEST(OsservaFaults, FifoReadOutsideTheRunIsNotUnread)
{
    NEED_TRACING();
    TempDir dir;
    std::string fifo = dir.file("f");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    auto r = run("osserva.x", {.args = {"--check", "--no-times", "/bin/sh", "-c", "echo hi > " + fifo}, .env = {system_path}});
    close(reader);
    EXPECT_EQ(r.err, clean);
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// Two readers waiting to open one FIFO that nobody opens for writing: each is told.
TEST(OsservaFaults, TwoReadersOfAFifoWithoutWriter)
{
    NEED_TRACING();
    TempDir dir;
    auto r = run("osserva.x", {.args = {"--check", "--no-times", "--timeout", time_limit(),
                                        "/bin/sh", "-c", "mkfifo f; cat f & cat f; wait"},
                               .env = {system_path}, .cwd = dir.path(), .timeout = 60});
    std::string told = replace_all(r.err, "\n    ", " ");
    for (const char *reader : {"P.2", "P.3"})
        EXPECT_NE(told.find(std::string(reader) + " waits in an open of FIFO " + dir.file("f") +
                            " for reading, and no process of the run opens it for writing: an open of a FIFO waits "
                            "until its other side is opened too."),
                  std::string::npos) << reader << "\n" << r.err;
    EXPECT_TRUE(r.exited(1)) << r.ending();
}

// A descriptor the run started with, inherited by its one program: "the program it started".
TEST(OsservaFaults, TheProgramItStarted)
{
    NEED_TRACING();
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(dup2(fd, 10), 10);
    close(fd);
    auto r = run("osserva.x", {.args = {"--no-times", "/bin/true"}, .keep_fds = {10}});
    close(10);
    EXPECT_NE(section(r.err, 2).find("    the run started with 10 open (/dev/null): the program it started inherited it\n"),
              std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// The diagram: the note of a wait chain three levels deep spans its first and last waiter, from
// P to P.1.1; a process's reads and writes of its own pipe draw no arrow to itself.
TEST(OsservaFaults, DiagramNotesAndArrows)
{
    NEED_TRACING();
    auto chain = run("osserva.x", {.args = {"--mermaid", "--no-times", "--timeout", time_limit(),
                                            SCENES, "wait_chain"}, .timeout = 60});
    EXPECT_NE(chain.err.find("\n    Note over P,P_1_1: hang: P waits for P.1, which waits too\n"), std::string::npos) << chain.err;
    auto own = run("osserva.x", {.args = {"--mermaid", "--no-times", SCENES, "own_pipe"}});
    EXPECT_NE(own.err.find("\n    Note over P: makes pipe A: read end 3, write end 4\n"), std::string::npos) << own.err;
    EXPECT_EQ(own.err.find("P->>P:"), std::string::npos) << own.err;
    EXPECT_TRUE(own.exited(0)) << own.ending();
}

// Runs refused as they are now: a path through a file that is no folder is "not found", 127, as
// dash says; a time limit of 0 is a wrong option; a report file that is the command's standard
// input would be overwritten before the command reads it. Each says so on standard error alone.
struct RefusedCase {
    const char *name;
    std::vector<std::string> args;
    std::string err; // "{in}": the path of the command's standard input
    int status;
};
const RefusedCase refused_cases[] = {
    {"PathThroughAFile", {"README.md/x"}, "osserva.x: README.md/x: not found\n", 127},
    {"TimeoutZero", {"--timeout", "0", "/bin/true"},
     "osserva.x: --timeout '0': SECS is a number of seconds, in decimal, above 0 and at most 1e9\n" + report_text::usage, 2},
    {"ReportOntoStandardInput", {"-o", "{in}", "cat"}, "osserva.x: {in}: is the command's standard input: the report would overwrite it\n", 2},
};
class Refused : public testing::TestWithParam<RefusedCase> {};
TEST_P(Refused, WithItsStatus)
{
    NEED_TRACING();
    const RefusedCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("in.txt"), "some input\n");
    std::vector<std::string> args;
    for (const std::string &a : c.args)
        args.push_back(replace_all(a, "{in}", dir.file("in.txt")));
    auto r = run("osserva.x", {.args = args, .env = {system_path}, .cwd = SOURCE_DIR, .std_files = {{0, dir.file("in.txt")}}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, replace_all(c.err, "{in}", dir.file("in.txt")));
    EXPECT_TRUE(r.exited(c.status)) << r.ending();
    EXPECT_EQ(read_file(dir.file("in.txt")), "some input\n");
}
INSTANTIATE_TEST_SUITE_P(OsservaFaults, Refused, testing::ValuesIn(refused_cases), case_name);

} // namespace
