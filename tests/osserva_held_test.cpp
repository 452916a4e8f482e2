// Behaviours of osserva that a user sees and that each hold by one rule of the builder, the
// diagnosis or the words, run as a user runs osserva.x on the system's commands: a signal ignored
// through an exec, the signals ignored by default, what detaches a child, a pause that no signal
// reached, which way an open waits, how a word is quoted, what a shake with --check ends with and
// what its differences say, and, on a terminal, the terminal's own signals (Ctrl-Z and Ctrl-C).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"
#include "watching.hpp"

using namespace harness;
using watching::replace_all;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The report with its folded lines joined again, so that a sentence is found wherever the width
// of a path made it fold.
std::string unfolded(const std::string &report) { return replace_all(report, "\n    ", " "); }

// A perl program whose child, with the signals named ignored, goes on for 0.3 s after the parent
// has ended.
std::vector<std::string> child_ignoring(const std::string &signals)
{
    return {"/usr/bin/perl", "-e",
            "if (!fork) { $SIG{$_} = 'IGNORE' for qw(" + signals + "); select(undef, undef, undef, 0.3); exit 0 } exit 0"};
}

// One run of osserva.x: its arguments ("DIR" is the case's own folder), what its report must say
// and must not say (sentences as they read once their folded lines are joined), and how it ends
// (a status, or -N for the signal N: the time limit ends the command by SIGINT, and osserva ends
// as the command did).
struct HeldCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> says, never;
    int status;
};
using harness::PrintTo;
const HeldCase held_cases[] = {
    // An exec sets back to the default only the signals that had a handler: one ignored stays
    // ignored in the new program, which then does not die of it.
    {"ExecKeepsAnIgnoredSignalIgnored",
     {"/bin/sh", "-c", "trap '' USR1; exec /bin/sh -c 'kill -USR1 $$'"},
     {"P -> P: SIGUSR1: ignored\n"},
     {"killed by SIGUSR1", "its default action ends the process"},
     0},
    // The signals whose default action is to ignore them end nothing.
    {"WindowChangeAndUrgentIgnoredByDefault",
     {"/bin/sh", "-c", "kill -WINCH $$; kill -URG $$; echo still here"},
     {"P -> P: SIGWINCH: ignored (the default)\n", "P -> P: SIGURG: ignored (the default)\n"},
     {"killed by"},
     0},
    // A child that ignores both of the terminal's interrupts, as a shell's background job does,
    // detached itself on purpose, and may go on after its parent.
    {"IgnoringIntAndQuitDetaches", child_ignoring("INT QUIT"), {"went on after P ended, detached from it on purpose"}, {"outlived"}, 0},
    {"IgnoringHupDetaches", child_ignoring("HUP"), {"went on after P ended, detached from it on purpose"}, {"outlived"}, 0},
    // Ignoring SIGINT alone does not: Ctrl-\ would still end it with its parent's job.
    {"IgnoringIntAloneDoesNotDetach", child_ignoring("INT"), {"P.1 outlived its parent P, which ended"}, {"detached"}, 0},
    {"IgnoringQuitAloneDoesNotDetach", child_ignoring("QUIT"), {"P.1 outlived its parent P, which ended"}, {"detached"}, 0},
    // A pause that no signal reached, ended by the time limit, lost no wake-up: a signal may
    // still come from outside the run.
    {"PauseThatNoSignalReached",
     {"--timeout", "1", "/bin/sleep", "infinity"},
     {"waits for a signal (pause)"},
     {"lost wake-up", "signal 0", "came before the wait"},
     -SIGINT},
    // A wait for a child stuck in an open of a FIFO says which way the child opens it.
    {"WaitForAChildThatOpensForReading",
     {"--timeout", "1", "/bin/sh", "-c", "/bin/sh -c 'cat < DIR/fifo'; echo"},
     {"P waits for P.1 to end (wait4), and P.1 waits in an open of FIFO DIR/fifo for reading. A wait for a child"},
     {"for writing. A wait"},
     -SIGINT},
    {"WaitForAChildThatOpensForWriting",
     {"--timeout", "1", "/bin/sh", "-c", "/bin/sh -c 'echo > DIR/fifo'; echo"},
     {"P waits for P.1 to end (wait4), and P.1 waits in an open of FIFO DIR/fifo for writing. A wait for a child"},
     {"for reading. A wait"},
     -SIGINT},
    // A word that a shell would expand as a pattern is shown quoted, as it must be typed again.
    {"PatternWordsQuoted",
     {"/bin/sh", "-c", "exit 0", "a*b", "c?d", "[x]"},
     {"(arguments: /bin/sh -c 'exit 0' 'a*b' 'c?d' '[x]')"},
     {" a*b ", " c?d "},
     0},
};
class Held : public testing::TestWithParam<HeldCase> {};
TEST_P(Held, InTheReport)
{
    NEED_TRACING();
    const HeldCase &c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::vector<std::string> args = {"--no-times"};
    for (const std::string &a : c.args)
        args.push_back(replace_all(a, "DIR", dir.path()));
    auto r = run("osserva.x", {.args = args, .env = {system_path, "NO_COLOR=1"}, .timeout = 60});
    std::string report = unfolded(r.err);
    for (const std::string &s : c.says) {
        EXPECT_TRUE(has(report, replace_all(s, "DIR", dir.path()))) << s << "\n" << r.err;
    }
    for (const std::string &s : c.never) {
        EXPECT_FALSE(has(report, s)) << s << "\n" << r.err;
    }
    EXPECT_TRUE(watching::ended_as(r, c.status)) << r.ending() << "\n" << r.err;
}
INSTANTIATE_TEST_SUITE_P(Osserva, Held, testing::ValuesIn(held_cases), harness::case_name);

// A shake under --check: status 0 when every run gave the same, 1 when they differ; and what
// differs is told both ways, what went wrong in the run that differs and what went wrong in the
// others only ("no longer wrong"). Each run of the command reads and bumps a count in a file, so
// that its first run differs from the rest, the first with a child that outlives it or the rest.
struct ShakeCase {
    const char *name;
    std::string script; // $1 is the count's file; "OUTLIVE" a child that outlives the command
    int status;
    std::vector<std::string> says, never;
};
const std::string outlive = "exec /usr/bin/perl -e 'fork or do { select(undef, undef, undef, 0.3); exit 0 }; exit 0'";
const ShakeCase shake_cases[] = {
    {"RunsThatAgree", "exit 0", 0, {"One outcome: every run gave the same."}, {"what went wrong: ", "no longer wrong: "}},
    {"FirstRunWentWrong", "test -e \"$1\" && exit 0; touch \"$1\"; OUTLIVE", 1,
     {"what went wrong: P.2 outlived its parent"}, {"no longer wrong: "}},
    {"FirstRunWentRight", "test -e \"$1\" && OUTLIVE; touch \"$1\"", 1,
     {"no longer wrong: P.1 outlived its parent"}, {"what went wrong: "}},
};
class CheckedShake : public testing::TestWithParam<ShakeCase> {};
TEST_P(CheckedShake, EndsAsTheRunsAgree)
{
    NEED_TRACING();
    const ShakeCase &c = GetParam();
    TempDir dir;
    std::string script = replace_all(c.script, "OUTLIVE", outlive);
    auto r = run("osserva.x", {.args = {"--check", "--shake", "3", "--shake-seed", "1", "/bin/sh", "-c", script, "sh", dir.file("count")},
                               .env = {system_path, "NO_COLOR=1"}, .timeout = 120});
    std::string report = unfolded(r.err);
    for (const std::string &s : c.says) {
        EXPECT_TRUE(has(report, s)) << s << "\n" << r.err;
    }
    for (const std::string &s : c.never) {
        EXPECT_FALSE(has(report, s)) << s << "\n" << r.err;
    }
    EXPECT_TRUE(r.exited(c.status)) << r.ending() << "\n" << r.err;
}
INSTANTIATE_TEST_SUITE_P(Osserva, CheckedShake, testing::ValuesIn(shake_cases), harness::case_name);

// Waits until path exists; false after 10 seconds (times the slowdown).
bool appears(const std::string &path)
{
    double deadline = now() + 10 * slowdown();
    while (now() < deadline && access(path.c_str(), F_OK) != 0)
        usleep(10000);
    return access(path.c_str(), F_OK) == 0;
}

// Ctrl-Z on the terminal: the terminal sends SIGTSTP to the foreground group, and the report
// says it came from the terminal, not from the kernel. The command catches it and goes on;
// osserva, stopped by it or not, is continued as a shell's fg would.
TEST(OsservaTerminal, CtrlZComesFromTheTerminal)
{
    if (watching::under_valgrind())
        GTEST_SKIP() << "under valgrind: valgrind's guests take the terminal's signals in their own time";
    NEED_TRACING();
    TempDir dir;
    // The command waits in its own process, with no child that the stop would stop as well.
    const std::string program = "$| = 1; $SIG{TSTP} = sub { print \"caught\\n\" }; open(my $f, '>', '" + dir.file("ready") +
                                "'); close($f); select(undef, undef, undef, 0.1) until -e '" + dir.file("go") + "'; exit 0";
    Process watcher("osserva.x", {.args = {"--no-times", "-o", dir.file("report"), "/usr/bin/perl", "-e", program},
                                  .env = {system_path, "NO_COLOR=1"}, .pty = true, .timeout = 60});
    ASSERT_TRUE(appears(dir.file("ready")));
    usleep(200000);
    watcher.type("\x1a");
    usleep(static_cast<useconds_t>(500000 * slowdown()));
    write_file(dir.file("go"), "");
    kill(watcher.pid(), SIGCONT);
    auto r = watcher.wait();
    EXPECT_TRUE(has(r.out, "caught")) << r.out;
    std::string report = read_file(dir.file("report"));
    EXPECT_TRUE(has(report, "the terminal -> P: SIGTSTP")) << report;
    EXPECT_FALSE(has(report, "the kernel -> P: SIGTSTP")) << report;
    EXPECT_TRUE(r.exited(0)) << r.ending() << "\n" << r.out;
}

// Ctrl-C on the terminal ends a child that keeps the default, while its parent ignores it and
// goes on, and ends later without collecting the child. The child was ended from outside the run,
// before its parent ended: it did not outlive its parent, nor was it left for the parent to
// collect.
TEST(OsservaTerminal, ChildEndedByCtrlCBeforeItsParent)
{
    if (watching::under_valgrind())
        GTEST_SKIP() << "under valgrind: valgrind's guests take the terminal's signals in their own time";
    NEED_TRACING();
    TempDir dir;
    const std::string program =
        "$SIG{INT} = 'IGNORE'; if (!fork) { $SIG{INT} = 'DEFAULT'; exec '/bin/sleep', '30' } "
        "open(my $f, '>', '" + dir.file("ready") + "'); close($f); sleep 1 until -e '" + dir.file("go") + "'; exit 0";
    Process watcher("osserva.x", {.args = {"--no-times", "-o", dir.file("report"), "/usr/bin/perl", "-e", program},
                                  .env = {system_path, "NO_COLOR=1"}, .pty = true, .timeout = 60});
    ASSERT_TRUE(appears(dir.file("ready")));
    ASSERT_NE(wait_for_child(watcher.pid(), "perl"), -1);
    usleep(300000);
    watcher.type("\x03");
    usleep(static_cast<useconds_t>(500000 * slowdown()));
    write_file(dir.file("go"), "");
    auto r = watcher.wait();
    std::string report = unfolded(read_file(dir.file("report")));
    EXPECT_TRUE(has(report, "the terminal -> P.1: SIGINT")) << report;
    EXPECT_TRUE(has(report, "P.1 killed by SIGINT") || has(report, "P.1   killed by SIGINT")) << report;
    EXPECT_FALSE(has(report, "outlived")) << report;
    EXPECT_FALSE(has(report, "stayed a zombie")) << report;
    EXPECT_TRUE(r.exited(0)) << r.ending() << "\n" << r.out;
}

} // namespace
