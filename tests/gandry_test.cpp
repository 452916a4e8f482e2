// What is gandry.x's own: the two FIFOs at fixed paths in /tmp that every run on the machine
// shares. What it finds at the paths, runs that meet (at once, or after one that failed or was
// killed), and each of its calls made to fail. CTest runs these cases one at a time (a resource
// lock), and each case starts and ends with neither path. What both filters do is in
// filters_test.cpp.
#include "filter.hpp"
#include "harness.hpp"
#include "texts.hpp"

#include <cerrno>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;
using namespace filter;

namespace {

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

// gandry's report for something at path that this user may not use: what it is, whose, and who
// can take it away.
std::string owned(const std::string &path, const std::string &what, uid_t uid)
{
    const passwd *owner = getpwuid(uid);
    std::string user = owner != nullptr ? owner->pw_name : std::to_string(uid);
    return texts::gandry::owned(path, what, user, uid == 0);
}

using texts::gandry::not_private;

// Expects what stands at path to be what before describes: the same file, mode and owner.
void expect_as_before(const std::string &path, const struct stat &before)
{
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << path;
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
}

// A table of gandry cases: each starts and ends with neither FIFO path.
template <class Case> class FifoTable : public testing::TestWithParam<Case> {
    NoFifos clean;
};

} // namespace

using harness::PrintTo;

// The cases that are not tables; their names say Gandry, for the lock on the two paths.
class GandryFifos : public testing::Test {
    NoFifos clean;
};

// FIFOs of this user's own left by an earlier run are used again, like new ones.
TEST_F(GandryFifos, StaleFifosAreReused)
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

