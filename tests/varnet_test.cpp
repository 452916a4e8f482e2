// varnet.x as its users run it: the whole narration on a terminal and redirected, a parent held
// back while its first child signals, an orphaned first child, and the failed process creations.
// A normal run takes about 4 seconds, so each run checks all that belongs to it.
#include "harness.hpp"
#include "hup_handler.hpp"
#include "relay.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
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

// With its parent gone, the first child is adopted (here by the test process, the subreaper); it
// must not send its SIGUSR1 to the adopter, and it ends by itself. The second child waits for a
// signal that never comes and is ended by the time bound.
TEST(VarnetOrphan, FirstChildSignalsNobody)
{
    if (slowdown() > 1)
        GTEST_SKIP() << "a signal sent at a fixed moment of a run that valgrind slows down";
    relay::catch_strays();
    Process p("varnet.x", {.timeout = 4});
    EXPECT_TRUE(relay::wait_until([&] { return harness::children(p.pid()).size() == 2; }, 2));
    kill(p.pid(), SIGKILL);
    auto r = p.wait();
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(relay::strays, 0);
    // Redirected, a child's lines come out when it ends by itself: this one did.
    EXPECT_EQ(r.out, registers + "\n" + first_sends + "\n");
}

// Each failed process creation: the report, status 1, and no first child left running (it would
// sleep 2 seconds before signalling).
struct FaultCase {
    const char *name, *faults;
    std::string err;
};
const FaultCase fault_cases[] = {
    {"FirstFork", "0:fork:1:EAGAIN", harness::report("fork: figlio 1\n", EAGAIN)},
    {"SecondFork", "0:fork:2:EAGAIN", harness::report("fork: figlio 2\n", EAGAIN)},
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
