// The transcripts in docs/ (and the README's) stay true: each one is run on a pseudo-terminal and compared with what the
// program prints there, so a change to a message fails here until the page follows.
//
// A transcript is a ```text block right after a comment that opens with "<!-- transcript". In it:
// - "$ cd DIR" changes the folder for the runs that follow (the blocks start at the project's top
//   folder; build/bin stands for the folder of the build under test).
// - "$ PROGRAM ARGS..." runs one of our programs, given by its path (./build/bin/NAME.x, or ./NAME.x
//   from build/bin), its words split as a shell splits them (single quotes keep a word's blanks);
//   the lines that follow, up to the next "$" line, are what the terminal shows.
//   "$ PROGRAM ARGS... | cat" runs it with its standard output on a pipe instead; the lines are
//   then what came through the pipe, and nothing may come on standard error.
//   "$ PROGRAM ARGS... < FILE" runs it with its standard input from FILE (a path from the folder).
// - "$ echo $?" shows the exit status of the run before it; a run without one must end with 0.
// The comment may add, separated by ';':
// - prompt "P": the program prompts with P, and what follows P on a line is what the user typed (it
//   is fed to the program as its input, and not expected in its output).
// - any order A-B, C-D: lines A to B of the block (counted from 1, "$" lines too) may come in any
//   order among themselves, because the order depends on scheduling; their contents must still match.
// The programs print no process ids or times, so every line is compared byte for byte. Pages are in
// UTF-8; the programs write ISO-8859-1, so a page's a-grave (two bytes there) is compared as the byte 0xE0.
#include "harness.hpp"
#include "texts.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace harness;

namespace {

// Every session runs with the system's own search path (harness::system_path), so that the
// programs found, and the paths that osserva's reports show, are the same for every reader; and
// with NO_COLOR set, since a page shows osserva's report on a terminal without its colours.

// Which programs each page tells about. The README's example is checked like the pages' sessions.
const std::map<std::string, std::vector<std::string>> pages = {
    {"README", {}},
    {"shell", {"ferlo.x"}},
    {"filter", {"pembrel.x", "gandry.x"}},
    {"signals", {"varnet.x", "tolvane.x"}},
    {"pipes", {"wendro.x", "karsk.x", "quorrin.x"}},
    {"alarm", {"torvel.x"}},
    {"osserva", {"osserva.x"}},
};

struct Block {
    std::string page, name;
    std::string error; // what is wrong with the block or its page, if anything
    int line = 0; // where the block starts in its page, for the failure messages
    std::string prompt;
    std::vector<std::pair<int, int>> any_order;
    std::vector<std::string> lines;
};

std::string page_path(const std::string &page)
{
    if (page == "README")
        return std::string(SOURCE_DIR) + "/README.md";
    return std::string(SOURCE_DIR) + "/docs/" + page + ".md";
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The settings of a transcript comment: what comes after "<!-- transcript", up to "-->".
void parse_settings(const std::string &comment, Block &block)
{
    std::string body = comment.substr(std::string("<!-- transcript").size());
    body = body.substr(0, body.find("-->"));
    std::stringstream parts(body);
    std::string part;
    while (std::getline(parts, part, ';')) {
        part = trim(part);
        if (part.rfind(":", 0) == 0)
            part = trim(part.substr(1));
        if (part.rfind("prompt ", 0) == 0) {
            std::string q = trim(part.substr(7));
            if (q.size() < 2 || q.front() != '"' || q.back() != '"')
                throw std::runtime_error("prompt without quotes: " + part);
            block.prompt = q.substr(1, q.size() - 2);
        } else if (part.rfind("any order ", 0) == 0) {
            std::stringstream ranges(part.substr(10));
            std::string range;
            while (std::getline(ranges, range, ',')) {
                int a, b;
                if (sscanf(range.c_str(), " %d-%d", &a, &b) != 2 || a < 1 || b < a)
                    throw std::runtime_error("bad range: " + range);
                block.any_order.push_back({a, b});
            }
        } else if (!part.empty()) {
            throw std::runtime_error("unknown setting: " + part);
        }
    }
}

std::vector<Block> read_blocks(const std::string &page)
{
    std::vector<Block> blocks;
    std::string text;
    try {
        text = read_file(page_path(page));
    } catch (const std::exception &) {
        return blocks; // a page not written yet; EveryProgramHasATranscript tells
    }
    std::vector<std::string> all = lines(text);
    for (size_t i = 0; i + 1 < all.size(); i++) {
        if (all[i].rfind("<!-- transcript", 0) != 0)
            continue;
        Block block{page, "", "", static_cast<int>(i + 2)};
        parse_settings(all[i], block);
        if (all[i + 1] != "```text")
            throw std::runtime_error(page + ".md:" + std::to_string(i + 1) + ": no ```text block after the comment");
        size_t j = i + 2;
        for (; j < all.size() && all[j] != "```"; j++)
            block.lines.push_back(all[j]);
        if (j == all.size())
            throw std::runtime_error(page + ".md: unclosed block at line " + std::to_string(block.line));
        blocks.push_back(block);
        i = j;
    }
    return blocks;
}


// UTF-8 as written in the pages, to the single bytes that the programs write.
std::string latin1(const std::string &utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            throw std::runtime_error("not ISO-8859-1: " + utf8);
        }
    }
    return out;
}

