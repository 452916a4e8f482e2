// osserva's stages checked by their values, not their English: records replayed through the
// parser, the call table and the builder, and the problems that the diagnosis gives for them
// (their kind, the processes, channel and descriptor each is about). The records of the mistakes
// (mistake_*.log) were made by strace with osserva's own options, running the programs of
// tests/mistakes; those that hang were ended as osserva ends a run, by SIGINT from outside.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls.hpp"
#include "diagnose.hpp"
#include "json.hpp"
#include "mermaid.hpp"
#include "order.hpp"
#include "words.hpp"
#include "problem_text.hpp"
#include "replay.hpp"
#include "texts.hpp"
#include "watching.hpp"

using namespace harness;
using namespace replay;
using namespace watching;
using Kind = osserva::Problem::Kind;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What a problem is about, the same few facts for every kind.
struct About {
    Kind kind;
    std::vector<std::string> processes;
    int channel = -1;
    int fd = -1;     // the descriptor it is about, or -1
    int signal = 0;  // the signal it is about, or 0
    bool operator==(const About &) const = default;
};

std::ostream &operator<<(std::ostream &out, const About &a)
{
    out << "{kind " << static_cast<int>(a.kind) << ", processes";
    for (const std::string &p : a.processes)
        out << " " << p;
    return out << ", channel " << a.channel << ", fd " << a.fd << ", signal " << a.signal << "}";
}

About about(const osserva::Problem &p)
{
    About a{p.kind(), p.processes(), p.channel()};
    std::visit(
        [&](const auto &what) {
            if constexpr (requires { what.fd; })
                a.fd = what.fd;
            if constexpr (requires { what.signal; })
                a.signal = what.signal;
        },
        p.what);
    return a;
}

std::vector<About> diagnosed(const std::string &fixture_name)
{
    Replay r;
    r.feed(fixture(fixture_name));
    std::vector<About> out;
    for (const osserva::Problem &p : r.problems())
        out.push_back(about(p));
    return out;
}

struct DiagnosisCase {
    const char *name, *file;
    std::vector<About> problems;
};
const DiagnosisCase diagnosis_cases[] = {
    // The reader holds its own write end, and its parent waits for it.
    {"OwnWriteEnd", "mistake_hang_own_write_end.log",
     {{Kind::EndOfFileHeld, {"P.1"}, 0, 3}, {Kind::WaitChain, {"P", "P.1"}}}},
    // The parent holds the write end and waits for the reader: told once, as the reader's hang.
    {"WaitForTheReader", "mistake_hang_wait_chain.log", {{Kind::EndOfFileHeld, {"P.1", "P"}, 0, 3}}},
    {"WriteCycle", "mistake_hang_write_cycle.log", {{Kind::WriteCycle, {"P", "P.1"}}}},
    {"FifoNeverOpened", "mistake_hang_fifo_open.log", {{Kind::FifoNeverOpened, {"P"}, 0}}},
    {"PauseAfterSignal", "mistake_hang_pause_after_signal.log", {{Kind::LostWakeup, {"P", "P.1"}, -1, -1, SIGCHLD}}},
    {"LostWakeup", "mistake_lost_wakeup.log", {{Kind::LostWakeup, {"P", "P.1"}, -1, -1, SIGUSR1}}},
    {"SignalBeforeHandler", "mistake_signal_before_handler.log",
     {{Kind::SignalBeforeHandler, {"P", "P.1"}, -1, -1, SIGUSR1}}},
    {"OutputTwice", "mistake_output_twice.log", {{Kind::OutputTwice, {"P.1", "P"}, -1, 1}}},
    // cat reads its standard input and holds the write end it inherited: a hang, and its cause.
    {"LeakedWriteEnd", "mistake_leaked_write_end.log",
     {{Kind::EndOfFileHeld, {"P.2"}, 0, 0}, {Kind::WaitChain, {"P", "P.2"}}, {Kind::LeakedDescriptor, {"P.2"}, 0, 4}}},
    {"NeverCollected", "mistake_child_never_collected.log", {{Kind::NeverCollected, {"P.1", "P"}}}},
    {"OutlivedParent", "mistake_child_outlives_parent.log", {{Kind::OutlivedParent, {"P.1", "P"}}}},
    {"MessageNeverRead", "mistake_message_never_read.log", {{Kind::MessageNeverRead, {"P"}, 0, 4}}},
};
class Diagnosis : public testing::TestWithParam<DiagnosisCase> {};
TEST_P(Diagnosis, FindsEachProblemWithItsFacts)
{
    const DiagnosisCase &c = GetParam();
    EXPECT_EQ(diagnosed(c.file), c.problems);
}
INSTANTIATE_TEST_SUITE_P(Model, Diagnosis, testing::ValuesIn(diagnosis_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The facts that only some kinds have, checked on the records that show them.
TEST(Diagnosis, HoldersBytesAndTimes)
{
    Replay own;
    own.feed(fixture("mistake_hang_own_write_end.log"));
    auto problems = own.problems();
    ASSERT_FALSE(problems.empty());
    const auto *held = problems[0].as<osserva::EndOfFileHeld>();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->write_ends.size(), 1u);
    EXPECT_EQ(held->write_ends[0].role, "P.1");
    EXPECT_EQ(held->write_ends[0].fd, 4);
    EXPECT_TRUE(held->write_ends[0].inherited);

    Replay chain;
    chain.feed(fixture("mistake_hang_wait_chain.log"));
    problems = chain.problems();
    ASSERT_EQ(problems.size(), 1u);
    held = problems[0].as<osserva::EndOfFileHeld>();
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->write_ends.size(), 1u);
    EXPECT_EQ(held->write_ends[0].role, "P");
    EXPECT_FALSE(held->write_ends[0].inherited); // made by P itself, with the pipe

    Replay twice;
    twice.feed(fixture("mistake_output_twice.log"));
    problems = twice.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].as<osserva::OutputTwice>()->bytes, "the parent starts a child\n");

    Replay unread;
    unread.feed(fixture("mistake_message_never_read.log"));
    problems = unread.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].as<osserva::MessageNeverRead>()->first_bytes, "one line through the pipe");

    Replay leak;
    leak.feed(fixture("mistake_leaked_write_end.log"));
    problems = leak.problems();
    ASSERT_EQ(problems.size(), 3u);
    const auto *leaked = problems[2].as<osserva::LeakedDescriptor>();
    ASSERT_NE(leaked, nullptr);
    EXPECT_EQ(leaked->end, osserva::WriteEnd);
    EXPECT_TRUE(leaked->inherited);

    Replay lost;
    lost.feed(fixture("mistake_lost_wakeup.log"));
    problems = lost.problems();
    ASSERT_EQ(problems.size(), 1u);
    const auto *wakeup = problems[0].as<osserva::LostWakeup>();
    EXPECT_LT(wakeup->came, wakeup->wait_began);

    Replay outlived;
    outlived.feed(fixture("mistake_child_outlives_parent.log"));
    problems = outlived.problems();
    ASSERT_EQ(problems.size(), 1u);
    const auto *orphan = problems[0].as<osserva::OutlivedParent>();
    EXPECT_GT(orphan->ended, orphan->parent_ended);
    EXPECT_GE(orphan->parent_ended, 0);
}

