// osserva's parser and model on records no strace wrote: the command can write into its own
// tracer's record (/proc/<tracer>/fd/N), so any line may be forged, and the stages must neither
// crash nor keep more than their limits whatever the record holds.
//
// Fuzz: the recorded fixtures (tests/osserva/*.log), mutated line by line (lines dropped, repeated,
// swapped, moved between records, their pids, numbers and times changed, cut, forged as halves of
// calls, signals and ends of pids never created), are replayed through the parser, the builder, the
// diagnosis and every output form (the report, the diagram, the JSON, the page and the trace), and
// compared as a shake compares its runs with the record they were made from, under small limits as
// well as the usual ones. The sanitizer build
// makes any fault of memory abort the test. The seed is fixed, so that a failure comes back; CI runs
// the cases for about 3 seconds. By hand, longer or with another seed:
//     OSSERVA_FUZZ_SECONDS=600 OSSERVA_FUZZ_SEED=7 ./build-sanitize/tests/osserva_fuzz_test
// Each record is written to osserva_fuzz_record.log in the working folder before it is replayed:
// after a crash it is the record that made it.
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "html.hpp"
#include "json.hpp"
#include "mermaid.hpp"
#include "replay.hpp"
#include "shake.hpp"
#include "trace_event.hpp"

using namespace replay;

namespace {

double env_number(const char *name, double fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtod(v, nullptr) : fallback;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

std::vector<std::vector<std::string>> fixtures()
{
    std::vector<std::vector<std::string>> out;
    for (const auto &entry : std::filesystem::directory_iterator(FIXTURE_DIR))
        if (entry.path().extension() == ".log")
            out.push_back(split_lines(harness::read_file(entry.path().string())));
    return out;
}

// The pid a line starts with, or 0.
int pid_of(const std::string &line) { return atoi(line.c_str()); }

// Where the time of a line begins, after its pid and the blanks after it; npos when it has none.
size_t time_at(const std::string &line)
{
    size_t blank = line.find(' ');
    return blank == std::string::npos ? blank : line.find_first_not_of(' ', blank);
}

// A line as strace writes it, under another pid.
std::string with_pid(const std::string &line, int pid)
{
    size_t space = line.find_first_not_of("0123456789");
    return std::to_string(pid) + (space == std::string::npos ? "" : line.substr(space));
}

class Mutator {
public:
    Mutator(unsigned seed, std::vector<std::vector<std::string>> records)
        : random_(seed), records_(std::move(records)) {}

    // A mutated record; original() is the one it was made from.
    std::string record()
    {
        original_ = pick(records_.size());
        std::vector<std::string> lines = records_[original_];
        start_ = lines.empty() || time_at(lines[0]) == std::string::npos ? 0 : strtod(lines[0].c_str() + time_at(lines[0]), nullptr);
        std::vector<int> pids;
        for (const std::string &l : lines)
            if (int p = pid_of(l); p > 0 && pids.size() < 64)
                pids.push_back(p);
        if (pids.empty())
            pids.push_back(100);
        int changes = 1 + static_cast<int>(pick(12));
        for (int i = 0; i < changes && !lines.empty(); i++)
            mutate(lines, pids);
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        if (!text.empty() && pick(8) == 0)
            text.pop_back(); // a last line without its newline
        return text;
    }

    std::string original() const
    {
        std::string text;
        for (const std::string &l : records_[original_])
            text += l + "\n";
        return text;
    }

private:
    size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

    // A pid of the record, one near them, or one never seen.
    int some_pid(const std::vector<int> &pids)
    {
        switch (pick(4)) {
        case 0: return static_cast<int>(1 + pick(1 << 22));
        case 1: return pids[pick(pids.size())] + static_cast<int>(pick(5)) + 1;
        default: return pids[pick(pids.size())];
        }
    }

    // A line forged from nothing: the forms the parser and the builder tell apart.
    std::string forged(const std::vector<int> &pids)
    {
        int pid = some_pid(pids), other = some_pid(pids);
        std::string p = std::to_string(pid), o = std::to_string(other), t = " " + some_time();
        const std::vector<std::string> forms = {
            p + t + " +++ exited with " + std::to_string(pick(256)) + " +++",
            p + t + " +++ killed by SIGKILL +++",
            p + t + " +++ killed by SIGSEGV (core dumped) +++",
            p + t + " +++ superseded by execve in pid " + o + " +++",
            p + t + " --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=" + o + ", si_uid=0, si_status=0} ---",
            p + t + " --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=" + o + ", si_uid=0} ---",
            p + t + " --- SIGPIPE {si_signo=SIGPIPE, si_code=SI_USER, si_pid=" + p + ", si_uid=0} ---",
            p + t + " --- stopped by SIGSTOP ---",
            p + t + " clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x7f) = " + o + " <0.000100>",
            p + t + " clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD <unfinished ...>",
            p + t + " <... clone resumed>, child_tidptr=0x7f) = " + o + " <0.000100>",
            p + t + " clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM, exit_signal=0}, 88) = " + o + " <0.000050>",
            p + t + " vfork( <unfinished ...>",
            p + t + " <... vfork resumed>) = " + o + " <0.000100>",
            p + t + " execve(\"/bin/true\", [\"true\"], 0x7ffe /* 4 vars */ <pid changed to " + o + " ...>",
            p + t + " <... execve resumed>) = 0 <0.000300>",
            p + t + " execve(\"/bin/true\", [\"true\"], 0x7ffe /* 4 vars */) = 0 <0.000300>",
            p + t + " execve(\"/x/true\", [\"true\"], 0x7ffe /* 4 vars */) = -1 ENOENT (No such file or directory) <0.000030>",
            p + t + " wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = " + o + " <0.001000>",
            p + t + " wait4(-1 <unfinished ...>",
            p + t + " <... wait4 resumed>, [{WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL}], 0, NULL) = " + o + " <0.001000>",
            p + t + " waitid(P_ALL, 0, {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=" + o + ", si_uid=0, si_status=0}, WEXITED, NULL) = 0 <0.000100>",
            p + t + " pipe2([3<pipe:[" + o + "]>, 4<pipe:[" + o + "]>], 0) = 0 <0.000010>",
            p + t + " dup2(4<pipe:[" + o + "]>, 1<pipe:[" + o + "]>) = 1<pipe:[" + o + "]> <0.000010>",
            p + t + " close(" + std::to_string(pick(8)) + "<pipe:[" + o + "]>) = 0 <0.000010>",
            p + t + " write(1<pipe:[" + o + "]>, \"x\\n\", 2) = 2 <0.000010>",
            p + t + " read(0<pipe:[" + o + "]>, \"\", 4096) = 0 <0.000010>",
            p + t + " write(1<pipe:[" + o + "]>, \"x\", 1) = -1 EPIPE (Broken pipe) <0.000010>",
            p + t + " openat(AT_FDCWD, \"/tmp/f\", O_RDONLY <unfinished ...>",
            p + t + " mknodat(AT_FDCWD, \"/tmp/f\", S_IFIFO|0600) = 0 <0.000010>",
            p + t + " unlink(\"/tmp/f\") = 0 <0.000010>",
            p + t + " kill(" + o + ", SIGUSR1) = 0 <0.000010>",
            p + t + " kill(-" + o + ", SIGTERM) = 0 <0.000010>",
            p + t + " rt_sigaction(SIGUSR1, {sa_handler=0x55, sa_mask=[], sa_flags=SA_RESTORER, sa_restorer=0x7f}, NULL, 8) = 0 <0.000010>",
            p + t + " rt_sigaction(SIGCHLD, {sa_handler=SIG_IGN, sa_mask=[], sa_flags=SA_RESTORER|SA_NOCLDWAIT, sa_restorer=0x7f}, NULL, 8) = 0 <0.000010>",
            p + t + " rt_sigprocmask(SIG_BLOCK, [CHLD USR1], [], 8) = 0 <0.000010>",
            p + t + " rt_sigprocmask(SIG_SETMASK, [], NULL, 8) = 0 <0.000010>",
            p + t + " rt_sigsuspend([], 8) = ? ERESTARTNOHAND (To be restarted if no handler) <0.100000>",
            p + t + " pause( <unfinished ...>",
            p + t + " alarm(" + std::to_string(pick(5)) + ") = 0 <0.000010>",
            p + t + " clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0}, 0x7ffe) = 0 <1.000100>",
            p + t + " close_range(3, 4294967295, 0) = 0 <0.000010>",
            p + t + " fcntl(3<pipe:[" + o + "]>, F_SETFD, FD_CLOEXEC) = 0 <0.000010>",
            p + t + " fcntl(3<pipe:[" + o + "]>, F_DUPFD, 10) = 10<pipe:[" + o + "]> <0.000010>",
        };
        return forms[pick(forms.size())];
    }

    void mutate(std::vector<std::string> &lines, const std::vector<int> &pids)
    {
        size_t i = pick(lines.size()), j = pick(lines.size());
        std::string &l = lines[i];
        switch (pick(12)) {
        case 0: lines.erase(lines.begin() + static_cast<long>(i)); break;
        case 1: lines.insert(lines.begin() + static_cast<long>(i), lines[j]); break;
        case 2: std::swap(lines[i], lines[j]); break;
        case 3: l = with_pid(l, some_pid(pids)); break;
        case 4: l = l.substr(0, pick(l.size() + 1)); break;
        case 5: {
            // Another record's line, in this record's place.
            const std::vector<std::string> &other = records_[pick(records_.size())];
            if (!other.empty())
                lines.insert(lines.begin() + static_cast<long>(i), other[pick(other.size())]);
            break;
        }
        case 6: {
            // A number in the line changed: a descriptor, a pid, an inode, a result.
            size_t at = l.find_first_of("0123456789", pick(l.size() + 1));
            if (at != std::string::npos) {
                size_t end = l.find_first_not_of("0123456789", at);
                const char *numbers[] = {"0", "1", "2", "3", "-1", "4294967295", "2147483647", "99999999999999999999"};
                l.replace(at, end == std::string::npos ? std::string::npos : end - at,
                          pick(2) ? numbers[pick(8)] : std::to_string(pick(1 << 16)));
            }
            break;
        }
        case 7: {
            // A byte changed, or one of strace's brackets put in or taken out.
            const char bytes[] = "()[]{}<>\"\\, =?|~\x01\xff";
            if (!l.empty())
                l[pick(l.size())] = bytes[pick(sizeof bytes - 1)];
            break;
        }
        case 8: {
            // The line cut in two halves, as strace cuts a call another process interrupted.
            size_t open = l.find('(');
            if (open != std::string::npos) {
                size_t cut = open + 1 + pick(l.size() - open);
                std::string name = l.substr(l.find_first_not_of(" 0123456789.", l.find(' ')));
                name = name.substr(0, name.find('('));
                std::string head = l.substr(0, cut) + " <unfinished ...>";
                std::string tail = std::to_string(pid_of(l)) + " " + some_time() + " <... " + name + " resumed>" + l.substr(cut);
                l = head;
                lines.insert(lines.begin() + static_cast<long>(std::min(lines.size(), i + 1 + pick(4))), tail);
            }
            break;
        }
        case 11: {
            // The line's time, or how long its call took, forged: what the command can write.
            size_t at = time_at(l), took = l.rfind(" <");
            if (pick(4) == 0 && took != std::string::npos && l.back() == '>')
                l = l.substr(0, took + 2) + forged_time() + ">";
            else if (at != std::string::npos)
                l = l.substr(0, at) + forged_time() + l.substr(std::min(l.size(), l.find(' ', at)));
            break;
        }
        default: lines.insert(lines.begin() + static_cast<long>(i), forged(pids)); break;
        }
    }

    // A time within the record's first three seconds, as its own lines have.
    std::string some_time()
    {
        char text[64];
        snprintf(text, sizeof text, "%.6f", start_ + static_cast<double>(pick(3'000'000)) / 1e6);
        return text;
    }

    // A time no strace writes into this record: past it, before it, or no number at all.
    std::string forged_time()
    {
        const char *times[] = {"1e14", "100000000000000.5", "inf", "-inf", "nan", "1e400", "0", "-1", "9223372036854775807"};
        char text[64];
        switch (pick(4)) {
        case 0: snprintf(text, sizeof text, "%.6f", start_ - static_cast<double>(1 + pick(1000)) / 100); return text;
        case 1: snprintf(text, sizeof text, "%.6f", start_ + 1e8 + static_cast<double>(pick(1000))); return text;
        default: return times[pick(sizeof times / sizeof *times)];
        }
    }

    std::mt19937 random_;
    std::vector<std::vector<std::string>> records_;
    size_t original_ = 0;
    double start_ = 0; // the time of the record's first line
};

// A replay as a shake's run: its model, and the moments its tape kept.
struct Taped : Replay {
    osserva::Tape tape;
    explicit Taped(const osserva::Limits &limits) : Replay(limits)
    {
        pipeline.observe([this](const osserva::Event &e, const osserva::Call &c) { tape.seen(e, c); });
    }
    osserva::RunOutcome outcome(std::vector<osserva::Moment> &moments) const
    {
        moments = tape.moments(run);
        return osserva::outcome_of(run, problems(), "", moments, false);
    }
};

// The trace's times are microseconds from the start of the run, within the span of times that the
// parser takes: no time overflowed on its way there, or was no number. (A record cut or shuffled
// as no run's can be may begin with a call's first half, whose time comes before the start.)
void expect_times_in_the_span(const std::string &trace)
{
    const long long span = static_cast<long long>(osserva::Parser::max_span * 1e6);
    const nlohmann::json document = nlohmann::json::parse(trace);
    for (const nlohmann::json &e : document["traceEvents"]) {
        if (e.contains("ts")) {
            EXPECT_LE(std::llabs(e["ts"].get<long long>()), span) << e.dump();
        }
        if (e.contains("dur")) {
            EXPECT_GE(e["dur"].get<long long>(), 0) << e.dump();
            EXPECT_LE(e["dur"].get<long long>(), span) << e.dump();
        }
    }
}

// Every stage once on a record: what osserva.x does with the record it read, and what a shake does
// with two runs' records, here the record and the one it was made from (when given).
void replay_all(const std::string &text, const osserva::Limits &limits, const std::string &original = "")
{
    Taped r(limits);
    r.feed(text);
    EXPECT_LE(r.run.process_facts.size(), limits.processes);
    EXPECT_LE(r.run.channels.size(), limits.channels);
    EXPECT_LE(r.run.signals.size(), limits.signals);
    EXPECT_LE(r.run.steps.size(), limits.steps);
    for (const osserva::Channel &c : r.run.channels) {
        EXPECT_LE(c.holders.size(), limits.per_channel);
        EXPECT_LE(c.written.size(), limits.per_channel);
        EXPECT_LE(c.read.size(), limits.per_channel);
    }
    r.pipeline.live_pids();
    std::vector<osserva::Problem> problems = r.problems();
    osserva::report(r.run, problems, r.options(true));
    osserva::report(r.run, problems, r.options(false));
    osserva::mermaid(r.run, problems, r.options(false));
    EXPECT_TRUE(nlohmann::json::accept(osserva::json_document(r.run, problems, r.options(true))));
    EXPECT_FALSE(osserva::html_page(r.run, problems, r.options(true)).empty());
    expect_times_in_the_span(osserva::trace_event_document(r.run, problems, r.options(true)));
    if (original.empty())
        return;
    Taped o(limits);
    o.feed(original);
    std::vector<osserva::Moment> common, other;
    osserva::RunOutcome common_outcome = o.outcome(common), other_outcome = r.outcome(other);
    osserva::differences(common_outcome, other_outcome);
    osserva::differences(other_outcome, common_outcome);
    osserva::flipped(common, other);
    osserva::flipped(other, common);
}

} // namespace

TEST(Fuzz, MutatedRecordsNeitherCrashNorPassTheLimits)
{
    unsigned seed = static_cast<unsigned>(env_number("OSSERVA_FUZZ_SEED", 26));
    double seconds = env_number("OSSERVA_FUZZ_SECONDS", 3);
    Mutator mutator(seed, fixtures());
    const osserva::Limits usual{};
    // Limits so small that every record passes them: the paths of what is counted, not kept.
    const osserva::Limits small{.processes = 2, .channels = 1, .signals = 1, .steps = 6, .per_channel = 1};
    std::string kept = std::filesystem::absolute("osserva_fuzz_record.log").string();
    std::cout << "seed " << seed << ", " << seconds << " s; each record is first written to " << kept << "\n";
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long records = 0;
    while (std::chrono::steady_clock::now() < until && !HasFailure()) {
        std::string text = mutator.record();
        std::ofstream(kept, std::ios::trunc) << text;
        replay_all(text, records % 2 ? small : usual, mutator.original());
        records++;
    }
    std::cout << records << " records\n";
    EXPECT_GT(records, 0);
    if (!HasFailure())
        std::filesystem::remove(kept);
}

// The forged records that once broke the model, each replayed whole: a pid never created whose
// lines come before and after its end, with the limit of processes passed.
TEST(Fuzz, LinesOfPidsNeverCreated)
{
    const std::string record =
        "100 1.0 execve(\"/bin/true\", [\"true\"], 0x7ffe /* 4 vars */) = 0 <0.000300>\n"
        "100 1.1 clone(child_stack=NULL, flags=SIGCHLD) = 101 <0.000100>\n"
        "100 1.2 clone(child_stack=NULL, flags=SIGCHLD) = 102 <0.000100>\n"
        "555 1.3 getpid() = 555 <0.000010>\n"
        "555 1.4 +++ exited with 0 +++\n"
        "555 1.5 getpid() = 555 <0.000010>\n"
        "556 1.6 +++ exited with 0 +++\n"
        "556 1.7 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=100, si_uid=0} ---\n"
        "100 1.8 clone(child_stack=NULL, flags=SIGCHLD) = 555 <0.000100>\n"
        "100 1.9 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 555 <0.001000>\n";
    for (size_t processes : {1, 2, 3, 500}) {
        osserva::Limits limits;
        limits.processes = processes;
        replay_all(record, limits);
    }
}

namespace {

// The bytes the heap holds now, as the C library counts them; 0 where it does not count them
// (the sanitizers' allocator).
size_t heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Whether the heap's count follows what is allocated here.
bool heap_counted()
{
    size_t before = heap_in_use();
    std::vector<char> block(16 << 20, 1);
    return heap_in_use() >= before + block.size();
}

} // namespace

// What a record can make the stages keep is bounded, whatever the command writes into it: each
// record here is about 40 MB of forged lines, and the parser and builder, fed all of it but not
// yet at its end, hold a few megabytes (less than 32 MiB: the parser's bounds, the builder's,
// and the processes a forged line can make).
struct Flood {
    const char *name;
    std::string (*line)(long i);
};
const Flood floods[] = {
    // Lines of pids never created, which the builder keeps until a fork names them.
    {"LinesOfPidsNeverCreated",
     [](long i) { return std::to_string(200 + i % 1000) + " 1.5 getppid() = 100 <0.000010>\n"; }},
    // Halves of calls never resumed, one per pid.
    {"CallsNeverResumed",
     [](long i) { return std::to_string(200 + i % 4000000) + " 1.5 read(0, <unfinished ...>\n"; }},
    // One line with no end.
    {"LineWithoutEnd", [](long) { return std::string(40, 'x'); }},
};
void PrintTo(const Flood &f, std::ostream *out) { *out << f.name; }
class Bounded : public testing::TestWithParam<Flood> {};
TEST_P(Bounded, WhatARecordCanMakeTheStagesKeep)
{
    if (!heap_counted())
        GTEST_SKIP() << "the C library does not count this build's heap (the sanitizers' allocator)";
    const Flood &f = GetParam();
    Replay r;
    std::string head = "100 1.0 execve(\"/bin/true\", [\"true\"], 0x7ffe /* 4 vars */) = 0 <0.000300>\n";
    r.pipeline.feed(head.data(), head.size());
    size_t before = heap_in_use();
    long bytes = 0;
    for (long i = 0; bytes < 40'000'000; i++) {
        std::string line = f.line(i);
        r.pipeline.feed(line.data(), line.size());
        bytes += static_cast<long>(line.size());
    }
    size_t after = heap_in_use();
    EXPECT_LT(after, before + (32 << 20)) << (after - before) / (1 << 20) << " MiB kept";
    r.pipeline.finish();
    EXPECT_LE(r.run.process_facts.size(), osserva::Limits{}.processes);
}
INSTANTIATE_TEST_SUITE_P(Fuzz, Bounded, testing::ValuesIn(floods),
                         [](const auto &info) { return std::string(info.param.name); });
