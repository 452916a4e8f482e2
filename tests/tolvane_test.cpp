// tolvane.x as its users run it: the whole narration on a terminal and redirected, a parent held
// back while its first child signals, each process killed mid-run, output that cannot be written,
// and the failed process creations. A normal run takes about 15 seconds, so each run checks all
// that belongs to it.
#include "harness.hpp"
#include "relay.hpp"

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace harness;
using relay::Window;

namespace {

const std::string registers = "PADRE     : mi registro per catturare i segnali dei miei figli.";
const std::string created = "PADRE     : ho gi\xE0 creato i due figli. Aspetto che si parlino. ";
const std::string first_registers = "FIGLIO 1  : mi registro per ricevere la risposta di mio fratello.";
const std::string second_registers = "FIGLIO 2  : mi registro per catturare il segnale di mio fratello.";
const std::string asks = "FIGLIO 1  : invio il segnale SIGUSR1 a mio fratello passando per mio padre.";
const std::string first_waits = "FIGLIO 1  : attendo la risposta da mio fratello.";
const std::string question = "**SIGNAL**: Ho ricevuto il segnale numero 10 dal figlio 1, spero!";
const std::string passes_question =
    "PADRE     : ho ricevuto il segnale dal figlio 1, lo invio al figlio 2 e aspetto la sua risposta.";
const std::string answers =
    "FIGLIO 2  : ho gestito il segnale, ora rispondo a mio fratello passando per il padre, bye.";
const std::string answer = "**SIGNAL**: Ho ricevuto il segnale numero 12 dal figlio 2, spero!";
const std::string passes_answer = "PADRE     : ho ricevuto la risposta del figlio 2, invio il segnale al figlio 1.";
const std::string waits = "PADRE     : attendo la terminazione dei figli";
const std::string woken = "FIGLIO 1  : sono stato svegliato dal segnale di ritorno di mio fratello, bye.";
const std::string leaves = "PADRE     : bye.";

// From the relay of the question on, the same in every run that completes. The four reports come
// in order: the parent's for 10 (before), the second child's for 10, the parent's for 12, the first
// child's for 12; the parent's last line only after both children have ended.
const std::vector<Window> from_relay = {
    {{passes_question, question}},
    {{answers, answer, passes_answer}},
    {{waits}, {answer, woken}},
    {{leaves}},
};

std::vector<Window> with_relay(std::vector<Window> start)
{
    start.insert(start.end(), from_relay.begin(), from_relay.end());
    return start;
}

// At once the parent's and both children's opening lines; at 5 s the question, its report in the
// parent beside the first child's waiting line; at 10 s the relay; at 15 s the answer.
const std::vector<Window> narration = with_relay({
    {{registers}},
    {{created}, {first_registers}, {second_registers}},
    {{asks}},
    {{first_waits}, {question}},
});

} // namespace

TEST(TolvaneTerminal, FullNarrationInOrder)
{
    auto r = run("tolvane.x", {.pty = true, .timeout = 60});
    relay::expect_narration(r.out, narration);
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
    EXPECT_GE(r.seconds, 14);
    EXPECT_LT(r.seconds, 45);
}

TEST(TolvaneRedirected, EachLineOnce)
{
    auto r = run("tolvane.x", {.timeout = 60});
    relay::expect_each_once(r.out, narration);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
    EXPECT_GE(r.seconds, 14);
    EXPECT_LT(r.seconds, 45);
}

