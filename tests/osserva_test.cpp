// osserva.x as its users run it: real runs of our programs and of system commands under the
// watcher, whose report (on standard error, without times) must tell the run's facts: its
// processes, its channels with who held which end, its signals in order. Then its failures, each
// made for real: no strace on the search path, tracing refused (ptrace made to fail), a command
// that cannot start, an interrupt. Last, recorded strace logs fed through the parser, the model and
// the renderers alone, for the engine's awkward lines (halves of interrupted calls, clone3, vfork,
// a kill) and for a record cut short anywhere.
#include "harness.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mermaid.hpp"
#include "report.hpp"
#include "run.hpp"
#include "texts.hpp"
#include "trace.hpp"

using namespace harness;
namespace report_text = texts::osserva;

namespace {

using harness::PrintTo;

// The status osserva.x gives when the system forbids tracing.
constexpr int no_tracing = 125;

// Every traced run skips, with its reason, where the machine forbids tracing.
bool tracing_allowed()
{
    static int allowed = -1;
    if (allowed == -1) {
        auto r = run("osserva.x", {.args = {"--no-times", "--", "/bin/true"}});
        allowed = r.exited(no_tracing) ? 0 : 1;
    }
    return allowed == 1;
}

#define NEED_TRACING()                                                                                  \
    if (!tracing_allowed())                                                                             \
    GTEST_SKIP() << "this machine does not allow tracing (ptrace): osserva.x cannot watch anything here"

// One numbered section of the report: from its heading to the blank line before the next.
std::string section(const std::string &report, int number)
{
    std::string heading = "\n" + std::to_string(number) + ". ";
    size_t b = report.find(heading);
    if (b == std::string::npos)
        return "";
    b++;
    size_t e = report.find("\n\n", b);
    return report.substr(b, e == std::string::npos ? std::string::npos : e + 1 - b);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}


// A whole run told: its processes and its channels, as the report must show them ("{bin}" is the
// build's bin folder, "{src}" the project's), and the start of its signals section. The command
// runs from build/bin, or from a folder holding one file "a" when the case says so (for ls).
struct RunCase {
    const char *name;
    std::vector<std::string> command;
    std::string input;
    bool in_folder;
    std::string processes, channels, signals;
    int status;
};

const std::string no_signals = report_text::no_signals;

const RunCase run_cases[] = {
    {"Quorrin", {"./quorrin.x"}, "", false,
     report_text::processes +
     "P       exited with status 0\n"
     "    exec ./quorrin.x\n"
     "  P.1   exited with status 0\n"
     "      exec ./karsk.x (arguments: karsk.x 3)\n",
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
     "P       exited with status 0\n"
     "    exec ./wendro.x\n"
     "  P.1   exited with status 0\n"
     "      runs its parent's program (no exec)\n",
     report_text::channels +
     "pipe A, made by P (read end 3, write end 4)\n"
     "    no program started holding an end of it\n"
     "    P wrote 17 bytes\n"
     "    P.1 read 17 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2:\n"
     "    none\n",
     no_signals, 0},
    {"Pembrel", {"./pembrel.x", "{src}/docs/frutta.txt"}, "", false,
     report_text::processes +
     "P       exited with status 0\n"
     "    exec ./pembrel.x (arguments: ./pembrel.x {src}/docs/frutta.txt)\n"
     "  P.1   exited with status 0\n"
     "      exec /usr/bin/sort (arguments: sort)\n",
     report_text::channels +
     "pipe A, made by P (read end 3, write end 4)\n"
     "    P.1 held the read end as descriptor 0 when it started /usr/bin/sort\n"
     "    P wrote 48 bytes\n"
     "    P.1 read 48 bytes\n"
     "pipe B, made by P (read end 5, write end 6)\n"
     "    P.1 held the write end as descriptor 1 when it started /usr/bin/sort\n"
     "    P.1 wrote 48 bytes\n"
     "    P read 48 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2:\n"
     "    none\n",
     no_signals, 0},
    {"Gandry", {"./gandry.x", "{src}/docs/frutta.txt"}, "", false,
     report_text::processes +
     "P       exited with status 0\n"
     "    exec ./gandry.x (arguments: ./gandry.x {src}/docs/frutta.txt)\n"
     "  P.1   exited with status 0\n"
     "      exec /usr/bin/sort (arguments: sort)\n",
     report_text::channels +
     "FIFO /tmp/f_from_P_to_F, made by P\n"
     "    P.1 held the read end as descriptor 0 when it started /usr/bin/sort\n"
     "    P wrote 48 bytes\n"
     "    P.1 read 48 bytes\n"
     "FIFO /tmp/f_from_F_to_P, made by P\n"
     "    P.1 held the write end as descriptor 1 when it started /usr/bin/sort\n"
     "    P.1 wrote 48 bytes\n"
     "    P read 48 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2:\n"
     "    none\n",
     no_signals, 0},
    // The shell P; its child P.1 becomes wc with 0 on the pipe, whose child P.1.1 becomes ls with
    // 1 on it. ls lists the one file "a": 2 bytes. The shell ignores Ctrl-C and Ctrl-\ and its
    // child gives both back their default: each pair of changes is told as one.
    {"FerloPipeline", {"{bin}/ferlo.x"}, "ls | wc -l\n", true,
     report_text::processes +
     "P          exited with status 0\n"
     "    exec {bin}/ferlo.x\n"
     "  P.1      exited with status 0\n"
     "      exec /usr/bin/wc (arguments: wc -l)\n"
     "    P.1.1  exited with status 0\n"
     "        exec /usr/bin/ls (arguments: ls)\n",
     report_text::channels +
     "pipe A, made by P.1 (read end 3, write end 4)\n"
     "    P.1 held the read end as descriptor 0 when it started /usr/bin/wc\n"
     "    P.1.1 held the write end as descriptor 1 when it started /usr/bin/ls\n"
     "    P.1.1 wrote 2 bytes\n"
     "    P.1 read 2 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2:\n"
     "    none\n",
     report_text::signals +
     "No signals.\n"
     "Handlers, blocking and waiting:\n"
     "    P ignores SIGINT and SIGQUIT\n"
     "    P.1 restores the default actions of SIGINT and SIGQUIT\n",
     0},
    // A pipeline of the system's shell: echo is built in, so its child P.1 writes without an exec.
    {"ShellPipeline", {"/bin/sh", "-c", "echo x | cat"}, "", false,
     report_text::processes +
     "P       exited with status 0\n"
     "    exec /bin/sh (arguments: /bin/sh -c 'echo x | cat')\n"
     "  P.1   exited with status 0\n"
     "      runs its parent's program (no exec)\n"
     "  P.2   exited with status 0\n"
     "      exec /usr/bin/cat (arguments: cat)\n",
     report_text::channels +
     "pipe A, made by P (read end 3, write end 4)\n"
     "    P.2 held the read end as descriptor 0 when it started /usr/bin/cat\n"
     "    P.1 wrote 2 bytes\n"
     "    P.2 read 2 bytes\n"
     "Descriptors that started programs inherited besides 0, 1 and 2:\n"
     "    none\n",
     "", 0},
    // The shell opens 7 for good and starts true with it: the leak shows.
    {"Leak", {"/bin/sh", "-c", "exec 7</dev/null; exec true"}, "", false,
     report_text::processes +
     "P       exited with status 0\n"
     "    exec /bin/sh (arguments: /bin/sh -c 'exec 7</dev/null; exec true')\n"
     "    exec /usr/bin/true (arguments: true)\n",
     report_text::channels +
     "No pipes or FIFOs.\n"
     "Descriptors that started programs inherited besides 0, 1 and 2:\n"
     "    P started /usr/bin/true with 7 open (/dev/null)\n",
     no_signals, 0},
    // Killed by a signal: the report says so, and osserva ends with 128 + 9.
    {"Killed", {"/bin/sh", "-c", "kill -KILL $$"}, "", false,
     report_text::processes +
     "P       killed by SIGKILL\n"
     "    exec /bin/sh (arguments: /bin/sh -c 'kill -KILL $$')\n",
     report_text::channels +
     "No pipes or FIFOs.\n"
     "Descriptors that started programs inherited besides 0, 1 and 2:\n"
     "    none\n",
     report_text::signals +
     "P -> P: SIGKILL: it ended the process\n",
     128 + SIGKILL},
};

class Runs : public testing::TestWithParam<RunCase> {};
TEST_P(Runs, ReportTellsTheRun)
{
    NEED_TRACING();
    const RunCase &c = GetParam();
    TempDir folder;
    write_file(folder.file("a"), "");
    auto fill = [](const std::string &text) {
        return replace_all(replace_all(text, "{bin}", BIN_DIR), "{src}", SOURCE_DIR);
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
    EXPECT_TRUE(r.exited(c.status)) << r.ending();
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
     {"    P waits for a signal (sigsuspend, which lets in SIGUSR1, SIGCHLD only while it waits)",
      "    P.2 waits for a signal (sigsuspend, which lets in SIGUSR1, SIGCHLD only while it waits)"}},
    {"Tolvane", "./tolvane.x",
     report_text::signals +
     "P.1 -> P: SIGUSR1: its handler ran\n"
     "P -> P.2: SIGUSR1: its handler ran\n"
     "P.2 -> P: SIGUSR2: its handler ran\n"
     "P -> P.1: SIGUSR2: its handler ran\n",
     {"    P waits for a signal (sigsuspend, which lets in SIGUSR1, SIGCHLD only while it waits)",
      "    P waits up to 5 s for SIGCHLD (sigtimedwait): none came",
      "    P waits for a signal (sigsuspend, which lets in SIGUSR2, SIGCHLD only while it waits)",
      "    P.1 waits for a signal (sigsuspend, which lets in SIGUSR2, SIGCHLD only while it waits)",
      "    P.2 waits for a signal (sigsuspend, which lets in SIGUSR1, SIGCHLD only while it waits)"}},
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
              "P       exited with status 0\n"
              "    exec " + std::string(c.program) + "\n"
              "  P.1   exited with status 0\n"
              "      runs its parent's program (no exec)\n"
              "  P.2   exited with status 0\n"
              "      runs its parent's program (no exec)\n") << r.err;
    std::string signals = section(r.err, 3);
    EXPECT_EQ(signals.substr(0, c.signals.size()), c.signals) << r.err;
    // What makes the relay race-free: the parent blocks the signal and lets it in only inside sigsuspend.
    EXPECT_NE(signals.find("    P blocks SIGUSR1"), std::string::npos) << r.err;
    for (const std::string &wait : c.waits)
        EXPECT_NE(signals.find(wait + "\n"), std::string::npos) << wait << "\n" << r.err;
    EXPECT_TRUE(r.exited(0));
}
INSTANTIATE_TEST_SUITE_P(Osserva, Relays, testing::ValuesIn(relay_cases),
                         case_name);