// The words of a command line as a shell splits them: at blanks, except inside single quotes,
// which hold a word's blanks and are themselves taken away ('echo x | cat' is one word).
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> result;
    std::string w;
    bool in_word = false, quoted = false;
    for (char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word)
                result.push_back(w);
            w.clear();
            in_word = false;
        } else {
            w += c;
            in_word = true;
        }
    }
    if (in_word)
        result.push_back(w);
    return result;
}

// A folder of the pages, as the test sees it: build/bin is the bin folder of this build.
std::string real_folder(const std::string &folder)
{
    std::string top = std::string(SOURCE_DIR) + "/build/bin";
    std::string f = std::filesystem::path(folder).lexically_normal().string();
    if (!f.empty() && f.back() == '/')
        f.pop_back();
    if (f.rfind(top, 0) == 0 && (f.size() == top.size() || f[top.size()] == '/'))
        return BIN_DIR + f.substr(top.size());
    return f;
}

std::string join(const std::string &folder, const std::string &path)
{
    return path.front() == '/' ? path : folder + "/" + path;
}

// One run: what it was started with and what the page says it prints.
struct ProgramRun {
    std::string program, folder;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> shown; // the output's lines, as the page shows them
    std::vector<int> group;         // for each line: 0, or the number of its any-order range
    bool ends_with_newline = true;
    bool on_pipe = false; // standard output into "| cat" instead of the terminal
    std::string input_file; // standard input from "< FILE" instead of the terminal
    int status = 0;
    int first_line = 0;
};

std::vector<ProgramRun> runs_of(const Block &block)
{
    std::vector<ProgramRun> runs;
    std::string folder = SOURCE_DIR;
    std::string pending; // a prompt waiting for the line that follows what was typed after it
    auto group_of = [&block](int line) {
        for (size_t g = 0; g < block.any_order.size(); g++)
            if (line >= block.any_order[g].first && line <= block.any_order[g].second)
                return static_cast<int>(g + 1);
        return 0;
    };
    auto finish = [&]() {
        if (!runs.empty() && !pending.empty()) {
            runs.back().shown.push_back(pending);
            runs.back().group.push_back(0);
            runs.back().ends_with_newline = false;
        }
        pending.clear();
    };
    for (size_t i = 0; i < block.lines.size(); i++) {
        const std::string &line = block.lines[i];
        int number = static_cast<int>(i + 1);
        if (line.rfind("$ ", 0) == 0) {
            finish();
            std::vector<std::string> w = words(line.substr(2));
            if (w.size() == 2 && w[0] == "cd") {
                folder = join(folder, w[1]);
            } else if (w.size() == 2 && w[0] == "echo" && w[1] == "$?") {
                if (runs.empty() || i + 1 == block.lines.size())
                    throw std::runtime_error("echo $? needs a run before it and its status after it");
                runs.back().status = std::stoi(block.lines[++i]);
            } else if (!w.empty() && w[0].rfind("./", 0) == 0) {
                ProgramRun run{real_folder(join(folder, w[0])), real_folder(folder)};
                run.on_pipe = w.size() >= 3 && w[w.size() - 2] == "|" && w.back() == "cat";
                bool from_file = w.size() >= 3 && w[w.size() - 2] == "<";
                if (from_file)
                    run.input_file = real_folder(join(folder, w.back()));
                run.args.assign(w.begin() + 1, w.end() - (run.on_pipe || from_file ? 2 : 0));
                run.first_line = number;
                runs.push_back(run);
            } else {
                throw std::runtime_error("a command this test does not know: " + line);
            }
            continue;
        }
        if (runs.empty())
            throw std::runtime_error("output before the first run: " + line);
        ProgramRun &run = runs.back();
        if (!block.prompt.empty() && line.rfind(block.prompt, 0) == 0) {
            run.input += latin1(line.substr(block.prompt.size())) + "\n";
            pending += latin1(block.prompt);
            continue;
        }
        run.shown.push_back(pending + latin1(line));
        run.group.push_back(group_of(number));
        pending.clear();
    }
    finish();
    return runs;
}

// Every block of every page, each named after its page and the programs it runs: "pipes_quorrin".
// The names of the sessions that run gandry say so, and CMake gives those gandry's lock.
std::vector<Block> all_blocks()
{
    std::vector<Block> blocks;
    std::map<std::string, int> taken;
    for (const auto &[page, programs] : pages) {
        std::vector<Block> found;
        try {
            found = read_blocks(page);
        } catch (const std::exception &e) {
            found = {Block{page, "", e.what()}};
        }
        for (auto &b : found) {
            b.name = page;
            try {
                std::vector<std::string> seen;
                for (const ProgramRun &run : b.error.empty() ? runs_of(b) : std::vector<ProgramRun>{}) {
                    std::vector<std::string> programs = {std::filesystem::path(run.program).stem().string()};
                    // A run watched by osserva is named after the program watched too (its first
                    // word that is neither an option nor an option's value), so that a watched
                    // gandry takes gandry's lock.
                    const std::vector<std::string> valued = {"-o", "--json", "--html", "--trace-event", "--timeout",
                                                             "--shake", "--shake-seed"};
                    if (programs[0] == "osserva")
                        for (size_t i = 0; i < run.args.size(); i++) {
                            const std::string &a = run.args[i];
                            if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
                                i++;
                            } else if (a.rfind("-", 0) != 0) {
                                programs.push_back(std::filesystem::path(a).stem().string());
                                break;
                            }
                        }
                    for (const std::string &program : programs)
                        if (std::find(seen.begin(), seen.end(), program) == seen.end()) {
                            seen.push_back(program);
                            b.name += "_" + program;
                        }
                }
            } catch (const std::exception &e) {
                b.error = e.what();
            }
            if (int n = ++taken[b.name]; n > 1)
                b.name += std::to_string(n);
            blocks.push_back(b);
        }
    }
    return blocks;
}