// Clean runs of our programs, replayed, have nothing wrong.
TEST(Diagnosis, CleanRecordsHaveNone)
{
    for (const char *file : {"varnet.log", "eof.log", "pending.log", "spawn.log"}) {
        Replay r;
        r.feed(fixture(file));
        EXPECT_TRUE(r.problems().empty()) << file << "\n" << r.report();
    }
}

// Bytes of the run are said the same way in every section: a character a terminal shows as itself
// is shown, a control byte is escaped, never made a '?' (which once stood for every byte above
// 0x7f in What went wrong, while the other sections showed them right).
TEST(Diagnosis, BytesEscapedAsEverywhere)
{
    std::string text = replace_all(fixture("mistake_output_twice.log"), "the parent starts a child\\n",
                                   "un caff\\303\\250 \\33[1mforte\\33[0m\\n");
    Replay r;
    r.feed(text);
    auto problems = r.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].as<osserva::OutputTwice>()->bytes, "un caff\xc3\xa8 \x1b[1mforte\x1b[0m\n");
    std::string told = osserva::problems_section(r.run, problems, false);
    EXPECT_TRUE(has(told, "wrote \"un caff\xc3\xa8 \\e[1mforte\\e[0m\\n\" through\n")) << told;
    EXPECT_FALSE(has(told, "?")) << told;
}

// A parent that prints, forks and waits, and a child that prints and exits, into one output: the
// calls its C library makes around the fork ("{before}": the parent's before it, "{child}": the
// child's before its write) decide what the bytes that both writes begin with were.
// How many bytes a text of a record's line stands for: each "\\n" is one.
std::string bytes_of(const std::string &text)
{
    return std::to_string(replace_all(text, "\\n", "n").size());
}
std::string fork_and_print(const std::string &before, const std::string &child, const std::string &child_text,
                           const std::string &parent_text, const std::string &out = "/tmp/out")
{
    std::string record =
        "100 1.000 execve(\"./p.x\", [\"./p.x\"], 0x1 /* 1 var */) = 0 <0.000100>\n" + before +
        "100 1.002 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x1) = 101 "
        "<0.000050>\n"
        "100 1.003 wait4(101,  <unfinished ...>\n" + child +
        "101 1.005 write(1<{out}>, \"" + child_text + "\", " + bytes_of(child_text) + ") = " + bytes_of(child_text) +
        " <0.000010>\n"
        "101 1.006 exit_group(0) = ?\n"
        "101 1.007 +++ exited with 0 +++\n"
        "100 1.008 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 101 <0.005>\n"
        "100 1.009 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=101, si_uid=0, si_status=0, si_utime=0, "
        "si_stime=0} ---\n"
        "100 1.010 write(1<{out}>, \"" + parent_text + "\", " + bytes_of(parent_text) + ") = " + bytes_of(parent_text) +
        " <0.000010>\n"
        "100 1.011 exit_group(0) = ?\n"
        "100 1.012 +++ exited with 0 +++\n";
    return replace_all(record, "{out}", out);
}
std::string look(int pid, const std::string &out = "/tmp/out", const std::string &time = "1.001")
{
    return std::to_string(pid) + " " + time + " newfstatat(1<" + out +
           ">, \"\", {st_mode=S_IFREG|0644, st_size=0, ...}, AT_EMPTY_PATH) = 0 <0.000010>\n";
}
const std::string terminal = "/dev/pts/0<char 136:0>";
const std::string written_out = "100 1.0015 write(1</tmp/out>, \"start\\n\", 6) = 6 <0.000010>\n";
const std::string terminal_asked =
    "100 1.0012 ioctl(1</tmp/out>, TCGETS, 0x7ffd0) = -1 ENOTTY (Inappropriate ioctl for device) <0.000010>\n";