// The same run gives the same report without times, and the diagram has one participant per
// process and the signal arrows in order.
TEST(Osserva, DiagramOfVarnet)
{
    NEED_TRACING();
    auto r = run("osserva.x", {.args = {"--mermaid", "--no-times", "./varnet.x"}, .cwd = BIN_DIR, .timeout = 60});
    std::vector<std::string> l = lines(r.err);
    ASSERT_GE(l.size(), 4u) << r.err;
    EXPECT_EQ(l[0], "sequenceDiagram");
    EXPECT_EQ(l[1], "    participant P");
    EXPECT_EQ(l[2], "    participant P_1 as P.1");
    EXPECT_EQ(l[3], "    participant P_2 as P.2");
    auto first = std::find(l.begin(), l.end(), "    P_1->>P: SIGUSR1");
    auto second = std::find(l.begin(), l.end(), "    P->>P_2: SIGUSR1");
    EXPECT_TRUE(first < second && second != l.end()) << r.err;
    EXPECT_TRUE(r.exited(0));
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
    {"TracingForbidden", false, {"/bin/true"}, {}, "*:ptrace:*:EPERM",
     "osserva.x: this system does not allow tracing (strace: ptrace: Operation not permitted).\n"
     "Allow it with 'sysctl kernel.yama.ptrace_scope=0' (as root), or run the container with --cap-add "
     "SYS_PTRACE (and a seccomp profile that permits ptrace).\n",
     no_tracing},
    {"CommandNotFound", true, {"--", "no-such-command"}, {system_path}, "", "osserva.x: no-such-command: not found\n", 127},
    {"NoCommand", false, {"--no-times"}, {}, "", report_text::usage, 2},
    {"UnknownOption", false, {"--colour", "true"}, {}, "", report_text::usage, 2},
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
    EXPECT_NE(section(r.err, 1).find("P       killed by SIGINT\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(128 + SIGINT)) << r.ending();
    EXPECT_LT(r.seconds, 20 * slowdown());
}

// On a terminal the watched shell is as interactive as ever: its prompt, the command's output
// and then the report, all on the one terminal.
TEST(Osserva, InteractiveShellOnATerminal)
{
    NEED_TRACING();
    auto r = run("osserva.x", {.args = {"--no-times", "./ferlo.x"}, .input = "echo ciao\nexit\n", .env = {system_path},
                               .cwd = BIN_DIR, .pty = true});
    EXPECT_EQ(r.out.rfind(">ciao\n>osserva: the run of ./ferlo.x\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  P.1   exited with status 0\n      exec /usr/bin/echo (arguments: echo ciao)\n"),
              std::string::npos) << r.out;
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// Ctrl-C reaches the whole foreground group: osserva, strace and the command. osserva passes
// SIGINT on to every process of the run, kills what is left two seconds later, tells what it
// recorded and ends with the command's status. torvel dies of the SIGINT; the shell ignores it,
// so it is killed.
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
    {"Torvel", {"./torvel.x", "30"}, "torvel.x", "P       killed by SIGINT\n", 128 + SIGINT, 0, "SigCgt:", SIGALRM},
    {"Ferlo", {"./ferlo.x"}, "ferlo.x", "P       killed by SIGKILL\n", 128 + SIGKILL, 2, "SigIgn:", SIGINT},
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
    Process watcher("osserva.x", {.args = args, .cwd = BIN_DIR, .pty = true});
    pid_t command = wait_for_child(watcher.pid(), c.comm);
    ASSERT_NE(command, -1);
    ASSERT_TRUE(wait_for_signal_set(command, c.set, c.signal));
    double start = now();
    kill(-watcher.pid(), SIGINT);
    auto r = watcher.wait();
    EXPECT_NE(r.out.find(report_text::interrupted), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.ended), std::string::npos) << r.out;
    EXPECT_TRUE(r.exited(c.status)) << r.ending();
    EXPECT_GE(now() - start, c.at_least);
    EXPECT_LT(r.seconds, 20 * slowdown());
}
INSTANTIATE_TEST_SUITE_P(Osserva, CtrlC, testing::ValuesIn(interrupt_cases),
                         case_name);

// Recorded strace logs, through the parser and the model only.
struct Replay {
    osserva::Run run;
    osserva::Parser parser{[this](const osserva::Event &e) { run.add(e); }};
};

// Feeds a text to the parser in small pieces, so that lines arrive cut anywhere, as they do from
// a pipe.
void feed(Replay &r, const std::string &text)
{
    for (size_t i = 0; i < text.size(); i += 7)
        r.parser.feed(text.data() + i, std::min<size_t>(7, text.size() - i));
    r.parser.finish();
    r.run.finish();
}

std::string fixture(const std::string &name) { return read_file(std::string(FIXTURE_DIR) + "/" + name); }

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

std::string signals(const osserva::Run &run)
{
    std::string out;
    for (const auto &s : run.signals)
        out += osserva::peer_text(s.sender) + " -> " + osserva::peer_text(s.receiver) + " " +
               osserva::signal_name(s.signal) + ": " + osserva::outcome_text(s.outcome) + (s.blocked ? " (blocked)" : "") + "\n";
    return out;
}

const char *const fixtures[] = {"varnet.log", "spawn.log", "killed.log", "pending.log", "eof.log"};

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
        feed(r, text.substr(0, n));
        osserva::ReportOptions options;
        options.times = n % 2 == 0;
        options.not_understood = r.parser.not_understood();
        options.first_not_understood = r.parser.first_not_understood();
        std::string report = osserva::report(r.run, options);
        ASSERT_NE(report.find(report_text::timeline), std::string::npos) << c.file << " cut at " << n;
        osserva::mermaid(r.run, options);
        // A record cut inside its last line leaves that line unread; the lines before it are all
        // understood.
        ASSERT_LE(r.parser.not_understood(), 1) << c.file << " cut at " << n << ": " << r.parser.first_not_understood();
    }
}
INSTANTIATE_TEST_SUITE_P(Fixtures, Truncations, testing::ValuesIn(truncation_cases), case_name);

