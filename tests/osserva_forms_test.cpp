// osserva.x's other forms, as a teacher's script and a learner meet them. --json FILE: on every
// program of the corpus of mistakes and on the system's ordinary commands the document is checked
// by a real validator (ajv) against docs/osserva-json.schema.json, and its facts against the
// report's of the same run (the processes and how they ended, the channels, the signals, the
// problems); a replayed record gives the same document every time; the run's bytes come back by
// the documented rule. The FILE is refused before the run where -o's would be. --color: the report
// is coloured on a terminal only, never on a pipe or into a file, off with NO_COLOR or
// --color=never, forced with --color=always, and with the colour taken out it is the same report.
#include "harness.hpp"
#include "html.hpp"
#include "json.hpp"
#include "replay.hpp"
#include "watching.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

using namespace harness;
using namespace watching;
using nlohmann::json;

namespace {

using harness::PrintTo;

// ---------------------------------------------------------------------------------------------
// The validator: node runs support/json_check.mjs with ajv, which the build installed.

std::string validator_unavailable()
{
    if (std::string(CHECKERS_NODE).empty())
        return "node was not found when the build was configured: the JSON is not validated "
               "(Debian packages nodejs and npm, then configure again)";
    if (!std::filesystem::exists(std::string(CHECKERS_MODULES) + "/ajv/package.json"))
        return std::string("the npm package ajv is not in ") + CHECKERS_MODULES +
               " (the build installs it with npm; its output says why it could not): the JSON is not validated";
    return "";
}

// What the validator says of each document, in order: "" for a valid one, else why not.
std::vector<std::string> schema_errors(const std::vector<std::string> &documents)
{
    std::string input;
    for (const std::string &d : documents)
        input += d + '\0';
    Result r = run(CHECKERS_NODE, {.args = {JSON_CHECK, CHECKERS_MODULES, JSON_SCHEMA}, .input = input, .timeout = 60});
    std::vector<std::string> verdicts = lines(r.out);
    if (!r.exited(0) || verdicts.size() != documents.size()) {
        ADD_FAILURE() << "the validator failed (" << r.ending() << "): " << r.err << r.out;
        return std::vector<std::string>(documents.size(), "no verdict");
    }
    for (std::string &v : verdicts)
        v = v == "ok" ? "" : v;
    return verdicts;
}

// Documents that ajv must accept; skipped with the reason where it is missing, once the checks
// before this line have been made.
#define EXPECT_VALID_JSON(documents)                                                                \
    do {                                                                                            \
        if (std::string why_ = validator_unavailable(); !why_.empty())                              \
            GTEST_SKIP() << why_;                                                                   \
        std::vector<std::string> docs_ = (documents);                                               \
        std::vector<std::string> errors_ = schema_errors(docs_);                                    \
        for (size_t i_ = 0; i_ < docs_.size(); i_++)                                                \
            EXPECT_EQ(errors_[i_], "") << "document " << i_ << ":\n" << docs_[i_].substr(0, 4000);  \
    } while (0)

std::string mistake(const std::string &name) { return std::string(MISTAKES_DIR) + "/" + name + ".x"; }

std::string time_limit() { return std::to_string(static_cast<int>(2 * std::min(slowdown(), 5.0))); }

// ---------------------------------------------------------------------------------------------
// The document's facts against the report's.

// The lines of a section after its heading.
std::vector<std::string> body(const std::string &report, int number)
{
    std::vector<std::string> all = lines(section(report, number));
    if (!all.empty())
        all.erase(all.begin());
    return all;
}

// What the report says of a process's end, from the document's facts.
std::string end_words(const json &p)
{
    if (p["ended"].is_null())
        return "still running when the trace ended";
    if (p["ended"]["how"] == "killed")
        return "killed by " + p["ended"]["signal"].get<std::string>();
    return "exited with status " + std::to_string(p["ended"]["status"].get<int>());
}

// The same processes with the same ends, the same channels, as many signals and problems.
void expect_same_facts(const json &d, const std::string &report)
{
    // 1. Each process's line opens with its role (indented by its depth) and tells its end.
    std::vector<std::string> roles_told, ends_told;
    static const std::regex process_line("^ *(P[.0-9]*) +(.*)$");
    for (const std::string &line : body(report, 1)) {
        std::smatch m;
        if (std::regex_match(line, m, process_line)) {
            roles_told.push_back(m[1]);
            ends_told.push_back(m[2]);
        }
    }
    std::vector<std::string> roles;
    for (const json &p : d["processes"]) {
        roles.push_back(p["role"]);
        auto at = std::find(roles_told.begin(), roles_told.end(), p["role"].get<std::string>());
        ASSERT_NE(at, roles_told.end()) << p["role"] << " is not in the report:\n" << report;
        EXPECT_EQ(ends_told[at - roles_told.begin()].rfind(end_words(p), 0), 0u) << p.dump() << "\n" << report;
    }
    std::sort(roles.begin(), roles.end());
    std::sort(roles_told.begin(), roles_told.end());
    EXPECT_EQ(roles, roles_told) << report;
    // 2. Each channel opens a line of its own, by its name.
    std::vector<std::string> channels, channels_told;
    for (const json &c : d["channels"])
        channels.push_back(c["name"]);
    for (const std::string &line : body(report, 2))
        if (line.rfind("pipe ", 0) == 0 || line.rfind("FIFO ", 0) == 0)
            channels_told.push_back(line.substr(0, line.find(',')));
    EXPECT_EQ(channels, channels_told) << report;
    // 3. A line per signal, and one per parent whose SIGCHLD handler ran or raced.
    size_t signals = d["signals"].size();
    for (const json &c : d["child_signals"])
        signals += c["blocked"].get<bool>() || c["deliveries"].get<int>() > 0;
    size_t signals_told = 0;
    for (const std::string &line : body(report, 3))
        signals_told += line.find(" -> ") != std::string::npos && line[0] != ' ';
    EXPECT_EQ(signals, signals_told) << report;
    // 5. A paragraph per problem: its lines after the first are indented.
    size_t told = 0;
    for (const std::string &line : body(report, 5))
        told += !line.empty() && line[0] != ' ' && line != "No problems found.";
    EXPECT_EQ(d["problems"].size(), told) << report;
}

// ---------------------------------------------------------------------------------------------
// Runs.

struct RunCase {
    const char *name;
    std::vector<std::string> command; // "{mistake}" before a name: a program of the corpus
    bool problems;                    // the run has a mistake to find
    bool hangs = false;               // it waits until --timeout ends it
};
const RunCase run_cases[] = {
    {"OwnWriteEnd", {"{mistake}hang_own_write_end"}, true, true},
    {"WriteCycle", {"{mistake}hang_write_cycle"}, true, true},
    {"WaitChain", {"{mistake}hang_wait_chain"}, true, true},
    {"FifoOpen", {"{mistake}hang_fifo_open", "{dir}/fifo"}, true, true},
    {"PauseAfterSignal", {"{mistake}hang_pause_after_signal"}, true, true},
    {"LostWakeup", {"{mistake}lost_wakeup"}, true, true},
    {"SignalBeforeHandler", {"{mistake}signal_before_handler"}, true},
    {"OutputTwice", {"{mistake}output_twice"}, true},
    {"LeakedWriteEnd", {"{mistake}leaked_write_end"}, true, true},
    {"ChildNeverCollected", {"{mistake}child_never_collected"}, true},
    {"ChildOutlivesParent", {"{mistake}child_outlives_parent"}, true},
    {"MessageNeverRead", {"{mistake}message_never_read"}, true},
    {"MendedWaitChain", {"{mistake}hang_wait_chain_mended"}, false},
    {"MendedLostWakeup", {"{mistake}lost_wakeup_mended"}, false},
    {"ShellPipeline", {"/bin/sh", "-c", "echo x | cat | wc -c"}, false},
    {"MakeParallel", {"make", "-s", "-j4"}, false},
    {"PythonSubprocess", {"python3", "-c", "import subprocess; subprocess.run(['echo', 'hi'])"}, false},
    {"Varnet", {"./varnet.x"}, false},
};

class JsonRuns : public testing::TestWithParam<RunCase> {};
// The document of a real run is valid by its schema and says the report's facts.
TEST_P(JsonRuns, ValidAndSayTheReportsFacts)
{
    NEED_TRACING();
    const RunCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("Makefile"), "all: a b c\na:\n\techo a > a\nb:\n\techo b > b; sleep 0.1\nc: a\n\tcat a a > c\n");
    std::vector<std::string> args = {"--no-times", "--timeout", c.hangs ? time_limit() : "30", "--json", dir.file("run.json"), "--"};
    for (std::string a : c.command) {
        a = replace_all(a, "{dir}", dir.path());
        args.push_back(a.rfind("{mistake}", 0) == 0 ? mistake(a.substr(9)) : a);
    }
    if (c.command[0][0] != '{' && c.command[0][0] != '.' && c.command[0][0] != '/' &&
        access(("/usr/bin/" + c.command[0]).c_str(), X_OK) != 0)
        GTEST_SKIP() << c.command[0] << " is not installed";
    auto r = run("osserva.x", {.args = args, .env = {system_path}, .cwd = c.command[0][0] == '.' ? BIN_DIR : dir.path(),
                               .timeout = 60});
    ASSERT_EQ(r.err.rfind("osserva: the run of ", 0), 0u) << r.err;
    std::string document = read_file(dir.file("run.json"));
    json d = json::parse(document);
    EXPECT_EQ(d["osserva_json"], osserva::json_version);
    EXPECT_EQ(d["problems"].empty(), !c.problems) << r.err;
    // Without times, none is told: the same program gives the same document.
    EXPECT_TRUE(d["processes"][0]["start"].is_null());
    expect_same_facts(d, r.err);
    EXPECT_VALID_JSON(std::vector<std::string>{document});
}
INSTANTIATE_TEST_SUITE_P(Forms, JsonRuns, testing::ValuesIn(run_cases), case_name);