struct TwiceCase {
    const char *name;
    std::string record;
    std::string twice; // the bytes told as written twice, or "" for none
};
const TwiceCase twice_cases[] = {
    // The parent's C library began its buffer before the fork and wrote nothing out of it: the
    // part of a line both writes begin with was in it.
    {"PartLineOfABufferCopied", fork_and_print(look(100), "", "progress: child\\n", "progress: done\\n"), "progress: "},
    // Whole lines are the buffer's whatever the calls around them.
    {"WholeLinesWithoutALook", fork_and_print("", "", "start\\nchild\\n", "start\\ndone\\n"), "start\n"},
    // With no buffer begun before the fork, two lines that begin alike are each process's own.
    {"PartLineWithoutALook", fork_and_print("", "", "I am the child\\n", "I am the parent\\n"), ""},
    // The buffer begun before the fork was written out before it: what follows came after.
    {"PartLineAfterTheBufferWrittenOut",
     fork_and_print(look(100) + written_out, "", "I am the child\\n", "I am the parent\\n"), ""},
    // The child's C library began a buffer of its own: none came with the fork, not even a line.
    {"ChildsOwnBuffer", fork_and_print("", look(101, "/tmp/out", "1.004"), "hi\\n", "hi\\nbye\\n"), ""},
    // An interpreter's stream looks at its descriptor and asks whether it is a terminal at its
    // start, printing or not: that is no C library's buffer begun.
    {"InterpretersLook", fork_and_print(look(100) + terminal_asked, "", "I am the child\\n", "I am the parent\\n"), ""},
    // On a terminal a part of a line is not told: what looked there cannot be told apart.
    {"PartLineOnATerminal",
     fork_and_print(look(100, terminal), "", "progress: child\\n", "progress: done\\n", terminal), ""},
    // The same text from each, on purpose after the fork.
    {"SameTextFromEach", fork_and_print(look(100), "", "hi\\n", "hi\\n"), ""},
};
class Twice : public testing::TestWithParam<TwiceCase> {};
TEST_P(Twice, ToldOfWhatABufferHeld)
{
    const TwiceCase &c = GetParam();
    Replay r;
    r.feed(c.record);
    std::string told;
    for (const osserva::Problem &p : r.problems())
        if (const auto *twice = p.as<osserva::OutputTwice>())
            told = twice->bytes;
    EXPECT_EQ(told, c.twice) << c.record;
}
INSTANTIATE_TEST_SUITE_P(Diagnosis, Twice, testing::ValuesIn(twice_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A writer into a pipe that only it holds the read end of, ended by the end of the run while its
// write waited: killed inside it, or, catching the signal, back from it with part of its bytes
// written (the record tells that return before the signal), after which it ends by itself.
const std::string own_pipe_start = "200 1.000 execve(\"./w.x\", [\"./w.x\"], 0x1 /* 1 var */) = 0 <0.000100>\n"
                                   "200 1.001 pipe2([3<pipe:[9]>, 4<pipe:[9]>], 0) = 0 <0.000010>\n"
                                   "200 1.002 write(4<pipe:[9]>, \"xxxxxxxxxxxxxxxx\"..., 65536) = 65536 <0.000040>\n";
const std::string end_of_the_run = "200 1.994 --- SIGINT {si_signo=SIGINT, si_code=SI_USER, si_pid=99, si_uid=0} ---\n";
TEST(Diagnosis, FullPipeWhoseOnlyReaderIsTheWriter)
{
    const std::string killed = own_pipe_start +
                               "200 1.003 write(4<pipe:[9]>, \"xxxxxxxxxxxxxxxx\"..., 4096) = ? ERESTARTSYS (To be "
                               "restarted if SA_RESTART is set) <0.990>\n" +
                               end_of_the_run + "200 1.995 +++ killed by SIGINT +++\n";
    const std::string caught = "200 0.999 rt_sigaction(SIGINT, {sa_handler=0x1000, sa_mask=[], sa_flags=SA_RESTORER, "
                               "sa_restorer=0x2000}, NULL, 8) = 0 <0.000010>\n" +
                               own_pipe_start +
                               "200 1.003 write(4<pipe:[9]>, \"xxxxxxxxxxxxxxxx\"..., 1000000) = 65536 <0.990>\n" +
                               end_of_the_run +
                               "200 1.995 rt_sigreturn({mask=[]}) = 65536 <0.000010>\n"
                               "200 1.996 write(2</dev/pts/0>, \"KeyboardInterrupt\\n\", 18) = 18 <0.000010>\n"
                               "200 1.997 exit_group(1) = ?\n"
                               "200 1.998 +++ exited with 1 +++\n";
    for (const std::string &record : {killed, caught}) {
        Replay r;
        r.feed(record);
        auto problems = r.problems();
        ASSERT_EQ(problems.size(), 1u) << record << r.report();
        EXPECT_EQ(about(problems[0]), (About{Kind::FullPipe, {"P"}, 0})) << record;
        const auto *full = problems[0].as<osserva::FullPipe>();
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(full->own_read_fd, 3);
        EXPECT_TRUE(full->readers.empty());
    }
}

// The record as strace makes it now: without the lines of the calls that osserva no longer asks
// it to stop at (exit_group, statx...), whole or in halves. restart_syscall, which the table has
// untraced too, is the kernel's own name for a call taken up again: strace shows it unasked.
std::string as_traced_now(const std::string &record)
{
    static const std::regex call(R"(^\s*[0-9]+\s+[0-9.]+\s+(<\.\.\. )?([a-z_0-9]+)[( ])");
    std::istringstream in(record);
    std::string out, line;
    while (std::getline(in, line)) {
        std::smatch m;
        const osserva::CallRow *row = std::regex_search(line, m, call) ? osserva::call_row(m[2].str()) : nullptr;
        if (row && !row->traced && row->name != "restart_syscall")
            continue;
        out += line + "\n";
    }
    return out;
}

// The calls that the tracer no longer stops at told the model nothing it cannot have without
// them: every recorded run, with their lines and without, gives the same report, diagram and
// JSON, times and all. Besides the recorded runs, a process whose last call before its end was a
// read that saw end of file: its exit, not that read, is the last thing it did.
TEST(Model, TheSameWithoutTheCallsNoLongerTraced)
{
    std::vector<std::pair<std::string, std::string>> records = {
        {"read to the end, then exit",
         "100 1.000 execve(\"./a.x\", [\"./a.x\"], 0x1 /* 1 var */) = 0 <0.000100>\n"
         "100 1.001 pipe2([3<pipe:[7]>, 4<pipe:[7]>], 0) = 0 <0.000010>\n"
         "100 1.002 close(4<pipe:[7]>) = 0 <0.000010>\n"
         "100 1.003 read(3<pipe:[7]>, \"\", 10) = 0 <0.000010>\n"
         "100 1.004 exit_group(0) = ?\n"
         "100 1.005 +++ exited with 0 +++\n"}};
    for (const auto &entry : std::filesystem::directory_iterator(FIXTURE_DIR))
        if (entry.path().extension() == ".log")
            records.emplace_back(entry.path().filename().string(), fixture(entry.path().filename().string()));
    int cut = 0;
    for (const auto &[name, record] : records) {
        std::string now = as_traced_now(record);
        cut += now != record;
        Replay whole, without;
        whole.feed(record);
        without.feed(now);
        EXPECT_EQ(without.report(true), whole.report(true)) << name;
        EXPECT_EQ(osserva::mermaid(without.run, without.problems(), without.options(true)),
                  osserva::mermaid(whole.run, whole.problems(), whole.options(true)))
            << name;
        EXPECT_EQ(osserva::json_document(without.run, without.problems(), without.options(true)),
                  osserva::json_document(whole.run, whole.problems(), whole.options(true)))
            << name;
    }
    EXPECT_GT(records.size(), 10u);
    EXPECT_GT(cut, 10); // the records have those lines: the comparison compares something
}

// Past the limit of steps, the calls not kept are counted under the list of handlers, masks and
// waits only when that list would have shown them: an alarm(0) cancels, it is not listed, and so
// it is not counted among those "not listed" either.
TEST(Model, StepsPastTheLimitCountedAsTheListShowsThem)
{
    const std::string record =
        "100 1.000 execve(\"./a.x\", [\"./a.x\"], 0x1 /* 1 var */) = 0 <0.000100>\n"
        "100 1.001 rt_sigaction(SIGINT, {sa_handler=0x1000, sa_mask=[], sa_flags=SA_RESTORER, sa_restorer=0x2000}, "
        "NULL, 8) = 0 <0.000010>\n"
        "100 1.002 alarm(0)                  = 0 <0.000010>\n"
        "100 1.003 alarm(0)                  = 0 <0.000010>\n"
        "100 1.004 alarm(0)                  = 0 <0.000010>\n"
        "100 1.005 alarm(5)                  = 0 <0.000010>\n"
        "100 1.006 alarm(0)                  = 5 <0.000010>\n"
        "100 1.007 exit_group(0)             = ?\n"
        "100 1.008 +++ exited with 0 +++\n";
    Replay r({.steps = 2});
    r.feed(record);
    EXPECT_EQ(r.run.more_steps, 6u);
    EXPECT_EQ(r.run.more_signal_steps, 1u); // alarm(5) alone
    std::string signals = section(r.report(), 3);
    EXPECT_TRUE(has(signals, "    P sets a handler for SIGINT\n    ... and 1 more, not listed\n")) << signals;
}

// A process with a thread, both writing into one pipe: the main thread's pause began before the
// thread's close, though the record tells the pause at its end, after the close.
const std::string threads_record =
    "100 0.000 execve(\"./t.x\", [\"./t.x\"], 0x1 /* 1 var */) = 0 <0.000100>\n"
    "100 0.001 pipe2([3<pipe:[9]>, 4<pipe:[9]>], 0) = 0 <0.000010>\n"
    "100 0.002 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM, exit_signal=0}, 88)"
    " = 101 <0.000050>\n"
    "100 0.003 write(4<pipe:[9]>, \"a\", 1) = 1 <0.000010>\n"
    "101 0.004 write(4<pipe:[9]>, \"b\", 1) = 1 <0.000010>\n"
    "100 0.005 pause( <unfinished ...>\n"
    "101 0.100 close(3<pipe:[9]>) = 0 <0.000010>\n"
    "101 0.101 +++ exited with 0 +++\n"
    "100 0.300 <... pause resumed>) = ? ERESTARTNOHAND (To be restarted if no handler) <0.295>\n"
    "100 0.301 +++ killed by SIGTERM +++\n";

// A step as its values: who took it, in which thread, and its kind with its facts.
using Step = osserva::Step;
struct Told {
    std::string role;
    int thread = 0;
    Step::Kind what;
    bool operator==(const Told &) const = default;
};

// The steps of the timeline as values, in the order it tells them.
std::vector<Told> timeline(const osserva::Run &run, bool times)
{
    std::vector<Told> out;
    for (int i : osserva::order(run, times)) {
        const Step &s = run.steps[static_cast<size_t>(i)];
        out.push_back({s.role, s.thread, s.what});
    }
    return out;
}

// A list of them as a failure shows it: "P thread 1: writes 1 byte into pipe A" (the words of a
// step help to read the difference; the values are what is compared).
std::string shown(const osserva::Run &run, const std::vector<Told> &list)
{
    std::string out;
    for (const Told &t : list) {
        Step s(0, t.what);
        out += t.role + (t.thread ? " thread " + std::to_string(t.thread) : "") + ": " +
               (s.is<Step::Read>() || s.is<Step::Exec>() ? "kind " + std::to_string(s.what.index())
                                                           : osserva::step_text(run, s, false)) + "\n";
    }
    return out;
}

// Each thread's reads and writes are its own steps, and with times the threads' steps are told in
// time order: the main thread's pause (begun at 0.005) before the thread's close at 0.100.
TEST(Model, ThreadsStepsApartAndInTimeOrder)
{
    Replay r;
    r.feed(threads_record);
    const std::vector<Told> expected = {
        {"P", 0, Step::Exec{0}},
        {"P", 0, Step::Pipe{0}},
        {"P", 0, Step::Thread{1}},
        {"P", 0, Step::Write{0, 1}},
        {"P", 1, Step::Write{0, 1}},
        {"P", 0, Step::Pause{osserva::CallKind::pause, {}}},
        {"P", 1, Step::Close{3, 0, osserva::ReadEnd}},
        {"P", 1, Step::ThreadEnd{1}},
        {"P", 0, Step::Exit{SIGTERM, true}},
    };
    std::vector<Told> told = timeline(r.run, true);
    EXPECT_EQ(told, expected) << shown(r.run, told);
}

// Past the limit of steps nothing is added to the last step kept: a write that a step left out
// stands between is not summed into the write before it.
TEST(Model, NothingAddedToTheLastStepPastTheLimit)
{
    const std::string record = "100 0.000 execve(\"./w.x\", [\"./w.x\"], 0x1 /* 1 var */) = 0 <0.000100>\n"
                               "100 0.001 pipe2([3<pipe:[9]>, 4<pipe:[9]>], 0) = 0 <0.000010>\n"
                               "100 0.002 write(4<pipe:[9]>, \"a\", 1) = 1 <0.000010>\n"
                               "100 0.003 pipe2([5<pipe:[10]>, 6<pipe:[10]>], 0) = 0 <0.000010>\n"
                               "100 0.004 write(4<pipe:[9]>, \"b\", 1) = 1 <0.000010>\n"
                               "100 0.005 write(4<pipe:[9]>, \"c\", 1) = 1 <0.000010>\n"
                               "100 0.006 +++ exited with 0 +++\n";
    Replay whole;
    whole.feed(record);
    const std::vector<Told> all = {
        {"P", 0, Step::Exec{0}},      {"P", 0, Step::Pipe{0}},      {"P", 0, Step::Write{0, 1}},
        {"P", 0, Step::Pipe{1}},      {"P", 0, Step::Write{0, 2}}, {"P", 0, Step::Exit{0, false}},
    };
    EXPECT_EQ(timeline(whole.run, false), all) << shown(whole.run, timeline(whole.run, false));
    Replay cut({.steps = 3});
    cut.feed(record);
    EXPECT_EQ(timeline(cut.run, false), std::vector<Told>(all.begin(), all.begin() + 3))
        << shown(cut.run, timeline(cut.run, false));
    EXPECT_EQ(cut.run.more_steps, 3u); // pipe B, the two writes after it as the one step they make, the exit
    // The bytes through the pipe are counted whole all the same.
    EXPECT_EQ(cut.run.channels[0].written_total, 3);
}

// The tree as the model keeps it: each process's id, its parent's and its depth, and the order of
// the tree, where a grandchild made after its uncle still comes right under its own parent.
TEST(Model, TheTreeByIds)
{
    Replay r;
    r.feed("100 0.000 execve(\"./t.x\", [\"./t.x\"], 0x1 /* 1 var */) = 0 <0.000100>\n"
           "100 0.001 clone(child_stack=NULL, flags=SIGCHLD, child_tidptr=0x1) = 101 <0.000100>\n"
           "100 0.002 clone(child_stack=NULL, flags=SIGCHLD, child_tidptr=0x1) = 102 <0.000100>\n"
           "101 0.003 clone(child_stack=NULL, flags=SIGCHLD, child_tidptr=0x1) = 103 <0.000100>\n"
           "103 0.004 +++ exited with 0 +++\n"
           "102 0.005 +++ exited with 0 +++\n"
           "101 0.006 +++ exited with 0 +++\n"
           "100 0.007 +++ exited with 0 +++\n");
    struct Place {
        std::string role;
        int id, parent, depth;
        bool operator==(const Place &) const = default;
    };
    std::vector<Place> made, tree;
    for (const osserva::Process *p : r.run.processes())
        made.push_back({p->role, p->id.index, p->parent ? p->parent->index : -1, p->depth});
    for (const osserva::Process *p : r.run.tree())
        tree.push_back({p->role, p->id.index, p->parent ? p->parent->index : -1, p->depth});
    EXPECT_EQ(made, (std::vector<Place>{{"P", 0, -1, 0}, {"P.1", 1, 0, 1}, {"P.2", 2, 0, 1}, {"P.1.1", 3, 1, 2}}));
    EXPECT_EQ(tree, (std::vector<Place>{{"P", 0, -1, 0}, {"P.1", 1, 0, 1}, {"P.1.1", 3, 1, 2}, {"P.2", 2, 0, 1}}));
    ASSERT_NE(r.run.find("P.1.1"), nullptr);
    EXPECT_EQ(r.run.find("P.1.1")->id, osserva::ProcessId{3});
    EXPECT_EQ(r.run.parent_role(*r.run.find("P.1.1")), "P.1");
    EXPECT_EQ(r.run.find("P.3"), nullptr);
}

// Without times the order follows what the kernel implies: an open of a FIFO for writing returns
// only once a reader has opened it, so the writer never opens and writes before its only reader
// started, though here the record tells the writer's open first.
TEST(Model, AFifoWriterOpensAfterItsReader)
{
    const std::string record =
        "100 0.000 execve(\"./f.x\", [\"./f.x\"], 0x1 /* 1 var */) = 0 <0.000100>\n"
        "100 0.001 mknodat(AT_FDCWD</tmp>, \"/tmp/ff\", S_IFIFO|0600) = 0 <0.000010>\n"
        "100 0.002 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x1) = 101 "
        "<0.000100>\n"
        "100 0.003 openat(AT_FDCWD</tmp>, \"/tmp/ff\", O_WRONLY <unfinished ...>\n"
        "101 0.004 openat(AT_FDCWD</tmp>, \"/tmp/ff\", O_RDONLY <unfinished ...>\n"
        "100 0.005 <... openat resumed>) = 3</tmp/ff> <0.002>\n"
        "100 0.006 write(3</tmp/ff>, \"x\", 1) = 1 <0.000010>\n"
        "101 0.007 <... openat resumed>) = 3</tmp/ff> <0.003>\n"
        "101 0.008 read(3</tmp/ff>, \"x\", 1) = 1 <0.000010>\n"
        "101 0.009 +++ exited with 0 +++\n"
        "100 0.010 +++ exited with 0 +++\n";
    Replay r;
    r.feed(record);
    // The read took the bytes of P's write, by that write's step.
    auto write = std::find_if(r.run.steps.begin(), r.run.steps.end(), [](const Step &s) { return s.is<Step::Write>(); });
    ASSERT_NE(write, r.run.steps.end());
    EXPECT_EQ(write->role, "P");
    const std::vector<Told> expected = {
        {"P", 0, Step::Exec{0}},
        {"P", 0, Step::FifoMake{0}},
        {"P", 0, Step::Fork{"P.1", false}},
        {"P.1", 0, Step::FifoOpen{0, 3, osserva::ReadEnd}},
        {"P", 0, Step::FifoOpen{0, 3, osserva::WriteEnd}},
        {"P", 0, Step::Write{0, 1}},
        {"P", 0, Step::Exit{0, false}},
        {"P.1", 0, Step::Read{0, 1, write->id}},
        {"P.1", 0, Step::Exit{0, false}},
    };
    std::vector<Told> told = timeline(r.run, false);
    EXPECT_EQ(told, expected) << shown(r.run, told);
}

// A signal taken by reading a signalfd is taken, never "never delivered"; a SIGCONT to a process
// that was not stopped did nothing. The program blocks SIGUSR1, reads it from its signalfd, sends
// itself SIGCONT, and is ended by an interval timer's SIGALRM.
TEST(Model, SignalsTakenByASignalfdAndAContinueOfNothing)
{
    Replay r;
    r.feed(fixture("signalfd.log"));
    ASSERT_EQ(r.run.signals.size(), 3u);
    const osserva::SignalRecord &usr1 = r.run.signals[0], &cont = r.run.signals[1];
    EXPECT_EQ(usr1.signal, SIGUSR1);
    EXPECT_TRUE(usr1.is_delivered);
    EXPECT_EQ(usr1.outcome, osserva::Outcome::TakenByRead);
    EXPECT_EQ(cont.signal, SIGCONT);
    EXPECT_EQ(cont.outcome, osserva::Outcome::NotStopped);
    std::string signals = section(r.report(), 3);
    EXPECT_TRUE(has(signals, "P -> P: SIGUSR1: taken by a read of its signalfd, no handler ran\n")) << signals;
    EXPECT_TRUE(has(signals, "P -> P: SIGCONT: it was not stopped, so nothing happened\n")) << signals;
    std::vector<Told> told = timeline(r.run, false);
    EXPECT_EQ(std::count_if(told.begin(), told.end(),
                            [](const Told &t) {
                                const auto *read = std::get_if<Step::SignalRead>(&t.what);
                                return t.role == "P" && read && read->signal == SIGUSR1;
                            }),
              1)
        << shown(r.run, told);
}

// Each call read once, into its typed value, from the line strace writes for it.
struct CallCase {
    const char *name, *line;
    std::function<void(const osserva::Call &)> check;
};
const CallCase call_cases[] = {
    {"Vfork", "100 1.0 vfork() = 101 <0.1>",
     [](const osserva::Call &c) {
         auto f = std::get<osserva::Fork>(c.what);
         EXPECT_EQ(f.child, 101);
         EXPECT_TRUE(f.vfork);
         EXPECT_FALSE(f.thread);
     }},
    {"Thread", "100 1.0 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD, exit_signal=0}, 88) = 102 <0.1>",
     [](const osserva::Call &c) { EXPECT_TRUE(std::get<osserva::Fork>(c.what).thread); }},
    {"Fexecve", "100 1.0 execveat(3</usr/bin/true>, \"\", [\"true\"], 0x1 /* 1 var */, AT_EMPTY_PATH) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto x = std::get<osserva::ExecCall>(c.what);
         EXPECT_EQ(x.program.path.text, "/usr/bin/true");
         ASSERT_EQ(x.program.argv.size(), 1u);
         EXPECT_EQ(x.program.argv[0].text, "true");
     }},
    {"ExecNotFound", "100 1.0 execve(\"/bin/nosuch\", [\"nosuch\"], 0x1 /* 1 var */) = -1 ENOENT (No such file or directory) <0.1>",
     [](const osserva::Call &c) {
         EXPECT_EQ(c.error, osserva::Error::NoEntry);
         EXPECT_EQ(std::get<osserva::ExecCall>(c.what).given.text, "/bin/nosuch");
     }},
    {"WaitidForOne", "100 1.0 waitid(P_PID, 104, {si_signo=SIGCHLD, si_code=CLD_KILLED, si_pid=104, si_uid=0, si_status=SIGTERM, "
     "si_utime=0, si_stime=0}, WEXITED, NULL) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto w = std::get<osserva::Wait>(c.what);
         EXPECT_EQ(w.collected, 104);
         EXPECT_EQ(w.target, 104);
         ASSERT_TRUE(w.state);
         EXPECT_EQ(w.state->kind, osserva::ChildState::Killed);
         EXPECT_EQ(w.state->value, SIGTERM);
     }},
    {"DupfdCloexec", "100 1.0 fcntl(4<pipe:[9]>, F_DUPFD_CLOEXEC, 10) = 10<pipe:[9]> <0.1>",
     [](const osserva::Call &c) {
         auto d = std::get<osserva::Dup>(c.what);
         EXPECT_EQ(d.from, 4);
         EXPECT_TRUE(d.cloexec);
         EXPECT_EQ(c.result, 10);
     }},
    {"Dup3", "100 1.0 dup3(4<pipe:[9]>, 1</dev/null<char 1:3>>, O_CLOEXEC) = 1<pipe:[9]> <0.1>",
     [](const osserva::Call &c) {
         auto d = std::get<osserva::Dup>(c.what);
         EXPECT_EQ(d.named_to, 1);
         EXPECT_TRUE(d.cloexec);
     }},
    {"CloseRangeToTheEnd", "100 1.0 close_range(3, 4294967295, CLOSE_RANGE_CLOEXEC) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto r = std::get<osserva::CloseRange>(c.what);
         EXPECT_EQ(r.first, 3);
         EXPECT_EQ(r.last, 4294967295ul);
         EXPECT_TRUE(r.cloexec);
     }},
    {"OpenFifoRelative", "100 1.0 openat(AT_FDCWD</tmp/lab>, \"./sub/../f\", O_WRONLY|O_CLOEXEC) = 5</tmp/lab/f> <0.1>",
     [](const osserva::Call &c) {
         auto o = std::get<osserva::Open>(c.what);
         EXPECT_EQ(o.path, "/tmp/lab/f");
         EXPECT_EQ(o.end, osserva::WriteEnd);
         EXPECT_TRUE(o.cloexec);
     }},
    {"ShortWrite", "100 1.0 write(1<pipe:[9]>, \"abc\", 10) = 3 <0.1>",
     [](const osserva::Call &c) {
         auto t = std::get<osserva::Transfer>(c.what);
         EXPECT_TRUE(t.writing);
         EXPECT_EQ(t.asked, 10);
         EXPECT_EQ(t.data, "abc");
     }},
    {"KillGroup", "100 1.0 kill(-200, SIGTERM) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto k = std::get<osserva::Kill>(c.what);
         EXPECT_EQ(k.target, osserva::Kill::Group);
         EXPECT_EQ(k.signal, SIGTERM);
     }},
    {"KillOwnGroup", "100 1.0 kill(0, SIGUSR1) = 0 <0.1>",
     [](const osserva::Call &c) { EXPECT_EQ(std::get<osserva::Kill>(c.what).target, osserva::Kill::OwnGroup); }},
    {"Tgkill", "100 1.0 tgkill(100, 101, SIGUSR2) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto k = std::get<osserva::Kill>(c.what);
         EXPECT_EQ(k.target, osserva::Kill::Process);
         EXPECT_EQ(k.pid, 100);
         EXPECT_EQ(k.signal, SIGUSR2);
     }},
    {"Unblock", "100 1.0 rt_sigprocmask(SIG_UNBLOCK, [CHLD], NULL, 8) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto m = std::get<osserva::Mask>(c.what);
         EXPECT_EQ(m.how, osserva::Mask::Unblock);
         EXPECT_TRUE(m.set.has(SIGCHLD));
     }},
    {"NoChildWait", "100 1.0 rt_sigaction(SIGCHLD, {sa_handler=SIG_DFL, sa_mask=[], sa_flags=SA_RESTORER|SA_NOCLDWAIT, "
     "sa_restorer=0x1}, NULL, 8) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto a = std::get<osserva::Action>(c.what);
         EXPECT_EQ(a.signal, SIGCHLD);
         EXPECT_TRUE(a.no_child_wait);
     }},
    {"SleepUntil", "100 1.0 clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, {tv_sec=1798000000, tv_nsec=0}, NULL) = 0 <0.25>",
     [](const osserva::Call &c) {
         auto s = std::get<osserva::Sleep>(c.what);
         EXPECT_TRUE(s.until);
         EXPECT_NEAR(s.seconds, 0.25, 1e-9);
     }},
    {"CutBySignal", "100 1.0 pause() = ? ERESTARTNOHAND (To be restarted if no handler) <0.1>",
     [](const osserva::Call &c) {
         EXPECT_TRUE(std::holds_alternative<osserva::Suspend>(c.what));
         EXPECT_EQ(c.error, osserva::Error::Restart);
         EXPECT_FALSE(c.returned);
     }},
    {"TimerWithItsSignal", "100 1.0 timer_create(CLOCK_REALTIME, {sigev_signo=SIGUSR1, sigev_notify=SIGEV_SIGNAL}, [1]) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto t = std::get<osserva::TimerMake>(c.what);
         EXPECT_EQ(t.timer, 1);
         EXPECT_EQ(t.notify, osserva::TimerMake::Signal);
         EXPECT_EQ(t.signal, SIGUSR1);
     }},
    // The C library's SIGEV_THREAD: its own signal, to a helper thread.
    {"TimerThatStartsAThread", "100 1.0 timer_create(CLOCK_REALTIME, {sigev_value={sival_int=1, sival_ptr=0x1}, "
     "sigev_signo=SIGRTMIN, sigev_notify=SIGEV_THREAD_ID, sigev_notify_thread_id=101}, [2]) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto t = std::get<osserva::TimerMake>(c.what);
         EXPECT_EQ(t.timer, 2);
         EXPECT_EQ(t.notify, osserva::TimerMake::Thread);
     }},
    {"TimerSetAtATime", "100 1.0 timer_settime(2, TIMER_ABSTIME, {it_interval={tv_sec=1, tv_nsec=500000000}, "
     "it_value={tv_sec=1798000000, tv_nsec=0}}, NULL) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto t = std::get<osserva::TimerSet>(c.what);
         EXPECT_EQ(t.timer, 2);
         EXPECT_TRUE(t.absolute);
         EXPECT_NEAR(t.interval, 1.5, 1e-9);
         EXPECT_NEAR(t.seconds, 1798000000, 1e-3);
      }},
    {"LookAtADescriptor", "100 1.0 newfstatat(1</tmp/out>, \"\", {st_mode=S_IFREG|0644, st_size=0, ...}, AT_EMPTY_PATH) = 0 <0.1>",
     [](const osserva::Call &c) {
         auto a = std::get<osserva::Ask>(c.what);
         EXPECT_EQ(a.fd, 1);
         EXPECT_EQ(a.kind, osserva::Descriptor::Path);
         EXPECT_FALSE(a.terminal);
     }},
    // A look at a path is none at a descriptor.
    {"LookAtAPath", "100 1.0 newfstatat(AT_FDCWD</tmp>, \"/etc/passwd\", {st_mode=S_IFREG|0644, ...}, 0) = 0 <0.1>",
     [](const osserva::Call &c) { EXPECT_TRUE(std::holds_alternative<osserva::Other>(c.what)); }},
    {"AskedIfATerminal", "100 1.0 ioctl(1<pipe:[9]>, TCGETS, 0x7ffd0) = -1 ENOTTY (Inappropriate ioctl for device) <0.1>",
     [](const osserva::Call &c) {
         auto a = std::get<osserva::Ask>(c.what);
         EXPECT_EQ(a.fd, 1);
         EXPECT_EQ(a.kind, osserva::Descriptor::Pipe);
         EXPECT_TRUE(a.terminal);
     }},
    {"Untraced", "100 1.0 getpid() = 100 <0.1>",
     [](const osserva::Call &c) {
         EXPECT_EQ(c.row, nullptr);
         EXPECT_TRUE(std::holds_alternative<osserva::Other>(c.what));
     }},
};
class Calls : public testing::TestWithParam<CallCase> {};
TEST_P(Calls, ReadIntoItsTypedValue)
{
    const CallCase &c = GetParam();
    std::vector<osserva::Event> events;
    osserva::Parser parser([&events](const osserva::Event &e) { events.push_back(e); });
    parser.line(c.line);
    ASSERT_EQ(events.size(), 1u) << c.line;
    c.check(osserva::read_call(events[0]));
}
INSTANTIATE_TEST_SUITE_P(Model, Calls, testing::ValuesIn(call_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