// Lines the parser cannot read are counted, never dropped in silence; the whole fixtures have none.
TEST(Fixtures, LinesNotUnderstoodAreCounted)
{
    for (const char *name : fixtures) {
        Replay r;
        feed(r, fixture(name));
        EXPECT_EQ(r.parser.not_understood(), 0) << name << ": " << r.parser.first_not_understood();
    }
    Replay r;
    feed(r, "12 1.5 execve(\"/bin/true\", [\"true\"], 0x1 /* 1 var */) = 0\n"
            "this is not strace\n"
            "12 1.6 <... read resumed>\"x\", 1) = 1\n"
            "12 1.7 +++ exited with 0 +++\n");
    EXPECT_EQ(r.parser.not_understood(), 2);
    EXPECT_EQ(r.parser.first_not_understood(), "this is not strace");
    osserva::ReportOptions options;
    options.not_understood = r.parser.not_understood();
    options.first_not_understood = r.parser.first_not_understood();
    std::string report = osserva::report(r.run, options);
    EXPECT_NE(report.find("\n2 lines of strace's record not understood, the first: this is not strace\n"), std::string::npos)
        << report;
}

// varnet's record: the parent's clone, sigsuspend and sleeps come in halves cut by its
// children's lines; every half must find its other half.
TEST(Fixtures, InterleavedHalves)
{
    Replay r;
    feed(r, fixture("varnet.log"));
    osserva::Run &run = r.run;
    EXPECT_EQ(tree(run), "P: ./varnet.x exit 0\nP.1: exit 0\nP.2: exit 0\n");
    EXPECT_EQ(signals(run), "P.1 -> P SIGUSR1: its handler ran\nP -> P.2 SIGUSR1: its handler ran\n");
}

