// The shake's parts by their values: schedules made from seeds, and the outcomes, differences
// and flips of runs replayed from records (a race's two ends, one of each), before any words.
#include "replay.hpp"

#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "calls.hpp"
#include "schedule.hpp"
#include "shake.hpp"

using namespace replay;

namespace {

// A record replayed as a shake's run: its model and its moments.
struct ShakenReplay : Replay {
    osserva::Tape tape;
    explicit ShakenReplay(const std::string &name, uint32_t seed = 0)
    {
        tape.schedule = osserva::schedule_for(seed);
        pipeline.observe([this](const osserva::Event &e, const osserva::Call &c) { tape.seen(e, c); });
        feed(fixture(name));
    }
    std::vector<osserva::Moment> moments() const { return tape.moments(run); }
};

TEST(Schedule, SeedsMakeTheSameScheduleAndNeighboursCoverEveryKind)
{
    std::set<std::string> kinds;
    int plain = 0;
    for (uint32_t seed = 500; seed < 500 + static_cast<uint32_t>(osserva::schedule_kinds()); seed++) {
        osserva::Schedule s = osserva::schedule_for(seed);
        EXPECT_EQ(osserva::inject_options(s), osserva::inject_options(osserva::schedule_for(seed))) << seed;
        if (s.delays.empty())
            plain++;
        else
            kinds.insert(s.delays[0].calls);
        for (const std::string &option : osserva::inject_options(s)) {
            EXPECT_TRUE(option == "-e" ||
                        std::regex_match(option, std::regex("inject=[a-z0-9_,]+:delay_(enter|exit)=(2|5|15)ms:when=[0-9]+(\\.\\.[0-9]+)?")))
                << option;
        }
    }
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(kinds.size(), static_cast<size_t>(osserva::schedule_kinds() - 1));
    // Every call a delay names is one of the call table's, which strace is asked to trace: a
    // call strace does not stop at cannot be held.
    for (uint32_t seed = 0; seed < 50; seed++) {
        for (const osserva::Delay &d : osserva::schedule_for(seed).delays) {
            std::stringstream calls(d.calls);
            for (std::string call; std::getline(calls, call, ',');) {
                const osserva::CallRow *row = osserva::call_row(call);
                EXPECT_TRUE(row && row->traced) << call;
            }
        }
    }
    // A fork can be held only where it returns, in the parent.
    for (uint32_t seed = 0; seed < 200; seed++) {
        for (const osserva::Delay &d : osserva::schedule_for(seed).delays) {
            EXPECT_TRUE(d.on_exit || d.calls.rfind("fork", 0) != 0) << seed;
        }
    }
}

// The handler set after the fork: in one record the parent's kill was held 5 ms on entering and
// the child set its handler first; in the other the signal came first and ended the child.
TEST(Shake, TheFlipOfAHandlerAfterTheFork)
{
    ShakenReplay caught("shake_handler_caught.log"), killed("shake_handler_killed.log");
    std::vector<osserva::Moment> a = caught.moments(), b = killed.moments();
    std::optional<osserva::Flip> f = osserva::flipped(a, b);
    ASSERT_TRUE(f);
    osserva::Doing got, handler;
    got.kind = osserva::Doing::Got;
    got.signal = SIGUSR1;
    handler.kind = osserva::Doing::Handler;
    handler.signal = SIGUSR1;
    handler.how = osserva::Disposition::Handler;
    EXPECT_EQ(f->first.role, "P.1");
    EXPECT_EQ(f->first.doing, got);
    EXPECT_EQ(f->second.role, "P.1");
    EXPECT_EQ(f->second.doing, handler);
    EXPECT_EQ(osserva::moment_words(f->first), "got SIGUSR1");
    EXPECT_EQ(osserva::moment_words(f->second), "set its handler for SIGUSR1");
    EXPECT_TRUE(f->missing_here);
    EXPECT_FALSE(f->missing_there);
    // The other way: the caught run, compared with the killed one.
    std::optional<osserva::Flip> back = osserva::flipped(b, a);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first.doing, handler);
    EXPECT_EQ(back->second.doing, got);
    EXPECT_TRUE(back->missing_there);