void PrintTo(const Block &b, std::ostream *os) { *os << b.page << ".md:" << b.line; }

} // namespace

// What a terminal shows once a line was drawn over (osserva's progress line during a shake): a
// carriage return goes back to the line's start, "\e[K" erases from there to its end, and what is
// written then stands over what was there.
std::string as_terminal_shows(const std::string &text)
{
    std::string out, line;
    size_t column = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n') {
            out += line + "\n";
            line.clear();
            column = 0;
        } else if (text[i] == '\r') {
            column = 0;
        } else if (text.compare(i, 3, "\033[K") == 0) {
            line.resize(column);
            i += 2;
        } else {
            if (column < line.size())
                line[column] = text[i];
            else
                line += text[i];
            column++;
        }
    }
    return out + line;
}

class Transcript : public testing::TestWithParam<Block> {};
TEST_P(Transcript, MatchesTheProgram)
{
    const Block &block = GetParam();
    ASSERT_EQ(block.error, "") << block.page << ".md, block at line " << block.line;
    std::vector<ProgramRun> runs = runs_of(block);
    ASSERT_FALSE(runs.empty()) << "a transcript that runs nothing";
    for (const ProgramRun &run : runs) {
        SCOPED_TRACE(block.page + ".md, line " + std::to_string(block.line + run.first_line - 1));
        std::vector<std::pair<int, std::string>> files;
        if (!run.input_file.empty())
            files.push_back({0, run.input_file});
        auto r = harness::run(run.program, {.args = run.args, .input = run.input, .env = {system_path, "NO_COLOR=1"},
                                            .cwd = run.folder, .pty = !run.on_pipe, .timeout = 60, .std_files = files});
        if (!run.on_pipe)
            r.out = as_terminal_shows(r.out);
        std::vector<std::string> printed = lines(r.out);
        ASSERT_EQ(printed.size(), run.shown.size()) << "the program printed:\n" << r.out;
        // Lines of one any-order range: each printed line must match one shown line of the range.
        std::vector<bool> used(run.shown.size());
        for (size_t i = 0; i < printed.size(); i++) {
            bool found = false;
            for (size_t j = 0; j < run.shown.size() && !found; j++) {
                bool candidate = run.group[i] == 0 ? j == i : run.group[j] == run.group[i];
                if (candidate && !used[j] && run.shown[j] == printed[i])
                    found = used[j] = true;
            }
            EXPECT_TRUE(found) << "printed line " << i + 1 << ": \"" << printed[i] << "\"\nthe page shows \""
                               << run.shown[i] << "\"\nthe program printed:\n" << r.out;
        }
        if (!printed.empty()) {
            EXPECT_EQ(r.out.back() == '\n', run.ends_with_newline);
        }
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.exited(run.status)) << r.ending();
        EXPECT_FALSE(r.tree_killed);
    }
}
INSTANTIATE_TEST_SUITE_P(Docs, Transcript, testing::ValuesIn(all_blocks()), case_name);

// A page for each folder, and in it a transcript of each program that this build has.
TEST(Docs, EveryProgramHasATranscript)
{
    std::vector<Block> blocks = all_blocks();
    for (const auto &[page, programs] : pages) {
        for (const auto &program : programs) {
            if (!std::filesystem::exists(bin(program)))
                continue;
            bool found = false;
            for (const Block &b : blocks)
                if (b.page == page && b.error.empty())
                    for (const ProgramRun &run : runs_of(b))
                        found = found || run.program == bin(program);
            EXPECT_TRUE(found) << "docs/" << page << ".md has no transcript of " << program;
        }
    }
}

// The README's install command puts every program of this build into PREFIX/bin, under its NAME.x,
// and osserva's manual page into PREFIX/share/man/man1; the list CMake writes of what it installed
// is all that its removal command needs.
TEST(Install, EveryProgramLandsInPrefixBinAndTheManifestRemovesThem)
{
    TempDir prefix;
    auto r = harness::run(CMAKE_COMMAND,
                          {.args = {"--install", BUILD_DIR, "--prefix", prefix.path(), "--strip"}});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    int programs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(BIN_DIR)) {
        std::string installed = prefix.file("bin/" + entry.path().filename().string());
        EXPECT_EQ(access(installed.c_str(), X_OK), 0) << installed;
        programs++;
    }
    EXPECT_GT(programs, 0);
    // osserva's manual page, where man looks for it under the prefix.
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix.file("share/man/man1/osserva.1")));

    // What the README tells a user to run to remove them again.
    std::string manifest = std::string(BUILD_DIR) + "/install_manifest.txt";
    auto removed = harness::run("/bin/sh", {.args = {"-c", "xargs rm -- < '" + manifest + "'"}});
    ASSERT_TRUE(removed.exited(0)) << removed.err;
    EXPECT_TRUE(std::filesystem::is_empty(prefix.file("bin")));
}

// What a terminal shows of a text: its colour sequences ("\x1b[0m") left out.
static std::string without_colours(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find_first_not_of("0123456789;", i + 2);
            if (end != std::string::npos && text[end] == 'm') {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// On a machine without GoogleTest, or without nlohmann's JSON headers, the programs still
// configure and build, as `make run` builds them, and the configuration says in one line why the
// tests (or osserva's JSON forms) are missing and which package gives them; osserva built so says
// what its --json and --trace-event need, and runs without them. It says it the same whether make's output is redirected or a terminal: then make exports
// MAKE_TERMOUT and MAKE_TERMERR (the terminal's name) to what it runs, and CMake colours its
// message, so that the suite run by `make test` on a terminal sees them too. `make run` is run on
// a copy of the sources, as a newcomer runs it: its quiet build names only programs, each one in
// build/bin as NAME.x, and it ends in the shell, which `exit` ends.
TEST(Build, ProgramsBuildWithoutGoogleTestOrTheJsonHeaders)
{
    TempDir tree;
    for (const auto &entry : std::filesystem::directory_iterator(SOURCE_DIR)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("build", 0) != 0 && name != ".git")
            std::filesystem::copy(entry.path(), tree.file(name), std::filesystem::copy_options::recursive);
    }
    const std::vector<std::vector<std::string>> environments = {
        {"MAKE_TERMOUT", "MAKE_TERMERR"}, {"MAKE_TERMOUT=/dev/pts/0", "MAKE_TERMERR=/dev/pts/0"}};
    for (const auto &env : environments) {
        auto configure = harness::run(CMAKE_COMMAND, {.args = {"-S", tree.path(), "-B", tree.file("build"),
                                                               "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                                               "-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON"},
                                                      .env = env,
                                                      .timeout = 120});
        ASSERT_TRUE(configure.exited(0)) << env[0] << "\n" << configure.out << configure.err;
        EXPECT_NE(without_colours(configure.err)
                      .find("GoogleTest not found: the tests are left out; make test needs it "
                            "(Debian package libgtest-dev)\n"),
                  std::string::npos)
            << env[0] << "\n" << configure.err;
        EXPECT_NE(without_colours(configure.err)
                      .find("nlohmann's JSON headers not found: osserva is built without --json and --trace-event "
                            "(Debian package nlohmann-json3-dev)\n"),
                  std::string::npos)
            << env[0] << "\n" << configure.err;
    }

    // A make of its own, not a part of the one that may be running this suite.
    auto make = harness::run("/usr/bin/make", {.args = {"run", "JOBS=4"},
                                              .input = "exit\n",
                                              .env = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKE_TERMOUT", "MAKE_TERMERR"},
                                              .cwd = tree.path(),
                                              .timeout = 110});
    ASSERT_TRUE(make.exited(0)) << make.out << make.err;
    int built = 0;
    // The shell's last prompt stands before what make says once the shell has ended: its input
    // is no terminal here, so nothing of it is echoed.
    for (std::string line : lines(make.out))
        if (line.erase(0, line.find_first_not_of('>')).rfind("built ", 0) == 0) {
            EXPECT_TRUE(std::filesystem::exists(tree.file("build/bin/" + line.substr(6) + ".x")))
                << "make run says \"" << line << "\", which is no program:\n" << make.out;
            built++;
        }
    for (const auto &entry : std::filesystem::directory_iterator(BIN_DIR))
        EXPECT_TRUE(std::filesystem::exists(tree.file("build/bin/" + entry.path().filename().string())))
            << entry.path().filename();
    EXPECT_EQ(built, std::distance(std::filesystem::directory_iterator(BIN_DIR), std::filesystem::directory_iterator()))
        << make.out;
    EXPECT_NE(make.out.find("ferlo.x in build/bin (the sources are ../..; exit leaves the shell and goes back to them)\n>"),
              std::string::npos)
        << make.out;
    EXPECT_FALSE(std::filesystem::exists(tree.file("build/tests")));

    std::string osserva = tree.file("build/bin/osserva.x");
    for (const std::string form : {"--json", "--trace-event"}) {
        auto refused = harness::run(osserva, {.args = {form, tree.file("run.json"), "/bin/true"}});
        EXPECT_TRUE(refused.exited(2)) << refused.ending();
        EXPECT_EQ(refused.err, "osserva.x: " + form + " needs nlohmann's JSON headers, which this build of osserva was "
                               "made without: install them (Debian package nlohmann-json3-dev) and build again\n");
        EXPECT_FALSE(std::filesystem::exists(tree.file("run.json")));
    }
    auto watched = harness::run(osserva, {.args = {"--no-times", "/bin/sh", "-c", "exit 3"}});
    EXPECT_TRUE(watched.exited(3)) << watched.err;
    EXPECT_NE(watched.err.find("P       exited with status 3; exec /bin/sh"), std::string::npos) << watched.err;
}

// The diagrams in docs/ stay true as well. A diagram is a ```mermaid block right after a comment
// "<!-- diagram osserva.x --mermaid --no-times ./PROGRAM ARGS... -->": the block must be exactly
// what that command, run from build/bin, writes (on standard error; the program's own output is
// not part of the diagram). Each is named after its page and the program watched: "osserva_varnet".
namespace {

struct Diagram {
    std::string page, name, error;
    int line = 0;
    std::vector<std::string> args; // after osserva.x
    std::string text;
};

std::vector<Diagram> all_diagrams()
{
    std::vector<Diagram> diagrams;
    std::map<std::string, int> taken;
    for (const auto &[page, programs] : pages) {
        std::string text;
        try {
            text = read_file(page_path(page));
        } catch (const std::exception &) {
            continue;
        }
        std::vector<std::string> all = lines(text);
        for (size_t i = 0; i + 1 < all.size(); i++) {
            const std::string opening = "<!-- diagram osserva.x ";
            if (all[i].rfind(opening, 0) != 0)
                continue;
            Diagram d{page, page, "", static_cast<int>(i + 2)};
            std::string command = all[i].substr(opening.size());
            command = command.substr(0, command.find("-->"));
            d.args = words(command);
            for (const std::string &a : d.args)
                if (a.rfind("-", 0) != 0) {
                    d.name += "_" + std::filesystem::path(a).stem().string();
                    break;
                }
            if (all[i + 1] != "```mermaid")
                d.error = "no ```mermaid block after the comment";
            size_t j = i + 2;
            for (; j < all.size() && all[j] != "```"; j++)
                d.text += all[j] + "\n";
            if (j == all.size())
                d.error = "unclosed block";
            if (int n = ++taken[d.name]; n > 1)
                d.name += std::to_string(n);
            diagrams.push_back(d);
            i = j;
        }
    }
    return diagrams;
}

void PrintTo(const Diagram &d, std::ostream *os) { *os << d.page << ".md:" << d.line; }

} // namespace

class Diagrams : public testing::TestWithParam<Diagram> {};
TEST_P(Diagrams, MatchOsserva)
{
    const Diagram &d = GetParam();
    ASSERT_EQ(d.error, "") << d.page << ".md, block at line " << d.line;
    auto r = harness::run("osserva.x", {.args = d.args, .env = {system_path}, .cwd = BIN_DIR, .timeout = 60});
    EXPECT_EQ(r.err, d.text) << d.page << ".md, block at line " << d.line;
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_MERMAID_PARSES(d.text);
}
INSTANTIATE_TEST_SUITE_P(Docs, Diagrams, testing::ValuesIn(all_diagrams()),
                         [](const auto &info) { return info.param.name; });

// Every ```mermaid block of every page, drawn by hand or by osserva, is one that Mermaid's parser
// reads as written, as the sites that show the pages draw it. All in one start of the checker.
TEST(Docs, EveryMermaidBlockParses)
{
    if (std::string why = mermaid_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    std::vector<std::string> where, diagrams;
    for (const auto &[page, programs] : pages) {
        std::vector<std::string> all = lines(read_file(page_path(page)));
        for (size_t i = 0; i < all.size(); i++) {
            if (all[i] != "```mermaid")
                continue;
            where.push_back(page + ".md, block at line " + std::to_string(i + 2));
            diagrams.emplace_back();
            for (i++; i < all.size() && all[i] != "```"; i++)
                diagrams.back() += all[i] + "\n";
        }
    }
    ASSERT_FALSE(diagrams.empty()) << "no ```mermaid block in the pages";
    std::vector<std::string> errors = mermaid_errors(diagrams);
    for (size_t i = 0; i < diagrams.size(); i++)
        EXPECT_EQ(errors[i], "") << where[i] << ":\n" << diagrams[i];
}

// Each program's page glosses in English every line that the program can print, in a table right
// after a comment "<!-- glossary PROGRAM.x -->": a row "| `the line as printed` | what it says |".
// In a line, N stands for a number, and TEXT, REASON (the system's description of an error),
// PATH, WHAT and USER for the words that the program puts there. The lines a program can print
// are the ones its suites expect: the texts of texts.hpp, and the reports (label, ": ", REASON)
// whose labels the suites give to harness::report. So a table may gloss only what the programs
// really print, must gloss all of it, and every line of a page's sessions that its programs
// printed must match a row.
namespace {

// A number that no text holds, turned into N once the text is built.
constexpr int any = 1234567;

struct Speaker {
    std::vector<std::string> texts;  // from texts.hpp, each with its newline
    std::vector<std::string> suites; // the files under tests/ whose reports are the program's
    // The program passes on what other programs print (the shell its commands', the filters
    // sort's): only the lines of its sessions that are its own texts need a row.
    bool relays_others = false;
};

const std::map<std::string, Speaker> &speakers()
{
    using namespace texts;
    static const std::map<std::string, Speaker> all = {
        {"ferlo.x",
         {{ferlo::cant_execute, ferlo::cant_create, ferlo::too_many_arguments, ferlo::line_too_long, ferlo::null_byte},
          {"ferlo_test.cpp"},
          true}},
        {"pembrel.x", {{texts::own_pipe("PATH")}, {"pembrel_test.cpp", "filters_test.cpp"}, true}},
        {"gandry.x",
         {{gandry::in_use("PATH"), gandry::not_private("PATH"), gandry::own_fifo("PATH"),
           gandry::owned("PATH", "WHAT", "USER", false), gandry::owned("PATH", "WHAT", "root", true)},
          {"gandry_test.cpp", "filters_test.cpp"},
          true}},
        {"varnet.x",
         {{varnet::registers, varnet::created, varnet::first_sends, varnet::second_registers, varnet::relays,
           varnet::waits, varnet::handled, varnet::leaves, report_10, child_exited_early(any, any),
           child_killed_early(any, any)},
          {"varnet_test.cpp", "support/relay.hpp"}}},
        {"tolvane.x",
         {{tolvane::registers, tolvane::created, tolvane::first_registers, tolvane::second_registers, tolvane::asks,
           tolvane::first_waits, tolvane::passes_question, tolvane::answers, tolvane::passes_answer, tolvane::waits,
           tolvane::woken, tolvane::leaves, report_10, report_12, child_exited_early(any, any),
           child_killed_early(any, any)},
          {"tolvane_test.cpp", "support/relay.hpp"}}},
        {"wendro.x",
         {{parent_forks, parent_writes, child_received, child_received_nothing},
          {"wendro_test.cpp", "support/pipes.hpp"}}},
        {"karsk.x",
         {{karsk_reads("N"), karsk_read(any, "TEXT"), karsk_end_of_file, karsk_usage}, {"karsk_test.cpp"}}},
        {"quorrin.x", {{parent_forks, parent_writes}, {"quorrin_test.cpp", "support/pipes.hpp"}}},
        {"torvel.x",
         {{torvel_goes_to_sleep(any), torvel_wakes, torvel_rested, torvel_usage}, {"torvel_test.cpp"}}},
    };
    return all;
}

// The labels that a suite gives to harness::report, as written in its source ("fork() fallita\n").
std::vector<std::string> labels_in(const std::string &suite)
{
    std::string source = read_file(std::string(SOURCE_DIR) + "/tests/" + suite);
    std::vector<std::string> found;
    const std::string call = "report(\"";
    for (size_t at = source.find(call); at != std::string::npos; at = source.find(call, at + 1)) {
        std::string label;
        size_t i = at + call.size();
        for (; i < source.size() && source[i] != '"'; i++) {
            if (source[i] == '\\' && i + 1 < source.size()) {
                char e = source[++i];
                if (e != 'n' && e != '\\' && e != '"')
                    throw std::runtime_error(suite + ": a label with an escape this test does not know");
                label += e == 'n' ? '\n' : e;
            } else {
                label += source[i];
            }
        }
        if (std::find(found.begin(), found.end(), label) == found.end())
            found.push_back(label);
    }
    return found;
}

// Every line the program can print, without its newline, with the placeholders of the tables.
std::vector<std::string> known_lines(const std::string &program)
{
    const Speaker &s = speakers().at(program);
    std::vector<std::string> texts = s.texts;
    for (const std::string &suite : s.suites)
        for (const std::string &label : labels_in(suite))
            texts.push_back(label + ": REASON\n");
    std::vector<std::string> known;
    for (std::string text : texts) {
        for (size_t at; (at = text.find(std::to_string(any))) != std::string::npos;)
            text.replace(at, std::to_string(any).size(), "N");
        for (const std::string &line : lines(text))
            if (std::find(known.begin(), known.end(), line) == known.end())
                known.push_back(line);
    }
    return known;
}

struct Row {
    std::string line, gloss;
    int number = 0; // its line in the page
};

// The glossary of the program in its page; error tells what is wrong with it, if anything.
std::vector<Row> glossary(const std::string &page, const std::string &program, std::string &error)
{
    std::vector<std::string> all = lines(read_file(page_path(page)));
    std::vector<Row> rows;
    int tables = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i] != "<!-- glossary " + program + " -->")
            continue;
        tables++;
        size_t j = i + 1;
        if (j + 1 >= all.size() || all[j].rfind("| ", 0) != 0 || all[j + 1].rfind("|--", 0) != 0) {
            error = page + ".md:" + std::to_string(i + 1) + ": no table after the comment";
            return rows;
        }
        for (j += 2; j < all.size() && all[j].rfind("|", 0) == 0; j++) {
            const std::string &r = all[j];
            size_t end = r.find("` |", 3);
            std::string gloss = end == std::string::npos ? "" : trim(r.substr(end + 3));
            if (r.rfind("| `", 0) != 0 || gloss.size() < 2 || gloss.back() != '|' || trim(gloss.substr(0, gloss.size() - 1)).empty()) {
                error = page + ".md:" + std::to_string(j + 1) + ": not a row | `line` | gloss |: " + r;
                return rows;
            }
            rows.push_back({latin1(r.substr(3, end - 3)), trim(gloss.substr(0, gloss.size() - 1)), static_cast<int>(j + 1)});
        }
    }
    if (tables != 1)
        error = page + ".md has " + std::to_string(tables) + " glossaries of " + program + ", not one";
    return rows;
}

// A table's line as a pattern for the lines printed: each placeholder, a whole word, stands for
// what the program puts there.
std::regex pattern(const std::string &line)
{
    static const std::map<std::string, std::string> holes = {
        {"N", "-?[0-9]+"}, {"TEXT", ".*"}, {"REASON", ".+"}, {"PATH", ".+"}, {"WHAT", ".+"}, {"USER", ".+"}};
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string re;
    for (size_t i = 0; i < line.size();) {
        bool hole = false;
        if (i == 0 || !word(line[i - 1]))
            for (const auto &[name, what] : holes)
                if (line.compare(i, name.size(), name) == 0 &&
                    (i + name.size() == line.size() || !word(line[i + name.size()]))) {
                    re += what;
                    i += name.size();
                    hole = true;
                    break;
                }
        if (hole)
            continue;
        if (std::strchr("\\^$.|?*+()[]{}", line[i]))
            re += '\\';
        re += line[i++];
    }
    return std::regex(re);
}

struct GlossaryCase {
    std::string name, page, program;
};

std::vector<GlossaryCase> glossary_cases()
{
    std::vector<GlossaryCase> cases;
    for (const auto &[page, programs] : pages)
        for (const std::string &program : programs)
            if (speakers().count(program))
                cases.push_back({page + "_" + std::filesystem::path(program).stem().string(), page, program});
    return cases;
}

void PrintTo(const GlossaryCase &c, std::ostream *os) { *os << c.page << ".md, " << c.program; }

} // namespace

