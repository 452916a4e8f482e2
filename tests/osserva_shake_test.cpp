// osserva.x --shake as users run it: the races among the mistakes give more than one outcome
// within the runs asked for, with the two steps that turned round named; their mended twins, our
// programs and the system's commands give one. A shake leaves no process and no file behind, gives
// every run the same input, draws its progress on a terminal only, and refuses bad numbers.
//
// How many runs a race needs: over 150 runs of each race on the machine the tests were written on,
// the rarer outcome came in 7% of the runs of the handler set after the fork, 18% of the unordered
// lines, 27% of the read before the write, and 22% of the pause after the test (whose hang is
// its most common outcome). The runs below make the odds of a race not showing at most about one in a million
// ((1 - p)^N), on the schedules of the fixed first seed.
#include "harness.hpp"
#include "watching.hpp"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;
using namespace watching;

namespace {

std::string mistake(const std::string &name)
{
    return std::string(MISTAKES_DIR) + "/" + name + ".x";
}

struct RaceCase {
    const char *name;
    const char *program;
    int runs;
    double timeout;
    const char *pair; // words of the two steps that turned round, in the "Why" of some outcome
};
const RaceCase race_cases[] = {
    {"HandlerAfterFork", "race_handler_after_fork", 190, 2, "set its handler for SIGUSR1"},
    {"PauseAfterTest", "race_pause_after_test", 60, 0.5, "began to wait for a signal in pause"},
    {"ReadBeforeWrite", "race_read_before_write", 50, 2, "race_result.txt"},
    {"UnorderedLines", "race_unordered_lines", 75, 2, "wrote into standard output before"},
};

void PrintTo(const RaceCase &c, std::ostream *os) { *os << c.name; }
class Races : public testing::TestWithParam<RaceCase> {};

// The race shows: more than one outcome, --check ends 1, and an outcome says why with the pair of
// steps; the report says how to replay it. The mended twin gives one outcome in as many runs.
TEST_P(Races, ShakenOutAndTheMendedTwinAgrees)
{
    NEED_TRACING();
    if (under_valgrind())
        GTEST_SKIP() << "hundreds of runs under valgrind take too long; the normal builds shake them";
    const RaceCase &c = GetParam();
    TempDir folder;
    char limit[32];
    snprintf(limit, sizeof limit, "%g", c.timeout);
    std::vector<std::string> args = {"--check", "--timeout", limit, "--shake", std::to_string(c.runs),
                                     "--shake-seed", "1000", mistake(c.program)};
    auto racy = run("osserva.x", {.args = args, .env = {system_path}, .cwd = folder.path(), .timeout = 600});
    EXPECT_TRUE(racy.exited(1)) << racy.ending() << "\n" << racy.err;
    EXPECT_NE(racy.err.find(" outcomes: the runs did not all give the same"), std::string::npos) << racy.err;
    EXPECT_NE(racy.err.find(c.pair), std::string::npos) << racy.err;
    EXPECT_NE(racy.err.find("Why: in seed 10"), std::string::npos) << racy.err;
    EXPECT_NE(racy.err.find("Replay it with the full report: osserva.x --timeout " + std::string(limit) + " --shake-seed 10"),
              std::string::npos)
        << racy.err;
    EXPECT_EQ(racy.out, "");

    args.back() = mistake(std::string(c.program) + "_mended");
    auto mended = run("osserva.x", {.args = args, .env = {system_path}, .cwd = folder.path(), .timeout = 600});
    EXPECT_TRUE(mended.exited(0)) << mended.ending() << "\n" << mended.err;
    EXPECT_NE(mended.err.find("One outcome: every run gave the same."), std::string::npos) << mended.err;
    EXPECT_NE(mended.err.find("Outcome 1, in " + std::to_string(c.runs) + " of the " + std::to_string(c.runs) + " runs"),
              std::string::npos)
        << mended.err;
    // The racy program removes its file at its end; a hang (killed by the time limit) may not.
    std::filesystem::remove(folder.file("race_result.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}
INSTANTIATE_TEST_SUITE_P(Shake, Races, testing::ValuesIn(race_cases), case_name);

// Race-free: our programs and the system's ordinary commands give one outcome in every run.
struct CalmCase {
    const char *name;
    std::vector<std::string> command;
    std::string input;
};
const CalmCase calm_cases[] = {
    {"Quorrin", {"./quorrin.x"}, ""},
    {"Wendro", {"./wendro.x"}, ""},
    {"Pembrel", {"./pembrel.x", "{src}/docs/frutta.txt"}, ""},
    {"Gandry", {"./gandry.x", "{src}/docs/frutta.txt"}, ""},
    {"Varnet", {"./varnet.x"}, ""},
    {"Tolvane", {"./tolvane.x"}, ""},
    {"Torvel", {"./torvel.x", "1"}, ""},
    // A session of the shell: its input is given to every run anew.
    {"Ferlo", {"./ferlo.x"}, "echo ciao | wc -c\nexit\n"},
    {"ShellPipeline", {"/bin/sh", "-c", "echo x | cat | wc -c"}, ""},
    {"SortOfInput", {"sort"}, "b\na\n"},
    {"PythonSubprocess", {"python3", "-c", "import subprocess; print(subprocess.check_output(['cat'], input=b'x'))"}, ""},
};
void PrintTo(const CalmCase &c, std::ostream *os) { *os << c.name; }
class Calm : public testing::TestWithParam<CalmCase> {};
TEST_P(Calm, OneOutcome)
{
    NEED_TRACING();
    const CalmCase &c = GetParam();
    // The relays and the sleeper sleep by design (tolvane some 15 s a run): fewer runs of them.
    const std::string &program = c.command[0];
    int runs = program == "./tolvane.x" ? 3 : under_valgrind() ? 3 : program == "./varnet.x" || program == "./torvel.x" ? 5 : 12;
    std::vector<std::string> args = {"--check", "--timeout", "20", "--shake", std::to_string(runs), "--shake-seed", "1", "--"};
    for (const std::string &a : c.command)
        args.push_back(replace_all(a, "{src}", SOURCE_DIR));
    auto r = run("osserva.x", {.args = args, .input = c.input, .env = {system_path}, .cwd = BIN_DIR, .timeout = 600});
    EXPECT_TRUE(r.exited(0)) << r.ending() << "\n" << r.err;
    EXPECT_NE(r.err.find("One outcome: every run gave the same."), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Every run read the whole input from its start.
    if (c.command[0] == "sort") {
        EXPECT_NE(r.err.find("Standard output: 4 bytes in 2 lines, beginning \"a\\n\""), std::string::npos) << r.err;
    }
    if (c.command[0] == "./ferlo.x") {
        EXPECT_EQ(r.err.find("Standard output: nothing"), std::string::npos) << r.err;
    }
}
INSTANTIATE_TEST_SUITE_P(Shake, Calm, testing::ValuesIn(calm_cases), case_name);

// Wrong numbers are refused before anything runs, with what the option takes and status 2; and
// a shake tells its runs in its own report only.
TEST(Shake, BadNumbersAreRefused)
{
    struct Bad {
        std::vector<std::string> args;
        const char *said;
    } bad[] = {
        {{"--shake", "0"}, "--shake '0': the number of runs is a whole number from 2 to 1000"},
        {{"--shake", "1"}, "--shake '1': the number of runs"},
        {{"--shake", "1001"}, "--shake '1001': the number of runs"},
        {{"--shake", "-3"}, "--shake '-3': the number of runs"},
        {{"--shake", "5x"}, "--shake '5x': the number of runs"},
        {{"--shake", ""}, "--shake '': the number of runs"},
        {{"--shake-seed", "4294967296"}, "--shake-seed '4294967296': a seed is a whole number from 0 to 4294967295"},
        {{"--shake-seed", "+7"}, "--shake-seed '+7': a seed"},
        {{"--shake", "3", "--json", "out.json"}, "--shake tells its runs in a report of its own"},
        {{"--shake", "3", "--mermaid"}, "--shake tells its runs in a report of its own"},
    };
    TempDir folder;
    for (const Bad &b : bad) {
        std::vector<std::string> args = b.args;
        args.push_back("true");
        auto r = run("osserva.x", {.args = args, .cwd = folder.path()});
        EXPECT_TRUE(r.exited(2)) << b.said << ": " << r.ending();
        EXPECT_EQ(r.err.rfind("osserva.x: " + std::string(b.said), 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    auto missing = run("osserva.x", {.args = {"--shake"}});
    EXPECT_TRUE(missing.exited(2)) << missing.ending();
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// A shake keeps its standard input, to give it to every run, up to 64 MiB: past that it is
// refused at once, not once the input has ended, which an endless one never does. (A limit on
// the size of files, twice that, bounds what a faulty osserva could keep.)
TEST(Shake, EndlessInputRefusedPastTheLimit)
{
    auto r = run("/bin/bash", {.args = {"-c", "ulimit -f 131072; cat /dev/zero | " + shell_word(bin("osserva.x")) +
                                              " --shake 2 /bin/true; echo \"${PIPESTATUS[1]}\""},
                               .timeout = 60});
    EXPECT_EQ(r.out, "2\n");
    EXPECT_EQ(r.err, "osserva.x: standard input: more than 64 MiB, too much to give to every run of a shake\n");
    EXPECT_FALSE(r.timed_out);
}

// The manual page's number: a shake works with descriptors 0 to 15 (one run needs 0 to 7, which
// the watch tests hold). With fewer it fails, and says why to its caller, also when the failing
// call comes while 0, 1 and 2 hold a run's own files.
TEST(Shake, SixteenFilesAreEnough)
{
    NEED_TRACING();
    auto shake = [](int files) {
        return run("/bin/sh", {.args = {"-c", "ulimit -n " + std::to_string(files) + "; exec \"$0\" --shake 2 /bin/true",
                                        bin("osserva.x")},
                               .env = {system_path}, .timeout = 60});
    };
    auto r = shake(16);
    EXPECT_TRUE(r.exited(0)) << r.ending() << r.err;
    EXPECT_EQ(r.err.rfind("Shake of /bin/true: 2 runs", 0), 0u) << r.err;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime takes descriptors of its own, and with too few it ends osserva with
    // status 1 before osserva can say a word: only the normal build's words are checked.
    return;
#endif
    for (int files = 11; files < 16; files++) {
        auto low = shake(files);
        EXPECT_TRUE(low.exited(1)) << files << ": " << low.ending();
        EXPECT_NE(low.err.find(": Too many open files\n"), std::string::npos) << files << ": " << low.err;
    }
}

// Whatever the command leaves: a shake ends what each run left running (as one run does) and
// leaves no file of its own. From a shell script in osserva's own process group, as a script
// runs it.
TEST(Shake, NothingLeftBehind)
{
    NEED_TRACING();
    TempDir folder;
    std::string script = "osserva.x --shake 3 --shake-seed 5 --timeout 1 /bin/sh -c 'sleep 60 & echo $!; sleep 0.1' 2> report\n"
                         "echo status $?\n";
    auto r = run("/bin/sh", {.args = {"-c", script}, .env = {"PATH=" + std::string(BIN_DIR) + ":/usr/bin:/bin"},
                             .cwd = folder.path(), .timeout = 120});
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_EQ(r.out, "status 0\n");
    // What the runs left was ended by osserva before it ended itself (the harness, a subreaper,
    // collects what their shells left).
    EXPECT_FALSE(r.tree_killed);
    EXPECT_LT(r.tree_seconds - r.seconds, 1);
    std::string report = read_file(folder.file("report"));
    EXPECT_NE(report.find("Shake of /bin/sh -c 'sleep 60 & echo $!; sleep 0.1': 3 runs"), std::string::npos) << report;
    // Each run's pid of its sleep is a role, so the runs agree.
    EXPECT_NE(report.find("beginning \"[P.1]\\n\""), std::string::npos) << report;
    auto entries = std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1) << "only the report";
}

// The bytes the files of osserva's own hold now (their pages, not their sizes: a hole holds
// none), of those whose name starts with prefix ("/memfd:osserva-"), as /proc shows osserva's
// descriptors.
long held_by(pid_t pid, const std::string &prefix)
{
    long held = 0;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(folder.c_str());
    if (!d)
        return 0;
    while (struct dirent *e = readdir(d)) {
        std::string path = folder + "/" + e->d_name;
        char target[256];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        struct stat st;
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0 && stat(path.c_str(), &st) == 0)
            held += static_cast<long>(st.st_blocks) * 512;
    }
    closedir(d);
    return held;
}

// A command that writes as fast as it can, shaken: each run keeps the first 16 MiB of its
// standard output, which is what is compared, and only counts the rest, and the outcome says
// both. osserva's files hold little more than that at any moment of the shake (what came since
// its latest look); without the bound they held all that yes wrote.
TEST(Shake, KeepsOnlyWhatItComparesOfAnOutput)
{
    if (under_valgrind())
        GTEST_SKIP() << "under valgrind, whose yes writes too slowly to pass 16 MiB within the runs' time limit";
    NEED_TRACING();
    constexpr long bound = 64l << 20;
    Process p("osserva.x", {.args = {"--shake", "2", "--shake-seed", "3", "--timeout", "3", "yes"}, .env = {system_path},
                            .timeout = 120});
    long most = 0;
    for (double end = now() + 60 * slowdown(); now() < end;) {
        // Until osserva has ended (the harness collects it then, and its /proc goes).
        std::ifstream file("/proc/" + std::to_string(p.pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z')
            break;
        most = std::max(most, held_by(p.pid(), "/memfd:osserva-"));
        usleep(20000);
    }
    Result r = p.wait();
    // It ends with the command's status in the outcome (yes, killed at the end of its runs).
    EXPECT_EQ(r.signal, 0) << r.ending() << r.err;
    // The paragraph's lines, joined again where the report folded them.
    std::string said = std::regex_replace(r.err, std::regex("\n   "), " ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, std::regex("Standard output: ([0-9]+) bytes in all \\(seed 3\\); only the first "
                                                       "16777216 were compared: 8388608 lines, beginning \"y\\\\n\"\\.\\.\\.\\.")))
        << r.err;
    long written = std::stol(m[1]);
    EXPECT_EQ(r.err.find("Standard output: 16777216 bytes"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("One outcome"), std::string::npos) << r.err;
    EXPECT_GT(most, 0) << "osserva's output files were never seen";
    EXPECT_LT(most, bound) << "osserva held " << (most >> 20) << " MiB of output at once";
    if (written < 2 * bound)
        GTEST_SKIP() << "yes wrote only " << written << " bytes in a run: too little to tell a bound from none";
}

// The progress line goes to a terminal, and only there; the report ends it.
TEST(Shake, ProgressOnATerminalOnly)
{
    NEED_TRACING();
    auto tty = run("osserva.x", {.args = {"--shake", "3", "--shake-seed", "2", "true"}, .env = {system_path}, .pty = true});
    EXPECT_TRUE(tty.exited(0)) << tty.ending();
    EXPECT_NE(tty.out.find("\rosserva.x: shake: run 3 of 3\033[K"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("\r\033[KShake of true: 3 runs"), std::string::npos) << tty.out;
    auto piped = run("osserva.x", {.args = {"--shake", "3", "--shake-seed", "2", "true"}, .env = {system_path}});
    EXPECT_TRUE(piped.exited(0)) << piped.ending();
    EXPECT_EQ(piped.err.find("run 1 of 3"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.rfind("Shake of true: 3 runs, seeds 2 to 4,", 0), 0u) << piped.err;
}

// A replay of one seed is one run with its full report, its schedule told first; the command's
// own output is its own again.
TEST(Shake, ASeedReplaysOneScheduleWithTheFullReport)
{
    NEED_TRACING();
    // Seed 2 of the schedules holds a kill (each of its seeds k with k mod 11 = 2 does).
    auto r = run("osserva.x", {.args = {"--no-times", "--shake-seed", "2", "/bin/sh", "-c", "kill -s USR1 $$; echo no"},
                               .env = {system_path}});
    EXPECT_TRUE(ended_as(r, -SIGUSR1)) << r.ending();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Under the schedule of seed 2: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("ms on entering kill"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("it held: P sent SIGUSR1 to P"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1. Processes"), std::string::npos) << r.err;
}

} // namespace

namespace {

// A shake as its callers start it, in their own process group: a Python parent that waits for it,
// and one that ends it; timeout's SIGINT; Ctrl-C on a terminal. An end from outside stops the
// shake after the report of the runs done, and osserva ends by that signal, as for one run.
TEST(Shake, AsCallersStartAndEndIt)
{
    NEED_TRACING();
    TempDir folder;
    const std::string osserva = bin("osserva.x");
    auto waited = run("/usr/bin/python3", {.args = {"-c", "import subprocess, sys\n"
                                                          "p = subprocess.run([sys.argv[1], '--check', '--shake', '3', '--shake-seed', '1', 'true'],"
                                                          " stderr=subprocess.DEVNULL)\n"
                                                          "print(p.returncode)",
                                                    osserva},
                                           .env = {system_path}, .timeout = 60});
    EXPECT_EQ(waited.out, "0\n") << waited.err;
    auto ended = run("/usr/bin/python3", {.args = {"-c", "import subprocess, sys, time\n"
                                                         "p = subprocess.Popen([sys.argv[1], '-o', sys.argv[2], '--shake', '4', 'sleep', '30'])\n"
                                                         "time.sleep(1.5)\n"
                                                         "p.terminate()\n"
                                                         "print(p.wait())",
                                                   osserva, folder.file("by_python")},
                                          .env = {system_path}, .timeout = 60});
    EXPECT_EQ(ended.out, "-15\n") << ended.err;
    EXPECT_LT(ended.seconds, 20);
    EXPECT_NE(read_file(folder.file("by_python")).find("0 runs of the 4 asked for (stopped by SIGTERM)"), std::string::npos)
        << read_file(folder.file("by_python"));
    auto timed = run("/bin/sh", {.args = {"-c", "timeout --preserve-status -s INT 2 " + shell_word(osserva) + " -o " + folder.file("by_timeout") +
                                                    " --shake 6 --shake-seed 3 sh -c 'sleep 0.5'; echo $?"},
                                 .env = {system_path}, .timeout = 60});
    EXPECT_EQ(timed.out, "130\n") << timed.err;
    std::string report = read_file(folder.file("by_timeout"));
    EXPECT_NE(report.find(" of the 6 asked for (stopped by SIGINT)"), std::string::npos) << report;
    EXPECT_NE(report.find("One outcome: every run gave the same."), std::string::npos) << report;
    EXPECT_FALSE(timed.tree_killed);
}

TEST(Shake, CtrlCStopsItOnATerminal)
{
    NEED_TRACING();
    TempDir folder;
    Process script("/bin/bash", {.args = {"-c", shell_word(bin("osserva.x")) + " -o " + folder.file("report") +
                                                    " --shake 5 sleep 30; echo after"},
                                 .env = {system_path}, .pty = true, .timeout = 60});
    pid_t watcher = wait_for_child(script.pid(), "osserva.x");
    ASSERT_NE(watcher, -1);
    ASSERT_NE(wait_for_child(watcher, "sleep"), -1);
    usleep(200000);
    script.type("\x03");
    auto r = script.wait();
    EXPECT_FALSE(r.out.find("after") != std::string::npos) << r.out;
    EXPECT_TRUE(r.signal == SIGINT) << r.ending() << "\n" << r.out;
    EXPECT_LT(r.seconds, 20);
    EXPECT_NE(read_file(folder.file("report")).find("0 runs of the 5 asked for (stopped by SIGINT)"), std::string::npos)
        << read_file(folder.file("report"));
}

} // namespace

namespace {

// An end from outside that comes while strace starts a run (a caller such as timeout signals its
// whole process group, strace with it): the shake still ends with the report of the runs done,
// by that signal, not as a command that never ran. A stand-in strace holds the second run's start
// until the caller, a Python parent in the same process group, has signalled the group.
TEST(Shake, AnEndWhileARunStarts)
{
    NEED_TRACING();
    TempDir folder;
    write_file(folder.file("strace"), "#!/bin/sh\n"
                                      "if [ \"$1\" = -V ]; then exec /usr/bin/strace -V; fi\n"
                                      "n=$(cat " + folder.file("count") + " 2>/dev/null || echo 0)\n"
                                      "echo $((n + 1)) > " + folder.file("count") + "\n"
                                      "if [ \"$n\" -ge 1 ]; then : > " + folder.file("holding") + "; sleep 30; fi\n"
                                      "exec /usr/bin/strace \"$@\"\n");
    ASSERT_EQ(chmod(folder.file("strace").c_str(), 0755), 0);
    std::string python = "import os, signal, subprocess, sys, time\n"
                         "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                         "p = subprocess.Popen([sys.argv[1], '-o', sys.argv[2], '--shake', '3', 'true'],"
                         " preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))\n"
                         "for _ in range(300):\n"
                         "    if os.path.exists(sys.argv[3]): break\n"
                         "    time.sleep(0.05)\n"
                         "os.killpg(os.getpgrp(), signal.SIGINT)\n"
                         "print(p.wait())";
    auto r = run("/usr/bin/python3", {.args = {"-c", python, bin("osserva.x"), folder.file("report"), folder.file("holding")},
                                      .env = {"PATH=" + folder.path() + ":/usr/bin:/bin"}, .timeout = 60});
    EXPECT_EQ(r.out, "-2\n") << r.err;
    EXPECT_EQ(r.err, "");
    std::string report = read_file(folder.file("report"));
    EXPECT_NE(report.find("Shake of true: 1 run of the 3 asked for (stopped by SIGINT)"), std::string::npos) << report;
    EXPECT_FALSE(r.tree_killed);
}

} // namespace