    osserva::RunOutcome good = osserva::outcome_of(caught.run, caught.problems(), "the child caught the signal\n", a, false);
    osserva::RunOutcome bad = osserva::outcome_of(killed.run, killed.problems(), "the child was killed by signal 10\n", b, false);
    EXPECT_FALSE(good == bad);
    ASSERT_EQ(bad.ends.size(), 2u);
    EXPECT_EQ(bad.ends[1].first, "P.1");
    EXPECT_EQ(bad.ends[1].second, (osserva::ProcessEnd{osserva::ProcessEnd::Killed, SIGUSR1, false}));
    EXPECT_EQ(good.ends[1].second, (osserva::ProcessEnd{osserva::ProcessEnd::Exited, 0, false}));
    EXPECT_TRUE(good.problems.empty());
    ASSERT_EQ(bad.problems.size(), 1u);
    EXPECT_EQ(bad.problems[0].kind, osserva::Problem::Kind::SignalBeforeHandler);
    EXPECT_EQ(bad.problems[0].processes, (std::vector<std::string>{"P.1", "P"}));
    EXPECT_EQ(bad.problems[0].signal, SIGUSR1);
    EXPECT_EQ(bad.problems[0].pipe, -1);
    std::vector<osserva::Difference> d = osserva::differences(good, bad);
    ASSERT_EQ(d.size(), 3u);
    const auto *end = std::get_if<osserva::EndDiffers>(&d[0]);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->role, "P.1");
    EXPECT_EQ(end->was, good.ends[1].second);
    EXPECT_EQ(end->now, bad.ends[1].second);
    const auto *output = std::get_if<osserva::OutputDiffers>(&d[1]);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->how, osserva::OutputDiffers::Line);
    EXPECT_EQ(output->line, 1u);
    const auto *problem = std::get_if<osserva::ProblemDiffers>(&d[2]);
    ASSERT_TRUE(problem);
    EXPECT_FALSE(problem->gone);
    EXPECT_EQ(problem->problem, bad.problems[0]);
    EXPECT_EQ(osserva::difference_text(d[0]), "P.1 killed by SIGUSR1, not exited with status 0");
    // The findings of a shake of the two: the common outcome first, and the flip found once.
    std::vector<osserva::ShakenRun> runs(3);
    runs[0].outcome = runs[2].outcome = good;
    runs[0].moments = a;
    runs[1].outcome = bad;
    runs[1].moments = b;
    osserva::Findings found = osserva::findings_of(runs);
    ASSERT_EQ(found.groups, (std::vector<std::vector<size_t>>{{0, 2}, {1}}));
    ASSERT_EQ(found.compared.size(), 1u);
    EXPECT_EQ(found.compared[0].differences.size(), 3u);
    ASSERT_TRUE(found.compared[0].flip);
    EXPECT_EQ(found.compared[0].flip->first.doing, got);
}

// strace's mark of a call it held ("(DELAYED)") comes into the model's step, and into the
// shake's moment: the parent's kill, held 5 ms, and nothing else.
TEST(Shake, AHeldCallIsMarkedInItsStep)
{
    ShakenReplay caught("shake_handler_caught.log");
    std::vector<const osserva::Step *> held;
    for (const osserva::Step &s : caught.run.steps)
        if (s.delayed)
            held.push_back(&s);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]->role, "P");
    const auto *send = held[0]->as<osserva::Step::Send>();
    ASSERT_TRUE(send);
    EXPECT_EQ(send->signal, SIGUSR1);
    std::vector<osserva::Moment> delayed;
    for (const osserva::Moment &m : caught.moments())
        if (m.delayed)
            delayed.push_back(m);
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].role, "P");
    EXPECT_EQ(delayed[0].doing.kind, osserva::Doing::Send);
    EXPECT_EQ(delayed[0].doing.other, "P.1");
}