// The program's table glosses only lines that it prints, each once, and every line it can print
// is glossed in its page (a line that two programs of a page share, such as the report of karsk's
// read in a run of quorrin, may be glossed in the other one's table).
class Glossary : public testing::TestWithParam<GlossaryCase> {};
TEST_P(Glossary, GlossesEveryLineTheProgramPrints)
{
    const GlossaryCase &c = GetParam();
    std::string error;
    std::vector<Row> rows = glossary(c.page, c.program, error);
    ASSERT_EQ(error, "");
    std::vector<std::string> known = known_lines(c.program);
    std::vector<std::string> seen;
    for (const Row &row : rows) {
        EXPECT_NE(std::find(known.begin(), known.end(), row.line), known.end())
            << c.page << ".md:" << row.number << ": " << c.program << " never prints \"" << row.line << "\"";
        EXPECT_EQ(std::find(seen.begin(), seen.end(), row.line), seen.end())
            << c.page << ".md:" << row.number << ": glossed twice: \"" << row.line << "\"";
        seen.push_back(row.line);
    }
    for (const std::string &program : pages.at(c.page))
        if (program != c.program && speakers().count(program))
            for (const Row &row : glossary(c.page, program, error))
                seen.push_back(row.line);
    for (const std::string &line : known)
        EXPECT_NE(std::find(seen.begin(), seen.end(), line), seen.end())
            << c.page << ".md glosses nowhere the line \"" << line << "\" of " << c.program;
}
INSTANTIATE_TEST_SUITE_P(Docs, Glossary, testing::ValuesIn(glossary_cases()),
                         [](const auto &info) { return info.param.name; });

