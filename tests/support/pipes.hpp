// What the tests of the two pipe programs wendro.x and quorrin.x share: a parent that writes one
// greeting into a pipe and a reader in its child (wendro's child itself, or the karsk.x that
// quorrin's child becomes). Both make sure of 0, 1 and 2 before they make the pipe, and both race
// in the same way when the reader ends early.
#pragma once

#include "harness.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

namespace pipes {

// How a run in which a call failed ends. A parent that ends on its own failure leaves its child to
// the harness, which tells the child's status (children). Where the reader ends early, the parent's
// write races with that end: written first, the parent collects the child and ends with status;
// written after, no reader is left and SIGPIPE ends the parent, its buffered second line lost
// (broken_out: what is printed then; empty where the parent cannot meet SIGPIPE), and the child,
// left to the harness, shows the status that the parent would have ended with.
struct Ending {
    std::string out, err;
    int status;
    std::vector<int> children;
    std::string broken_out;
};
inline void expect_ending(const harness::Result &r, const Ending &e)
{
    EXPECT_EQ(r.err, e.err);
    if (!e.broken_out.empty() && r.signal == SIGPIPE) {
        EXPECT_EQ(r.out, e.broken_out);
        EXPECT_EQ(r.left_statuses, std::vector<int>{e.status});
    } else {
        EXPECT_EQ(r.out, e.out);
        EXPECT_TRUE(r.exited(e.status)) << r.ending();
        EXPECT_EQ(r.left_statuses, e.children);
    }
}

// A standard descriptor that the caller gave a file of its own, or closed (file ""). The program
// opens /dev/null on a closed one, 0 write-only and 1 and 2 read-only, so that its pipe gets 3 and
// 4 and using the closed one still fails. Each process that cannot write what it printed reports
// it; the parent ends with status.
struct StandardCase {
    const char *name;
    int fd;
    const char *file;
    std::string out, err;
    int status;
};

// Runs the program from the folder cwd with the standard descriptor of the row, the reader (the
// process image `reader`) held before its read to see its descriptors: 3 must be the pipe's read
// end, and a closed standard descriptor /dev/null, opened the other way round.
inline void expect_standard_run(const std::string &program, const std::string &reader, const std::string &cwd,
                                const StandardCase &c)
{
    using namespace harness;
    bool closed = *c.file == '\0';
    if (closed && c.fd == 2 && slowdown() > 1)
        GTEST_SKIP() << "valgrind writes its reports to standard error and cannot start without it";
    Process p(program, {.cwd = cwd, .faults = reader + ":read@pipe-read:1:STOP", .std_files = {{c.fd, c.file}}});
    pid_t held = wait_for_stopped(p.pid());
    ASSERT_NE(held, -1) << "the reader never came to its read";
    DescriptorInfo read_end = descriptor(held, 3);
    EXPECT_EQ(read_end.target.rfind("pipe:", 0), 0u) << read_end.target;
    EXPECT_EQ(read_end.flags & O_ACCMODE, O_RDONLY);
    if (closed) {
        DescriptorInfo filled = descriptor(held, c.fd);
        EXPECT_EQ(filled.target, "/dev/null");
        EXPECT_EQ(filled.flags & O_ACCMODE, c.fd == 0 ? O_WRONLY : O_RDONLY);
    }
    kill(held, SIGCONT);
    auto r = p.wait();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.exited(c.status)) << r.ending();
    EXPECT_TRUE(r.left_statuses.empty());
}

// With no /dev/null to fill the closed descriptor, the program cannot make its pipe safely: it
// reports and ends before it makes one, with status 1 (in quorrin, the pipe's status).
inline void expect_no_dev_null(const std::string &program, const std::string &cwd)
{
    auto r = harness::run(program, {.cwd = cwd, .faults = "0:open@/dev/null:1:ENOENT", .std_files = {{0, ""}}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, harness::report("/dev/null", ENOENT));
    EXPECT_TRUE(r.exited(1)) << r.ending();
}

using harness::PrintTo;

} // namespace pipes
