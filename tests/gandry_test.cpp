// gandry.x as its users run it: a file to sort, the sorted text on standard output, which they
// redirect and pipe on. The system's sort, run by the test in the same environment, is the oracle.
// The two FIFOs sit at fixed paths in /tmp that every run on the machine shares, so CTest runs
// these cases one at a time (a resource lock), and each case starts and ends with neither path.
#include "filter.hpp"
#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;
using namespace filter;

namespace {

const std::string to_sort = "/tmp/f_from_P_to_F";
const std::string from_sort = "/tmp/f_from_F_to_P";

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Which FIFO paths are still there after a run.
enum Left { none, first, both };
Left left()
{
    return exists(to_sort) ? exists(from_sort) ? both : first : none;
}

// Every case begins and ends with neither path in place, whatever the one before left there.
struct NoFifos {
    NoFifos() { clear(); }
    ~NoFifos() { clear(); }
    static void clear()
    {
        unlink(to_sort.c_str());
        unlink(from_sort.c_str());
    }
};

// Opens the FIFO at path for writing once a reader has opened it; -1 after 20 seconds without one.
int open_writer(const std::string &path)
{
    double until = now() + 20;
    for (;;) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd != -1) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (errno != ENXIO || now() > until)
            return -1;
        usleep(10'000);
    }
}

bool write_all(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n == -1)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

class Fifos : public testing::Test {
    NoFifos clean;
};

