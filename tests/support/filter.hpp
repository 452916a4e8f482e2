// What the tests of the two sort filters, pembrel.x and gandry.x, share: the system's sort as the
// oracle, a large text, a search path with or without a stand-in sort, test arguments, the check
// of a whole run, the runs of the fault tables, and gandry's two FIFO paths.
#pragma once

#include "harness.hpp"
#include "texts.hpp"

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace filter {

using namespace harness;

// Both the program's sort and the oracle sort bytes, whatever the machine's locale.
inline const std::string c_locale = "LC_ALL=C";

inline std::string sorted(const std::string &text)
{
    return run("/usr/bin/sort", {.input = text, .env = {c_locale}}).out;
}

// About 3 MB of lines, far more than a pipe or a FIFO holds: letters, digits, blanks, bytes above 0x7F and
// repeated lines, in a pseudo-random order fixed by the seed.
inline std::string big_text(unsigned seed = 20261222, size_t size = 3'000'000)
{
    std::mt19937 random(seed);
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \t.,;-\xE0\xE8\xFF";
    std::string text;
    while (text.size() < size) {
        if (random() % 50 == 0 && text.size() > 1000) {
            size_t from = text.rfind('\n', random() % (text.size() - 1));
            size_t to = text.find('\n', from + 1);
            text += text.substr(from + 1, to - from); // an earlier line once more
            continue;
        }
        size_t length = random() % 90;
        for (size_t i = 0; i < length; i++)
            text += alphabet[random() % (sizeof alphabet - 1)];
        text += '\n';
    }
    return text;
}

// The search path for sort: nullptr keeps the system's; "" is an empty folder, where there is no
// sort; any other text is the script of a stand-in named sort, alone in its folder.
struct SortOnPath {
    TempDir dir;
    std::vector<std::string> env{c_locale};
    SortOnPath(const char *script)
    {
        if (script == nullptr)
            return;
        env.push_back("PATH=" + dir.path());
        if (*script != '\0') {
            write_file(dir.file("sort"), std::string("#!/bin/sh\n") + script + "\n");
            chmod(dir.file("sort").c_str(), 0755);
        }
    }
};

// A test argument: "IN" is the file "in" of the folder, a leading "DIR" the folder itself.
inline std::string expand(const std::string &arg, const TempDir &dir)
{
    if (arg == "IN")
        return dir.file("in");
    return arg.rfind("DIR", 0) == 0 ? dir.path() + arg.substr(3) : arg;
}

// What a run gave, checked whole: its output, its report, its status, and no process of it that
// outlived the time bound.
inline void expect_run(const Result &r, const std::string &out, const std::string &err, int status)
{
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(r.exited(status)) << r.ending();
    EXPECT_FALSE(r.tree_killed);
}

// A run of a fault table: the program sorts a file of two lines, or an empty one, under the fault
// rules given, in which "@IN:" names that file. The file is named by its path without links, which
// is both the path the program opens and what its descriptor shows.
inline Result run_with_faults(const std::string &program, std::string faults, bool empty_file)
{
    TempDir dir;
    write_file(dir.file("in"), empty_file ? "" : "b\na\n");
    const std::string in = std::filesystem::canonical(dir.file("in"));
    for (size_t at; (at = faults.find("@IN:")) != std::string::npos;)
        faults.replace(at + 1, 2, in);
    return run(program, {.args = {in}, .timeout = 20, .faults = faults});
}

// gandry's two FIFO paths, which every run on the machine shares. Only cases that CTest runs under
// the gandry_fifos lock (their names say gandry) may touch them.
inline const std::string to_sort = "/tmp/f_from_P_to_F";
inline const std::string from_sort = "/tmp/f_from_F_to_P";

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Which FIFO paths are still there after a run.
enum Left { none, first, both };
inline Left left()
{
    return exists(to_sort) ? exists(from_sort) ? both : first : none;
}

// A gandry case begins and ends with neither path in place, whatever the one before left there.
struct NoFifos {
    NoFifos() { clear(); }
    ~NoFifos() { clear(); }
    static void clear()
    {
        unlink(to_sort.c_str());
        unlink(from_sort.c_str());
    }
};

// gandry's report when a run finds the FIFO at path in use by another run.
using texts::gandry::in_use;

} // namespace filter