// The parent stops right after creating its first child (before its second fork), so before it
// waits; it goes on only after the first child's question has come. The question must be held for
// the wait, not spent before it: else the parent would wait for ever.
TEST(TolvaneLateParent, QuestionHeldUntilTheWait)
{
    Process p("tolvane.x", {.pty = true, .timeout = 60, .faults = "0:fork:2:STOP"});
    ASSERT_EQ(harness::wait_for_stopped(p.pid()), p.pid()) << "the parent itself stops";
    EXPECT_EQ(harness::children(p.pid()).size(), 1u);
    EXPECT_TRUE(relay::wait_until([&] { return relay::pending(p.pid(), SIGUSR1); }, 20));
    usleep(500'000);
    kill(p.pid(), SIGCONT);
    auto r = p.wait();
    relay::expect_narration(r.out, with_relay({
        {{registers}},
        {{first_registers, asks, first_waits}},
        {{created, question}, {second_registers}},
    }));
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
}

// Each process killed at each stage of the run: the rest of the run ends at once, and nothing
// waits for ever for a signal that can no longer come. The parent's own delay is cut short too.
// The parent's wait for the answer is the moment the second child sleeps before answering.
const relay::KillCase kill_cases[] = {
    {"ParentWhileItWaitsForTheQuestion", relay::parent, nullptr, relay::parent, SYS_rt_sigsuspend},
    {"ParentWhileItSleeps", relay::parent, nullptr, relay::parent, SYS_rt_sigtimedwait},
    {"ParentBeforeItPassesTheQuestion", relay::parent, "0:kill:1:STOP"},
    {"ParentWhileItWaitsForTheAnswer", relay::parent, nullptr, relay::second, SYS_clock_nanosleep},
    {"ParentBeforeItPassesTheAnswer", relay::parent, "0:kill:2:STOP"},
    {"FirstChildWhileItSleeps", relay::first, nullptr, relay::first, SYS_clock_nanosleep},
    {"FirstChildBeforeItAsks", relay::first, "0.1:kill:1:STOP"},
    {"FirstChildWhileItWaits", relay::first, nullptr, relay::first, SYS_rt_sigsuspend},
    {"SecondChildWhileItWaits", relay::second, nullptr, relay::second, SYS_rt_sigsuspend},
    {"SecondChildWhileTheParentSleeps", relay::second, nullptr, relay::parent, SYS_rt_sigtimedwait},
    {"SecondChildWhileItSleeps", relay::second, nullptr, relay::second, SYS_clock_nanosleep},
    {"SecondChildBeforeItAnswers", relay::second, "0.2:kill:1:STOP"},
};
class Kill : public testing::TestWithParam<relay::KillCase> {};
TEST_P(Kill, RunEndsAtOnce)
{
    relay::kill_at("tolvane.x", GetParam());
}
INSTANTIATE_TEST_SUITE_P(Tolvane, Kill, testing::ValuesIn(kill_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Output that cannot be written fails each process that prints. The second child tells first,
// before it answers; the parent then reports it as ended early, ends the first child, and tells of
// its own output.
class Output : public testing::TestWithParam<relay::OutputCase> {};
TEST_P(Output, EachProcessReportsAndTheRunFails)
{
    const relay::OutputCase &c = GetParam();
    auto r = relay::run_redirected("tolvane.x", c);
    EXPECT_EQ(r.err, report("stdout", c.error) + "figlio 2: terminato prima del tempo (stato 1)\n" +
                         report("stdout", c.error));
    EXPECT_TRUE(r.exited(1));
    EXPECT_FALSE(r.tree_killed);
}
INSTANTIATE_TEST_SUITE_P(Tolvane, Output, testing::ValuesIn(relay::output_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each failed process creation, or signal set-up: the report, status 1, and no first child left
// running (it would sleep 5 seconds before asking).
struct FaultCase {
    const char *name, *faults;
    std::string err;
};
const FaultCase fault_cases[] = {
    {"FirstFork", "0:fork:1:EAGAIN", harness::report("fork: figlio 1\n", EAGAIN)},
    {"SecondFork", "0:fork:2:EAGAIN", harness::report("fork: figlio 2\n", EAGAIN)},
    {"Sigprocmask", "0:sigprocmask:1:EINVAL", harness::report("sigprocmask", EINVAL)},
    {"Sigaction", "0:sigaction:1:EINVAL", harness::report("sigaction", EINVAL)},
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
class Faults : public testing::TestWithParam<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    relay::catch_strays();
    auto r = run("tolvane.x", {.faults = c.faults});
    EXPECT_EQ(r.out, registers + "\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(1));
    EXPECT_FALSE(r.tree_killed);
    EXPECT_LT(r.tree_seconds, 4);
    EXPECT_EQ(relay::strays, 0);
}
INSTANTIATE_TEST_SUITE_P(Tolvane, Faults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });
