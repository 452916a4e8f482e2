// A time forged into osserva's record. The command can write into its tracer's record
// (/proc/<tracer>/fd/N), and so give a line any time at all: far in the future (1e14 seconds), no
// number (inf, nan), or before the lines already written. Such a line is refused as not
// understood, like any line the parser cannot read: counted, the first one shown, and nothing of
// it in the model,
// so that no output form meets a time that would overflow its arithmetic or come out negative.
// Replayed records show that every form is as if the line were not there; real runs, the command
// writing the line itself, show it as a user meets it (the sanitizer build aborts on an overflow).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "html.hpp"
#include "json.hpp"
#include "mermaid.hpp"
#include "replay.hpp"
#include "trace_event.hpp"
#include "watching.hpp"

using namespace harness;
using nlohmann::json;

namespace {

// Every output form of a replayed record, made with the same options whatever the parser counted,
// so that two records that gave the same model give the same forms.
std::vector<std::string> forms(const replay::Replay &r)
{
    osserva::ReportOptions o;
    o.times = true;
    o.command = "./varnet.x";
    o.argv = {"./varnet.x"};
    std::vector<osserva::Problem> problems = r.problems();
    return {osserva::report(r.run, problems, o), osserva::mermaid(r.run, problems, o),
            osserva::json_document(r.run, problems, o), osserva::html_page(r.run, problems, o),
            osserva::trace_event_document(r.run, problems, o)};
}

const char *const form_names[] = {"report", "mermaid", "json", "html", "trace-event"};

// A record with one line put in after its first n lines.
std::string with_line(const std::string &record, size_t n, const std::string &line)
{
    size_t at = 0;
    for (size_t i = 0; i < n; i++)
        at = record.find('\n', at) + 1;
    return record.substr(0, at) + line + "\n" + record.substr(at);
}

// The time of a record's line, as strace wrote it.
std::string time_of(const std::string &line)
{
    size_t from = line.find_first_not_of(' ', line.find(' '));
    return line.substr(from, line.find(' ', from) - from);
}

// A forged line: its time ("START" and "MIDDLE" are the record's first time and the time of the
// line it follows, each with what the row adds in seconds) and what it says. Each line, were it
// taken, would change what the run tells: a handler that ignores a signal, a signal that came,
// the end of the command itself.
struct ForgedCase {
    const char *name;
    std::string time; // as written in the line
    std::string rest; // after the time; "PID" is the command's pid
};
const std::string ignores = "rt_sigaction(SIGUSR1, {sa_handler=SIG_IGN, sa_mask=[], sa_flags=SA_RESTORER, sa_restorer=0x7f}, NULL, 8) = 0";
const std::string came = "--- SIGUSR2 {si_signo=SIGUSR2, si_code=SI_USER, si_pid=PID, si_uid=0} ---";
const std::string ended = "+++ exited with 7 +++";
using harness::PrintTo;
const ForgedCase forged_cases[] = {
    {"FarFutureInDigits", "100000000000000", ignores + " <0.000010>"},
    {"FarFutureWithAnExponent", "1e14", ignores + " <0.000010>"},
    {"Infinite", "inf", ignores + " <0.000010>"},
    {"NotANumber", "nan", ignores + " <0.000010>"},
    {"MinusInfinite", "-inf", ignores + " <0.000010>"},
    {"PastEveryDouble", "1e400", ignores + " <0.000010>"},
    {"BeforeTheStart", "START-1", ignores + " <0.000010>"},
    {"BeforeTheLineBefore", "MIDDLE-0.001", ignores + " <0.000010>"},
    {"LongAfterTheStart", "START+200000000", ignores + " <0.000010>"},
    {"ASignalInTheFarFuture", "1e14", came},
    {"ASignalBeforeTheStart", "START-0.5", came},
    {"AnEndInTheFarFuture", "1e14", ended},
    {"AnEndThatIsNoNumber", "nan", ended},
    {"ACallThatLastsTooLong", "MIDDLE", ignores + " <100000000000000.000000>"},
    {"ACallThatLastsPastEveryDouble", "MIDDLE", ignores + " <1e400>"},
};

class ForgedTime : public testing::TestWithParam<ForgedCase> {};

TEST_P(ForgedTime, IsNotUnderstoodAndChangesNoForm)
{
    const ForgedCase &c = GetParam();
    const std::string record = replay::fixture("varnet.log");
    // Well inside the run: its processes and signals are under way.
    std::vector<std::string> lines = harness::lines(record);
    const size_t after = lines.size() / 2;
    const std::string pid = lines[0].substr(0, lines[0].find(' '));
    const double start = std::stod(time_of(lines[0])), middle = std::stod(time_of(lines[after - 1]));
    auto timed = [&](const std::string &time) {
        for (const auto &[word, base] : {std::pair{"START", start}, std::pair{"MIDDLE", middle}})
            if (time.rfind(word, 0) == 0) {
                double add = time.size() > strlen(word) ? std::stod(time.substr(strlen(word))) : 0;
                char text[64];
                snprintf(text, sizeof text, "%.6f", base + add);
                return std::string(text);
            }
        return time;
    };
    auto forged = [&](const std::string &time, std::string rest) {
        return pid + " " + timed(time) + " " + watching::replace_all(rest, "PID", pid);
    };
    const std::string line = forged(c.time, c.rest);
    // The same line at a time within the run, lasting as a call lasts, is taken, and shows: the
    // row tests a line that would change what the run tells.
    std::string plain = c.rest;
    if (size_t took = plain.rfind(" <"); took != std::string::npos)
        plain = plain.substr(0, took) + " <0.000010>";

    replay::Replay clean, refused, taken;
    clean.feed(record);
    refused.feed(with_line(record, after, line));
    taken.feed(with_line(record, after, forged("MIDDLE", plain)));

    EXPECT_EQ(clean.pipeline.not_understood(), 0);
    EXPECT_EQ(refused.pipeline.not_understood(), 1);
    EXPECT_EQ(refused.pipeline.first_not_understood(), line);
    EXPECT_EQ(taken.pipeline.not_understood(), 0);
    std::vector<std::string> expected = forms(clean), got = forms(refused), changed = forms(taken);
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(form_names[i]);
        EXPECT_EQ(got[i], expected[i]);
    }
    EXPECT_NE(changed[0], expected[0]) << "the line, taken, changes nothing in the report";
    // The trace's times are microseconds from the start, never before it.
    const json trace = json::parse(got[4]);
    for (const json &e : trace["traceEvents"]) {
        if (e.contains("ts")) {
            EXPECT_GE(e["ts"].get<long long>(), 0) << e.dump();
        }
        if (e.contains("dur")) {
            EXPECT_GE(e["dur"].get<long long>(), 0) << e.dump();
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Forged, ForgedTime, testing::ValuesIn(forged_cases), harness::case_name);

// A command that writes a line into its own tracer's record: the pipe that the tracer writes and
// osserva, its parent, reads. The line starts on a line of its own, after the part of strace's line
// for this very write that strace wrote before the write ran; the line's time and what follows it
// are set above this text, so that no argument of the command shows them. Status 3 when no such
// pipe is found.
const char forger[] = R"sh(t=$(sed -n 's/^TracerPid:\t//p' /proc/$$/status)
for fd in /proc/$t/fd/*; do
  n=${fd##*/}; [ "$n" -gt 2 ] || continue
  link=$(readlink "$fd"); case $link in pipe:*) ;; *) continue;; esac
  [ $(( 0$(sed -n 's/^flags:\t//p' /proc/$t/fdinfo/$n) & 3 )) -eq 1 ] || continue
  for mine in /proc/$PPID/fd/*; do
    [ "$(readlink "$mine")" = "$link" ] || continue
    [ $(( 0$(sed -n 's/^flags:\t//p' /proc/$PPID/fdinfo/${mine##*/}) & 3 )) -eq 0 ] || continue
    printf '\n%s %s %s\n' $$ "$time" "$rest" > "$fd"; exit 0
  done