// A child made by clone3 (posix_spawn), and one made by vfork whose first lines come before its
// parent's vfork has returned.
TEST(Fixtures, Clone3AndVfork)
{
    Replay r;
    feed(r, fixture("spawn.log"));
    osserva::Run &run = r.run;
    EXPECT_EQ(tree(run), "P: ./spawn exit 0\nP.1: /usr/bin/true exit 0\nP.2: /usr/bin/sh exit 3\n");
}

// A shell that kills its child cat, blocked in a read whose second half never comes. The shell
// has a SIGCHLD handler, but the kernel's SIGCHLDs are left to the children's ends and the waits:
// whether and when they are delivered depends on timing.
TEST(Fixtures, KilledInsideACall)
{
    Replay r;
    feed(r, fixture("killed.log"));
    osserva::Run &run = r.run;
    EXPECT_EQ(tree(run), "P: /usr/bin/sh exit 0\nP.1: /usr/bin/cat killed SIGTERM\nP.2: /usr/bin/sleep exit 0\n");
    EXPECT_EQ(signals(run), "P -> P.1 SIGTERM: its default action ends the process\n");
}

// Signals blocked when sent wait pending: here SIGUSR1 is sent before the receiver's sigsuspend.
TEST(Fixtures, BlockedThenPending)
{
    Replay r;
    feed(r, fixture("pending.log"));
    osserva::Run &run = r.run;
    EXPECT_EQ(signals(run), "P.1 -> P SIGUSR1: its handler ran (blocked)\n");
}