// Normal runs: the output is sort's, byte for byte, whatever the size, and the FIFOs are gone.
struct SortCase {
    const char *name;
    std::string text;
};
const SortCase sort_cases[] = {
    {"EmptyFile", ""},
    {"OneLine", "only\n"},
    {"LastLineWithoutNewline", "b\nc\na"},
    {"BlankLinesAndBytesAbove127", "gi\xE0\n\nzeta\n alfa\n\xE8 vero\nalfa\n\n"},
    {"NulBytesInLines", std::string("b\0x\na\0y\na\n", 11)},
    {"LargerThanOneChunk", std::string(300, 'y') + "\n" + std::string(300, 'x') + "\n"},
    {"LargerThanAFifo", big_text()},
};
void PrintTo(const SortCase &c, std::ostream *os) { *os << c.name; }
class Sorts : public testing::TestWithParam<SortCase> {
    NoFifos clean;
};
TEST_P(Sorts, LikeSortItself)
{
    const SortCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("in"), c.text);
    auto r = run("gandry.x", {.args = {dir.file("in")}, .env = {c_locale}});
    EXPECT_TRUE(r.out == sorted(c.text)) << "output of " << r.out.size() << " bytes differs";
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    EXPECT_FALSE(r.tree_killed);
    EXPECT_EQ(left(), none);
}
INSTANTIATE_TEST_SUITE_P(Gandry, Sorts, testing::ValuesIn(sort_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs that fail for real: nothing on standard output, a report, status 1. A failure before the
// end leaves both FIFOs; a sort that failed is found at the end, when they are removed already.
// The input is empty or read whole by the stand-in sort, so that no write can meet a sort that
// has already gone.
struct FailCase {
    const char *name;
    std::vector<std::string> args; // "IN" is an empty file
    const char *sort;              // as for SortOnPath
    std::string err;
    Left left;
};
const FailCase fail_cases[] = {
    {"MissingFile", {"DIR/nosuch"}, nullptr, report("open", ENOENT), both},
    {"NoArgument", {}, nullptr, report("open", ENOENT), both},
    {"FolderIsNoFile", {"DIR"}, nullptr, report("read", EISDIR), both},
    {"SortNotOnTheSearchPath", {"IN"}, "", report("execlp", ENOENT), none},
    {"SortEndsWithFailure", {"IN"}, "/bin/cat >/dev/null; exit 3", "", none},
    {"SortKilled", {"IN"}, "/bin/cat >/dev/null; kill -KILL $$", "", none},
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }
class Fails : public testing::TestWithParam<FailCase> {
    NoFifos clean;
};
TEST_P(Fails, ReportAndStatusOne)
{
    const FailCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("in"), "");
    std::vector<std::string> args;
    for (const auto &a : c.args)
        args.push_back(expand(a, dir));
    SortOnPath sort(c.sort);
    auto r = run("gandry.x", {.args = args, .env = sort.env, .timeout = 20});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(1)) << r.status << " " << r.signal;
    EXPECT_FALSE(r.tree_killed);
    EXPECT_EQ(left(), c.left);
}
INSTANTIATE_TEST_SUITE_P(Gandry, Fails, testing::ValuesIn(fail_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Without sort, a file larger than a FIFO meets no reader: the broken-pipe signal ends the program
// (or, had every write been taken before sort's process ended, status 1). Never a success, and
// never a hang: no open of a FIFO waits for sort's side.
TEST_F(Fifos, SortMissingWithALargeFile)
{
    TempDir dir, empty;
    write_file(dir.file("in"), big_text());
    auto r = run("gandry.x", {.args = {dir.file("in")}, .env = {"PATH=" + empty.path()}, .timeout = 20});
    EXPECT_TRUE(r.signal == SIGPIPE || r.exited(1)) << r.status << " " << r.signal;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("execlp", ENOENT));
    EXPECT_FALSE(r.timed_out);
}

// Standard output on a full device: the sorted text cannot be written, which is a failure.
TEST_F(Fifos, OutputOnAFullDevice)
{
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    auto r = run("/bin/sh", {.args = {"-c", "exec \"$0\" \"$1\" >/dev/full", bin("gandry.x"), dir.file("in")}});
    EXPECT_EQ(r.err, report("write", ENOSPC));
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(left(), both);
}

// sort is started with nothing but its standard input, output and error.
TEST_F(Fifos, SortHoldsOnlyTheStandardDescriptors)
{
    TempDir dir;
    ASSERT_EQ(symlink(SHOWFDS, dir.file("sort").c_str()), 0);
    write_file(dir.file("in"), "b\na\n");
    auto r = run("gandry.x", {.args = {dir.file("in")}, .env = {"PATH=" + dir.path(), "SHOWFDS_OUT=" + dir.file("fds")}});
    EXPECT_EQ(read_file(dir.file("fds")), "0 1 2\n");
    EXPECT_EQ(r.out, "a\nb\n");
    EXPECT_TRUE(r.exited(0));
}

// FIFOs of this user's own left by an earlier run are used again, like new ones.
TEST_F(Fifos, StaleFifosAreReused)
{
    ASSERT_EQ(mkfifo(to_sort.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(from_sort.c_str(), 0600), 0);
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    auto r = run("gandry.x", {.args = {dir.file("in")}});
    EXPECT_EQ(r.out, "a\nb\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(left(), none);
}

TEST_F(Fifos, RunAfterAFailedRun)
{
    TempDir dir;
    auto failed = run("gandry.x", {.args = {dir.file("nosuch")}});
    ASSERT_TRUE(failed.exited(1));
    ASSERT_EQ(left(), both);
    write_file(dir.file("in"), "b\na\n");
    auto r = run("gandry.x", {.args = {dir.file("in")}});
    EXPECT_EQ(r.out, "a\nb\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(left(), none);
}

// Something else at a FIFO path: a link (to a file, to a FIFO of this user's, to nothing), a file, a FIFO that others may
// open or that another user owns. The run refuses it before any data moves, and leaves it, and
// what a link points to, as they were.
enum Plant { link_to_file, link_to_fifo, dangling_link, regular_file, fifo_open_to_others, fifo_of_another_user };
struct PlantCase {
    const char *name;
    const std::string &path;
    Plant plant;
};
const PlantCase plant_cases[] = {
    {"LinkToAFileAtTheFirst", to_sort, link_to_file},
    {"LinkToAFileAtTheSecond", from_sort, link_to_file},
    {"LinkToAPrivateFifoAtTheFirst", to_sort, link_to_fifo},
    {"LinkToAPrivateFifoAtTheSecond", from_sort, link_to_fifo},
    {"DanglingLinkAtTheFirst", to_sort, dangling_link},
    {"DanglingLinkAtTheSecond", from_sort, dangling_link},
    {"RegularFileAtTheFirst", to_sort, regular_file},
    {"RegularFileAtTheSecond", from_sort, regular_file},
    {"FifoOpenToOthersAtTheFirst", to_sort, fifo_open_to_others},
    {"FifoOpenToOthersAtTheSecond", from_sort, fifo_open_to_others},
    {"FifoOfAnotherUserAtTheFirst", to_sort, fifo_of_another_user},
    {"FifoOfAnotherUserAtTheSecond", from_sort, fifo_of_another_user},
};
void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.name; }
class Planted : public testing::TestWithParam<PlantCase> {
    NoFifos clean;
};
TEST_P(Planted, IsRefusedAndLeftAlone)
{
    const PlantCase &c = GetParam();
    if (c.plant == fifo_of_another_user && geteuid() != 0)
        GTEST_SKIP() << "only root can give a FIFO to another user";
    TempDir dir;
    const std::string precious = "precious\n";
    std::string target = dir.file("target");
    const char *path = c.path.c_str();
    switch (c.plant) {
    case link_to_file:
        write_file(target, precious);
        ASSERT_EQ(symlink(target.c_str(), path), 0);
        break;
    case link_to_fifo:
        ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
        ASSERT_EQ(symlink(target.c_str(), path), 0);
        break;
    case dangling_link:
        ASSERT_EQ(symlink(target.c_str(), path), 0);
        break;
    case regular_file:
        write_file(c.path, precious);
        break;
    case fifo_open_to_others:
        ASSERT_EQ(mkfifo(path, 0600), 0);
        ASSERT_EQ(chmod(path, 0622), 0);
        break;
    case fifo_of_another_user:
        ASSERT_EQ(mkfifo(path, 0600), 0);
        ASSERT_EQ(chown(path, 65534, 65534), 0);
        break;
    }
    struct stat before;
    ASSERT_EQ(lstat(path, &before), 0);
    write_file(dir.file("in"), "b\na\n");

    auto r = run("gandry.x", {.args = {dir.file("in")}, .timeout = 20});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.path + ": not a private FIFO of this user\n");
    EXPECT_TRUE(r.exited(1)) << r.status << " " << r.signal;
    EXPECT_FALSE(r.tree_killed);
    struct stat after;
    ASSERT_EQ(lstat(path, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    if (c.plant == link_to_file || c.plant == link_to_fifo || c.plant == dangling_link) {
        char link[4096];
        ssize_t n = readlink(path, link, sizeof link);
        EXPECT_EQ(std::string(link, n > 0 ? n : 0), target);
    }
    if (c.plant == link_to_file) {
        EXPECT_EQ(read_file(target), precious);
    }
    if (c.plant == dangling_link) {
        EXPECT_FALSE(exists(target));
    }
    if (c.plant == regular_file) {
        EXPECT_EQ(read_file(c.path), precious);
    }
}
INSTANTIATE_TEST_SUITE_P(Gandry, Planted, testing::ValuesIn(plant_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A run that reads its file from a FIFO of the test's own stays in the middle of its work for as
// long as the test wants: once the test's open for writing returns, the program has both FIFOs
// open and is copying the file.
struct SlowRun {
    TempDir dir;
    std::string input = dir.file("in");
    std::unique_ptr<Process> process;
    int writer = -1;
    SlowRun()
    {
        if (mkfifo(input.c_str(), 0600) == -1)
            throw std::runtime_error("mkfifo");
        process = std::make_unique<Process>("gandry.x", Options{.args = {input}, .env = {c_locale}});
        writer = open_writer(input);
    }
    ~SlowRun()
    {
        if (writer != -1)
            close(writer);
    }
    Result finish(const std::string &rest)
    {
        write_all(writer, rest);
        close(writer);
        writer = -1;
        return process->wait();
    }
};

// Created with mode 0600, whatever the file-creation mask allows.
TEST_F(Fifos, PrivateWhileTheyExist)
{
    mode_t mask = umask(0);
    SlowRun slow;
    umask(mask);
    ASSERT_NE(slow.writer, -1);
    for (const auto &path : {to_sort, from_sort}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        EXPECT_EQ(st.st_uid, geteuid()) << path;
    }
    auto r = slow.finish("b\na\n");
    EXPECT_EQ(r.out, "a\nb\n");
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(left(), none);
}

// A second run while the first one uses the FIFOs refuses, touching nothing; the first one's data
// stay its own; once it has ended, a new run works again.
TEST_F(Fifos, SecondRunRefusesWhileTheFirstWorks)
{
    std::string text = big_text(7, 400'000);
    SlowRun slow;
    ASSERT_NE(slow.writer, -1);
    ASSERT_TRUE(write_all(slow.writer, text.substr(0, 100'000)));

    TempDir dir;
    write_file(dir.file("in"), "second\nrun\n");
    auto second = run("gandry.x", {.args = {dir.file("in")}, .env = {c_locale}, .timeout = 20});
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, from_sort + ": in use by another run\n");
    EXPECT_TRUE(second.exited(1));
    EXPECT_EQ(left(), both);

    auto first = slow.finish(text.substr(100'000));
    EXPECT_TRUE(first.out == sorted(text)) << "output of " << first.out.size() << " bytes differs";
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(first.exited(0));
    EXPECT_EQ(left(), none);

    auto third = run("gandry.x", {.args = {dir.file("in")}, .env = {c_locale}});
    EXPECT_EQ(third.out, "run\nsecond\n");
    EXPECT_TRUE(third.exited(0));
}

// Runs started together, in any order the machine picks: each one prints exactly its own file
// sorted, or refuses with status 1 and prints nothing. At least one gets through.
TEST_F(Fifos, RunsStartedTogetherNeverMix)
{
    constexpr int count = 6;
    TempDir dir;
    std::string texts[count];
    std::unique_ptr<Process> runs[count];
    for (int i = 0; i < count; i++) {
        texts[i] = big_text(100 + i, 200'000);
        write_file(dir.file("in" + std::to_string(i)), texts[i]);
    }
    for (int i = 0; i < count; i++)
        runs[i] = std::make_unique<Process>("gandry.x", Options{.args = {dir.file("in" + std::to_string(i))}, .env = {c_locale}, .timeout = 60});
    int done = 0;
    for (int i = 0; i < count; i++) {
        auto r = runs[i]->wait();
        if (r.exited(0)) {
            done++;
            EXPECT_TRUE(r.out == sorted(texts[i])) << "run " << i << " printed " << r.out.size() << " bytes";
        } else {
            EXPECT_TRUE(r.exited(1)) << "run " << i << ": " << r.status << " " << r.signal;
            EXPECT_EQ(r.out, "") << "run " << i;
            EXPECT_NE(r.err, "") << "run " << i;
        }
    }
    EXPECT_GE(done, 1);
}

// Each failing call of both processes. "0" is the program, "0.1" its child before it becomes sort.
// The program's opens: 1 and 2 the second FIFO's read and write ends, 3 and 4 the first one's, 5
// the file; each FIFO open is followed by its fstat and fcntl, and the first one's by the flock
// and a second fstat. Its reads: 1 the file's two lines, 2 its end, 3 the first read of sort's
// output; its writes: 1 into the first FIFO, 2 to standard output; its closes: 1 and 2 the ends
// that are sort's, 3 the file, 4 the first FIFO, 5 the second. The child's closes: 1 its standard
// input, 2 its standard output, 3 to 6 the four FIFO ends. A failing child gets an empty file, so
// that the program never writes into a FIFO without a reader.
struct FaultCase {
    const char *name, *faults;
    bool empty_file;
    std::string out, err;
    int status;
    Left left;
};
const std::string busy = from_sort + ": in use by another run\n";
const FaultCase fault_cases[] = {
    {"MknodFirst", "0:mknod:1:ENOSPC", false, "", report("mknod", ENOSPC), 1, none},
    {"MknodSecond", "0:mknod:2:EACCES", false, "", report("mknod", EACCES), 1, first},
    {"OpenSecondReadEnd", "0:open:1:EACCES", false, "", report("open", EACCES), 1, both},
    {"FstatSecondReadEnd", "0:fstat:1:EIO", false, "", report("fstat", EIO), 1, both},
    {"FcntlSecondReadEnd", "0:fcntl:1:EINVAL", false, "", report("fcntl", EINVAL), 1, both},
    {"Flock", "0:flock:1:EINVAL", false, "", report("flock", EINVAL), 1, both},
    {"FlockHeldElsewhere", "0:flock:1:EAGAIN", false, "", busy, 1, both},
    {"FstatAfterFlock", "0:fstat:2:EIO", false, "", report("fstat", EIO), 1, both},
    {"OpenSecondWriteEnd", "0:open:2:ENFILE", false, "", report("open", ENFILE), 1, both},
    {"OpenFirstReadEnd", "0:open:3:EMFILE", false, "", report("open", EMFILE), 1, both},
    {"OpenFirstWriteEnd", "0:open:4:EACCES", false, "", report("open", EACCES), 1, both},
    {"FcntlFirstWriteEnd", "0:fcntl:4:EINVAL", false, "", report("fcntl", EINVAL), 1, both},
    {"Fork", "0:fork:1:EAGAIN", false, "", report("fork", EAGAIN), 1, both},
    {"ChildCloseInput", "0.1:close:1:EIO", true, "", report("close", EIO), 1, none},
    {"ChildDupInput", "0.1:dup:1:EMFILE", true, "", report("dup", EMFILE), 1, none},
    {"ChildCloseOutput", "0.1:close:2:EIO", true, "", report("close", EIO), 1, none},
    {"ChildDupOutput", "0.1:dup:2:EMFILE", true, "", report("dup", EMFILE), 1, none},
    {"ChildCloseFirstEnd", "0.1:close:3:EIO", true, "", report("close", EIO), 1, none},
    {"ChildCloseLastEnd", "0.1:close:6:EIO", true, "", report("close", EIO), 1, none},
    {"Execlp", "0.1:execlp:1:EACCES", true, "", report("execlp", EACCES), 1, none},
    {"CloseSortsInput", "0:close:1:EIO", false, "", report("close", EIO), 1, both},
    {"CloseSortsOutput", "0:close:2:EIO", false, "", report("close", EIO), 1, both},
    {"OpenFile", "0:open:5:EACCES", false, "", report("open", EACCES), 1, both},
    {"ReadFile", "0:read:1:EIO", false, "", report("read", EIO), 1, both},
    {"WriteToSort", "0:write:1:EIO", false, "", report("write", EIO), 1, both},
    {"CloseFile", "0:close:3:EIO", false, "", report("close", EIO), 1, both},
    {"CloseToSort", "0:close:4:EIO", false, "", report("close", EIO), 1, both},
    {"ReadFromSort", "0:read:3:EIO", false, "", report("read", EIO), 1, both},
    {"ReadFromSortInterrupted", "0:read:3:EINTR", false, "a\nb\n", "", 0, none},
    {"WriteToOutput", "0:write:2:EIO", false, "", report("write", EIO), 1, both},
    {"Wait", "0:waitpid:1:ECHILD", false, "a\nb\n", report("waitpid", ECHILD), 1, both},
    {"CloseFromSort", "0:close:5:EIO", false, "a\nb\n", report("close", EIO), 1, none},
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }
class Faults : public testing::TestWithParam<FaultCase> {
    NoFifos clean;
};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    TempDir dir;
    write_file(dir.file("in"), c.empty_file ? "" : "b\na\n");
    auto r = run("gandry.x", {.args = {dir.file("in")}, .timeout = 20, .faults = c.faults});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status)) << r.status << " " << r.signal;
    EXPECT_FALSE(r.tree_killed);
    EXPECT_EQ(left(), c.left);
}
INSTANTIATE_TEST_SUITE_P(Gandry, Faults, testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });
