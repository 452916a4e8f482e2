// osserva.x as its users run it: real runs of our programs and of system commands under the
// watcher, whose report (on standard error, without times) must tell the run's facts: its
// processes, its channels with who held which end, its signals in order. Then its failures, each
// made for real: no strace on the search path, tracing refused (ptrace made to fail) whatever
// strace's words, a command that cannot start, an interrupt. Then recorded strace logs fed
// through the parser, the model and the renderers alone, for the engine's awkward lines (halves
// of interrupted calls, clone3, vfork, a kill) and for a record cut short anywhere. Last, the odd
// things real commands bring (words, masks, diagrams, descriptors, paths), in words alone, in real
// runs and in records.
#include "harness.hpp"
#include "replay.hpp"
#include "watching.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mermaid.hpp"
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


// A whole run told: its processes and its channels, as the report must show them ("{bin}" is the
// build's bin folder, "{src}" the project's, "{dir}" the test's own), and the start of its signals section. The command
// runs from build/bin, or from a folder holding one file "a" when the case says so (for ls).
struct RunCase {
    const char *name;
    std::vector<std::string> command;
    std::string input;
    bool in_folder;
    std::string processes, channels, signals;
    int status; // osserva's exit status, or -N: ended by signal N
};

const std::string no_signals = report_text::no_signals;

const RunCase run_cases[] = {
    {"Quorrin", {"./quorrin.x"}, "", false,
     report_text::processes +
     "P       exited with status 0; exec ./quorrin.x\n"
     "  P.1   exited with status 0; exec ./karsk.x (arguments: karsk.x 3)\n",
     report_text::channels +
     "pipe A, made by P (read end 3, write end 4)\n"
     "    P.1 held the read end as descriptor 3 when it started ./karsk.x\n"
     "    P wrote 17 bytes\n"
     "    P.1 read 17 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2:\n"
     "    P.1 started ./karsk.x with 3 open (pipe A, read end)\n",
     no_signals, 0},
    {"Wendro", {"./wendro.x"}, "", false,
     report_text::processes +
     "P       exited with status 0; exec ./wendro.x\n"
     "  P.1   exited with status 0; runs its parent's program (no exec)\n",
     report_text::channels +
     "pipe A, made by P (read end 3, write end 4)\n"
     "    no program started holding an end of it\n"
     "    P wrote 17 bytes\n"
     "    P.1 read 17 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2: none\n",
     no_signals, 0},
    {"Pembrel", {"./pembrel.x", "{dir}/frutta.txt"}, "", false,
     report_text::processes +
     "P       exited with status 0; exec ./pembrel.x (arguments: ./pembrel.x {dir}/frutta.txt)\n"
     "  P.1   exited with status 0; exec /usr/bin/sort (arguments: sort)\n",
     report_text::channels +
     "pipe A, made by P (read end 3, write end 4)\n"
     "    P.1 held the read end as descriptor 0 when it started /usr/bin/sort\n"
     "    P wrote 48 bytes\n"
     "    P.1 read 48 bytes\n"
     "pipe B, made by P (read end 5, write end 6)\n"
     "    P.1 held the write end as descriptor 1 when it started /usr/bin/sort\n"
     "    P.1 wrote 48 bytes\n"
     "    P read 48 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2: none\n",
     no_signals, 0},
    {"Gandry", {"./gandry.x", "{dir}/frutta.txt"}, "", false,
     report_text::processes +
     "P       exited with status 0; exec ./gandry.x (arguments: ./gandry.x {dir}/frutta.txt)\n"
     "  P.1   exited with status 0; exec /usr/bin/sort (arguments: sort)\n",
     report_text::channels +
     "FIFO /tmp/f_from_P_to_F, made by P\n"
     "    P.1 held the read end as descriptor 0 when it started /usr/bin/sort\n"
     "    P wrote 48 bytes\n"
     "    P.1 read 48 bytes\n"
     "FIFO /tmp/f_from_F_to_P, made by P\n"
     "    P.1 held the write end as descriptor 1 when it started /usr/bin/sort\n"
     "    P.1 wrote 48 bytes\n"
     "    P read 48 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2: none\n",
     no_signals, 0},
    // The shell P; its child P.1 becomes wc with 0 on the pipe, whose child P.1.1 becomes ls with
    // 1 on it. ls lists the one file "a": 2 bytes. The shell ignores Ctrl-C and Ctrl-\ and its
    // child gives both back their default: changes of handlers, told in the timeline, not signals.
    {"FerloPipeline", {"{dir}/ferlo.x"}, "ls | wc -l\n", true,
     report_text::processes +
     "P          exited with status 0; exec {dir}/ferlo.x\n"
     "  P.1      exited with status 0; exec /usr/bin/wc (arguments: wc -l)\n"
     "    P.1.1  exited with status 0; exec /usr/bin/ls (arguments: ls)\n",
     report_text::channels +
     "pipe A, made by P.1 (read end 3, write end 4)\n"
     "    P.1 held the read end as descriptor 0 when it started /usr/bin/wc\n"
     "    P.1.1 held the write end as descriptor 1 when it started /usr/bin/ls\n"
     "    P.1.1 wrote 2 bytes\n"
     "    P.1 read 2 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2: none\n",
     report_text::signals +
     "No signals.\n",
     0},
    // A pipeline of the system's shell: echo is built in, so its child P.1 writes without an exec.
    {"ShellPipeline", {"/bin/sh", "-c", "echo x | cat"}, "", false,
     report_text::processes +
     "P       exited with status 0; exec /bin/sh (arguments: /bin/sh -c 'echo x | cat')\n"
     "  P.1   exited with status 0; runs its parent's program (no exec)\n"
     "  P.2   exited with status 0; exec /usr/bin/cat (arguments: cat)\n",
     report_text::channels +
     "pipe A, made by P (read end 3, write end 4)\n"
     "    P.2 held the read end as descriptor 0 when it started /usr/bin/cat\n"
     "    P.1 wrote 2 bytes\n"
     "    P.2 read 2 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2: none\n",
     "", 0},
    // The shell opens 7 for good and starts true with it: the leak shows.
    {"Leak", {"/bin/sh", "-c", "exec 7</dev/null; exec true"}, "", false,
     report_text::processes +
     "P       exited with status 0; exec /bin/sh (arguments: /bin/sh -c 'exec 7</dev/null; exec true')\n"
     "    exec /usr/bin/true (arguments: true)\n",
     report_text::channels +
     "No pipes or FIFOs.\n"
     "Descriptors that started programs inherited besides 0, 1 and 2:\n"
     "    P started /usr/bin/true with 7 open (/dev/null)\n",
     no_signals, 0},
    // Killed by a signal: the report says so, and osserva ends by the same signal.
    {"Killed", {"/bin/sh", "-c", "kill -KILL $$"}, "", false,
     report_text::processes +
     "P       killed by SIGKILL; exec /bin/sh (arguments: /bin/sh -c 'kill -KILL $$')\n",
     report_text::channels +
     "No pipes or FIFOs.\n"
     "Descriptors that started programs inherited besides 0, 1 and 2: none\n",
     report_text::signals +
     "P -> P: SIGKILL: it ended the process\n",
     -SIGKILL},
};