// Two runs are alike when their facts are, whatever the words say: a problem's title is not
// compared, its kind, processes, channel, signal and descriptor are.
TEST(Shake, ProblemsAreComparedAsFacts)
{
    osserva::ProblemFact full;
    full.kind = osserva::Problem::Kind::FullPipe;
    full.processes = {"P.1"};
    full.pipe = 0;
    full.title = "hang: writers on full pipes, nobody reads";
    osserva::ProblemFact reworded = full;
    reworded.title = "another sentence";
    EXPECT_EQ(full, reworded);
    osserva::ProblemFact other_writer = full;
    other_writer.processes = {"P.2"};
    EXPECT_FALSE(full == other_writer);
    osserva::ProblemFact other_pipe = full;
    other_pipe.pipe = 1;
    EXPECT_FALSE(full == other_pipe);
    osserva::ProblemFact cycle = full;
    cycle.kind = osserva::Problem::Kind::WriteCycle;
    EXPECT_FALSE(full == cycle);
    osserva::RunOutcome one, two;
    one.problems = {full};
    two.problems = {other_writer};
    std::vector<osserva::Difference> d = osserva::differences(one, two);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(osserva::difference_text(d[0]), "what went wrong: hang: writers on full pipes, nobody reads");
    EXPECT_EQ(osserva::difference_text(d[1]), "no longer wrong: hang: writers on full pipes, nobody reads");
    two.problems = {reworded};
    EXPECT_TRUE(one == two);
}