// Every line that a page's programs print in its sessions, run directly or watched by osserva (up
// to its report), matches a row of the page's tables. The lines of a program that passes on other
// programs' output count when they are one of its own texts.
TEST(Docs, EverySessionLineIsGlossed)
{
    for (const auto &[page, programs] : pages) {
        std::vector<std::pair<std::string, std::regex>> rows;
        for (const std::string &program : programs) {
            if (!speakers().count(program))
                continue;
            std::string error;
            for (const Row &row : glossary(page, program, error))
                rows.push_back({row.line, pattern(row.line)});
        }
        if (rows.empty())
            continue;
        for (const Block &block : all_blocks()) {
            if (block.page != page || !block.error.empty())
                continue;
            for (const ProgramRun &run : runs_of(block)) {
                std::string program = std::filesystem::path(run.program).filename().string();
                bool watched = program == "osserva.x";
                if (watched)
                    for (const std::string &a : run.args)
                        if (a.rfind("-", 0) != 0) {
                            program = std::filesystem::path(a).filename().string();
                            break;
                        }
                if (std::find(programs.begin(), programs.end(), program) == programs.end())
                    continue;
                const Speaker &speaker = speakers().at(program);
                std::vector<std::regex> own;
                if (speaker.relays_others)
                    for (const std::string &line : known_lines(program))
                        own.push_back(pattern(line));
                for (const std::string &shown : run.shown) {
                    if (watched && shown.rfind("osserva: the run of ", 0) == 0)
                        break;
                    auto matches = [&shown](const std::regex &re) { return std::regex_match(shown, re); };
                    if (speaker.relays_others && std::none_of(own.begin(), own.end(), matches))
                        continue; // what a command or sort printed
                    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                            [&](const auto &row) { return std::regex_match(shown, row.second); }))
                        << page << ".md, block at line " << block.line << ": \"" << shown << "\" of " << program
                        << " is glossed in no table of the page";
                }
            }
        }
    }
}

