// osserva.x as a tool of the system: --help and -h tell its usage and every option on standard
// output, --version the project's version, and its manual page renders without a warning and
// names every option that --help lists, so that the two stay in step as options come.
#include "harness.hpp"
#include "texts.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace harness;

namespace {

// What the program prints for options it does not know (the tests of its errors expect it too).
const std::string usage_line = texts::osserva::usage;

// The options that a help text lists: the words that open its lines "  -x, --long   what it does".
std::vector<std::string> listed_options(const std::string &help)
{
    std::vector<std::string> options;
    static const std::regex row("^  (-[^ ,]*)(, (-[^ ]+))? .*");
    for (const std::string &line : lines(help)) {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        options.push_back(m[1]);
        if (m[3].matched)
            options.push_back(m[3]);
    }
    return options;
}

std::string help_text()
{
    return run("osserva.x", {.args = {"--help"}}).out;
}

// The page as man shows it on an 80-column terminal, in plain ASCII; man's own complaints and
// groff's warnings on standard error. Empty out: no man on this machine.
Result rendered()
{
    for (const char *man : {"/usr/bin/man", "/bin/man"})
        if (std::filesystem::exists(man))
            return run(man, {.args = {"--warnings", "-l", MAN_PAGE},
                             .env = {"MANWIDTH=80", "LC_ALL=C", "MANPAGER=cat", "PAGER=cat", "MAN_KEEP_FORMATTING"},
                             .timeout = 60});
    return {};
}

#define NEED_MAN()                                                                                       \
    if (!std::filesystem::exists("/usr/bin/man") && !std::filesystem::exists("/bin/man"))                \
    GTEST_SKIP() << "man is not installed (apt-get install man-db groff-base): the page cannot be rendered"

struct HelpCase {
    const char *name;
    std::vector<std::string> args;
};
const HelpCase help_cases[] = {
    {"Long", {"--help"}},
    {"Short", {"-h"}},
    {"AfterAnOption", {"--no-times", "--help"}},
};
// The help and the version that cannot be written (a full disk, standard output closed) end with
// 1 and say why, for each way standard output can fail.
struct UnwrittenCase {
    const char *name;
    const char *option;
    harness::UnwritableCase output;
};
const UnwrittenCase unwritten_cases[] = {
    {"HelpFullDisk", "--help", unwritable_cases[0]},
    {"HelpClosed", "--help", unwritable_cases[1]},
    {"VersionFullDisk", "--version", unwritable_cases[0]},
    {"VersionClosed", "--version", unwritable_cases[1]},
};

using harness::PrintTo;

} // namespace

// Asked for, the help is no error: standard output, status 0, the usage line of the errors first,
// then each option of today, and nothing is run.
class Help : public testing::TestWithParam<HelpCase> {};
TEST_P(Help, PrintsTheUsageAndEveryOption)
{
    auto r = run("osserva.x", {.args = GetParam().args, .env = {"PATH=/nonexistent"}});
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_EQ(r.out.substr(0, usage_line.size()), usage_line);
    EXPECT_EQ(listed_options(r.out),
              (std::vector<std::string>{"--mermaid", "--no-times", "--all", "--check", "-o", "--json", "--html", "--trace-event", "--color=WHEN", "--timeout",
                                        "--shake", "--shake-seed", "--", "-h", "--help", "--version"}))
        << r.out;
}
INSTANTIATE_TEST_SUITE_P(OsservaCli, Help, testing::ValuesIn(help_cases), case_name);

class Unwritten : public testing::TestWithParam<UnwrittenCase> {};
TEST_P(Unwritten, EndsWithOne)
{
    const UnwrittenCase &c = GetParam();
    auto r = run("osserva.x", {.args = {c.option}, .std_files = {{1, c.output.file}}});
    EXPECT_EQ(r.err, "osserva.x: standard output: " + std::string(strerror(c.output.error)) + "\n");
    EXPECT_TRUE(r.exited(1)) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(OsservaCli, Unwritten, testing::ValuesIn(unwritten_cases), case_name);

// The usage line of the help is the one that wrong options get, on standard error with status 2,
// after the line that names the word that was wrong.
TEST(OsservaCli, HelpOpensWithTheUsageOfTheErrors)
{
    auto wrong = run("osserva.x", {.args = {"--colour", "true"}});
    EXPECT_EQ(wrong.err, "osserva.x: unknown option '--colour'\n" + usage_line);
    EXPECT_TRUE(wrong.exited(2)) << wrong.ending();
    EXPECT_EQ(lines(help_text()).at(0) + "\n", usage_line);
}

// The usage of docs/osserva.md, the block that opens "osserva.x [", names every option that
// --help lists, and no other.
TEST(OsservaCli, DocsPageNamesEveryOptionOfHelp)
{
    std::string page = read_file(DOCS_PAGE);
    size_t from = page.find("```\nosserva.x [");
    ASSERT_NE(from, std::string::npos);
    size_t to = page.find("```\n", from + 4);
    ASSERT_NE(to, std::string::npos);
    std::vector<std::string> named;
    static const std::regex option("(^|[ \\[|])(-[^ \\]|\\n]*)");
    std::string usage = page.substr(from + 4, to - from - 4);
    for (std::sregex_iterator m(usage.begin(), usage.end(), option), end; m != end; ++m)
        if (std::find(named.begin(), named.end(), (*m)[2].str()) == named.end())
            named.push_back((*m)[2]);
    std::vector<std::string> options = listed_options(help_text());
    ASSERT_FALSE(options.empty());
    std::sort(named.begin(), named.end());
    std::sort(options.begin(), options.end());
    EXPECT_EQ(named, options) << "the page's usage against the options of --help:\n" << usage;
}

// The version is the project's, as CMake gives it, and asking for it is no error. It needs no
// strace: nothing is run.
TEST(OsservaCli, VersionIsTheProjects)
{
    ASSERT_TRUE(std::regex_match(std::string(PROJECT_VERSION), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
        << PROJECT_VERSION;
    auto r = run("osserva.x", {.args = {"--version"}, .env = {"PATH=/nonexistent"}});
    EXPECT_EQ(r.out, std::string("osserva.x (processi) ") + PROJECT_VERSION + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0)) << r.ending();
}

// man renders the page without a complaint, with the sections of the system's own pages, in
// their order, and the pages it refers to.
TEST(OsservaCli, ManPageRendersWithoutWarnings)
{
    NEED_MAN();
    auto r = rendered();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0)) << r.ending();
    // groff with every warning on, beyond the ones man asks for.
    if (std::filesystem::exists("/usr/bin/groff")) {
        auto strict = run("/usr/bin/groff", {.args = {"-man", "-ww", "-z", MAN_PAGE}});
        EXPECT_EQ(strict.err, "");
        EXPECT_TRUE(strict.exited(0)) << strict.ending();
    }
    size_t at = 0;
    for (const char *heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
        size_t found = r.out.find("\n" + std::string(heading) + "\n", at);
        EXPECT_NE(found, std::string::npos) << "no " << heading << " after the sections before it:\n" << r.out;
        at = found == std::string::npos ? at : found;
    }
    std::string see_also = r.out.substr(at);
    for (const char *page : {"strace(1)", "pipe(2)", "signal(7)"})
        EXPECT_NE(see_also.find(page), std::string::npos) << page << " missing from SEE ALSO:\n" << see_also;
}

// The page tells the sections of the report, the last one too, and which signals sent to osserva
// end the run and what the run then gets: the same signal (a SIGTERM is passed on as SIGTERM).
TEST(OsservaCli, ManPageTellsWhatWentWrongAndTheSignalsThatEndARun)
{
    NEED_MAN();
    auto r = rendered();
    ASSERT_TRUE(r.exited(0)) << r.ending() << r.err;
    std::string text = std::regex_replace(r.out, std::regex("[ \n]+"), " ");
    size_t from = text.find(" DESCRIPTION "), to = text.find(" OPTIONS ");
    ASSERT_NE(from, std::string::npos) << r.out;
    ASSERT_NE(to, std::string::npos) << r.out;
    std::string description = text.substr(from, to - from);
    for (const char *section : {" Processes ", " Channels ", " Signals ", " Timeline ", " What went wrong "})
        EXPECT_NE(description.find(section), std::string::npos) << section << " missing:\n" << description;
    // A signal sent to osserva reaches the command as that same signal; force only for osserva's
    // own reasons, a second interrupt among them.
    EXPECT_NE(description.find("is passed on to the command"), std::string::npos) << description;
    EXPECT_NE(description.find("a second SIGINT, SIGTERM, SIGQUIT or SIGHUP sent to osserva.x itself"), std::string::npos)
        << description;
}

// Every option that --help lists opens an entry of the page's OPTIONS ("-o FILE", "-h, --help"),
// and the page has no option that --help does not list.
TEST(OsservaCli, ManPageNamesEveryOptionOfHelp)
{
    NEED_MAN();
    auto r = rendered();
    ASSERT_TRUE(r.exited(0)) << r.ending() << r.err;
    size_t from = r.out.find("\nOPTIONS\n"), to = r.out.find("\nEXIT STATUS\n");
    ASSERT_NE(from, std::string::npos) << r.out;
    ASSERT_NE(to, std::string::npos) << r.out;
    std::vector<std::string> entries;
    static const std::regex entry("^       (-[^ ,]*)(, (-[^ ]+))?( .*)?");
    for (const std::string &line : lines(r.out.substr(from, to - from))) {
        std::smatch m;
        if (std::regex_match(line, m, entry)) {
            entries.push_back(m[1]);
            if (m[3].matched)
                entries.push_back(m[3]);
        }
    }
    std::vector<std::string> options = listed_options(help_text());
    ASSERT_FALSE(options.empty());
    std::sort(entries.begin(), entries.end());
    std::sort(options.begin(), options.end());
    EXPECT_EQ(entries, options) << "the page's options against those of --help:\n" << r.out.substr(from, to - from);
}