// Each kind of difference in its words.
struct DifferenceCase {
    const char *name;
    osserva::Difference difference;
    const char *text;
};
const DifferenceCase difference_cases[] = {
    {"NewProcess", osserva::EndDiffers{"P.2", std::nullopt, osserva::ProcessEnd{osserva::ProcessEnd::Exited, 3, false}},
     "there was a P.2, which exited with status 3"},
    {"NoProcess", osserva::EndDiffers{"P.2", osserva::ProcessEnd{}, std::nullopt}, "there was no P.2"},
    {"CoreDumped",
     osserva::EndDiffers{"P", osserva::ProcessEnd{}, osserva::ProcessEnd{osserva::ProcessEnd::Killed, SIGSEGV, true}},
     "P killed by SIGSEGV (core dumped), not still running when the trace ended"},
    {"DidNotHang", osserva::HangDiffers{false}, "the run did not hang"},
    {"OutputEnded", osserva::OutputDiffers{osserva::OutputDiffers::Ended, 3, "c", ""},
     "standard output ended after line 2, before line 3 \"c\""},
    {"OutputMore", osserva::OutputDiffers{osserva::OutputDiffers::More, 2, "", "b"},
     "standard output had a line 2 more: \"b\""},
    {"OutputLine", osserva::OutputDiffers{osserva::OutputDiffers::Line, 1, "a", "b"},
     "line 1 of standard output was \"b\", not \"a\""},
    {"Writers", osserva::WritersDiffer{"pipe A", {"P.1", "P.2"}, std::vector<std::string>{"P.2", "P.1"}},
     "the writes into pipe A came from P.1 and P.2 in that order, not P.2 and P.1"},
    {"NewWriters", osserva::WritersDiffer{"pipe A", {"P.1", "P.2"}, std::nullopt},
     "the writes into pipe A came from P.1 and P.2 in that order"},
};
void PrintTo(const DifferenceCase &c, std::ostream *os) { *os << c.name; }
class Differences : public testing::TestWithParam<DifferenceCase> {};
TEST_P(Differences, InWords)
{
    EXPECT_EQ(osserva::difference_text(GetParam().difference), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Shake, Differences, testing::ValuesIn(difference_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Two runs that differ only in their pids are one outcome; the same bytes in another order are
// another, told as such.
TEST(Shake, PidsAreRolesAndLinesInAnotherOrderAreAnotherOutcome)
{
    ShakenReplay one("shake_handler_caught.log");
    const osserva::Process *child = one.run.find("P.1");
    ASSERT_TRUE(child);
    std::string pid = std::to_string(child->pid);
    osserva::RunOutcome a = osserva::outcome_of(one.run, {}, "child " + pid + " done\nparent\n", {}, false);
    osserva::RunOutcome b = osserva::outcome_of(one.run, {}, "parent\nchild " + pid + " done\n", {}, false);
    EXPECT_EQ(a.output, "child [P.1] done\nparent\n");
    std::vector<osserva::Difference> reordered = osserva::differences(a, b);
    ASSERT_EQ(reordered.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<osserva::OutputDiffers>(reordered[0]));
    EXPECT_EQ(std::get<osserva::OutputDiffers>(reordered[0]).how, osserva::OutputDiffers::Reordered);
    EXPECT_EQ(osserva::difference_text(reordered[0]), "the same lines of standard output, in another order");
    osserva::RunOutcome hung = a;
    hung.hung = true;
    std::vector<osserva::Difference> hang = osserva::differences(a, hung);
    ASSERT_EQ(hang.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<osserva::HangDiffers>(hang[0]));
    EXPECT_TRUE(std::get<osserva::HangDiffers>(hang[0]).hung);
    EXPECT_EQ(osserva::difference_text(hang[0]), "the run hung: its time limit ended it");
    // A number that is no pid of the run stays as it is.
    EXPECT_EQ(osserva::outcome_of(one.run, {}, "0 1 12\n", {}, false).output, "0 1 12\n");
}

// The runs are grouped by outcome, the most common first, each group in the order of its runs.
TEST(Shake, OutcomesMostCommonFirst)
{
    std::vector<osserva::ShakenRun> runs(5);
    for (size_t i = 0; i < runs.size(); i++)
        runs[i].seed = static_cast<uint32_t>(i);
    runs[1].outcome.hung = runs[3].outcome.hung = runs[4].outcome.hung = true;
    std::vector<std::vector<size_t>> groups = osserva::outcome_groups(runs);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (std::vector<size_t>{1, 3, 4}));
    EXPECT_EQ(groups[1], (std::vector<size_t>{0, 2}));
}

} // namespace

namespace {

// A write and a read of one file that ran at the same moment: the tracer's clock orders them the
// same way in both runs, but what the read got does not. Got bytes: the write came first; got
// nothing: the read did.
TEST(Shake, WhatAReadGotOrdersItWithTheWrite)
{
    auto moment = [](const std::string &role, osserva::Doing::Kind kind, double from, double time, long bytes) {
        osserva::Moment m;
        m.role = role;
        m.doing.kind = kind;
        m.doing.other = "/tmp/f";
        m.bears_on = {{osserva::Bearing::Thing, 0, "/tmp/f"}};
        m.from = from;
        m.time = time;
        m.bytes = bytes;
        return m;
    };
    std::vector<osserva::Moment> empty = {moment("P.1", osserva::Doing::Write, 0.10, 0.20, -1),
                                          moment("P", osserva::Doing::Read, 0.12, 0.21, 0)};
    std::vector<osserva::Moment> full = {moment("P.1", osserva::Doing::Write, 0.10, 0.20, -1),
                                         moment("P", osserva::Doing::Read, 0.12, 0.21, 3)};
    std::optional<osserva::Flip> f = osserva::flipped(empty, full);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first.role, "P.1");
    EXPECT_EQ(f->second.role, "P");
    EXPECT_FALSE(f->missing_here || f->missing_there);
    std::optional<osserva::Flip> back = osserva::flipped(full, empty);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first.role, "P");
    // A second writer: the bytes may be its, and nothing is sure.
    empty.push_back(moment("P.2", osserva::Doing::Write, 0.30, 0.31, -1));
    full.push_back(moment("P.2", osserva::Doing::Write, 0.30, 0.31, -1));
    EXPECT_FALSE(osserva::flipped(empty, full));
}

} // namespace