// docs/mistakes.md shows, under each mistake, what osserva.x --check says of its program: the
// block after each "<!-- osserva paragraph: NAME -->" must be that run, from build/bin, with the
// program's output on /dev/null, and its status. The page's /tmp/fifo stands for a FIFO path in a
// fresh folder (the folding of the paragraph follows the path's length, so lines are compared
// joined).
namespace {

struct Paragraph {
    std::string name;
    std::vector<std::string> lines; // the block's, between its fences
};
void PrintTo(const Paragraph &p, std::ostream *os) { *os << "mistakes.md, " << p.name; }

std::vector<Paragraph> mistake_paragraphs()
{
    std::vector<Paragraph> out;
    std::vector<std::string> all = lines(read_file(std::string(SOURCE_DIR) + "/docs/mistakes.md"));
    const std::string opening = "<!-- osserva paragraph: ";
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].rfind(opening, 0) != 0)
            continue;
        Paragraph p{all[i].substr(opening.size(), all[i].find(" -->") - opening.size()), {}};
        size_t b = i + 1;
        while (b < all.size() && all[b] != "```text" && all[b].rfind(opening, 0) != 0)
            b++;
        for (size_t k = b + 1; b < all.size() && all[b] == "```text" && k < all.size() && all[k] != "```"; k++)
            p.lines.push_back(all[k]);
        out.push_back(p);
    }
    return out;
}