// A reader's return may be logged before the writer's call comes back: here P's read of 4 bytes
// comes before P.1's write in the record, and so does the end of file that P.1's close(1) causes.
// Without times, each cause still comes first: the write before the read, the writer's close
// before what the reader does after the end of file.
TEST(Fixtures, ReadsComeAfterTheirCauses)
{
    Replay r;
    feed(r, fixture("eof.log"));
    osserva::Run &run = r.run;
    std::string timeline;
    for (int i : run.order(false)) {
        const osserva::Step &s = run.steps[i];
        timeline += s.role + " " + (s.kind == osserva::Step::Read    ? "reads " + std::to_string(s.bytes) + " from " + s.writer
                                    : s.kind == osserva::Step::Write ? "writes " + std::to_string(s.bytes)
                                                                     : osserva::step_text(run, s)) + "\n";
    }
    auto before = [&timeline](const std::string &first, const std::string &then) {
        size_t a = timeline.find(first + "\n"), b = timeline.find(then + "\n");
        EXPECT_NE(a, std::string::npos) << first << "\n" << timeline;
        EXPECT_NE(b, std::string::npos) << then << "\n" << timeline;
        EXPECT_LT(a, b) << timeline;
    };
    before("P.1 writes 4", "P reads 4 from P.1");
    before("P.1 closes 1 (pipe A, write end)", "P closes 3 (pipe A, read end)");
}

} // namespace