// With times, each is in seconds from the start of the command, and a process ends after it starts.
TEST(Forms, JsonTimesAreSecondsFromTheStart)
{
    NEED_TRACING();
    TempDir dir;
    auto r = run("osserva.x", {.args = {"--json", dir.file("run.json"), "/bin/sh", "-c", "sleep 0.3"}, .env = {system_path}});
    ASSERT_TRUE(r.exited(0)) << r.ending() << r.err;
    json d = json::parse(read_file(dir.file("run.json")));
    const json &sh = d["processes"][0];
    EXPECT_GE(sh["start"].get<double>(), 0.0);
    EXPECT_LT(sh["start"].get<double>(), 0.1);
    EXPECT_GE(sh["end"].get<double>(), 0.3);
    EXPECT_LT(sh["end"].get<double>(), 10 * slowdown());
    double last = -1;
    for (const json &s : d["steps"]) {
        EXPECT_GE(s["time"].get<double>(), 0.0) << s.dump();
        last = std::max(last, s["time"].get<double>());
    }
    EXPECT_GE(last, 0.3);
}

// The run's bytes by the documented rule: a backslash doubled, a byte outside UTF-8 as \xHH, any
// whole character (a control one too) as itself; the validator reads the document as strict UTF-8.
TEST(Forms, JsonKeepsTheRunsBytesByItsRule)
{
    NEED_TRACING();
    TempDir dir;
    const std::string odd = "a\\b\xe0" "c\xc2\x85\xe2\x82\xac\n<\"";
    auto r = run("osserva.x", {.args = {"--json", dir.file("run.json"), "/bin/echo", odd}});
    ASSERT_TRUE(r.exited(0)) << r.ending() << r.err;
    std::string document = read_file(dir.file("run.json"));
    json d = json::parse(document);
    const std::string kept = "a\\\\b\\xe0" "c\xc2\x85\xe2\x82\xac\n<\"";
    EXPECT_EQ(d["command"], json({"/bin/echo", kept}));
    EXPECT_EQ(d["processes"][0]["execs"][0]["argv"][1]["text"], kept);
    EXPECT_VALID_JSON(std::vector<std::string>{document});
}