class MistakeParagraphs : public testing::TestWithParam<Paragraph> {};
TEST_P(MistakeParagraphs, AreWhatOsservaSays)
{
    const Paragraph &p = GetParam();
    TempDir dir;
    bool fifo = p.name.rfind("hang_fifo_open", 0) == 0;
    std::string command = "$ ./osserva.x --check --no-times --timeout 2 ../tests/mistakes/" + p.name + ".x" +
                          (fifo ? " /tmp/fifo" : "") + " > /dev/null";
    ASSERT_GE(p.lines.size(), 4u) << "no ```text block after the comment";
    EXPECT_EQ(p.lines[0], "$ cd build/bin");
    EXPECT_EQ(p.lines[1], command);
    std::vector<std::string> args = {"--check", "--no-times", "--timeout", "2", "../tests/mistakes/" + p.name + ".x"};
    if (fifo)
        args.push_back(dir.file("fifo"));
    auto r = harness::run("osserva.x", {.args = args, .env = {system_path}, .cwd = BIN_DIR, .timeout = 60});
    std::string shown;
    for (size_t i = 2; i + 2 < p.lines.size(); i++)
        shown += p.lines[i] + "\n";
    auto joined = [&](std::string text) {
        for (size_t at = text.find("\n    "); at != std::string::npos; at = text.find("\n    ", at))
            text.replace(at, 5, " ");
        size_t at = fifo ? text.find(dir.file("fifo")) : std::string::npos;
        return at == std::string::npos ? text : text.replace(at, dir.file("fifo").size(), "/tmp/fifo");
    };
    EXPECT_EQ(joined(r.err), joined(shown));
    EXPECT_EQ(p.lines[p.lines.size() - 2], "$ echo $?");
    EXPECT_TRUE(r.exited(std::stoi(p.lines.back()))) << r.ending();
}
INSTANTIATE_TEST_SUITE_P(Docs, MistakeParagraphs, testing::ValuesIn(mistake_paragraphs()),
                         [](const auto &info) { return info.param.name; });

// The races' shakes: the block after each "<!-- osserva shake: NAME -->" is a shake of the race
// run as the block's command says. Its runs differ from shake to shake, so the report's first
// lines (the shake itself) are compared, and the run must find a race (status 1) as the page's did.
std::vector<Paragraph> shake_paragraphs()
{
    std::vector<Paragraph> out;
    std::vector<std::string> all = lines(read_file(std::string(SOURCE_DIR) + "/docs/mistakes.md"));
    const std::string opening = "<!-- osserva shake: ";
    for (size_t i = 0; i + 1 < all.size(); i++) {
        if (all[i].rfind(opening, 0) != 0)
            continue;
        Paragraph p{all[i].substr(opening.size(), all[i].find(" -->") - opening.size()), {}};
        for (size_t k = i + 2; all[i + 1] == "```text" && k < all.size() && all[k] != "```"; k++)
            p.lines.push_back(all[k]);
        out.push_back(p);
    }
    return out;
}

class ShakeParagraphs : public testing::TestWithParam<Paragraph> {};
TEST_P(ShakeParagraphs, AreAShakeThatFindsTheRace)
{
    const Paragraph &p = GetParam();
    ASSERT_GE(p.lines.size(), 8u) << "no ```text block after the comment";
    EXPECT_EQ(p.lines[0], "$ cd build/bin");
    std::vector<std::string> words;
    std::istringstream command(p.lines[1]);
    for (std::string w; command >> w;)
        words.push_back(w);
    ASSERT_GE(words.size(), 4u);
    EXPECT_EQ(words[1], "./osserva.x");
    EXPECT_EQ(words[words.size() - 3], "../tests/mistakes/" + p.name + ".x");
    EXPECT_EQ(words.back(), "/dev/null");
    std::vector<std::string> args(words.begin() + 2, words.end() - 2);
    auto r = harness::run("osserva.x", {.args = args, .env = {system_path, "NO_COLOR=1"}, .cwd = BIN_DIR, .timeout = 120});
    std::vector<std::string> said = lines(r.err);
    ASSERT_GE(said.size(), 4u) << r.err;
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(said[i], p.lines[2 + i]);
    const std::string race = " outcomes: the runs did not all give the same, so the program has a race.";
    EXPECT_TRUE(said[3].ends_with(race)) << said[3];
    EXPECT_TRUE(p.lines[5].ends_with(race)) << p.lines[5];
    EXPECT_EQ(p.lines[p.lines.size() - 2], "$ echo $?");
    EXPECT_EQ(p.lines.back(), "1");
    EXPECT_TRUE(r.exited(1)) << r.ending() << "\n" << r.err;
}
INSTANTIATE_TEST_SUITE_P(Docs, ShakeParagraphs, testing::ValuesIn(shake_paragraphs()),
                         [](const auto &info) { return info.param.name; });

} // namespace
