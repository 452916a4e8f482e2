// varnet.x as its users run it: the whole narration on a terminal and redirected, a parent held
// back while its first child signals, each process killed mid-run, output that cannot be written,
// and the failed process creations.
// A normal run takes about 4 seconds, so each run checks all that belongs to it.
#include "harness.hpp"
#include "hup_handler.hpp"
#include "relay.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace harness;
using relay::Window;

namespace {

const std::string registers = "Sono il padre, mi registro per catturare il segnale SIGUSR1";
const std::string created = "Sono il padre e ho gi\xE0 creato i due figli";
const std::string first_sends = "Sono il primo figlio e invio il segnale";
const std::string second_registers = "Sono il secondo figlio e mi registro per catturare il segnale";
const std::string signal_report = "**SIGNAL**: Ho ricevuto il segnale numero 10 dal figlio 1, spero!";
const std::string relays = "Sono il padre, invio il segnale al figlio numero 2";
const std::string waits = "Sono il padre, attendo la terminazione del figlio numero 2";
const std::string handled = "Sono il secondo figlio e ho gestito il segnale";
const std::string leaves = "Sono il padre, esco.";

// At once the parent's and both children's opening lines; at 2 s the parent's report; at 4 s the
// relay, then the second child's report and its last line beside the parent's waiting line; and
// the parent's last line only after the second child has ended.
const std::vector<Window> narration = {
    {{registers}},
    {{created}, {first_sends}, {second_registers}},
    {{signal_report, relays}},
    {{waits}, {signal_report, handled}},
    {{leaves}},
};

} // namespace

TEST(VarnetTerminal, FullNarrationInOrder)
{
    auto r = run("varnet.x", {.pty = true});
    relay::expect_narration(r.out, narration);
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
    EXPECT_GE(r.seconds, 3.5);
    EXPECT_LT(r.seconds, 20);
}

TEST(VarnetRedirected, EachLineOnce)
{
    auto r = run("varnet.x");
    relay::expect_each_once(r.out, narration);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
    EXPECT_GE(r.seconds, 3.5);
    EXPECT_LT(r.seconds, 20);
}

// The parent stops right after creating its first child (before its second fork), so before it
// waits; it goes on only after the first child's signal has come. The signal must be held for the
// wait, not spent before it: else the parent would wait for ever.
TEST(VarnetLateParent, SignalHeldUntilTheWait)
{
    Process p("varnet.x", {.pty = true, .timeout = 30, .faults = "0:fork:2:STOP"});
    ASSERT_EQ(harness::wait_for_stopped(p.pid()), p.pid()) << "the parent itself stops";
    EXPECT_EQ(harness::children(p.pid()).size(), 1u);
    EXPECT_TRUE(relay::wait_until([&] { return relay::pending(p.pid(), SIGUSR1); }, 10));
    usleep(500'000);
    kill(p.pid(), SIGCONT);
    auto r = p.wait();
    relay::expect_narration(r.out, {
        {{registers}},
        {{first_sends}},
        {{created, signal_report}, {second_registers}},
        {{relays}},
        {{waits}, {signal_report, handled}},
        {{leaves}},
    });
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
}

// Each process killed at each stage of the run: the rest of the run ends at once, and nothing
// waits for ever for a signal that can no longer come.
const relay::KillCase kill_cases[] = {
    {"ParentWhileItWaits", relay::parent, nullptr, relay::parent, SYS_rt_sigsuspend},
    {"ParentWhileItSleeps", relay::parent, nullptr, relay::parent, SYS_clock_nanosleep},
    {"ParentBeforeItSignals", relay::parent, "0:kill:1:STOP"},
    {"FirstChildWhileItSleeps", relay::first, nullptr, relay::first, SYS_clock_nanosleep},
    {"FirstChildBeforeItSignals", relay::first, "0.1:kill:1:STOP"},
    {"SecondChildWhileItWaits", relay::second, nullptr, relay::second, SYS_rt_sigsuspend},
    {"SecondChildWhileTheParentSleeps", relay::second, nullptr, relay::parent, SYS_clock_nanosleep},
};
class Kill : public testing::TestWithParam<relay::KillCase> {};
TEST_P(Kill, RunEndsAtOnce)
{
    relay::kill_at("varnet.x", GetParam());
}
INSTANTIATE_TEST_SUITE_P(Varnet, Kill, testing::ValuesIn(kill_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Output that cannot be written fails each process that prints. The first child tells first,
// before it signals; the parent then reports it as ended early, ends the second child, and tells
// of its own output.
class Output : public testing::TestWithParam<relay::OutputCase> {};
TEST_P(Output, EachProcessReportsAndTheRunFails)
{
    const relay::OutputCase &c = GetParam();
    auto r = relay::run_redirected("varnet.x", c);
    EXPECT_EQ(r.err, report("stdout", c.error) + "figlio 1: terminato prima del tempo (stato 1)\n" +
                         report("stdout", c.error));
    EXPECT_TRUE(r.exited(1));
    EXPECT_FALSE(r.tree_killed);
}
INSTANTIATE_TEST_SUITE_P(Varnet, Output, testing::ValuesIn(relay::output_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each failed process creation, or signal set-up: the report, status 1, and no first child left
// running (it would sleep 2 seconds before signalling).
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
    auto r = run("varnet.x", {.faults = c.faults});
    EXPECT_EQ(r.out, registers + "\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(1));
    EXPECT_FALSE(r.tree_killed);
    EXPECT_LT(r.tree_seconds, 1.5);
    EXPECT_EQ(relay::strays, 0);
}
INSTANTIATE_TEST_SUITE_P(Varnet, Faults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The report goes by the number alone: a signal that neither relay sends gets the second child's
// text. Only the routine itself can be given such a signal.
TEST(HupHandler, OtherNumbersGetTheSecondChildsText)
{
    int to_test[2];
    ASSERT_EQ(pipe(to_test), 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(to_test[1], 1);
    hup_handler(SIGHUP);
    hup_handler(SIGTERM);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(to_test[1]);
    char buffer[512];
    ssize_t n = read(to_test[0], buffer, sizeof buffer);
    close(to_test[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
              "**SIGNAL**: Ho ricevuto il segnale numero 1 dal figlio 2, spero!\n"
              "**SIGNAL**: Ho ricevuto il segnale numero 15 dal figlio 2, spero!\n");
}
