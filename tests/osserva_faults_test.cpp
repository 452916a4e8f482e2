// What a user of osserva.x sees, checked where a plausible slip in the watcher would change it:
// the status it ends with, the bytes it counts for each process on each channel, the order of
// roles past P.9, a child made by clone3, a pipe end copied onto 1 from a close-on-exec pipe, a
// signal sent to a process group, the report's own lines for a signal that waited blocked and for
// what the limits left out, the signals that end a run when sent to osserva alone, and a report
// file that was longer before. Real runs first, then recorded strace logs through the parser, the
// model and the report alone.
#include "harness.hpp"
#include "replay.hpp"
#include "watching.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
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
// loader's lines left out. The kill is told once, to the group, and matched to the delivery of the
// member whose line came first (P.2 here); the other delivery is the same sender's. Nothing
// reads "never delivered".
TEST(OsservaFaults, GroupKillMatchedToItsDeliveries)
{
    Replay r;
    r.feed(fixture("group.log"));
    EXPECT_EQ(r.parser.not_understood(), 0) << r.parser.first_not_understood();
    std::string report = r.report();
    std::string processes = section(report, 1);
    EXPECT_NE(processes.find("  P.1   killed by SIGTERM; "), std::string::npos) << report;
    EXPECT_NE(processes.find("  P.2   killed by SIGTERM; "), std::string::npos) << report;
    const std::string signals = report_text::signals +
                                "P -> a process group (P.2 got it): SIGTERM: its default action ends the process\n"
                                "P -> P.1: SIGTERM: its default action ends the process\n";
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
    {"MoreSignals", "group.log", {.signals = 1}, Counted::signals, 3, "... and {N} more signals, not listed\n"},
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

} // namespace
