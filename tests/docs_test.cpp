// The transcripts in docs/ (and the README's) stay true: each one is run on a pseudo-terminal and compared with what the
// program prints there, so a change to a message fails here until the page follows.
//
// A transcript is a ```text block right after a comment that opens with "<!-- transcript". In it:
// - "$ cd DIR" changes the folder for the runs that follow (the blocks start at the project's top
//   folder; build/bin stands for the folder of the build under test).
// - "$ PROGRAM ARGS..." runs one of our programs, given by its path (./build/bin/NAME.x, or ./NAME.x
//   from build/bin); the lines that follow, up to the next "$" line, are what the terminal shows.
//   "$ PROGRAM ARGS... | cat" runs it with its standard output on a pipe instead; the lines are
//   then what came through the pipe, and nothing may come on standard error.
// - "$ echo $?" shows the exit status of the run before it; a run without one must end with 0.
// The comment may add, separated by ';':
// - prompt "P": the program prompts with P, and what follows P on a line is what the user typed (it
//   is fed to the program as its input, and not expected in its output).
// - any order A-B, C-D: lines A to B of the block (counted from 1, "$" lines too) may come in any
//   order among themselves, because the order depends on scheduling; their contents must still match.
// The programs print no process ids or times, so every line is compared byte for byte. Pages are in
// UTF-8; the programs write ISO-8859-1, so a page's a-grave (two bytes there) is compared as the byte 0xE0.
#include "harness.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace harness;

namespace {

// Every session runs with the system's own search path (harness::system_path), so that the
// programs found, and the paths that osserva's reports show, are the same for every reader.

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

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> result;
    std::stringstream s(line);
    std::string w;
    while (s >> w)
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
                run.args.assign(w.begin() + 1, w.end() - (run.on_pipe ? 2 : 0));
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
                    // word that is not an option), so that a watched gandry takes gandry's lock.
                    if (programs[0] == "osserva")
                        for (const std::string &a : run.args)
                            if (a.rfind("-", 0) != 0) {
                                programs.push_back(std::filesystem::path(a).stem().string());
                                break;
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

class Transcript : public testing::TestWithParam<Block> {};
TEST_P(Transcript, MatchesTheProgram)
{
    const Block &block = GetParam();
    ASSERT_EQ(block.error, "") << block.page << ".md, block at line " << block.line;
    std::vector<ProgramRun> runs = runs_of(block);
    ASSERT_FALSE(runs.empty()) << "a transcript that runs nothing";
    for (const ProgramRun &run : runs) {
        SCOPED_TRACE(block.page + ".md, line " + std::to_string(block.line + run.first_line - 1));
        auto r = harness::run(run.program, {.args = run.args, .input = run.input, .env = {system_path},
                                            .cwd = run.folder, .pty = !run.on_pipe, .timeout = 60});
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
// and the list CMake writes of what it installed is all that its removal command needs.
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

    // What the README tells a user to run to remove them again.
    std::string manifest = std::string(BUILD_DIR) + "/install_manifest.txt";
    auto removed = harness::run("/bin/sh", {.args = {"-c", "xargs rm -- < '" + manifest + "'"}});
    ASSERT_TRUE(removed.exited(0)) << removed.err;
    EXPECT_TRUE(std::filesystem::is_empty(prefix.file("bin")));
}

// On a machine without GoogleTest the programs still configure and build (what `make run` does),
// and the configuration says in one line why the tests are missing and which package gives them.
TEST(Build, ProgramsBuildWithoutGoogleTest)
{
    TempDir build;
    auto configure = harness::run(CMAKE_COMMAND, {.args = {"-S", SOURCE_DIR, "-B", build.path(),
                                                           "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"},
                                                  .timeout = 120});
    ASSERT_TRUE(configure.exited(0)) << configure.out << configure.err;
    EXPECT_NE(configure.err.find("GoogleTest not found: the tests are left out; make test needs it "
                                 "(Debian package libgtest-dev)\n"),
              std::string::npos)
        << configure.err;

    auto make = harness::run(CMAKE_COMMAND, {.args = {"--build", build.path(), "--target", "programs",
                                                      "-j", "4"},
                                             .timeout = 100});
    ASSERT_TRUE(make.exited(0)) << make.out << make.err;
    for (const auto &entry : std::filesystem::directory_iterator(BIN_DIR))
        EXPECT_TRUE(std::filesystem::exists(build.file("bin/" + entry.path().filename().string())))
            << entry.path().filename();
    EXPECT_FALSE(std::filesystem::exists(build.file("tests")));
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
}
INSTANTIATE_TEST_SUITE_P(Docs, Diagrams, testing::ValuesIn(all_diagrams()),
                         [](const auto &info) { return info.param.name; });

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

} // namespace