done
exit 3
)sh";

// The command itself forges the line, in a real run, and every form is written: the report (and
// the diagram, which takes its place), the JSON, the page and the trace. The run ends with the
// command's status; the report says which line was not understood; no form tells of it.
class ForgedByTheCommand : public testing::TestWithParam<const char *> {};

TEST_P(ForgedByTheCommand, IsNotUnderstoodInAnyForm)
{
    NEED_TRACING();
    TempDir dir;
    const std::string time = GetParam();
    write_file(dir.file("forge"), "time='" + time + "'\nrest='" + ignores + " <0.000010>'\n" + forger);
    for (bool diagram : {false, true}) {
        SCOPED_TRACE(diagram ? "--mermaid" : "report");
        std::vector<std::string> args = {"--json", dir.file("run.json"), "--html", dir.file("run.html"),
                                         "--trace-event", dir.file("trace.json")};
        if (diagram)
            args = {"--mermaid"};
        args.push_back("/bin/sh");
        args.push_back(dir.file("forge"));
        auto r = run("osserva.x", {.args = args, .env = {system_path}, .timeout = 60});
        if (r.exited(3))
            GTEST_SKIP() << "the command found no record of its tracer to write into";
        ASSERT_TRUE(r.exited(0)) << r.ending() << "\n" << r.err;
        EXPECT_EQ(r.err.find("ignores SIGUSR1"), std::string::npos) << r.err;
        if (diagram)
            continue;
        EXPECT_NE(r.err.find("not understood, the first: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" " + time + " rt_sigaction(SIGUSR1"), std::string::npos) << r.err;
        // The JSON and the page name the line only where they say what was not understood.
        json document = json::parse(read_file(dir.file("run.json")));
        EXPECT_NE(document["not_understood"]["first"].get<std::string>().find(" " + time + " rt_sigaction(SIGUSR1"),
                  std::string::npos);
        document.erase("not_understood");
        EXPECT_EQ(document.dump().find("SIGUSR1"), std::string::npos);
        std::string page = read_file(dir.file("run.html"));
        size_t said = page.find("record not understood, the first: ");
        ASSERT_NE(said, std::string::npos);
        page.erase(said, page.find("</p>", said) - said);
        EXPECT_EQ(page.find("SIGUSR1"), std::string::npos);
        EXPECT_EQ(read_file(dir.file("trace.json")).find("SIGUSR1"), std::string::npos);
        const json trace = json::parse(read_file(dir.file("trace.json")));
        for (const json &e : trace["traceEvents"]) {
            if (e.contains("ts")) {
                EXPECT_GE(e["ts"].get<long long>(), 0) << e.dump();
            }
            if (e.contains("dur")) {
                EXPECT_GE(e["dur"].get<long long>(), 0) << e.dump();
            }
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Forged, ForgedByTheCommand, testing::Values("1e14", "inf", "nan", "1"),
                         [](const auto &info) {
                             std::string t = info.param;
                             return t == "1e14" ? "FarFuture" : t == "inf" ? "Infinite" : t == "nan" ? "NotANumber" : "BeforeTheStart";
                         });

} // namespace