// A process from before the run, of this user, that holds the FIFOs left by a failed run (opened
// both ways, with no lock) has no part in the run: the run removes them and makes its own anew.
// Holding the old second FIFO's write end, it would keep the copy back from ever seeing end of
// file; reading the old first one, it would take data meant for sort.
TEST_F(GandryFifos, LeftoversHeldFromBeforeTheRunHaveNoPart)
{
    ASSERT_EQ(mkfifo(to_sort.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(from_sort.c_str(), 0600), 0);
    int held_to_sort = open(to_sort.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int held_from_sort = open(from_sort.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(held_to_sort, -1);
    ASSERT_NE(held_from_sort, -1);
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    auto r = run("gandry.x", {.args = {dir.file("in")}, .timeout = 10});
    EXPECT_EQ(r.out, "a\nb\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0)) << r.ending();
    EXPECT_EQ(left(), none);
    // Nothing of the run went through the FIFOs the holder has.
    char byte;
    EXPECT_EQ(read(held_to_sort, &byte, 1), -1);
    EXPECT_EQ(read(held_from_sort, &byte, 1), -1);
    close(held_to_sort);
    close(held_from_sort);
}

// The removal of the FIFOs left by a failed run, made to fail: reported, with status 1, and
// nothing sent; what is left at the paths is for the next run.
struct RemovalCase {
    const char *name, *faults;
    int error;
    bool first_left, second_left; // what stands at each path after the failed run
};
const RemovalCase removal_cases[] = {
    {"First", "0:unlink@/tmp/f_from_P_to_F:1:EPERM", EPERM, true, true},
    {"Second", "0:unlink@/tmp/f_from_F_to_P:1:EIO", EIO, false, true},
};
class RemovalOfLeftovers : public FifoTable<RemovalCase> {};
TEST_P(RemovalOfLeftovers, ThatFails)
{
    const RemovalCase &c = GetParam();
    ASSERT_EQ(mkfifo(to_sort.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(from_sort.c_str(), 0600), 0);
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    auto r = run("gandry.x", {.args = {dir.file("in")}, .timeout = 10, .faults = c.faults});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("unlink", c.error));
    EXPECT_TRUE(r.exited(1)) << r.ending();
    EXPECT_EQ(access(to_sort.c_str(), F_OK) == 0, c.first_left);
    EXPECT_EQ(access(from_sort.c_str(), F_OK) == 0, c.second_left);
    // The next run makes its own and works.
    auto next = run("gandry.x", {.args = {dir.file("in")}, .timeout = 10});
    EXPECT_EQ(next.out, "a\nb\n");
    EXPECT_TRUE(next.exited(0)) << next.ending();
    EXPECT_EQ(left(), none);
}
INSTANTIATE_TEST_SUITE_P(Gandry, RemovalOfLeftovers, testing::ValuesIn(removal_cases), harness::case_name);

// A run that failed, in any way, is over when it has ended: a run started at once after it finds
// the FIFOs free and works, every time. The shell starts the second run as soon as the first
// program has ended, whatever of that run might still be around.
struct FailedCase {
    const char *name;
    const char *command; // $0 is gandry.x, $1 a large file, $2 an empty folder
    std::string err;
};
const FailedCase failed_cases[] = {
    {"FileMissing", "\"$0\" \"$1.nosuch\"", report("open", ENOENT)},
    {"OutputOnAFullDevice", "\"$0\" \"$1\" >/dev/full", report("write", ENOSPC)},
    {"SortMissing", "PATH=\"$2\" \"$0\" \"$1\"", report("execlp", ENOENT) + report("write", EPIPE)},
};
class AfterAFailedRun : public FifoTable<FailedCase> {};
TEST_P(AfterAFailedRun, TheNextRunWorks)
{
    const FailedCase &c = GetParam();
    TempDir dir, empty;
    write_file(dir.file("big"), big_text(5, 500'000));
    write_file(dir.file("in"), "b\na\n");
    std::string command = std::string(c.command) + "; exec \"$0\" \"$3\"";
    for (int round = 0; round < 10; round++) {
        auto r = run("/bin/sh", {.args = {"-c", command, bin("gandry.x"), dir.file("big"), empty.path(), dir.file("in")},
                                 .env = {c_locale}, .timeout = 20});
        EXPECT_EQ(r.out, "a\nb\n") << "round " << round;
        EXPECT_EQ(r.err, c.err) << "round " << round;
        EXPECT_TRUE(r.exited(0)) << "round " << round << ": " << r.ending();
        EXPECT_EQ(left(), none) << "round " << round;
    }
}
INSTANTIATE_TEST_SUITE_P(Gandry, AfterAFailedRun, testing::ValuesIn(failed_cases), harness::case_name);

// Something else at a FIFO path: a link (to a file, to a FIFO of this user's, to nothing), a file
// of this user's, a FIFO that others or only its group may open (to write, or only to read:
// another user's reader would take the data) or that another user owns. The run refuses it before
// any data moves, says what is there, and leaves it, and what a link points to, as they were. The
// FIFO it made at the other path is gone again: left there, it would keep another user's runs out.
enum Plant { link_to_file, link_to_fifo, dangling_link, regular_file, fifo_open_to_others, fifo_readable_by_others,
             fifo_open_to_group, fifo_readable_by_group, fifo_of_another_user };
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
    {"FifoReadableByOthersAtTheFirst", to_sort, fifo_readable_by_others},
    {"FifoReadableByOthersAtTheSecond", from_sort, fifo_readable_by_others},
    {"FifoOpenToItsGroupAtTheFirst", to_sort, fifo_open_to_group},
    {"FifoOpenToItsGroupAtTheSecond", from_sort, fifo_open_to_group},
    {"FifoReadableByItsGroupAtTheFirst", to_sort, fifo_readable_by_group},
    {"FifoReadableByItsGroupAtTheSecond", from_sort, fifo_readable_by_group},
    {"FifoOfAnotherUserAtTheFirst", to_sort, fifo_of_another_user},
    {"FifoOfAnotherUserAtTheSecond", from_sort, fifo_of_another_user},
};
class Planted : public FifoTable<PlantCase> {};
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
        ASSERT_EQ(chmod(path, 0600), 0);
        break;
    case fifo_open_to_others:
        ASSERT_EQ(mkfifo(path, 0600), 0);
        ASSERT_EQ(chmod(path, 0622), 0);
        break;
    case fifo_readable_by_others:
        ASSERT_EQ(mkfifo(path, 0600), 0);
        ASSERT_EQ(chmod(path, 0644), 0);
        break;
    case fifo_open_to_group:
        ASSERT_EQ(mkfifo(path, 0600), 0);
        ASSERT_EQ(chmod(path, 0660), 0);
        break;
    case fifo_readable_by_group:
        ASSERT_EQ(mkfifo(path, 0600), 0);
        ASSERT_EQ(chmod(path, 0640), 0);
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
    std::string err = c.plant == regular_file           ? owned(c.path, "a regular file", geteuid())
                      : c.plant == fifo_of_another_user ? owned(c.path, "a FIFO", 65534)
                                                        : not_private(c.path);
    expect_run(r, "", err, 1);
    expect_as_before(c.path, before);
    EXPECT_FALSE(exists(&c.path == &to_sort ? from_sort : to_sort)) << "the run left the FIFO it made";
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
INSTANTIATE_TEST_SUITE_P(Gandry, Planted, testing::ValuesIn(plant_cases), harness::case_name);

// A refused run takes away only what it made itself: a FIFO of this user's left at the other path
// by an earlier run stays for the next run, as it was.
TEST_F(GandryFifos, RefusedRunLeavesWhatItFound)
{
    ASSERT_EQ(mkfifo(to_sort.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/nosuch", from_sort.c_str()), 0);
    struct stat before;
    ASSERT_EQ(lstat(to_sort.c_str(), &before), 0);
    auto r = run("gandry.x", {.args = {"/dev/null"}, .timeout = 20});
    expect_run(r, "", not_private(from_sort), 1);
    expect_as_before(to_sort, before);
}

// ... and only while it is still the one it made: a FIFO put in its place while the refused run
// stood right before taking its own away (its second look at the path) stays.
TEST_F(GandryFifos, RefusedRunLeavesWhatTookThePlaceOfItsOwn)
{
    ASSERT_EQ(symlink("/nosuch", from_sort.c_str()), 0);
    Process p("gandry.x", {.args = {"/dev/null"}, .timeout = 20, .faults = "0:lstat@" + to_sort + ":2:STOP"});
    ASSERT_EQ(wait_for_stopped(p.pid()), p.pid()) << "the run never came to take its FIFO away";
    ASSERT_EQ(unlink(to_sort.c_str()), 0);
    ASSERT_EQ(mkfifo(to_sort.c_str(), 0600), 0);
    struct stat before;
    ASSERT_EQ(lstat(to_sort.c_str(), &before), 0);
    kill(p.pid(), SIGCONT);
    expect_run(p.wait(), "", not_private(from_sort), 1);
    expect_as_before(to_sort, before);
}

// A run that reads its file from a FIFO of the test's own stays in the middle of its work for as
// long as the test wants: once the test's open for writing returns, the program has both FIFOs
// open and is copying the file.
struct SlowRun {
    TempDir dir;
    std::string input = dir.file("in");
    std::unique_ptr<Process> process;
    int writer = -1;
    // The program starts with the file-creation mask given; the test's own stays as it was.
    SlowRun(mode_t mask = 022)
    {
        if (mkfifo(input.c_str(), 0600) == -1)
            throw std::runtime_error("mkfifo");
        mode_t own = umask(mask);
        process = std::make_unique<Process>("gandry.x", Options{.args = {input}, .env = {c_locale}});
        umask(own);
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

// While they exist the FIFOs have mode 0600, whatever the file-creation mask takes away: made so,
// or, when this user's own FIFOs left at the paths lack the owner's read or write, repaired.
struct ModeCase {
    const char *name;
    mode_t mask;
    int left_mode; // the mode of FIFOs of this user's left at both paths, or -1 for none
};
const ModeCase mode_cases[] = {
    {"MaskTakesNothing", 0, -1},
    {"MaskTakesOwnerWrite", 0277, -1},
    {"LeftReadOnly", 022, 0400},
    {"LeftWriteOnly", 022, 0200},
    {"LeftWithNoPermission", 0277, 0},
};
class Modes : public FifoTable<ModeCase> {};
TEST_P(Modes, PrivateWhileTheyExist)
{
    const ModeCase &c = GetParam();
    for (const auto &path : {to_sort, from_sort})
        if (c.left_mode != -1) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            ASSERT_EQ(chmod(path.c_str(), c.left_mode), 0);
        }
    SlowRun slow(c.mask);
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
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(left(), none);
}
INSTANTIATE_TEST_SUITE_P(Gandry, Modes, testing::ValuesIn(mode_cases), harness::case_name);

// A repair that fails is reported, and the FIFOs stay as they were found.
TEST_F(GandryFifos, RepairThatFails)
{
    for (const auto &path : {to_sort, from_sort}) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    }
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    auto r = run("gandry.x", {.args = {dir.file("in")}, .timeout = 20, .faults = "0:chmod@/tmp/f_from_P_to_F:1:EPERM"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report("chmod", EPERM));
    EXPECT_TRUE(r.exited(1)) << r.ending();
    for (const auto &path : {to_sort, from_sort}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0400u) << path;
    }
}

// A second run while the first one uses the FIFOs refuses, touching nothing; the first one's data
// stay its own; once it has ended, a new run works again.
TEST_F(GandryFifos, SecondRunRefusesWhileTheFirstWorks)
{
    std::string text = big_text(7, 400'000);
    SlowRun slow;
    ASSERT_NE(slow.writer, -1);
    ASSERT_TRUE(write_all(slow.writer, text.substr(0, 100'000)));

    TempDir dir;
    write_file(dir.file("in"), "second\nrun\n");
    auto second = run("gandry.x", {.args = {dir.file("in")}, .env = {c_locale}, .timeout = 20});
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, in_use(from_sort));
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
TEST_F(GandryFifos, RunsStartedTogetherNeverMix)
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
            EXPECT_TRUE(r.exited(1)) << "run " << i << ": " << r.ending();
            EXPECT_EQ(r.out, "") << "run " << i;
            EXPECT_NE(r.err, "") << "run " << i;
        }
    }
    EXPECT_GE(done, 1);
}

// A run killed in the middle of its work, by a signal it can catch or by one it cannot, and a
// new run started at once: the new run prints exactly its own file sorted, or refuses while a
// process of the killed run still has a part in the FIFOs, and never prints the killed run's
// data. The killed run's sort does not outlive it. Each round stops the program before a
// different write, from its first into the first FIFO to one well into sort's output, kills it
// there, and starts the new run.
class Killed : public FifoTable<int> {};
TEST_P(Killed, TheNextRunGetsOnlyItsOwnData)
{
    constexpr int rounds = 10;
    TempDir dir;
    std::string big = big_text(11, 1'000'000);
    write_file(dir.file("big"), big);
    write_file(dir.file("in"), "b\nc\na\n");
    // Counted over the program's writes into the first FIFO, one per chunk of the file, and then
    // over its writes to its standard output, which follow them.
    size_t feeding = (big.size() + 511) / 512;
    for (int round = 0; round < rounds; round++) {
        size_t write = 1 + round * (feeding + 200) / (rounds - 1);
        std::string faults = write <= feeding ? "0:write@" + to_sort + ":" + std::to_string(write) + ":STOP"
                                              : "0:write@1:" + std::to_string(write - feeding) + ":STOP";
        Process old("gandry.x", {.args = {dir.file("big")}, .env = {c_locale}, .timeout = 30, .faults = faults});
        ASSERT_EQ(wait_for_stopped(old.pid()), old.pid()) << "round " << round;
        kill(old.pid(), GetParam());
        kill(old.pid(), SIGCONT);
        auto r = run("gandry.x", {.args = {dir.file("in")}, .env = {c_locale}, .timeout = 20});
        if (r.exited(0)) {
            EXPECT_EQ(r.out, "a\nb\nc\n") << "round " << round;
            EXPECT_EQ(r.err, "") << "round " << round;
        } else {
            EXPECT_TRUE(r.exited(1)) << "round " << round << ": " << r.ending();
            EXPECT_EQ(r.out.size(), 0u) << "round " << round;
            EXPECT_TRUE(r.err == in_use(from_sort) || r.err == in_use(to_sort)) << "round " << round << ": " << r.err;
        }
        auto killed = old.wait();
        EXPECT_EQ(killed.signal, GetParam()) << "round " << round;
        EXPECT_FALSE(killed.tree_killed) << "round " << round;
        EXPECT_LT(killed.tree_seconds - killed.seconds, 5 * slowdown()) << "round " << round << ": sort outlived its run";
    }
}
INSTANTIATE_TEST_SUITE_P(Gandry, Killed, testing::Values(SIGTERM, SIGKILL),
                         [](const auto &info) { return std::string(info.param == SIGKILL ? "Kill" : "Term"); });

// A sort that would go on long after its program was killed (this one sleeps once it has read its
// input) is ended with the program, and with it the last hold on the FIFOs.
TEST_F(GandryFifos, SortEndsWithItsKilledProgram)
{
    TempDir dir;
    write_file(dir.file("in"), "b\na\n");
    SortOnPath sort("/bin/cat >/dev/null; exec /bin/sleep 60");
    Process p("gandry.x", {.args = {dir.file("in")}, .env = sort.env, .timeout = 30});
    ASSERT_NE(wait_for_child(p.pid(), "sleep"), -1);
    kill(p.pid(), SIGKILL);
    auto r = p.wait();
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_FALSE(r.tree_killed);
    EXPECT_LT(r.tree_seconds - r.seconds, 5 * slowdown()) << "sort outlived its program";
}

// The input named as one of the FIFOs themselves, by its own path or through a link: refused, for
// the program would wait for ever on its own data. The FIFOs are the run's own: it removes them.
// (Their names under /dev/fd are in filters_test.cpp.)
struct OwnCase {
    const char *name;
    const std::string &fifo;
    bool through_a_link;
};
const OwnCase own_cases[] = {
    {"TheFirst", to_sort, false},
    {"TheSecond", from_sort, false},
    {"TheFirstThroughALink", to_sort, true},
};
class OwnFifo : public FifoTable<OwnCase> {};
TEST_P(OwnFifo, IsNoInput)
{
    const OwnCase &c = GetParam();
    TempDir dir;
    std::string input = c.fifo;
    if (c.through_a_link) {
        input = dir.file("link");
        ASSERT_EQ(symlink(c.fifo.c_str(), input.c_str()), 0);
    }
    auto r = run("gandry.x", {.args = {input}, .timeout = 20});
    expect_run(r, "", texts::gandry::own_fifo(input), 1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(left(), none);
}
INSTANTIATE_TEST_SUITE_P(Gandry, OwnFifo, testing::ValuesIn(own_cases), harness::case_name);

// On a machine with many users: a FIFO of one user at a path, whatever its mode, and a run by a
// third one. The run says whose FIFO stands there and who can remove it, sends nothing and leaves
// the FIFO as it was.
struct OtherCase {
    const char *name;
    const std::string &path;
    mode_t mode;
};
const OtherCase other_cases[] = {
    {"PrivateAtTheFirst", to_sort, 0600},
    {"PrivateAtTheSecond", from_sort, 0600},
    {"OpenToAllAtTheFirst", to_sort, 0666},
    {"OpenToAllAtTheSecond", from_sort, 0666},
};
class AnotherUser : public FifoTable<OtherCase> {};
TEST_P(AnotherUser, HoldsAPath)
{
    const OtherCase &c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give FIFOs to other users and run the program as a third one";
    constexpr uid_t holder = 65534, runner = 65533;
    ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0);
    ASSERT_EQ(chown(c.path.c_str(), holder, holder), 0);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    struct stat before;
    ASSERT_EQ(lstat(c.path.c_str(), &before), 0);
    const std::string id = std::to_string(runner);
    auto r = run("/usr/bin/setpriv", {.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", bin("gandry.x"), "/dev/null"},
                                      .timeout = 20});
    expect_run(r, "", owned(c.path, "a FIFO", holder), 1);
    expect_as_before(c.path, before); // still the holder's
    // The FIFO the run made at the other path is gone again: left there, it would keep the
    // holder's own runs out.
    EXPECT_FALSE(exists(&c.path == &to_sort ? from_sort : to_sort)) << "the run left the FIFO it made";
}
INSTANTIATE_TEST_SUITE_P(Gandry, AnotherUser, testing::ValuesIn(other_cases), harness::case_name);

// Each failing call of both processes. "0" is the program, "0.1" its child before it becomes sort.
// A rule names its call by what the call is about, and counts only such calls: the path of the
// first FIFO (to sort) or of the second (from sort), for a call on an end of it too; "IN" the file
// to sort; 0 and 1 the standard descriptors; "sort" the command. The program makes and looks at
// each path once, then opens and checks each FIFO's read end before its write end: its opens,
// fstats and fcntls about a FIFO are 1 the read end's, 2 the write end's, and a last fstat of the
// second FIFO, 3, looks at its read end once all four are open; then one of each FIFO's end that
// it keeps (3 of the first, 4 of the second) and one of the file it opened are there to tell the
// input from its own FIFOs. Its ioctls look at the read ends.
// Its flocks on the second FIFO: 1 the read end's, exclusive, 2 the same made shared, 3 the write
// end's; on the first: 1 the read end's. It closes first the ends that are sort's (each FIFO's 1),
// then its own on the first FIFO (2); its own on the second, closed once both paths are removed,
// no longer shows the path and is named by its number, 3 (the first after 0, 1 and 2, which are
// open). The child's closes after its dups: on the first FIFO 1 sort's end, 2 the program's; on
// the second 1 the program's, 2 sort's. The other rules count every call of their kind in their
// process, each made once: the program's fork and waitpid, and the child's prctl, which asks for
// its end with the program. A failing child gets an empty file, so that the program never writes
// into a FIFO without a reader. A failure leaves the FIFOs for the next run; a refusal (a lock held
// by another run) takes away those the run made.
struct FaultCase {
    const char *name, *faults;
    bool empty_file;
    std::string out, err;
    int status;
    Left left;
};
const FaultCase fault_cases[] = {
    {"MknodFirst", "0:mknod@/tmp/f_from_P_to_F:1:ENOSPC", false, "", report("mknod", ENOSPC), 1, none},
    {"MknodSecond", "0:mknod@/tmp/f_from_F_to_P:1:EACCES", false, "", report("mknod", EACCES), 1, first},
    {"LstatFirst", "0:lstat@/tmp/f_from_P_to_F:1:EIO", false, "", report("lstat", EIO), 1, both},
    {"LstatSecond", "0:lstat@/tmp/f_from_F_to_P:1:ENOMEM", false, "", report("lstat", ENOMEM), 1, both},
    {"OpenSecondReadEnd", "0:open@/tmp/f_from_F_to_P:1:EACCES", false, "", report("open", EACCES), 1, both},
    {"FstatSecondReadEnd", "0:fstat@/tmp/f_from_F_to_P:1:EIO", false, "", report("fstat", EIO), 1, both},
    {"FcntlSecondReadEnd", "0:fcntl@/tmp/f_from_F_to_P:1:EINVAL", false, "", report("fcntl", EINVAL), 1, both},
    {"Flock", "0:flock@/tmp/f_from_F_to_P:1:EINVAL", false, "", report("flock", EINVAL), 1, both},
    {"FlockHeldElsewhere", "0:flock@/tmp/f_from_F_to_P:1:EAGAIN", false, "", in_use(from_sort), 1, none},
    {"FlockOfTheFirstHeldElsewhere", "0:flock@/tmp/f_from_P_to_F:1:EAGAIN", false, "", in_use(to_sort), 1, none},
    {"FlockSharedOfSortsOutput", "0:flock@/tmp/f_from_F_to_P:3:EINVAL", false, "", report("flock", EINVAL), 1, both},
    {"FstatAfterFlock", "0:fstat@/tmp/f_from_F_to_P:3:EIO", false, "", report("fstat", EIO), 1, both},
    {"IoctlSecondReadEnd", "0:ioctl@/tmp/f_from_F_to_P:1:EIO", false, "", report("ioctl", EIO), 1, both},
    {"IoctlFirstReadEnd", "0:ioctl@/tmp/f_from_P_to_F:1:EIO", false, "", report("ioctl", EIO), 1, both},
    {"OpenSecondWriteEnd", "0:open@/tmp/f_from_F_to_P:2:ENFILE", false, "", report("open", ENFILE), 1, both},
    {"OpenFirstReadEnd", "0:open@/tmp/f_from_P_to_F:1:EMFILE", false, "", report("open", EMFILE), 1, both},
    {"OpenFirstWriteEnd", "0:open@/tmp/f_from_P_to_F:2:EACCES", false, "", report("open", EACCES), 1, both},
    {"FcntlFirstWriteEnd", "0:fcntl@/tmp/f_from_P_to_F:2:EINVAL", false, "", report("fcntl", EINVAL), 1, both},
    {"FstatFirstKeptEnd", "0:fstat@/tmp/f_from_P_to_F:3:EIO", false, "", report("fstat", EIO), 1, both},
    {"FstatSecondKeptEnd", "0:fstat@/tmp/f_from_F_to_P:4:ENOMEM", false, "", report("fstat", ENOMEM), 1, both},
    {"Fork", "0:fork:1:EAGAIN", false, "", report("fork", EAGAIN), 1, both},
    {"ChildPrctl", "0.1:prctl:1:EINVAL", true, "", report("prctl", EINVAL), 1, none},
    {"ChildCloseInput", "0.1:close@0:1:EIO", true, "", report("close", EIO), 1, none},
    {"ChildDupInput", "0.1:dup@/tmp/f_from_P_to_F:1:EMFILE", true, "", report("dup", EMFILE), 1, none},
    {"ChildCloseOutput", "0.1:close@1:1:EIO", true, "", report("close", EIO), 1, none},
    {"ChildDupOutput", "0.1:dup@/tmp/f_from_F_to_P:1:EMFILE", true, "", report("dup", EMFILE), 1, none},
    {"ChildCloseFirstEnd", "0.1:close@/tmp/f_from_P_to_F:1:EIO", true, "", report("close", EIO), 1, none},
    {"ChildCloseLastEnd", "0.1:close@/tmp/f_from_F_to_P:2:EIO", true, "", report("close", EIO), 1, none},
    {"Execlp", "0.1:execlp@sort:1:EACCES", true, "", report("execlp", EACCES), 1, none},
    {"CloseSortsInput", "0:close@/tmp/f_from_P_to_F:1:EIO", false, "", report("close", EIO), 1, both},
    {"CloseSortsOutput", "0:close@/tmp/f_from_F_to_P:1:EIO", false, "", report("close", EIO), 1, both},
    {"OpenFile", "0:open@IN:1:EACCES", false, "", report("open", EACCES), 1, both},
    {"FstatFile", "0:fstat@IN:1:EIO", false, "", report("fstat", EIO), 1, both},
    {"ReadFile", "0:read@IN:1:EIO", false, "", report("read", EIO), 1, both},
    {"WriteToSort", "0:write@/tmp/f_from_P_to_F:1:EIO", false, "", report("write", EIO), 1, both},
    {"CloseFile", "0:close@IN:1:EIO", false, "", report("close", EIO), 1, both},
    {"CloseToSort", "0:close@/tmp/f_from_P_to_F:2:EIO", false, "", report("close", EIO), 1, both},
    {"ReadFromSort", "0:read@/tmp/f_from_F_to_P:1:EIO", false, "", report("read", EIO), 1, both},
    {"WriteToOutput", "0:write@1:1:EIO", false, "", report("write", EIO), 1, both},
    {"Wait", "0:waitpid:1:ECHILD", false, "a\nb\n", report("waitpid", ECHILD), 1, both},
    {"CloseFromSort", "0:close@3:1:EIO", false, "a\nb\n", report("close", EIO), 1, none},
};
class Faults : public FifoTable<FaultCase> {};
TEST_P(Faults, Run)
{
    const FaultCase &c = GetParam();
    auto r = run_with_faults("gandry.x", c.faults, c.empty_file);
    expect_run(r, c.out, c.err, c.status);
    // Whatever failed, the program has ended its sort and collected it: no process of the run is
    // left to hold the FIFOs.
    EXPECT_TRUE(r.left_statuses.empty()) << r.left_statuses.size() << " processes left behind";
    EXPECT_EQ(left(), c.left);
}
INSTANTIATE_TEST_SUITE_P(Gandry, Faults, testing::ValuesIn(fault_cases), harness::case_name);
