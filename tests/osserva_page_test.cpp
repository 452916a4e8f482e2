// osserva.x --html FILE in a real browser, as a learner opens the page: headless Chromium,
// driven by puppeteer-core through support/page_check.mjs, on a pipeline, a relay, a hung mistake
// and a run whose arguments are markup. Each page loads without an error of its console, shows
// every process, channel, signal and problem of the report of the same run, draws the diagram (an
// SVG with a column per process), reads the same without JavaScript, and a click on a process
// marks its lines, channels and arrows and nothing else; no byte of the run runs as script.
// Without the browser or the npm package the cases skip, saying why; under valgrind too, where
// the browser would test only the page, which the other builds test already.
#include "harness.hpp"
#include "watching.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace harness;
using namespace watching;
using nlohmann::json;

namespace {

using harness::PrintTo;

std::string browser_unavailable()
{
    if (const char *valgrind = getenv("HARNESS_VALGRIND"); valgrind && *valgrind)
        return "under valgrind the browser would check only the page, which the normal and sanitizer builds check";
    if (std::string(BROWSER).empty())
        return "no chromium was found when the build was configured (Debian package chromium, then configure again)";
    if (std::string(CHECKERS_NODE).empty())
        return "node was not found when the build was configured (Debian packages nodejs and npm)";
    if (!std::filesystem::exists(std::string(CHECKERS_MODULES) + "/puppeteer-core/package.json"))
        return std::string("the npm package puppeteer-core is not in ") + CHECKERS_MODULES +
               " (the build installs it with npm; its output says why it could not)";
    return "";
}

#define NEED_BROWSER()                                                                                   \
    if (std::string why_ = browser_unavailable(); !why_.empty())                                         \
    GTEST_SKIP() << why_

// What the browser found on the page.
json opened(const std::string &page)
{
    Result r = run(CHECKERS_NODE, {.args = {PAGE_CHECK, CHECKERS_MODULES, BROWSER, page}, .timeout = 90});
    EXPECT_TRUE(r.exited(0)) << r.ending() << r.err;
    std::vector<std::string> got = lines(r.out);
    if (got.size() != 1) {
        ADD_FAILURE() << "the browser's check said:\n" << r.out << r.err;
        return json::object();
    }
    return json::parse(got[0]);
}

// Blanks as a browser shows them: one space for each run of them.
std::string collapsed(const std::string &text)
{
    static const std::regex blanks("[ \t\r\n\u00a0]+");
    std::string out = std::regex_replace(text, blanks, " ");
    return out;
}

std::vector<std::string> body(const std::string &report, int number)
{
    std::vector<std::string> all = lines(section(report, number));
    if (!all.empty())
        all.erase(all.begin());
    return all;
}

std::string mistake(const std::string &name) { return std::string(MISTAKES_DIR) + "/" + name + ".x"; }

struct PageCase {
    const char *name;
    std::vector<std::string> command; // "{mistake}" before a name: a program of the corpus
    bool hangs;
    std::vector<std::string> shown;   // besides the report's lines, texts the page must show
};
const PageCase page_cases[] = {
    {"Pipeline", {"/bin/sh", "-c", "echo uno due | cat | wc -w"}, false, {}},
    {"Relay", {"./varnet.x"}, false, {}},
    {"HungOnItsOwnWriteEnd", {"{mistake}hang_own_write_end"}, true, {}},
    {"MarkupInTheArguments",
     {"/bin/echo", "<script>window.osservaRan = 1</script>", "\"><img src=x onerror=\"window.osservaRan = 2\">",
      "'><svg onload='window.osservaRan = 3'>", "</title></style><script>alert(4)</script>", "&amp; &lt;"},
     false,
     {"<script>window.osservaRan = 1</script>", "onerror=\"window.osservaRan = 2\"", "&amp; &lt;"}},
};

class Page : public testing::TestWithParam<PageCase> {};
TEST_P(Page, ShowsTheReportsFactsAndMarksAClickedProcess)
{
    NEED_TRACING();
    NEED_BROWSER();
    const PageCase &c = GetParam();
    TempDir dir;
    std::vector<std::string> args = {"--timeout", c.hangs ? "2" : "30", "--html", dir.file("run.html"), "--"};
    for (const std::string &a : c.command)
        args.push_back(a.rfind("{mistake}", 0) == 0 ? mistake(a.substr(9)) : a);
    auto r = run("osserva.x", {.args = args, .env = {system_path}, .cwd = BIN_DIR, .timeout = 60});
    ASSERT_EQ(r.err.rfind("osserva: the run of ", 0), 0u) << r.err;
    json page = opened(dir.file("run.html"));
    ASSERT_TRUE(page.contains("text")) << page.dump();
    EXPECT_EQ(page["errors"], json::array()) << page["errors"].dump(2);
    EXPECT_EQ(page["dialogs"], json::array());
    EXPECT_TRUE(page["ran"].is_null()) << page["ran"];
    std::string text = collapsed(page["text"]);
    // The text parts need no script: without JavaScript the page reads the same.
    EXPECT_EQ(collapsed(page["text_without_script"]), text);

    // Every process, in the tree and as a column of the diagram, with its report's line.
    std::vector<std::string> roles;
    static const std::regex process_line("^ *(P[.0-9]*) +.*$");
    for (const std::string &line : body(r.err, 1)) {
        std::smatch m;
        if (std::regex_match(line, m, process_line)) {
            roles.push_back(m[1]);
            // The arguments of its first program are cut to what the report's line has room for.
            std::string told = collapsed(line.substr(line.find('P')));
            told = told.substr(0, told.find(" (arguments: "));
            EXPECT_NE(text.find(told), std::string::npos) << line << "\n" << text;
        }
    }
    ASSERT_FALSE(roles.empty()) << r.err;
    EXPECT_EQ(page["tree"].get<std::vector<std::string>>(), roles);
    std::vector<std::string> columns = page["participants"], sorted_roles = roles;
    std::sort(columns.begin(), columns.end());
    std::sort(sorted_roles.begin(), sorted_roles.end());
    EXPECT_EQ(columns, sorted_roles);
    // Every line of the channels and the signals, and every problem's paragraph.
    for (int number : {2, 3})
        for (const std::string &line : body(r.err, number))
            if (line.rfind("Handlers, blocking and waiting", 0) != 0) {
                EXPECT_NE(text.find(collapsed(line)), std::string::npos) << line << "\n" << text;
            }
    std::vector<std::string> paragraphs;
    for (const std::string &line : body(r.err, 5)) {
        if (line[0] == ' ' && !paragraphs.empty())
            paragraphs.back() += line;
        else
            paragraphs.push_back(line);
    }
    for (const std::string &p : paragraphs)
        EXPECT_NE(text.find(collapsed(p)), std::string::npos) << p << "\n" << text;
    EXPECT_EQ(page["problems"].size(), paragraphs.size() - (paragraphs == std::vector<std::string>{"No problems found."}));
    for (const std::string &s : c.shown)
        EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;

    // A click marks what concerns the process, only that, and a second click clears it.
    ASSERT_EQ(page["clicks"].size(), 2 * roles.size());
    for (const json &click : page["clicks"]) {
        std::string role = click["role"];
        ASSERT_FALSE(click.contains("missing")) << click.dump();
        EXPECT_EQ(click["selected"], role);
        bool own_line = false, arrow = false;
        for (const json &h : click["highlighted"]) {
            std::vector<std::string> of;
            std::string roles_of = h["roles"].is_null() ? "" : h["roles"].get<std::string>();
            for (size_t at = 0; at <= roles_of.size();) {
                size_t space = roles_of.find(' ', at);
                of.push_back(roles_of.substr(at, space == std::string::npos ? std::string::npos : space - at));
                at = space == std::string::npos ? roles_of.size() + 1 : space + 1;
            }
            EXPECT_NE(std::find(of.begin(), of.end(), role), of.end()) << role << " marked " << h.dump();
            std::string what = h["what"].is_null() ? "" : h["what"].get<std::string>();
            own_line = own_line || what == "process-" + role;
            arrow = arrow || what.rfind("arrow", 0) == 0;
        }
        EXPECT_TRUE(own_line) << click.dump();
        // Every process but the command was made by a fork, whose arrow ends at it.
        if (role != "P") {
            EXPECT_TRUE(arrow) << click.dump();
        }
        EXPECT_TRUE(click["cleared"].get<bool>()) << click.dump();
    }
}
INSTANTIATE_TEST_SUITE_P(Osserva, Page, testing::ValuesIn(page_cases), case_name);

// A click on the maker of a pipe marks the pipe too: its channel is one of the things marked.
TEST(Osserva, AClickMarksTheProcesssChannels)
{
    NEED_TRACING();
    NEED_BROWSER();
    TempDir dir;
    auto r = run("osserva.x", {.args = {"--no-times", "--html", dir.file("run.html"), "/bin/sh", "-c", "echo x | cat"},
                               .env = {system_path}});
    ASSERT_TRUE(r.exited(0)) << r.ending() << r.err;
    json page = opened(dir.file("run.html"));
    ASSERT_TRUE(page.contains("clicks")) << page.dump();
    for (const json &click : page["clicks"]) {
        bool channel = false;
        for (const json &h : click["highlighted"])
            channel = channel || h["what"] == "channel-0";
        // P made the pipe; P.1 wrote into it and P.2 read from it.
        EXPECT_TRUE(channel) << click.dump();
    }
}

} // namespace