struct BytesCase {
    const char *name;
    std::string bytes, kept;
};
const BytesCase bytes_cases[] = {
    {"Plain", "pipe A", "pipe A"},
    {"Backslash", "a\\nb", "a\\\\nb"},
    {"Latin1", "gi\xe0", "gi\\xe0"},
    {"Utf8", "gi\xc3\xa0 \xe2\x82\xac \xf0\x9f\x90\xba", "gi\xc3\xa0 \xe2\x82\xac \xf0\x9f\x90\xba"},
    {"Controls", "\n\t\x1b\x7f\xc2\x9b", "\n\t\x1b\x7f\xc2\x9b"},
    {"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"CutShort", "\xe2\x82", "\\xe2\\x82"},
    {"Nul", std::string("a\0b", 3), std::string("a\0b", 3)},
};
class JsonBytes : public testing::TestWithParam<BytesCase> {};
TEST_P(JsonBytes, KeptByTheRule)
{
    EXPECT_EQ(osserva::json_text(GetParam().bytes), GetParam().kept);
}
INSTANTIATE_TEST_SUITE_P(Forms, JsonBytes, testing::ValuesIn(bytes_cases), case_name);

// A replayed record gives the same document every time, and a valid one, with times.
TEST(Forms, JsonOfAReplayedRecordIsAlwaysTheSame)
{
    std::vector<std::string> documents;
    for (const char *name : {"varnet.log", "group.log", "spawn.log", "mistake_hang_own_write_end.log",
                             "mistake_lost_wakeup.log", "mistake_output_twice.log", "mistake_hang_fifo_open.log"}) {
        std::string first;
        for (int time = 0; time < 2; time++) {
            replay::Replay r;
            r.feed(replay::fixture(name));
            std::string document = osserva::json_document(r.run, r.problems(), r.options(true));
            if (time == 0)
                first = document;
            else
                EXPECT_EQ(document, first) << name;
        }
        json d = json::parse(first);
        EXPECT_FALSE(d["processes"].empty()) << name;
        EXPECT_TRUE(d["processes"][0]["start"].is_number()) << name;
        documents.push_back(first);
    }
    EXPECT_VALID_JSON(documents);
}

// The problems of a replayed hang, as facts a grader reads: the kind, its processes and channel.
TEST(Forms, JsonProblemsAreFacts)
{
    replay::Replay r;
    r.feed(replay::fixture("mistake_hang_own_write_end.log"));
    json d = json::parse(osserva::json_document(r.run, r.problems(), r.options()));
    ASSERT_EQ(d["problems"].size(), 2u) << d["problems"].dump(2);
    const json &eof = d["problems"][0];
    EXPECT_EQ(eof["kind"], "end_of_file_held");
    EXPECT_EQ(eof["processes"], json({"P.1"}));
    EXPECT_EQ(eof["channel"], 0);
    EXPECT_EQ(eof["facts"]["reader"], "P.1");
    EXPECT_EQ(eof["facts"]["write_ends"], json::parse(R"([{"role": "P.1", "fd": 4, "inherited": true}])"));
    EXPECT_EQ(d["problems"][1]["kind"], "wait_chain");
    EXPECT_EQ(d["problems"][1]["facts"]["waiters"], json({"P", "P.1"}));
}

// ---------------------------------------------------------------------------------------------
// The files.

// --json FILE is refused before the run as -o FILE is, and as a second name for -o's file.
struct RefusedCase {
    const char *name;
    std::vector<std::string> options; // "{dir}" is a fresh folder
    std::string faults;
    bool as_stdout; // {dir}/out is also the command's standard output
    std::string said;
};
const RefusedCase refused_cases[] = {
    {"ProcFile", {"--json", "/proc/version"}, "", false, "osserva.x: /proc/version: "},
    {"Folder", {"--json", "{dir}"}, "", false, "osserva.x: {dir}: Is a directory\n"},
    {"NoPermission", {"--json", "{dir}/run.json"}, "0:open@{dir}/run.json:1:EACCES", false,
     "osserva.x: {dir}/run.json: Permission denied\n"},
    {"CommandsOutput", {"--json", "{dir}/out"}, "", true,
     "osserva.x: {dir}/out: is the command's standard output: the report would overwrite it\n"},
    {"SameAsTheReport", {"-o", "{dir}/run", "--json", "{dir}/run"}, "", false,
     "osserva.x: {dir}/run: named twice (also as {dir}/run): each form needs a file of its own\n"},
    {"PageIntoAFolder", {"--html", "{dir}"}, "", false, "osserva.x: {dir}: Is a directory\n"},
    {"PageOverTheCommandsOutput", {"--html", "{dir}/out"}, "", true,
     "osserva.x: {dir}/out: is the command's standard output: the report would overwrite it\n"},
    {"PageSameAsTheJson", {"--json", "{dir}/run", "--html", "{dir}/run"}, "", false,
     "osserva.x: {dir}/run: named twice (also as {dir}/run): each form needs a file of its own\n"},
    {"TraceNoPermission", {"--trace-event", "{dir}/run"}, "0:open@{dir}/run:1:EACCES", false,
     "osserva.x: {dir}/run: Permission denied\n"},
    {"TraceOverTheCommandsOutput", {"--trace-event", "{dir}/out"}, "", true,
     "osserva.x: {dir}/out: is the command's standard output: the report would overwrite it\n"},
};
class Refused : public testing::TestWithParam<RefusedCase> {};
TEST_P(Refused, BeforeTheRun)
{
    const RefusedCase &c = GetParam();
    TempDir dir;
    auto fill = [&](const std::string &text) { return replace_all(text, "{dir}", dir.path()); };
    write_file(dir.file("out"), "before\n");
    std::vector<std::string> args;
    for (const std::string &o : c.options)
        args.push_back(fill(o));
    args.insert(args.end(), {"/bin/sh", "-c", "echo ran"});
    std::vector<std::pair<int, std::string>> std_files;
    if (c.as_stdout)
        std_files = {{1, dir.file("out")}};
    auto r = run("osserva.x", {.args = args, .faults = fill(c.faults), .std_files = std_files});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(fill(c.said), 0), 0u) << r.err;
    EXPECT_TRUE(r.exited(2)) << r.ending();
    EXPECT_EQ(read_file(dir.file("out")), "before\n");
    // A file that the refusal made is not left behind.
    EXPECT_EQ(std::filesystem::exists(dir.file("run")), false);
}
INSTANTIATE_TEST_SUITE_P(Forms, Refused, testing::ValuesIn(refused_cases), case_name);

// A command that never ran leaves no file that osserva made for it.
TEST(Forms, NoFileForACommandThatNeverRan)
{
    NEED_TRACING();
    TempDir dir;
    auto r = run("osserva.x", {.args = {"--json", dir.file("run.json"), "/nonexistent/program"}});
    EXPECT_TRUE(r.exited(127)) << r.ending() << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("run.json")));
}

// With the diagram and --check: standard error holds what they say, the file the document.
TEST(Forms, JsonBesidesTheOtherForms)
{
    NEED_TRACING();
    TempDir dir;
    auto check = run("osserva.x", {.args = {"--check", "--no-times", "--json", dir.file("check.json"), "/bin/true"}});
    EXPECT_EQ(check.err, "5. What went wrong\nNo problems found.\n");
    EXPECT_TRUE(check.exited(0)) << check.ending();
    EXPECT_EQ(json::parse(read_file(dir.file("check.json")))["processes"][0]["role"], "P");
    auto diagram = run("osserva.x", {.args = {"--mermaid", "--no-times", "-o", dir.file("report"), "--json",
                                              dir.file("diagram.json"), "/bin/true"}});
    EXPECT_EQ(diagram.err, "");
    EXPECT_EQ(read_file(dir.file("report")).rfind("sequenceDiagram\n", 0), 0u);
    EXPECT_EQ(read_file(dir.file("diagram.json")), read_file(dir.file("check.json")));
}

// A document that cannot be written once the run is over is said, with status 1.
TEST(Forms, JsonThatCannotBeWritten)
{
    NEED_TRACING();
    TempDir dir;
    // The first write is the empty one that tries the file before the run.
    auto r = run("osserva.x", {.args = {"--no-times", "--json", dir.file("run.json"), "/bin/true"},
                               .faults = "0:write@" + dir.file("run.json") + ":2:ENOSPC"});
    EXPECT_NE(r.err.find("osserva.x: " + dir.file("run.json") + ": the report could not be written: No space left on device\n"),
              std::string::npos) << r.err;
    EXPECT_TRUE(r.exited(1)) << r.ending();
}

// The page, written as the other forms are (the browser's checks are in osserva_page_test.cpp):
// one file, UTF-8, each process and channel in it by its role and name, the command's markup as
// text; and the same page from the same replayed record every time.
TEST(Forms, PageIsWrittenBesidesTheReport)
{
    NEED_TRACING();
    TempDir dir;
    auto r = run("osserva.x", {.args = {"--no-times", "--html", dir.file("run.html"), "/bin/sh", "-c", "echo '<b>' | cat"},
                               .env = {system_path}});
    ASSERT_EQ(r.err.rfind("osserva: the run of /bin/sh -c ", 0), 0u) << r.err;
    std::string page = read_file(dir.file("run.html"));
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    for (const char *role : {"P", "P.1", "P.2"})
        EXPECT_NE(page.find("id=\"process-" + std::string(role) + "\""), std::string::npos) << role;
    EXPECT_NE(page.find("id=\"channel-0\""), std::string::npos);
    EXPECT_NE(page.find("echo &#39;&lt;b&gt;&#39; | cat"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // Nothing from outside: no address of any other file or site.
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("href=\"http"), std::string::npos);
}

TEST(Forms, PageOfAReplayedRecordIsAlwaysTheSame)
{
    for (const char *name : {"varnet.log", "mistake_hang_wait_chain.log"}) {
        replay::Replay a, b;
        a.feed(replay::fixture(name));
        b.feed(replay::fixture(name));
        std::string page = osserva::html_page(a.run, a.problems(), a.options(true));
        EXPECT_EQ(page, osserva::html_page(b.run, b.problems(), b.options(true))) << name;
        // Each problem is marked on its processes and linked to its paragraph.
        for (size_t i = 1; i <= a.problems().size(); i++) {
            EXPECT_NE(page.find("id=\"problem-" + std::to_string(i) + "\""), std::string::npos) << name;
            EXPECT_NE(page.find("href=\"#problem-" + std::to_string(i) + "\""), std::string::npos) << name;
        }
    }
}

struct HtmlTextCase {
    const char *name;
    std::string text, made;
};
const HtmlTextCase html_text_cases[] = {
    {"Markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
    {"Quotes", "\"a\" 'b'", "&quot;a&quot; &#39;b&#39;"},
    {"Ampersand", "&amp;", "&amp;amp;"},
    {"Utf8", "gi\xc3\xa0", "gi\xc3\xa0"},
    {"NotUtf8", "gi\xe0", "gi\\xe0"},
};
class HtmlText : public testing::TestWithParam<HtmlTextCase> {};
TEST_P(HtmlText, IsSafeInAnElementAndAnAttribute)
{
    EXPECT_EQ(osserva::html_text(GetParam().text), GetParam().made);
}
INSTANTIATE_TEST_SUITE_P(Forms, HtmlText, testing::ValuesIn(html_text_cases), case_name);

// ---------------------------------------------------------------------------------------------
// Colour.

// The report with the terminal's colour codes taken out, and a terminal's line ends made plain.
std::string plain(const std::string &text)
{
    static const std::regex code("\x1b\\[[0-9;]*m");
    return replace_all(std::regex_replace(text, code, ""), "\r\n", "\n");
}

struct ColorCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> env;
    bool pty, colored;
};
const ColorCase color_cases[] = {
    {"Terminal", {}, {"TERM=xterm", "NO_COLOR"}, true, true},
    {"Pipe", {}, {"TERM=xterm", "NO_COLOR"}, false, false},
    {"NoColorSet", {}, {"TERM=xterm", "NO_COLOR=1"}, true, false},
    {"NoColorEmpty", {}, {"TERM=xterm", "NO_COLOR="}, true, true},
    {"DumbTerminal", {}, {"TERM=dumb", "NO_COLOR"}, true, false},
    {"Never", {"--color=never"}, {"TERM=xterm", "NO_COLOR"}, true, false},
    {"AlwaysOnAPipe", {"--color=always"}, {"TERM=xterm", "NO_COLOR=1"}, false, true},
    {"AutoOnAPipe", {"--color=auto"}, {"TERM=xterm", "NO_COLOR"}, false, false},
};
class Colors : public testing::TestWithParam<ColorCase> {};
TEST_P(Colors, OnlyWhereAsked)
{
    NEED_TRACING();
    const ColorCase &c = GetParam();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--no-times", "/bin/sh", "-c", "exit 3"});
    auto r = run("osserva.x", {.args = args, .env = c.env, .pty = c.pty});
    std::string told = c.pty ? r.out : r.err;
    EXPECT_TRUE(r.exited(3)) << r.ending();
    EXPECT_EQ(told.find("\x1b["), c.colored ? told.find("\x1b[1mosserva: the run of ") : std::string::npos) << told;
    if (c.colored) {
        // The role, a bad end and the headings stand out.
        EXPECT_NE(told.find("\x1b[36mP\x1b[0m"), std::string::npos) << told;
        EXPECT_NE(told.find("\x1b[31mexited with status 3\x1b[0m"), std::string::npos) << told;
        EXPECT_NE(told.find("\x1b[1m4. Timeline\x1b[0m"), std::string::npos) << told;
        EXPECT_NE(told.find("\x1b[32mNo problems found.\x1b[0m"), std::string::npos) << told;
    }
    // Without its colour it is the report that a pipe gets.
    auto bare = run("osserva.x", {.args = {"--no-times", "/bin/sh", "-c", "exit 3"}});
    EXPECT_EQ(plain(told), bare.err);
}
INSTANTIATE_TEST_SUITE_P(Forms, Colors, testing::ValuesIn(color_cases), case_name);

// A report into a file is never coloured on its own, even when standard error is a terminal.
TEST(Forms, NoColorIntoAFile)
{
    NEED_TRACING();
    TempDir dir;
    auto r = run("osserva.x", {.args = {"--no-times", "-o", dir.file("report"), "/bin/true"}, .env = {"TERM=xterm", "NO_COLOR"},
                               .pty = true});
    EXPECT_TRUE(r.exited(0)) << r.ending();
    std::string report = read_file(dir.file("report"));
    EXPECT_EQ(report.rfind("osserva: the run of /bin/true\n", 0), 0u) << report;
    EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
}

// A hang told in colour: what went wrong stands out, and the timeline's lines stay whole.
TEST(Forms, ProblemsInColor)
{
    NEED_TRACING();
    auto r = run("osserva.x", {.args = {"--color=always", "--check", "--no-times", "--timeout", time_limit(),
                                        mistake("hang_own_write_end")}, .timeout = 60});
    EXPECT_EQ(r.err.rfind("\x1b[1;31m5. What went wrong\x1b[0m\nP.1 waits in a read of pipe A", 0), 0u) << r.err;
    EXPECT_TRUE(r.exited(1)) << r.ending();
}

// A value of --color that is none of the three is a wrong option.
TEST(Forms, ColorTakesThreeValues)
{
    auto r = run("osserva.x", {.args = {"--color=yes", "/bin/true"}});
    EXPECT_EQ(r.err, "osserva.x: '--color=yes': WHEN is auto, always or never\n"
                     "usage: osserva.x [OPTION]... [--] COMMAND [ARGS...]\n");
    EXPECT_TRUE(r.exited(2)) << r.ending();
}

} // namespace