class Runs : public testing::TestWithParam<RunCase> {};
TEST_P(Runs, ReportTellsTheRun)
{
    NEED_TRACING();
    const RunCase &c = GetParam();
    TempDir folder;
    write_file(folder.file("a"), "");
    // The file to sort is copied out of the project, whose folder may have any name (a long one is
    // cut in the report, one with a space quoted), into the test's own, and the shell is reached
    // through a link there.
    TempDir own;
    write_file(own.file("frutta.txt"), read_file(std::string(SOURCE_DIR) + "/docs/frutta.txt"));
    std::filesystem::create_symlink(bin("ferlo.x"), own.file("ferlo.x"));
    auto fill = [&own](const std::string &text) {
        return replace_all(replace_all(replace_all(text, "{bin}", BIN_DIR), "{src}", SOURCE_DIR), "{dir}", own.path());
    };
    std::vector<std::string> args = {"--no-times", "--"};
    for (const std::string &a : c.command)
        args.push_back(fill(a));
    auto r = run("osserva.x", {.args = args, .input = c.input, .env = {system_path},
                               .cwd = c.in_folder ? folder.path() : BIN_DIR});
    EXPECT_EQ(section(r.err, 1), fill(c.processes)) << r.err;
    EXPECT_EQ(section(r.err, 2), fill(c.channels)) << r.err;
    if (!c.signals.empty()) {
        // The list of handlers, blocking and waiting may follow the signals themselves.
        std::string signals = section(r.err, 3);
        EXPECT_EQ(signals.substr(0, c.signals.size()), c.signals) << r.err;
    }
    EXPECT_NE(section(r.err, 4), "") << r.err;
    EXPECT_TRUE(ended_as(r, c.status)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Osserva, Runs, testing::ValuesIn(run_cases),
                         case_name);

// The relays: three processes, and the signals in the order they went, each one handled.
struct RelayCase {
    const char *name, *program;
    std::string signals;
    std::vector<std::string> waits; // each wait and what it lets in: the other signal stays held
};
const RelayCase relay_cases[] = {
    {"Varnet", "./varnet.x",
     report_text::signals +
     "P.1 -> P: SIGUSR1: its handler ran\n"
     "P -> P.2: SIGUSR1: its handler ran\n",
     {"\nP    waits for a signal (sigsuspend, which lets in SIGUSR1, SIGCHLD only while it waits)",
      "\nP.2  waits for a signal (sigsuspend, which lets in SIGUSR1, SIGCHLD only while it waits)"}},
    {"Tolvane", "./tolvane.x",
     report_text::signals +
     "P.1 -> P: SIGUSR1: its handler ran\n"
     "P -> P.2: SIGUSR1: its handler ran\n"
     "P.2 -> P: SIGUSR2: its handler ran\n"
     "P -> P.1: SIGUSR2: its handler ran\n",
     {"\nP    waits for a signal (sigsuspend, which lets in SIGUSR1, SIGCHLD only while it waits)",
      "\nP    waits up to 5 s for SIGCHLD (sigtimedwait): none came",
      "\nP    waits for a signal (sigsuspend, which lets in SIGUSR2, SIGCHLD only while it waits)",
      "\nP.1  waits for a signal (sigsuspend, which lets in SIGUSR2, SIGCHLD only while it waits)",
      "\nP.2  waits for a signal (sigsuspend, which lets in SIGUSR1, SIGCHLD only while it waits)"}},
};
class Relays : public testing::TestWithParam<RelayCase> {};
TEST_P(Relays, SignalsInOrderEachHandled)
{
    NEED_TRACING();
    const RelayCase &c = GetParam();
    auto r = run("osserva.x", {.args = {"--no-times", "--", c.program}, .cwd = BIN_DIR, .timeout = 60});
    std::string processes = section(r.err, 1);
    EXPECT_EQ(processes,
              report_text::processes +
              "P       exited with status 0; exec " + std::string(c.program) + "\n"
              "  P.1   exited with status 0; runs its parent's program (no exec)\n"
              "  P.2   exited with status 0; runs its parent's program (no exec)\n") << r.err;
    std::string signals = section(r.err, 3);
    EXPECT_EQ(signals.substr(0, c.signals.size()), c.signals) << r.err;
    // What makes the relay race-free: the parent blocks the signal and lets it in only inside sigsuspend.
    std::string timeline = section(r.err, 4);
    EXPECT_NE(timeline.find("\nP    blocks SIGUSR1"), std::string::npos) << r.err;
    for (const std::string &wait : c.waits)
        EXPECT_NE(timeline.find(wait + "\n"), std::string::npos) << wait << "\n" << r.err;
    EXPECT_TRUE(r.exited(0));
}
INSTANTIATE_TEST_SUITE_P(Osserva, Relays, testing::ValuesIn(relay_cases),
                         case_name);

// The diagram without times has one participant per process, and the signal arrows in order.
TEST(Osserva, DiagramOfVarnet)
{
    NEED_TRACING();
    auto r = run("osserva.x", {.args = {"--mermaid", "--no-times", "./varnet.x"}, .cwd = BIN_DIR, .timeout = 60});
    std::vector<std::string> l = lines(r.err);
    ASSERT_GE(l.size(), 4u) << r.err;
    EXPECT_EQ(l[0], "sequenceDiagram");
    EXPECT_EQ(l[1], "    participant P as P varnet.x");
    EXPECT_EQ(l[2], "    participant P_1 as P.1");
    EXPECT_EQ(l[3], "    participant P_2 as P.2");
    auto first = std::find(l.begin(), l.end(), "    P_1->>P: SIGUSR1");
    auto second = std::find(l.begin(), l.end(), "    P->>P_2: SIGUSR1");
    EXPECT_TRUE(first < second && second != l.end()) << r.err;
    EXPECT_TRUE(r.exited(0));
    EXPECT_MERMAID_PARSES(r.err);
}

// torvel asks for an alarm of 2 s: SIGALRM comes after about that, and its handler runs.
TEST(Osserva, TorvelAlarm)
{
    NEED_TRACING();
    auto r = run("osserva.x", {.args = {"./torvel.x", "2"}, .cwd = BIN_DIR, .timeout = 60});
    std::string signals = section(r.err, 3);
    size_t at = signals.find("the alarm -> P: SIGALRM from an alarm of 2 s set at ");
    ASSERT_NE(at, std::string::npos) << r.err;
    size_t after = signals.find(" s after the alarm was set): its handler ran", at);
    ASSERT_NE(after, std::string::npos) << r.err;
    double seconds = atof(signals.c_str() + signals.rfind('(', after) + 1);
    EXPECT_GE(seconds, 1.99);
    EXPECT_LT(seconds, 2 + 10 * slowdown());
    EXPECT_TRUE(r.exited(0));
}

// In the diagram the alarm is a participant of its own, the sender of SIGALRM.
TEST(Osserva, DiagramOfTorvelHasTheAlarm)
{
    NEED_TRACING();
    auto r = run("osserva.x", {.args = {"--mermaid", "--no-times", "./torvel.x", "1"}, .cwd = BIN_DIR, .timeout = 60});
    EXPECT_NE(r.err.find("    participant alarm as the alarm\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("    alarm->>P: SIGALRM\n    Note over P: SIGALRM: its handler ran\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_MERMAID_PARSES(r.err);
}

// What osserva says when ptrace is refused, whatever strace said.
const std::string tracing_refused =
    "osserva.x: this system does not allow tracing (strace: ptrace: Operation not permitted).\n"
    "Allow it with 'sysctl kernel.yama.ptrace_scope=0' (as root), or run the container with --cap-add "
    "SYS_PTRACE (and a seccomp profile that permits ptrace).\n";

std::string timeout_refused(const std::string &word)
{
    return "osserva.x: --timeout '" + word + "': SECS is a number of seconds, in decimal, above 0 and at most 1e9\n" +
           report_text::usage;
}

// Errors, each with its status and nothing half drawn: the message is the whole standard error.
struct ErrorCase {
    const char *name;
    bool traces; // the case starts a command under strace, so it needs a machine that allows tracing
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string faults;
    std::string err;
    int status;
};
const ErrorCase error_cases[] = {
    {"NoStrace", false, {"/bin/true"}, {"PATH=/nonexistent"}, "",
     "osserva.x: strace not found: install it (apt-get install strace)\n", 127},
    {"TracingForbidden", false, {"/bin/true"}, {}, "*:ptrace:*:EPERM", tracing_refused, no_tracing},
    {"CommandNotFound", true, {"--", "no-such-command"}, {system_path}, "", "osserva.x: no-such-command: not found\n", 127},
    {"NoCommand", false, {"--no-times"}, {}, "", report_text::usage, 2},
    {"UnknownOption", false, {"--colour", "true"}, {}, "", "osserva.x: unknown option '--colour'\n" + report_text::usage, 2},
    {"MissingValue", false, {"--json"}, {}, "", "osserva.x: option '--json' needs a value\n" + report_text::usage, 2},
    // Numbers in decimal only, the whole word: no space on either side, no hexadecimal, no inf.
    {"TimeoutHexadecimal", false, {"--timeout", "0x10", "/bin/true"}, {}, "", timeout_refused("0x10"), 2},
    {"TimeoutLeadingSpace", false, {"--timeout", " 1", "/bin/true"}, {}, "", timeout_refused(" 1"), 2},
    {"TimeoutTrailingSpace", false, {"--timeout", "1 ", "/bin/true"}, {}, "", timeout_refused("1 "), 2},
    {"TimeoutInfinite", false, {"--timeout", "inf", "/bin/true"}, {}, "", timeout_refused("inf"), 2},
    {"TimeoutSigned", false, {"--timeout", "+1", "/bin/true"}, {}, "", timeout_refused("+1"), 2},
    {"ShakeLeadingSpace", false, {"--shake", " 2", "/bin/true"}, {}, "",
     "osserva.x: --shake ' 2': the number of runs is a whole number from 2 to 1000\n", 2},
    {"SeedHexadecimal", false, {"--shake-seed", "0x10", "/bin/true"}, {}, "",
     "osserva.x: --shake-seed '0x10': a seed is a whole number from 0 to 4294967295\n", 2},
    // A shake's seeds follow each other from the first, and stop at the last seed there is.
    {"SeedsPastTheLast", false, {"--shake", "3", "--shake-seed", "4294967295", "/bin/true"}, {}, "",
     "osserva.x: --shake-seed 4294967295 with --shake 3: the seeds of the runs would go past 4294967295 (the first "
     "can be at most 4294967293)\n", 2},
    // Each form goes into one file: a second one would silently drop the first.
    {"JsonTwice", false, {"--json", "a", "--json", "b", "/bin/true"}, {}, "",
     "osserva.x: --json given twice ('a' and 'b'): it writes one file\n", 2},
    {"HtmlTwice", false, {"--html", "a", "--html", "b", "/bin/true"}, {}, "",
     "osserva.x: --html given twice ('a' and 'b'): it writes one file\n", 2},
    {"TraceEventTwice", false, {"--trace-event", "a", "--trace-event", "b", "/bin/true"}, {}, "",
     "osserva.x: --trace-event given twice ('a' and 'b'): it writes one file\n", 2},
    {"ReportFileTwice", false, {"-o", "a", "-o", "b", "/bin/true"}, {}, "",
     "osserva.x: -o given twice ('a' and 'b'): it writes one file\n", 2},
    // An empty word names no report file (it would otherwise stand for standard error).
    {"EmptyReportFile", false, {"-o", "", "/bin/true"}, {}, "", "osserva.x: -o '': an empty word names no file\n", 2},
};
class Errors : public testing::TestWithParam<ErrorCase> {};
TEST_P(Errors, Reported)
{
    const ErrorCase &c = GetParam();
    if (c.traces)
        NEED_TRACING();
    auto r = run("osserva.x", {.args = c.args, .env = c.env, .faults = c.faults});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Osserva, Errors, testing::ValuesIn(error_cases),
                         case_name);

// Whether tracing is refused is found out from the system, not read from strace's message, which
// comes in the user's language. A stand-in strace first on the search path tells its version and
// then fails at once, saying what the row gives. With ptrace refused (in osserva too), osserva says
// so, whatever the words; with ptrace allowed, strace's own words are what the user gets, and its
// status, even when they read like a refusal.
struct FailedStraceCase {
    const char *name;
    bool traces; // ptrace is left to work, so the case needs a machine that allows tracing
    std::string said; // the stand-in's message on its standard error
    std::string ends; // how the stand-in ends then
    std::string faults;
    std::string err;
    int status;
};
const std::string strace_failed = "osserva.x: strace ended with status 1 before it started the command: nothing was run\n";
const FailedStraceCase failed_strace_cases[] = {
    {"RefusedInItalian", false, "strace: ptrace(PTRACE_SEIZE, 4242): Operazione non permessa\n", "exit 1",
     "*:ptrace:*:EPERM", tracing_refused, no_tracing},
    {"RefusedWithEacces", false, "strace: ptrace(PTRACE_SEIZE, 4242): Accesso negato\n", "exit 1", "*:ptrace:*:EACCES",
     tracing_refused, no_tracing},
    {"OtherFailure", true, "strace: -e trace=clone3: invalid system call\n", "exit 1", "",
     "strace: -e trace=clone3: invalid system call\n" + strace_failed, 1},
    {"RefusalWordsWhileTracingWorks", true, "strace: ptrace(PTRACE_SEIZE, 4242): Operation not permitted\n", "exit 1",
     "", "strace: ptrace(PTRACE_SEIZE, 4242): Operation not permitted\n" + strace_failed, 1},
    // strace, refused a process of its own ("ulimit -u"), ends by SIGTERM before the command
    // runs: that is no status of the command's.
    {"KilledBeforeTheCommand", true, "strace: startup_attach: fork: Resource temporarily unavailable\n",
     "kill -TERM $$", "",
     "strace: startup_attach: fork: Resource temporarily unavailable\n"
     "osserva.x: strace was ended by SIGTERM before it started the command: nothing was run\n",
     1},
};
class FailedStrace : public testing::TestWithParam<FailedStraceCase> {};
TEST_P(FailedStrace, ToldFromTheFacts)
{
    const FailedStraceCase &c = GetParam();
    if (c.traces)
        NEED_TRACING();
    TempDir folder;
    write_file(folder.file("strace"), "#!/bin/sh\n"
                                      "if [ \"$1\" = -V ]; then echo 'strace -- version 6.1'; exit 0; fi\n"
                                      "printf '%s' '" + c.said + "' >&2\n" +
                                      c.ends + "\n");
    chmod(folder.file("strace").c_str(), 0755);
    auto r = run("osserva.x", {.args = {"/bin/true"}, .env = {"PATH=" + folder.path() + ":/usr/bin:/bin"},
                               .faults = c.faults});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Osserva, FailedStrace, testing::ValuesIn(failed_strace_cases), case_name);

// strace runs with a TZ of its own when the caller has none (it reads the zone once, not at each
// line it stamps), but the command starts with the caller's: none, an empty one, or a zone.
TEST(Osserva, CommandGetsTheCallersTimeZone)
{
    NEED_TRACING();
    const std::pair<std::string, std::string> cases[] = {{"TZ", "unset\n"},
                                                         {"TZ=", "[]\n"},
                                                         {"TZ=Europe/Rome", "[Europe/Rome]\n"},
                                                         {"TZ=:/etc/localtime", "[:/etc/localtime]\n"}};
    const std::string says = "if [ \"${TZ+set}\" ]; then echo \"[$TZ]\"; else echo unset; fi";
    for (const auto &[tz, seen] : cases) {
        auto r = run("osserva.x", {.args = {"-o", "/dev/null", "/bin/sh", "-c", says}, .env = {system_path, tz}});
        EXPECT_EQ(r.out, seen) << tz;
        EXPECT_TRUE(r.exited(0)) << tz << ": " << r.ending() << r.err;
    }
}

// A file that is there but may not be run: a shell's "Permission denied" and 126.
TEST(Osserva, CommandNotExecutable)
{
    NEED_TRACING();
    TempDir folder;
    write_file(folder.file("script"), "true\n");
    chmod(folder.file("script").c_str(), 0644);
    auto r = run("osserva.x", {.args = {folder.file("script")}});
    EXPECT_EQ(r.err, "osserva.x: " + folder.file("script") + ": Permission denied\n");
    EXPECT_TRUE(r.exited(126)) << r.ending();
}

// Refused a process of its own by "ulimit -u", strace cannot start the command: osserva says so
// with a status of its own, not one that reads as the command's (143, a SIGTERM). The limit counts
// a user's processes, and root has none: the run is made as a user that has no other process.
// That user may not reach the build (a folder above it private, as a home folder is), so osserva
// is copied into a folder of the test's own that everyone may enter.
TEST(Osserva, ProcessesLimitedByUlimit)
{
    NEED_TRACING();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run as a user with no other process (ulimit -u counts them all)";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is not installed";
    TempDir folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    std::filesystem::copy_file(bin("osserva.x"), folder.file("osserva.x"));
    std::string user = std::to_string(200000 + getpid() % 100000);
    auto r = run("/usr/bin/setpriv", {.args = {"--reuid=" + user, "--regid=" + user, "--clear-groups", "/bin/bash", "-c",
                                               "ulimit -u 3; exec \"$0\" --no-times /bin/sleep 0.1", folder.file("osserva.x")},
                                      .cwd = folder.path(),
                                      .timeout = 60});
    EXPECT_TRUE(r.exited(1)) << r.ending() << "\n" << r.err;
    EXPECT_NE(r.err.find(" before it started the command: nothing was run\n"), std::string::npos) << r.err;
}

// The command's words fit osserva's own start but not with strace's before them: a shell's
// "Argument list too long" and 126, not strace's "not found" 127. The longest word list that
// osserva itself can start with is found first, with --version in the command's place.
TEST(Osserva, ArgumentsNearTheLimit)
{
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind, which cannot go on from an exec that fails for its arguments' length";
    NEED_TRACING();
    auto words = [](size_t last) {
        std::vector<std::string> w(2000, std::string(999, 'y'));
        w.push_back(std::string(last, 'z'));
        return w;
    };
    auto starts = [&](const std::string &first, size_t last) {
        std::vector<std::string> args = {first};
        std::vector<std::string> rest = words(last);
        args.insert(args.end(), rest.begin(), rest.end());
        return run("osserva.x", {.args = args, .env = {system_path}});
    };
    size_t low = 0, high = 130000;
    ASSERT_TRUE(starts("--version", low).exited(0));
    while (low < high) {
        size_t middle = (low + high + 1) / 2;
        if (starts("--version", middle).exited(0))
            low = middle;
        else
            high = middle - 1;
    }
    // "/bin/true" is as long as "--version".
    auto r = starts("/bin/true", low);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("osserva.x: /bin/true: Argument list too long (", 0), 0u) << r.err.substr(0, 300);
    EXPECT_TRUE(r.exited(126)) << r.ending();
}

// A time limit too short for strace to start the command still runs the command: the limit
// counts from the command's start, and ends it there, as the report says.
TEST(Osserva, TimeLimitCountsFromTheCommandsStart)
{
    NEED_TRACING();
    auto r = run("osserva.x", {.args = {"--no-times", "--timeout", "1e-300", "/bin/sleep", "5"}});
    EXPECT_EQ(r.err.rfind("osserva: the run of /bin/sleep 5\nThe run was interrupted by the time limit (--timeout 1e-300)", 0), 0u)
        << r.err;
    EXPECT_NE(section(r.err, 1).find("P       killed by SIGINT; exec /bin/sleep"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("recorded nothing"), std::string::npos) << r.err;
    EXPECT_TRUE(r.signal == SIGINT) << r.ending();
}

// A set-user-ID program started under the tracer runs without the privileges it gives, and the
// report says so. A copy of id(1), given to another user and made set-user-ID, tells whose
// privileges it has: that user's bare, its caller's watched.
TEST(Osserva, SetUserIdProgramToldUnprivileged)
{
    NEED_TRACING();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a program's file to another user";
    TempDir folder;
    std::string id = folder.file("id");
    std::filesystem::copy_file("/usr/bin/id", id);
    ASSERT_EQ(chown(id.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(id.c_str(), 04755), 0);
    auto bare = run(id, {.args = {"-u"}});
    if (bare.out != "65534\n")
        GTEST_SKIP() << "a set-user-ID program gains nothing in " << folder.path() << " (nosuid?): " << bare.out;
    auto r = run("osserva.x", {.args = {"--no-times", id, "-u"}});
    EXPECT_EQ(r.out, "0\n");
    EXPECT_NE(r.err.find("\nNote: " + id + " is set-user-ID or set-group-ID: under the tracer it ran without the "
                         "privileges it gives (strace's --seccomp-bpf sets no new privileges), with those of its caller.\n"),
              std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
    // The diagram says it too, over the command.
    auto d = run("osserva.x", {.args = {"--mermaid", "--no-times", id, "-u"}});
    EXPECT_NE(d.err.find("\n    Note over P: " + id + " is set-user-ID"), std::string::npos) << d.err;
    EXPECT_MERMAID_PARSES(d.err);
}

// The report never mixes into the command's output: it goes to standard error, or into -o FILE.
TEST(Osserva, ReportIntoFile)
{
    NEED_TRACING();
    TempDir folder;
    auto r = run("osserva.x", {.args = {"--no-times", "-o", folder.file("report"), "./wendro.x"}, .cwd = BIN_DIR});
    std::vector<std::string> printed = lines(r.out);
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, (std::vector<std::string>{"Sono il padre e creo un figlio", "Sono il padre, scrivo nella pipe.",
                                                 "figlio -- ricevuto: In bocca al lupo"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(folder.file("report")).rfind("osserva: the run of ./wendro.x\n", 0), 0u);
    EXPECT_TRUE(r.exited(0));
}

// SIGINT to osserva alone (as from kill, not from the terminal): the command still ends, and the
// report of what was recorded comes, saying so. torvel, asked to sleep 30 s, dies of the SIGINT.
TEST(Osserva, InterruptEndsTheCommandAndReports)
{
    NEED_TRACING();
    Process watcher("osserva.x", {.args = {"--no-times", "./torvel.x", "30"}, .cwd = BIN_DIR});
    // The tracer runs apart: the command is osserva's own child.
    ASSERT_NE(wait_for_child(watcher.pid(), "torvel.x"), -1);
    kill(watcher.pid(), SIGINT);
    auto r = watcher.wait();
    EXPECT_NE(r.err.find(report_text::interrupted), std::string::npos) << r.err;
    EXPECT_NE(section(r.err, 1).find("P       killed by SIGINT; "), std::string::npos) << r.err;
    EXPECT_TRUE(r.signal == SIGINT) << r.ending();
    EXPECT_LT(r.seconds, 20 * slowdown());
}

// On a terminal the watched shell is as interactive as ever: its prompt, the command's output
// and then the report, all on the one terminal.
TEST(Osserva, InteractiveShellOnATerminal)
{
    NEED_TRACING();
    // Without colour: the report's words are the point here (tests/osserva_forms_test.cpp has the colour).
    auto r = run("osserva.x", {.args = {"--no-times", "./ferlo.x"}, .input = "echo ciao\nexit\n", .env = {system_path, "NO_COLOR=1"},
                               .cwd = BIN_DIR, .pty = true});
    EXPECT_EQ(r.out.rfind(">ciao\n>osserva: the run of ./ferlo.x\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  P.1   exited with status 0; exec /usr/bin/echo (arguments: echo ciao)\n"),
              std::string::npos) << r.out;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// A SIGINT to the whole foreground group (as from a parent that signals its group): osserva, not
// the tracer, and the command, which dies of it; osserva tells what it recorded and ends by the
// same signal. (A command that survives it goes on: see the watcher's tests.)
struct InterruptCase {
    const char *name;
    std::vector<std::string> command;
    const char *comm, *ended;
    int status;
    double at_least;
    const char *set; // the line of /proc/PID/status that says the program is ready: its signals caught or ignored
    int signal;      // ... and the signal it must show there
};
const InterruptCase interrupt_cases[] = {
    {"Torvel", {"./torvel.x", "30"}, "torvel.x", "P       killed by SIGINT; ", -SIGINT, 0, "SigCgt:", SIGALRM},
};

// Waits until a process shows a signal in one of the sets of /proc/PID/status ("SigIgn:", ...).
bool wait_for_signal_set(pid_t pid, const std::string &set, int sig)
{
    double deadline = now() + 10 * slowdown();
    while (now() < deadline) {
        for (const std::string &line : lines(read_file("/proc/" + std::to_string(pid) + "/status")))
            if (line.rfind(set, 0) == 0 && (std::stoull(line.substr(set.size()), nullptr, 16) >> (sig - 1) & 1))
                return true;
        usleep(10000);
    }
    return false;
}
class CtrlC : public testing::TestWithParam<InterruptCase> {};
TEST_P(CtrlC, EndsTheRunAndReports)
{
    NEED_TRACING();
    const InterruptCase &c = GetParam();
    std::vector<std::string> args = {"--no-times"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    Process watcher("osserva.x", {.args = args, .env = {"NO_COLOR=1"}, .cwd = BIN_DIR, .pty = true});
    pid_t command = wait_for_child(watcher.pid(), c.comm);
    ASSERT_NE(command, -1);
    ASSERT_TRUE(wait_for_signal_set(command, c.set, c.signal));
    double start = now();
    kill(-watcher.pid(), SIGINT);
    auto r = watcher.wait();
    EXPECT_NE(r.out.find(report_text::interrupted), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.ended), std::string::npos) << r.out;
    EXPECT_TRUE(ended_as(r, c.status)) << r.ending();
    EXPECT_GE(now() - start, c.at_least);
    EXPECT_LT(r.seconds, 20 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(Osserva, CtrlC, testing::ValuesIn(interrupt_cases),
                         case_name);

// Facts of runs of the system's commands, each row about one fact: the texts must appear in the
// report in the order given, and none of the absent ones. Python rows run /usr/bin/python3 (skipped
// where it is missing); "{dir}" is a fresh folder, where the command runs.
struct FactCase {
    const char *name;
    std::vector<std::string> command;
    std::vector<std::string> options; // osserva's, besides "--no-times" unless times is set
    bool times;
    std::string input;
    std::vector<std::string> in_order, absent;
    std::string pattern; // a regular expression the report must hold, or ""
    int status;
    bool bare_only = false; // valgrind starts the shell's programs itself, and not as the kernel does
};
const std::string python = "/usr/bin/python3";
const FactCase fact_cases[] = {
    // Each process right under its own parent, though the sleep was made after cat.
    {"TreeDepthFirst", {"/bin/sh", "-c", "{ sleep 0.2; /bin/true; } | cat"}, {}, false, "",
     {"\n  P.1 ", "\n    P.1.1 ", "; exec /usr/bin/sleep", "\n  P.2 ", "; exec /usr/bin/cat"}, {}, "", 0},
    // Roles are compared as numbers: P.2 before P.10.
    {"ElevenChildren", {"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8 9 10 11; do /bin/true; done"}, {}, false, "",
     {"\n  P.1 ", "\n  P.2 ", "\n  P.9 ", "\n  P.10 ", "\n  P.11 "}, {}, "", 0},
    // The search path's tries as one line, under the program they were tried from: the child left
    // running its parent's program.
    {"FailedExec", {"{bin}/ferlo.x"}, {}, false, "nosuchcmd\nexit\n",
     {"  P.1   exited with status 1; runs its parent's program (no exec)\n"
      "      tried nosuchcmd in 2 folders of the search path: not found\n",
      "P.1  tried nosuchcmd in 2 folders of the search path: not found\n"}, {}, "", 0},
    // An ended child is the run's until its parent's wait collects it.
    {"KillOfAnUncollectedChild",
     {python, "-c", "import os, signal, time\np = os.fork()\nif p == 0: os._exit(0)\ntime.sleep(0.3)\n"
                    "os.kill(p, signal.SIGTERM)\nos.waitpid(p, 0)"}, {}, false, "",
     {"P -> P.1: SIGTERM: P.1 had ended and was not yet collected, so nothing happened\n"},
     {"a process outside the run"}, "", 0},
    // A start that failed names the path as given, never only its last part, and its reason as
    // execve(2) means it: ENOENT for a file that is there is its missing interpreter. A search
    // that failed goes under the program it was tried from (env's).
    {"FailedStartsAsGiven",
     {"/bin/sh", "-c", "printf '#!/nonexistent/interpreter -x\\necho hi\\n' > s; chmod +x s; ./s; /etc/passwd; "
                       "/nonexistent/dir/prog; env nosuchcmd; rm s"},
     {}, false, "",
     {"\n      could not exec ./s: the file is there, but its interpreter /nonexistent/interpreter (its first line) is "
      "missing\n",
      "\n      could not exec /etc/passwd: permission denied\n", "\n      could not exec /nonexistent/dir/prog: not found\n",
      "exec /usr/bin/env (arguments: env nosuchcmd)\n      tried nosuchcmd in "},
     {"could not exec prog", "could not exec passwd"}, "", 0, true},
    // The calls a learner runs these commands to see: an interval timer as an alarm's kin, whose
    // SIGALRM comes from the alarm; a new session; a child put into a group of its own (which
    // waits on a pipe, so that it is still there to be moved).
    {"TimersSessionsGroups",
     {python, "-c", "import os, signal\nsignal.signal(signal.SIGALRM, lambda *a: None)\n"
                    "signal.setitimer(signal.ITIMER_REAL, 0.1)\nsignal.pause()\np = os.fork()\n"
                    "if p == 0:\n    os.setsid()\n    os._exit(0)\nos.waitpid(p, 0)\nr, w = os.pipe()\nq = os.fork()\n"
                    "if q == 0:\n    os.read(r, 1)\n    os._exit(0)\nos.setpgid(q, q)\nos.write(w, b'x')\nos.waitpid(q, 0)"},
     {}, false, "",
     {"the alarm -> P: SIGALRM from an alarm of 0.1 s: its handler ran\n",
      "\nP    sets an alarm: SIGALRM in 0.1 s (setitimer)\n", "\nP.1  starts a session of its own, and leads its process group (setsid)\n",
      "\nP    puts P.2 into a process group of its own (setpgid)\n"},
     {}, "", 0},
    // A kill that failed is a send that failed, and says why; the pid it named was P.1's.
    {"FailedKill", {"/bin/sh", "-c", "true & p=$!; wait $p; kill $p 2>/dev/null; exit 0"}, {}, false, "",
     {"P -> P.1: SIGTERM: the kill failed: no such process\n",
      "\nP    sends SIGTERM to P.1: the kill failed, no such process\n"},
     {"never delivered", "a process outside the run"}, "", 0},
    // A kill to a group is one send, told once with every member it reached: timeout's SIGINT
    // to its own group comes back to timeout itself, which is no send of its own. The sleep, ended
    // by the SIGINT sent to it alone, is ended by that one only. timeout sends from its SIGALRM
    // handler, run inside a sigsuspend that lets SIGINT in: its own SIGINT was never blocked.
    {"GroupSendToldOnce", {"/usr/bin/timeout", "-s", "INT", "0.3", "sleep", "5"}, {}, false, "",
     {"P -> P.1: SIGINT: its default action ends the process\n",
      "P -> its own process group (P got it): SIGINT"},
     {"P -> P: SIGINT", "P.1 got it", "it ended the process", "blocked when sent"}, "", 124},
    // The kernel's SIGPIPE names its cause, and comes after the reader went.
    {"KernelSigpipe", {"/bin/sh", "-c", "yes | head -c 100000 >/dev/null"}, {}, false, "",
     {"the kernel (a write into a pipe with no reader) -> P.1: SIGPIPE: its default action ends the process\n",
      "\nP.2  reads 100000 bytes from pipe A\n", "\nP.1  receives SIGPIPE from the kernel (a write into a pipe with no reader)"},
     {"P.1 -> P.1"}, "", 0},
    // A sleep until a set time is told by how long it took.
    {"SleepUntilATime", {python, "-c", "import time; time.sleep(0.3)"}, {}, true, "", {}, {"sleeps 1"},
     "sleeps until a set time: 0\\.[3-9][0-9]* s", 0},
    {"SleepUntilATimeWithoutTimes", {python, "-c", "import time; time.sleep(0.3)"}, {}, false, "",
     {"P   sleeps until a set time\n"}, {}, "", 0},
    // A stop, a continue and the end, told apart in the tree, the signals and the timeline.
    {"StopAndContinue",
     {python, "-c", "import os, signal, time\np = os.fork()\nif p == 0:\n    time.sleep(1)\n    os._exit(0)\n"
                    "os.kill(p, signal.SIGSTOP)\nos.waitpid(p, os.WUNTRACED)\nos.kill(p, signal.SIGCONT)\n"
                    "os.waitpid(p, os.WCONTINUED)\nos.waitpid(p, 0)"}, {}, false, "",
     {"      stopped by SIGSTOP\n      continued\n", "P -> P.1: SIGSTOP: stopped it\n",
      "P -> P.1: SIGCONT: it goes on (continued)\n", "P    wait returns: P.1 was stopped by SIGSTOP\n",
      "P    wait returns: P.1 was continued\n", "P    wait returns: P.1 has ended\n"},
     {"ignored (the default)", "never delivered"}, "", 0},
    // A thread is part of its process, and says so.
    {"Thread",
     // The thread waits for a byte that the main one writes after its read, so that its end comes
     // after that read whatever the machine's load.
     {python, "-c", "import os, threading\nr, w = os.pipe()\nback, forth = os.pipe()\n"
                    "t = threading.Thread(target=lambda: (os.write(w, b'hi'), os.read(back, 1)))\n"
                    "t.start()\nos.read(r, 2)\nos.write(forth, b'x')\nt.join()"}, {}, false, "",
     {"    started 1 thread besides its main one\n", "P   starts thread 1\n",
      "P   thread 1: writes 2 bytes into pipe A\n", "P   reads 2 bytes from pipe A\n", "P   thread 1: ends\n"},
     {"(sigprocmask)"}, "", 0},
    // sigwait without a limit, and the signal it took matched to its sender whatever the record's order.
    {"Sigwait",
     {python, "-c", "import os, signal\nsignal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\np = os.fork()\n"
                    "if p == 0:\n    os.kill(os.getppid(), signal.SIGUSR1)\n    os._exit(0)\n"
                    "signal.sigwait([signal.SIGUSR1])\nos.waitpid(p, 0)"}, {}, false, "",
     {"P.1 -> P: SIGUSR1: taken by sigtimedwait, no handler ran\n", "\nP    waits for SIGUSR1 (sigwait): takes SIGUSR1\n"},
     {"never delivered", "waits up to 0 s"}, "", 0},
    // Python's subprocess closes the child's descriptors with close_range: true inherits none.
    {"CloseRange",
     {python, "-c", "import os, subprocess\nr, w = os.pipe()\nos.set_inheritable(w, True)\nsubprocess.run(['/bin/true'])"},
     {}, false, "", {"Descriptors that started programs inherited besides 0, 1 and 2: none\n"},
     {"started /bin/true with"}, "", 0},
    // ... and without, the end made inheritable (ioctl FIONCLEX) reaches it.
    {"InheritableEnd",
     {python, "-c", "import os, subprocess\nr, w = os.pipe()\nos.set_inheritable(w, True)\n"
                    "subprocess.run(['/bin/true'], close_fds=False)"}, {}, false, "",
     {"    P.1 started /bin/true with 4 open (pipe A, write end)\n"}, {}, "", 0},
    // A file put onto 1 is the shell's redirection.
    {"RedirectionToAFile", {"/bin/sh", "-c", "echo x > out"}, {}, false, "", {"P   dup2: 1 is now {dir}/out\n"}, {}, "", 0},
    // posix_spawn makes its child with clone3 and CLONE_VFORK: the parent goes on only after its
    // child's exec, in both orders.
    {"VforkWithoutTimes",
     {python, "-c", "import os\na = os.posix_spawn('/bin/true', ['true'], os.environ)\n"
                    "b = os.posix_spawn('/bin/true', ['true'], os.environ)\nos.waitpid(a, 0)\nos.waitpid(b, 0)"},
     {}, false, "", {"P    vfork: creates P.1\n", "P.1  exec /bin/true (arguments: true)\n", "P    vfork: creates P.2\n"},
     {}, "", 0},
    {"VforkWithTimes",
     {python, "-c", "import os\na = os.posix_spawn('/bin/true', ['true'], os.environ)\nos.waitpid(a, 0)"},
     {}, true, "", {"  P    vfork: creates P.1\n", "  P.1  exec /bin/true (arguments: true)\n", "  P    wait returns: P.1"},
     {}, "", 0},
    // A shell's masks and handlers that changed nothing are left out, and shown with --all.
    {"QuietShell", {"/bin/bash", "-c", "sleep 0.1 & sleep 0.1 & wait; echo x | cat"}, {}, false, "",
     {"P    fork: creates P.1\n", "P    wait returns: P.2 has ended\n"}, {"(sigprocmask)"}, "", 0},
    {"EveryStepWithAll", {"/bin/bash", "-c", "sleep 0.1 & sleep 0.1 & wait; echo x | cat"}, {"--all"}, false, "",
     {"blocks SIGINT, SIGTERM, SIGCHLD (sigprocmask)\n"}, {}, "", 0},
    // Changes of handlers one after another make one line of the timeline.
    {"HandlerChangesOnOneLine", {"/bin/sh", "-c", "trap '' INT; trap echo USR1; kill -USR1 $$"}, {}, false, "",
     {"; ignores SIGINT; sets a handler for SIGUSR1\nP   sends SIGUSR1 to P\n"}, {}, "", 0},
    // An exec from a thread takes over its process: the process runs the new program and ends.
    {"ExecFromAThread",
     {python, "-c", "import os, threading, time\nthreading.Thread(target=lambda: os.execv('/bin/true', ['true'])).start()\n"
                    "time.sleep(5)"}, {}, false, "",
     {"P       exited with status 0; ", "\n    exec /bin/true (arguments: true)\n"}, {"still running"}, "", 0},
    // A dozen handlers set at once make a line a terminal shows.
    {"LongHandlerList",
     {python, "-c", "import os, signal\nfor s in (1, 3, 10, 12, 14, 15, 20, 21, 22, 23, 24, 26, 27, 28, 29):\n"
                    "    signal.signal(s, lambda *a: None)\nos._exit(0)"}, {}, false, "", {}, {},
     "sets handlers for (SIG[A-Z0-9+]+, ){9}SIG[A-Z0-9+]+ and [0-9]+ more\n", 0},
    // make's children give back the SIGCHLD that make blocks; what posix_spawn blocked only to
    // make them is not theirs.
    {"MakeChildrenUnblockSigchld",
     {"/bin/sh", "-c", "printf 'all: a b\\na b:\\n\\t@true\\n' > Makefile && exec make -s -j2"}, {}, false, "",
     {"P    blocks SIGCHLD (sigprocmask)\n", "P.1  unblocks SIGCHLD (sigprocmask)\n"}, {"unblocks every signal"}, "", 0},
    // A SIGCHLD sent with kill is a signal as any other: its delivery is told.
    {"SigchldSent", {python, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGCHLD)"}, {}, false, "",
     {"P -> P: SIGCHLD: ignored (the default)\n", "P   receives SIGCHLD from P: ignored (the default)\n"},
     {"never delivered"}, "", 0},
    // A search path that found its program at last is no failure.
    {"FoundAfterASearch", {"/bin/sh", "-c", "PATH=/nonexistent:/usr/bin exec true"}, {}, false, "",
     {"\n    exec /usr/bin/true (arguments: true)\n"}, {"tried true", "could not exec"}, "", 0},
    // A signal of the C library's own, and a posix_spawn child's reset of its mask, are not the program's.
    {"LibraryOwnSignals",
     {python, "-c", "import os\na = os.posix_spawn('/bin/true', ['true'], os.environ)\nos.waitpid(a, 0)"}, {}, false, "",
     {"P.1  exec /bin/true"}, {"signal 32", "P.1  unblocks"}, "", 0},
};
class Facts : public testing::TestWithParam<FactCase> {};
TEST_P(Facts, ReportSaysThem)
{
    NEED_TRACING();
    const FactCase &c = GetParam();
    if (c.bare_only && under_valgrind())
        GTEST_SKIP() << "under valgrind, which starts the shell's programs itself";
    if (c.command[0] == python && access(python.c_str(), X_OK) != 0)
        GTEST_SKIP() << python << " is not installed";
    TempDir dir;
    auto fill = [&dir](const std::string &text) {
        return replace_all(replace_all(text, "{bin}", BIN_DIR), "{dir}", dir.path());
    };
    std::vector<std::string> args = c.options;
    if (!c.times)
        args.push_back("--no-times");
    args.push_back("--");
    for (const std::string &a : c.command)
        args.push_back(fill(a));
    auto r = run("osserva.x", {.args = args, .input = c.input, .env = {system_path}, .cwd = dir.path(), .timeout = 60});
    size_t from = 0;
    for (const std::string &text : c.in_order) {
        size_t at = r.err.find(fill(text), from);
        EXPECT_NE(at, std::string::npos) << "not found after the texts before it:\n" << fill(text) << "\n" << r.err;
        if (at != std::string::npos)
            from = at + fill(text).size();
    }
    for (const std::string &text : c.absent)
        EXPECT_EQ(r.err.find(fill(text)), std::string::npos) << fill(text) << "\n" << r.err;
    if (!c.pattern.empty()) {
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.pattern))) << c.pattern << "\n" << r.err;
    }
    EXPECT_TRUE(r.exited(c.status)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Osserva, Facts, testing::ValuesIn(fact_cases), case_name);

// A shell with two background jobs and a pipeline: its report fits a screen or two, each process
// on one line of the tree and each step on one of the timeline.
TEST(Osserva, AShellWithJobsIsShortToRead)
{
    NEED_TRACING();
    auto r = run("osserva.x", {.args = {"--no-times", "/bin/bash", "-c", "sleep 0.1 & sleep 0.1 & wait; echo x | cat"},
                               .env = {system_path}});
    EXPECT_LT(std::count(r.err.begin(), r.err.end(), '\n'), 60) << r.err;
    EXPECT_NE(section(r.err, 1).find("\n  P.1   exited with status 0; exec /usr/bin/sleep (arguments: sleep 0.1)\n"),
              std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// Changes of handlers one after another share a line of the timeline only while it fits a wide
// terminal: Python's own two ignores and the handlers set here make one, the ignores that follow
// another.
TEST(Osserva, HandlerChangesShareALineThatFits)
{
    NEED_TRACING();
    if (access(python.c_str(), X_OK) != 0)
        GTEST_SKIP() << python << " is not installed";
    auto r = run("osserva.x", {.args = {"--no-times", python, "-c",
                                        "import os, signal\n"
                                        "for s in (1, 10, 12, 14, 15, 20, 21, 22, 23, 26, 27, 28, 29):\n"
                                        "    signal.signal(s, lambda *a: None)\n"
                                        "for s in (3, 7, 16, 24, 25, 30, 31):\n"
                                        "    signal.signal(s, signal.SIG_IGN)\n"
                                        "os._exit(0)"},
                               .env = {system_path}});
    std::string timeline = section(r.err, 4);
    EXPECT_NE(timeline.find("; sets handlers for SIGINT, SIGHUP, SIGUSR1"), std::string::npos) << r.err;
    EXPECT_NE(timeline.find("\nP   ignores SIGQUIT, SIGBUS, SIGSTKFLT, SIGXCPU, SIGPWR and SIGSYS\n"), std::string::npos)
        << r.err;
    for (const std::string &line : lines(r.err))
        EXPECT_LE(line.size(), 160u) << line;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// The descriptors that the run started with (its caller's) are one fact, told once.
TEST(Osserva, DescriptorsTheRunStartedWithToldOnce)
{
    NEED_TRACING();
    auto r = run("/bin/sh", {.args = {"-c", "exec 7</dev/null; exec \"$0\" --no-times /bin/sh -c '/bin/true; /bin/true'",
                                      bin("osserva.x")},
                             .env = {system_path}});
    EXPECT_NE(r.err.find("    the run started with 7 open (/dev/null): every program it started inherited it\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("started /usr/bin/sh with 7"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("started /bin/true with 7"), std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// Recorded strace logs, through the parser and the model only.
std::string tree(const osserva::Run &run)
{
    std::string out;
    for (const osserva::Process *p : run.processes()) {
        out += p->role + ":";
        for (const auto &x : p->execs)
            out += " " + x.path.text;
        out += p->killed ? " killed " + osserva::signal_name(p->status) : " exit " + std::to_string(p->status);
        out += "\n";
    }
    return out;
}

// A signal of the run as its values: who sent it to whom, which, what it did, whether it waited
// blocked.
struct Sent {
    osserva::Peer from, to;
    int signal;
    osserva::Outcome outcome;
    bool blocked = false;
    bool operator==(const Sent &) const = default;
};
void PrintTo(const Sent &s, std::ostream *os)
{
    *os << osserva::peer_text(s.from) << " -> " << osserva::peer_text(s.to) << " " << osserva::signal_name(s.signal) << ": "
        << osserva::outcome_text(s.outcome) << (s.blocked ? " (blocked)" : "");
}
std::vector<Sent> signals(const osserva::Run &run)
{
    std::vector<Sent> out;
    for (const auto &s : run.signals)
        out.push_back({s.sender, s.receiver, s.signal, s.outcome, s.waited_blocked});
    return out;
}
osserva::Peer role(const std::string &r) { return {osserva::Peer::Role, r}; }

// The timeline without times, as values: who took each step, and its kind with its facts.
std::vector<std::pair<std::string, osserva::Step::Kind>> timeline(const osserva::Run &run)
{
    std::vector<std::pair<std::string, osserva::Step::Kind>> out;
    for (int i : osserva::order(run, false))
        out.push_back({run.steps[static_cast<size_t>(i)].role, run.steps[static_cast<size_t>(i)].what});
    return out;
}
// The same in words, for a failure's message.
std::string timeline_text(const osserva::Run &run)
{
    std::string out;
    for (int i : osserva::order(run, false))
        out += run.steps[static_cast<size_t>(i)].role + " " + osserva::step_text(run, run.steps[static_cast<size_t>(i)]) + "\n";
    return out;
}

const char *const fixtures[] = {"varnet.log", "spawn.log", "killed.log", "pending.log", "eof.log"};

// A wait chain whose child the end of the run killed first: the parent's wait then collects it
// and the parent exits by itself, still a hang. waitid tells the child in its status, not as its
// result (0), and is read the same as wait4.
TEST(Fixtures, AWaitThatCollectsAChildKilledByTheEndStaysAHang)
{
    const std::string record =
        "10 1.0 execve(\"./x\", [\"./x\"], 0x1 /* 1 var */) = 0 <0.001>\n"
        "10 1.1 pipe2([3<pipe:[77]>, 4<pipe:[77]>], 0) = 0 <0.0001>\n"
        "10 1.2 clone(child_stack=NULL, flags=SIGCHLD, child_tidptr=0x1) = 11 <0.001>\n"
        "10 1.3 close(3<pipe:[77]>) = 0 <0.0001>\n"
        "11 1.31 close(4<pipe:[77]>) = 0 <0.0001>\n"
        "10 1.4 WAIT <unfinished ...>\n"
        "11 1.41 read(3<pipe:[77]>,  <unfinished ...>\n"
        "11 3.0 <... read resumed>0x1, 64) = ? ERESTARTSYS (To be restarted if SA_RESTART is set) <1.59>\n"
        "11 3.0 --- SIGINT {si_signo=SIGINT, si_code=SI_USER, si_pid=150, si_uid=0} ---\n"
        "11 3.01 +++ killed by SIGINT +++\n"
        "10 3.02 <... RESUMED <1.62>\n"
        "10 3.03 exit_group(0) = ?\n"
        "10 3.04 +++ exited with 0 +++\n";
    const std::pair<std::string, std::string> waits[] = {
        {"wait4(11, ", "wait4 resumed>[{WIFSIGNALED(s) && WTERMSIG(s) == SIGINT}], 0, NULL) = 11"},
        {"waitid(P_PID, 11, ",
         "waitid resumed>{si_signo=SIGCHLD, si_code=CLD_KILLED, si_pid=11, si_uid=0, si_status=SIGINT, si_utime=0, "
         "si_stime=0}, WEXITED, NULL) = 0"},
    };
    for (const auto &[call, resumed] : waits) {
        Replay r;
        r.feed(replace_all(replace_all(record, "WAIT ", call), "RESUMED", resumed));
        EXPECT_EQ(r.pipeline.not_understood(), 0) << r.pipeline.first_not_understood();
        std::string name = call.substr(0, call.find('('));
        std::string report = r.report();
        EXPECT_EQ(section(report, 5), replace_all(report_text::wait_chain_told, "(wait4)", "(" + name + ")")) << report;
    }
}

// A record cut short anywhere (a run killed, a disk full) is still read: every prefix of every
// fixture goes through the parser, the model and both renderers without a crash, and what the
// parser could not read is counted and said at the end of the report. Each fixture's cuts are
// shared among a few cases, which run in parallel.
struct TruncationCase {
    const char *name, *file;
    size_t shard;
};
constexpr size_t shards = 4;
const TruncationCase truncation_cases[] = {
    {"Varnet0", "varnet.log", 0}, {"Varnet1", "varnet.log", 1}, {"Varnet2", "varnet.log", 2}, {"Varnet3", "varnet.log", 3},
    {"Spawn0", "spawn.log", 0},   {"Spawn1", "spawn.log", 1},   {"Spawn2", "spawn.log", 2},   {"Spawn3", "spawn.log", 3},
    {"Killed0", "killed.log", 0}, {"Killed1", "killed.log", 1}, {"Killed2", "killed.log", 2}, {"Killed3", "killed.log", 3},
    {"Pending0", "pending.log", 0}, {"Pending1", "pending.log", 1}, {"Pending2", "pending.log", 2}, {"Pending3", "pending.log", 3},
    {"Eof0", "eof.log", 0},       {"Eof1", "eof.log", 1},       {"Eof2", "eof.log", 2},       {"Eof3", "eof.log", 3},
};
class Truncations : public testing::TestWithParam<TruncationCase> {};
TEST_P(Truncations, EachGivesAReport)
{
    const TruncationCase &c = GetParam();
    std::string text = fixture(c.file);
    for (size_t n = c.shard; n <= text.size(); n += shards) {
        Replay r;
        r.feed(text.substr(0, n));
        osserva::ReportOptions options = r.options(n % 2 == 0);
        std::vector<osserva::Problem> problems = r.problems();
        std::string report = osserva::report(r.run, problems, options);
        ASSERT_NE(report.find(report_text::timeline), std::string::npos) << c.file << " cut at " << n;
        osserva::mermaid(r.run, problems, options);
        // A record cut inside its last line leaves that line unread; the lines before it are all
        // understood.
        ASSERT_LE(r.pipeline.not_understood(), 1) << c.file << " cut at " << n << ": " << r.pipeline.first_not_understood();
    }
}
INSTANTIATE_TEST_SUITE_P(Fixtures, Truncations, testing::ValuesIn(truncation_cases), case_name);

// A child that ends before its parent's fork has returned, as the record may tell it: one child,
// ended, made by that fork.
TEST(Fixtures, ChildEndsBeforeItsForkReturns)
{
    Replay r;
    r.feed("10 1.000 execve(\"/bin/x\", [\"x\"], 0x1 /* 1 var */) = 0 <0.001>\n"
            "10 1.100 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, "
            "child_tidptr=0x1) <unfinished ...>\n"
            "11 1.101 exit_group(0) = ?\n"
            "11 1.102 +++ exited with 0 +++\n"
            "10 1.103 <... clone resumed>) = 11 <0.003>\n"
            "10 1.200 wait4(11, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 11 <0.0001>\n"
            "10 1.300 exit_group(0) = ?\n"
            "10 1.301 +++ exited with 0 +++\n");
    EXPECT_EQ(tree(r.run), "P: /bin/x exit 0\nP.1: exit 0\n");
    EXPECT_EQ(r.pipeline.not_understood(), 0) << r.pipeline.first_not_understood();
    using Step = osserva::Step;
    const std::vector<std::pair<std::string, Step::Kind>> expected = {
        {"P", Step::Exec{0}},
        {"P", Step::Fork{"P.1", false}},
        {"P.1", Step::Exit{0, false}},
        {"P", Step::Wait{"P.1", osserva::ChildState{osserva::ChildState::Exited, 0, 0}}},
        {"P", Step::Exit{0, false}},
    };
    EXPECT_EQ(timeline(r.run), expected) << timeline_text(r.run);
}

// The kernel's SIGPIPE logged before the close of the pipe's last read end that caused it: still
// told after that close.
TEST(Fixtures, SigpipeAfterTheLastReaderWhateverTheRecordsOrder)
{
    Replay r;
    r.feed("10 1.0 execve(\"/bin/sh\", [\"sh\"], 0x1 /* 1 var */) = 0 <0.001>\n"
           "10 1.1 pipe2([3<pipe:[77]>, 4<pipe:[77]>], 0) = 0 <0.0001>\n"
           "10 1.2 clone(child_stack=NULL, flags=SIGCHLD, child_tidptr=0x1) = 11 <0.001>\n"
           "10 1.3 clone(child_stack=NULL, flags=SIGCHLD, child_tidptr=0x1) = 12 <0.001>\n"
           "10 1.4 close(3<pipe:[77]>) = 0 <0.0001>\n"
           "10 1.5 close(4<pipe:[77]>) = 0 <0.0001>\n"
           "11 1.6 close(3<pipe:[77]>) = 0 <0.0001>\n"
           "11 1.61 write(4<pipe:[77]>, \"y\\n\", 2) = 2 <0.0001>\n"
           "12 1.62 close(4<pipe:[77]>) = 0 <0.0001>\n"
           "12 1.63 read(3<pipe:[77]>, \"y\\n\", 2) = 2 <0.0001>\n"
           "11 1.64 write(4<pipe:[77]>, \"y\\n\", 2) = -1 EPIPE (Broken pipe) <0.0001>\n"
           "11 1.65 --- SIGPIPE {si_signo=SIGPIPE, si_code=SI_USER, si_pid=11, si_uid=0} ---\n"
           "11 1.66 +++ killed by SIGPIPE +++\n"
           "12 1.67 close(3<pipe:[77]>) = 0 <0.0001>\n"
           "12 1.68 exit_group(0) = ?\n"
           "12 1.69 +++ exited with 0 +++\n");
    EXPECT_EQ(r.pipeline.not_understood(), 0) << r.pipeline.first_not_understood();
    using Step = osserva::Step;
    auto steps = timeline(r.run);
    auto close = std::find(steps.begin(), steps.end(), std::pair<std::string, Step::Kind>{"P.2", Step::Close{3, 0, osserva::ReadEnd}});
    auto sigpipe = std::find_if(steps.begin(), steps.end(), [](const auto &s) {
        const auto *d = std::get_if<Step::Deliver>(&s.second);
        return s.first == "P.1" && d && d->signal == SIGPIPE;
    });
    ASSERT_NE(close, steps.end()) << timeline_text(r.run);
    ASSERT_NE(sigpipe, steps.end()) << timeline_text(r.run);
    EXPECT_LT(close, sigpipe) << timeline_text(r.run);
}

// Lines the parser cannot read are counted, never dropped in silence; the whole fixtures have none.
TEST(Fixtures, LinesNotUnderstoodAreCounted)
{
    for (const char *name : fixtures) {
        Replay r;
        r.feed(fixture(name));
        EXPECT_EQ(r.pipeline.not_understood(), 0) << name << ": " << r.pipeline.first_not_understood();
    }
    Replay r;
    r.feed("12 1.5 execve(\"/bin/true\", [\"true\"], 0x1 /* 1 var */) = 0\n"
            "this is not strace\n"
            "12 1.6 <... read resumed>\"x\", 1) = 1\n"
            "12 1.7 +++ exited with 0 +++\n");
    EXPECT_EQ(r.pipeline.not_understood(), 2);
    EXPECT_EQ(r.pipeline.first_not_understood(), "this is not strace");
    std::string report = r.report(true);
    EXPECT_NE(report.find("\n2 lines of strace's record not understood, the first: this is not strace\n"), std::string::npos)
        << report;
    // A line is quoted as every other text of the report is: a control byte never reaches the
    // terminal raw.
    Replay control;
    control.feed("12 1.5 execve(\"/bin/true\", [\"true\"], 0x1 /* 1 var */) = 0\n"
                 "\x1b[2J\x1b[31mred\n"
                 "12 1.7 +++ exited with 0 +++\n");
    report = control.report();
    EXPECT_NE(report.find("\n1 line of strace's record not understood, the first: \\e[2J\\e[31mred\n"), std::string::npos)
        << report;
}

// varnet's record: the parent's clone, sigsuspend and sleeps come in halves cut by its
// children's lines; every half must find its other half.
TEST(Fixtures, InterleavedHalves)
{
    Replay r;
    r.feed(fixture("varnet.log"));
    const osserva::Run &run = r.run;
    EXPECT_EQ(tree(run), "P: ./varnet.x exit 0\nP.1: exit 0\nP.2: exit 0\n");
    EXPECT_EQ(signals(run), (std::vector<Sent>{{role("P.1"), role("P"), SIGUSR1, osserva::Outcome::Handler},
                                               {role("P"), role("P.2"), SIGUSR1, osserva::Outcome::Handler}}));
}

// A child made by clone3 (posix_spawn), and one made by vfork whose first lines come before its
// parent's vfork has returned.
TEST(Fixtures, Clone3AndVfork)
{
    Replay r;
    r.feed(fixture("spawn.log"));
    const osserva::Run &run = r.run;
    EXPECT_EQ(tree(run), "P: ./spawn exit 0\nP.1: /usr/bin/true exit 0\nP.2: /usr/bin/sh exit 3\n");
}

// A shell that kills its child cat inside a read, whose second half returns interrupted. The shell
// has a SIGCHLD handler, but the kernel's SIGCHLDs are left to the children's ends and the waits:
// whether and when they are delivered depends on timing.
TEST(Fixtures, KilledInsideACall)
{
    Replay r;
    r.feed(fixture("killed.log"));
    const osserva::Run &run = r.run;
    EXPECT_EQ(tree(run), "P: /usr/bin/sh exit 0\nP.1: /usr/bin/cat killed SIGTERM\nP.2: /usr/bin/sleep exit 0\n");
    EXPECT_EQ(signals(run), (std::vector<Sent>{{role("P"), role("P.1"), SIGTERM, osserva::Outcome::Ends}}));
}

// Signals blocked when sent wait pending: here SIGUSR1 is sent before the receiver's sigsuspend.
TEST(Fixtures, BlockedThenPending)
{
    Replay r;
    r.feed(fixture("pending.log"));
    const osserva::Run &run = r.run;
    EXPECT_EQ(signals(run), (std::vector<Sent>{{role("P.1"), role("P"), SIGUSR1, osserva::Outcome::Handler, true}}));
}

// A reader's return may be logged before the writer's call comes back: here P's read of 4 bytes
// comes before P.1's write in the record, and so does the end of file that P.1's close(1) causes.
// Without times, each cause still comes first: the write before the read, the writer's close
// before what the reader does after the end of file.
TEST(Fixtures, ReadsComeAfterTheirCauses)
{
    Replay r;
    r.feed(fixture("eof.log"));
    const osserva::Run &run = r.run;
    using Step = osserva::Step;
    std::vector<int> told = osserva::order(run, false);
    // Where the timeline tells the step of role whose kind and facts are what, or -1.
    auto place = [&](const std::string &role, const Step::Kind &what) {
        auto it = std::find_if(told.begin(), told.end(), [&](int i) {
            return run.steps[static_cast<size_t>(i)].role == role && run.steps[static_cast<size_t>(i)].what == what;
        });
        return it == told.end() ? -1L : static_cast<long>(it - told.begin());
    };
    auto write = std::find_if(run.steps.begin(), run.steps.end(), [](const Step &s) { return s.is<Step::Write>(); });
    ASSERT_NE(write, run.steps.end());
    // P read the 4 bytes of P.1's write, though the record told the read first.
    long wrote = place("P.1", Step::Write{0, 4}), read = place("P", Step::Read{0, 4, write->id});
    long closed = place("P.1", Step::Close{1, 0, osserva::WriteEnd}), after = place("P", Step::Close{3, 0, osserva::ReadEnd});
    ASSERT_GE(wrote, 0);
    ASSERT_GE(read, 0);
    ASSERT_GE(closed, 0);
    ASSERT_GE(after, 0);
    EXPECT_LT(wrote, read);
    EXPECT_LT(closed, after);
}

// A wait chain ended from outside: the parent waits for its child, the child reads a pipe whose
// write end the parent holds. The end of the run signals the parent first; its death closes that
// write end, and whether the child's read then sees end of file (so it exits 0) or the child's
// own SIGINT comes first depends on how fast the watcher goes. The hang is the same either way.
TEST(Fixtures, AWaitWokenByTheEndStaysAHang)
{
    const std::string woken = fixture("woken.log");
    const std::string killed = replace_all(
        replace_all(woken, "<... read resumed>\"\", 64) = 0 <10.144290>",
                    "<... read resumed>0x7ffc49b80150, 64) = ? ERESTARTSYS (To be restarted if SA_RESTART is set) <10.144290>\n"
                    "201   1798143467.866490 --- SIGINT {si_signo=SIGINT, si_code=SI_USER, si_pid=150, si_uid=0} ---"),
        "201   1798143467.866525 exit_group(0)   = ?\n201   1798143467.866718 +++ exited with 0 +++",
        "201   1798143467.866718 +++ killed by SIGINT +++");
    ASSERT_NE(killed, woken);
    for (const std::string *record : {&woken, &killed}) {
        Replay r;
        r.feed(*record);
        std::string report = r.report();
        EXPECT_EQ(section(report, 5), report_text::wait_chain_told) << report;
    }
}

// What a user sees of the odd things real commands bring: arguments with quotes, backslashes and
// control bytes, long argument lists, FIFOs and folders with names that strace escapes, real-time
// signals and masks of every signal, and the diagram's text. First the words alone, then real
// runs of system commands (each row asserting the one fact it is about), then recorded records.

// An exec as the report words it: each argument as a shell would take it back, every control
// byte escaped (none reaches the terminal raw), a word the engine cut and a list it cut each with
// a mark of its own, and a literal "..." as it stands.
struct WordCase {
    const char *name;
    osserva::Exec exec;
    std::string text;
};
osserva::Exec echo(std::vector<osserva::Word> words, bool more = false)
{
    words.insert(words.begin(), {"echo", false});
    return {{"/bin/echo", false}, words, more};
}
const WordCase word_cases[] = {
    {"ApostropheInDoubleQuotes", echo({{"it's"}}), R"(exec /bin/echo (arguments: echo "it's"))"},
    {"BackslashQuoted", echo({{R"(back\slash)"}}), R"(exec /bin/echo (arguments: echo 'back\slash'))"},
    {"ApostropheAndDollar", echo({{"it's $HOME"}}), R"(exec /bin/echo (arguments: echo $'it\'s $HOME'))"},
    {"EscapeByteEscaped", echo({{"\x1b[31mred"}}), R"(exec /bin/echo (arguments: echo $'\e[31mred'))"},
    {"NewlineEscaped", echo({{"a\nb"}}), R"(exec /bin/echo (arguments: echo $'a\nb'))"},
    {"Latin1ByteEscaped", echo({{"caff\xe8"}}), R"(exec /bin/echo (arguments: echo $'caff\xe8'))"},
    {"Utf8Kept", echo({{"caff\xc3\xa8"}}), "exec /bin/echo (arguments: echo caff\xc3\xa8)"},
    {"C1ControlEscaped", echo({{"\xc2\x9b" "2J"}}), R"(exec /bin/echo (arguments: echo $'\xc2\x9b2J'))"},
    {"EmptyWord", echo({{""}}), "exec /bin/echo (arguments: echo '')"},
    {"LiteralDots", echo({{"..."}}), "exec /bin/echo (arguments: echo ...)"},
    {"CutWord", echo({{"aaaa bbbb", true}}), "exec /bin/echo (arguments: echo 'aaaa bbbb'[...])"},
    {"CutList", echo({{"a"}}, true), "exec /bin/echo (arguments: echo a ... and more)"},
    {"PathAlone", {{"./karsk.x"}, {{"./karsk.x"}}}, "exec ./karsk.x"},
    {"ProgramQuoted", {{"/tmp/Lab, 2024/a.out"}, {{"a.out"}}}, "exec '/tmp/Lab, 2024/a.out' (arguments: a.out)"},
};
class Words : public testing::TestWithParam<WordCase> {};
TEST_P(Words, AsAShellTakesThemBack)
{
    const WordCase &c = GetParam();
    EXPECT_EQ(osserva::exec_text(c.exec), c.text);
}
INSTANTIATE_TEST_SUITE_P(Osserva, Words, testing::ValuesIn(word_cases), case_name);

// A long list is cut to a line that a terminal shows, and says how many arguments it left out:
// all the others when the list is whole, more than those when the engine had cut it already.
TEST(Osserva, LongArgumentListCountsWhatItLeavesOut)
{
    osserva::Exec x{{"/usr/bin/grep"}, {{"grep"}, {"-l"}, {"x"}}};
    for (int i = 0; i < 200; i++)
        x.argv.push_back({"include/header" + std::to_string(i) + ".h"});
    for (bool more : {false, true}) {
        x.more = more;
        std::string text = osserva::exec_text(x);
        EXPECT_LE(text.size(), 140u) << text;
        const std::string open = "exec /usr/bin/grep (arguments: grep -l x include/header0.h ";
        const std::string tail = more ? " ... and over " : " ... and ";
        size_t at = text.find(tail);
        ASSERT_EQ(text.rfind(open, 0), 0u) << text;
        ASSERT_NE(at, std::string::npos) << text;
        size_t shown = std::count(text.begin(), text.begin() + at, ' ') - 2; // "exec PATH (arguments: ..."
        EXPECT_EQ(shown + std::stoul(text.substr(at + tail.size())), x.argv.size()) << text;
        EXPECT_EQ(text.substr(text.size() - 6), " more)") << text;
    }
    std::vector<std::string> argv;
    for (const osserva::Word &w : x.argv)
        argv.push_back(w.text);
    EXPECT_LE(osserva::join_args(argv).size(), 130u);
}

// Masks as the model gets them from the record: every signal said so, real-time signals by the
// names the system gives them, each one apart.
struct MaskCase {
    const char *name;
    std::string lines; // after the exec, each "1 TIME call"
    std::string text;  // the last change of mask, in words
};
const MaskCase mask_cases[] = {
    {"EverySignalAsked", "1 1.1 rt_sigprocmask(SIG_BLOCK, ~[], [], 8) = 0\n",
     "blocks every signal (sigprocmask): SIGKILL and SIGSTOP cannot be blocked"},
    {"EverySignalTheCLibraryLets", "1 1.1 rt_sigprocmask(SIG_SETMASK, ~[RTMIN RT_1], NULL, 8) = 0\n",
     "blocks every signal (sigprocmask): SIGKILL and SIGSTOP cannot be blocked"},
    {"TwoRealTimeSignals", "1 1.1 rt_sigprocmask(SIG_BLOCK, [RT_3 RT_5], NULL, 8) = 0\n",
     "blocks SIGRTMIN+1, SIGRTMIN+3 (sigprocmask)"},
    {"RealTimeRange", "1 1.1 rt_sigprocmask(SIG_BLOCK, [CHLD RT_2 RT_3 RT_4 RT_5], NULL, 8) = 0\n",
     "blocks SIGCHLD, SIGRTMIN to SIGRTMIN+3 (sigprocmask)"},
    {"EverySignalUnblocked",
     "1 1.1 rt_sigprocmask(SIG_BLOCK, ~[], [], 8) = 0\n"
     "1 1.2 pipe2([3<pipe:[5]>, 4<pipe:[5]>], 0) = 0\n"
     "1 1.3 rt_sigprocmask(SIG_SETMASK, [], NULL, 8) = 0\n",
     "unblocks every signal (sigprocmask)"},
};
class Masks : public testing::TestWithParam<MaskCase> {};
TEST_P(Masks, NamedAsTheSystemNamesThem)
{
    const MaskCase &c = GetParam();
    Replay r;
    r.feed("1 1.0 execve(\"/bin/x\", [\"x\"], 0x1 /* 1 var */) = 0\n" + c.lines);
    auto last = std::find_if(r.run.steps.rbegin(), r.run.steps.rend(),
                             [](const osserva::Step &s) { return s.is<osserva::Step::Mask>(); });
    ASSERT_NE(last, r.run.steps.rend());
    EXPECT_EQ(osserva::step_text(r.run, *last), c.text);
}
INSTANTIATE_TEST_SUITE_P(Osserva, Masks, testing::ValuesIn(mask_cases), case_name);

// No line of a report reaches the terminal with a control byte, nor wider than a wide terminal.
void expect_readable(const std::string &report, size_t widest)
{
    for (const std::string &line : lines(report)) {
        EXPECT_LE(line.size(), widest) << line;
        EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }), 0)
            << line;
    }
}

// Real runs, each row about one fact: where the report shows it ("{dir}" is the folder the command
// ran in, "{bin}" the build's bin folder, "{src}" the project's) and what must not be there.
struct TruthCase {
    const char *name;
    std::vector<std::string> command;
    const char *folder; // "": build/bin; else a folder of this name (holding "sub") in a fresh one
    const char *needs;  // a program the row needs, or ""
    int section;        // 0: the whole report
    std::vector<std::string> present, absent;
    int status;
};
// A FIFO made, read by a child, written through a descriptor, removed while open and written
// again: 9 bytes in all, under the name the shell gave ($1), opened by the reader as $2.
const std::string fifo_script =
    "mkfifo \"$1\"; cat \"$2\" >/dev/null & exec 3>\"$1\"; echo hi >&3; rm -- \"$1\"; echo again >&3; exec 3>&-; wait";
const std::string fifo_bytes = "    P wrote 9 bytes\n    P.2 read 9 bytes\n";
const TruthCase truth_cases[] = {
    {"EscapeBytesOfTheCommand", {"/bin/echo", "\x1b[31mred"}, "", "", 0,
     {"osserva: the run of /bin/echo $'\\e[31mred'\n", "; exec /bin/echo (arguments: /bin/echo $'\\e[31mred')\n"}, {}, 0},
    {"RealTimeSignalEndsIt", {"/bin/sh", "-c", "kill -s RTMIN+2 $$"}, "", "", 1,
     {"P       killed by SIGRTMIN+2; "}, {}, -(SIGRTMIN + 2)},
    {"EverySignalBlocked", {"python3", "-c", "import signal; signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())"},
     "", "/usr/bin/python3", 4, {"\nP   blocks every signal (sigprocmask): SIGKILL and SIGSTOP cannot be blocked\n"}, {}, 0},
    {"TwoRealTimeSignalsBlocked",
     {"python3", "-c", "import signal; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGRTMIN + 1, signal.SIGRTMIN + 3})"},
     "", "/usr/bin/python3", 4, {"\nP   blocks SIGRTMIN+1, SIGRTMIN+3 (sigprocmask)\n"}, {}, 0},
    {"BackslashInsideQuotes", {"/bin/sh", "-c", R"(echo "a, \"b\"")"}, "", "", 1,
     {R"(; exec /bin/sh (arguments: /bin/sh -c 'echo "a, \"b\""'))" "\n"}, {}, 0},
    {"LongArgumentList", {"/bin/sh", "-c", "exec /bin/echo $(seq 1 300)"}, "", "", 1,
     {"\n    exec /bin/echo (arguments: /bin/echo 1 2 3 4 5 6 7 8 9 10 ", " more)\n"}, {}, 0},
    {"FifoWithAnAccent", {"/bin/sh", "-c", fifo_script, "sh", "caff\xc3\xa8", "caff\xc3\xa8"}, "Lab, 2024)", "", 2,
     {"FIFO '{dir}/caff\xc3\xa8', made by P.1\n", fifo_bytes}, {"no data went through it"}, 0},
    {"FifoWithAnAngle", {"/bin/sh", "-c", fifo_script, "sh", "a>b", "a>b"}, "Lab, 2024)", "", 2,
     {"FIFO '{dir}/a>b', made by P.1\n", fifo_bytes}, {"no data went through it"}, 0},
    {"FifoWithAQuote", {"/bin/sh", "-c", fifo_script, "sh", "quote\"q", "quote\"q"}, "Lab 2024)", "", 2,
     {"FIFO '{dir}/quote\"q', made by P.1\n", fifo_bytes}, {"no data went through it"}, 0},
    {"FifoWithANewline", {"/bin/sh", "-c", fifo_script, "sh", "new\nline", "new\nline"}, "Lab, 2024)", "", 2,
     {"FIFO $'{dir}/new\\nline', made by P.1\n", fifo_bytes}, {"no data went through it"}, 0},
    {"FifoByTwoSpellings", {"/bin/sh", "-c", fifo_script, "sh", "./f", "sub/../f"}, "Lab, 2024)", "", 2,
     {"FIFO '{dir}/f', made by P.1\n", fifo_bytes}, {"no data went through it", "FIFO '{dir}/sub"}, 0},
    // A file put onto 1 whose name holds a control byte: escaped, as in the tree.
    {"ControlByteInARedirection", {"/bin/sh", "-c", "echo x > \"$1\"", "sh", "r\x1b[31m"}, "Lab", "", 4,
     {"dup2: 1 is now $'{dir}/r\\e[31m'\n"}, {}, 0},
    {"GandryInAFolderWithAComma", {"{bin}/gandry.x", "{src}/docs/frutta.txt"}, "Lab, 2024", "", 2,
     {"FIFO /tmp/f_from_P_to_F, made by P\n", "FIFO /tmp/f_from_F_to_P, made by P\n", "    P wrote 48 bytes\n"},
     {"No pipes or FIFOs"}, 0},
};
class Truth : public testing::TestWithParam<TruthCase> {};
TEST_P(Truth, ReportSays)
{
    NEED_TRACING();
    const TruthCase &c = GetParam();
    if (*c.needs && access(c.needs, X_OK) != 0)
        GTEST_SKIP() << c.needs << " is not installed";
    TempDir top;
    std::string dir = *c.folder ? top.file(c.folder) : std::string(BIN_DIR);
    if (*c.folder)
        std::filesystem::create_directories(dir + "/sub");
    auto fill = [&dir](const std::string &text) {
        return replace_all(replace_all(replace_all(text, "{bin}", BIN_DIR), "{src}", SOURCE_DIR), "{dir}", dir);
    };
    std::vector<std::string> args = {"--no-times", "--"};
    for (const std::string &a : c.command)
        args.push_back(fill(a));
    auto r = run("osserva.x", {.args = args, .env = {system_path}, .cwd = dir});
    std::string where = c.section == 0 ? r.err : section(r.err, c.section);
    for (const std::string &text : c.present)
        EXPECT_NE(where.find(fill(text)), std::string::npos) << fill(text) << "\n" << r.err;
    for (const std::string &text : c.absent)
        EXPECT_EQ(where.find(fill(text)), std::string::npos) << fill(text) << "\n" << r.err;
    expect_readable(r.err, 160);
    EXPECT_TRUE(ended_as(r, c.status)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Osserva, Truth, testing::ValuesIn(truth_cases), case_name);

// The diagram: data drawn from the writer to the reader, each participant with its program, text
// kept whole with Mermaid's entity codes, control bytes escaped, times on the arrows only, long
// notes cut. Every line is one statement of the diagram.
struct DiagramCase {
    const char *name;
    std::vector<std::string> command;
    bool times;
    std::vector<std::string> present, absent;
};
const DiagramCase diagram_cases[] = {
    {"DataGoesFromWriterToReader", {"./wendro.x"}, false, {"    P->>P_1: pipe A, 17 bytes\n"}, {"    P_1->>P: pipe A"}},
    {"ParticipantsSayWhatTheyRun", {"/bin/sh", "-c", "echo x | cat"}, false,
     {"    participant P as P sh\n", "    participant P_1 as P.1\n", "    participant P_2 as P.2 cat\n"}, {}},
    {"SyntaxAsEntityCodes", {"/bin/echo", "a;b#c&<>"}, false,
     {"    Note over P: exec /bin/echo (arguments: /bin/echo 'a#59;b#35;c#38;#60;#62;')\n"}, {}},
    {"NewlineEscaped", {"/bin/echo", "a\nb"}, false, {"    Note over P: exec /bin/echo (arguments: /bin/echo $'a#92;nb')\n"}, {}},
    // "%%" begins a directive or a comment of Mermaid's own.
    {"PercentNoDirective", {"/bin/echo", "%%{init}%%"}, false,
     {"    Note over P: exec /bin/echo (arguments: /bin/echo '#37;#37;{init}#37;#37;')\n"}, {}},
    {"TimesOnArrowsOnly", {"./wendro.x"}, true, {"    P->>P_1: fork at "}, {}},
    {"LongNoteCut", {"/bin/sh", "-c", "exec /bin/echo $(seq 1 300)"}, false,
     {"    Note over P: exec /bin/echo (arguments: /bin/echo 1 2 3 4 5 6 7 8 9 10 "}, {}},
};
class Diagrams : public testing::TestWithParam<DiagramCase> {};
TEST_P(Diagrams, SayWhatHappened)
{
    NEED_TRACING();
    const DiagramCase &c = GetParam();
    std::vector<std::string> args = {"--mermaid"};
    if (!c.times)
        args.push_back("--no-times");
    args.insert(args.end(), c.command.begin(), c.command.end());
    auto r = run("osserva.x", {.args = args, .env = {system_path}, .cwd = BIN_DIR});
    for (const std::string &text : c.present)
        EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    for (const std::string &text : c.absent)
        EXPECT_EQ(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    std::vector<std::string> l = lines(r.err);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], "sequenceDiagram");
    for (size_t i = 1; i < l.size(); i++) {
        const std::string &line = l[i];
        bool note = line.rfind("    Note over ", 0) == 0;
        EXPECT_TRUE(note || line.rfind("    participant ", 0) == 0 || line.find("->>") != std::string::npos) << line;
        // A note is at most three lines of text, and tells no time.
        size_t breaks = 0;
        for (size_t at = line.find("<br>"); at != std::string::npos; at = line.find("<br>", at + 1))
            breaks++;
        EXPECT_LE(breaks, 2u) << line;
        if (note) {
            EXPECT_EQ(line.find(" at "), std::string::npos) << line;
        }
    }
    expect_readable(r.err, 250);
    EXPECT_TRUE(r.exited(0)) << r.ending();
    // Last: it skips, saying why, where Mermaid's parser is not installed.
    EXPECT_MERMAID_PARSES(r.err);
}
INSTANTIATE_TEST_SUITE_P(Osserva, Diagrams, testing::ValuesIn(diagram_cases), case_name);

// Descriptors as strace -y writes them, decoded: a folder named with a comma and a bracket, a
// path whose '<', '>', '"', '\\', newline and non-ASCII bytes strace escapes, a file removed since
// it was opened, a device.
struct DescriptorCase {
    const char *name, *line;
    size_t arg;              // the argument that is a descriptor
    std::string path;        // its path, decoded
    std::string result_path; // the path of the descriptor the call gave, or "" for none
    size_t args;             // how many arguments the call has
};
const DescriptorCase descriptor_cases[] = {
    {"FolderWithACommaAndABracket", R"(openat(AT_FDCWD</tmp/Lab, 2024)>, "f", O_RDONLY) = 3</tmp/Lab, 2024)/f>)", 0,
     "/tmp/Lab, 2024)", "/tmp/Lab, 2024)/f", 3},
    {"EscapedPath", R"(write(3</tmp/a\76b\74c\"d\\e\303\250\nf>, "x", 1) = 1)", 0, "/tmp/a>b<c\"d\\e\xc3\xa8\nf", "", 3},
    {"RemovedSinceOpened", R"(dup2(3</tmp/f>(deleted), 1) = 1</tmp/f>(deleted))", 0, "/tmp/f", "/tmp/f", 2},
    {"Device", R"(read(0</dev/null<char 1:3>>, "", 1) = 0)", 0, "/dev/null", "", 3},
};
class Descriptors : public testing::TestWithParam<DescriptorCase> {};
TEST_P(Descriptors, Decoded)
{
    const DescriptorCase &c = GetParam();
    std::vector<osserva::Event> events;
    osserva::Parser parser([&events](const osserva::Event &e) { events.push_back(e); });
    parser.line(std::string("1 1.0 ") + c.line);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].args.size(), c.args);
    ASSERT_TRUE(events[0].args[c.arg].fd);
    EXPECT_EQ(events[0].args[c.arg].fd->path, c.path);
    if (!c.result_path.empty()) {
        ASSERT_TRUE(events[0].result_fd);
        EXPECT_EQ(events[0].result_fd->path, c.result_path);
    }
    EXPECT_EQ(parser.not_understood(), 0);
}
INSTANTIATE_TEST_SUITE_P(Osserva, Descriptors, testing::ValuesIn(descriptor_cases), case_name);

// Paths as the kernel names them, from their text: one FIFO has one name however it was spelled.
struct PathCase {
    const char *name, *folder, *path, *normal;
};
const PathCase path_cases[] = {
    {"DotSlash", "/tmp", "./f", "/tmp/f"},
    {"DownAndUp", "/tmp", "sub/../f", "/tmp/f"},
    {"Absolute", "/tmp", "/a//b/./c/..", "/a/b"},
    {"AboveTheRoot", "/", "../../x", "/x"},
    {"FolderWithASlash", "/tmp/", "f", "/tmp/f"},
    {"RelativeKeepsWhatItCannotUndo", "", "a/../../b", "../b"},
};
class Paths : public testing::TestWithParam<PathCase> {};
TEST_P(Paths, Normal)
{
    const PathCase &c = GetParam();
    EXPECT_EQ(osserva::normal_path(c.folder, c.path), c.normal);
}
INSTANTIATE_TEST_SUITE_P(Osserva, Paths, testing::ValuesIn(path_cases), case_name);

// A shell in a folder named "Lab, 2024)" makes FIFOs whose names strace escapes (caffè, a>b,
// quote"q, one with a newline), writes into each after removing it, opens one as "./f" and as
// "sub/../f", runs sh with a backslash inside a quoted argument, and a child that dies of SIGSEGV
// with a core (loader lines left out of the record).
TEST(Fixtures, OddNamesAndACoreDump)
{
    Replay r;
    r.feed(fixture("odd.log"));
    EXPECT_EQ(r.pipeline.not_understood(), 0) << r.pipeline.first_not_understood();
    std::string report = r.report();
    std::string channels = section(report, 2);
    const std::string folder = "/tmp/ossfx/Lab, 2024)/";
    for (const std::string &name : {"'" + folder + "caff\xc3\xa8'", "'" + folder + "a>b'", "'" + folder + "quote\"q'",
                                    "$'" + folder + "new\\nline'", "'" + folder + "f'"})
        EXPECT_NE(channels.find("FIFO " + name + ", made by "), std::string::npos) << name << "\n" << channels;
    size_t fifos = 0;
    for (size_t at = channels.find("\nFIFO "); at != std::string::npos; at = channels.find("\nFIFO ", at + 1))
        fifos++;
    EXPECT_EQ(fifos, 5u) << channels;
    EXPECT_EQ(channels.find("no data went through it"), std::string::npos) << channels;
    EXPECT_NE(section(report, 1).find("killed by SIGSEGV (core dumped); "), std::string::npos) << report;
    bool quoted = false;
    for (const osserva::Process *p : r.run.processes())
        for (const osserva::Exec &x : p->execs)
            quoted = quoted || (x.argv.size() == 3 && x.argv[1].text == "-c" && x.argv[2].text == R"(echo "a, \"b\"")");
    EXPECT_TRUE(quoted) << section(report, 1);
}

} // namespace
