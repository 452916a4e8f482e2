// The tests' way of running a built program as a user would: on pipes (standard output and
// standard error apart) or on a pseudo-terminal (both on one terminal), with chosen arguments,
// input bytes, environment and working directory, under a time bound that kills the whole process
// group. It gives back the bytes, how the program ended and how long it took.
//
// The test process makes itself a child subreaper, so the processes that a program leaves behind
// (the left side of a pipeline, a background command) are re-parented to it; a run ends only when
// every process of the program's process group has ended, and the harness collects them all.
#pragma once

#include <cerrno>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace harness {

struct Options {
    std::vector<std::string> args;   // after the program name
    std::string input;               // bytes written to standard input (then closed, on pipes)
    std::vector<std::string> env;    // "NAME=value" sets, "NAME" alone removes
    std::string cwd;                 // working directory; empty: the test's own
    bool pty = false;                // run on a pseudo-terminal instead of pipes
    double timeout = 30;             // seconds until the whole process group is killed
    std::string faults;              // fault rules (see fault.c); empty: no fault injection
    // Descriptors to leave open in the program besides 0, 1 and 2 (the harness closes the rest).
    std::vector<int> keep_fds;
    // Standard descriptors given a file of their own instead of the pipe or terminal: {fd, path}
    // opens path on fd (0 for reading, 1 and 2 for writing; it must exist), {fd, ""} leaves fd
    // closed. No shell comes in between. Under HARNESS_VALGRIND a program cannot start with 2
    // closed: valgrind writes its reports there.
    std::vector<std::pair<int, std::string>> std_files;
    // Typed as a user types: each line of the input is written only once the output holds one more
    // copy of this prompt (so the first line after the first prompt). Empty: all input at once.
    std::string prompt;
};

struct Result {
    std::string out;        // standard output; on a pty, everything the terminal received
    std::string err;        // standard error (empty on a pty)
    int status = -1;        // exit status, or -1 when the program was ended by a signal
    int signal = 0;         // the signal that ended the program, or 0
    bool timed_out = false; // the program itself outlived the time bound and was killed
    bool tree_killed = false; // processes that it left behind outlived the bound and were killed
    double seconds = 0;     // from the start until the program itself ended
    double tree_seconds = 0; // from the start until its whole process group had ended
    // How each process that the program left behind ended, in the order collected: its exit
    // status, or -1 when a signal ended it. A child that the program collected itself is not here.
    std::vector<int> left_statuses;

    bool exited(int code) const { return signal == 0 && status == code; }
    // How the program ended, for a failure message: "status 1", "signal 9", "timed out (signal 9)".
    std::string ending() const;
};

// A running program. The constructor starts it; wait() collects everything.
class Process {
public:
    Process(const std::string &program, const Options &options = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // On a pty: bytes typed at the terminal now, whatever the input is doing (Ctrl-S "\x13" stops
    // the terminal's output, after which every write to it waits; Ctrl-Q "\x11" lets it go on).
    void type(const std::string &bytes);
    Result wait();

private:
    void pump();
    void exchange(double deadline);
    void collect_group(double deadline);
    void ended(int status);
    size_t typed_by_now() const;

    Options options_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1, pidfd_ = -1; // on a pty, out_ is the master side
    int keys_ = -1; // on a pty, the master side for type()
    double start_ = 0;
    Result result_;
    std::thread thread_;
    bool waited_ = false;
};

Result run(const std::string &program, const Options &options = {});

// Where a built program lives: a name without a '/' is taken from the build's bin folder.
std::string bin(const std::string &name);

// How much slower than usual the programs run: 1, or far more under valgrind. Upper bounds on time
// are multiplied by it.
double slowdown();

// Waits until a child of parent runs the command comm (as /proc shows its name) and gives its pid,
// or -1 after timeout seconds (multiplied by slowdown()).
pid_t wait_for_child(pid_t parent, const std::string &comm, double timeout = 10);

// Waits until a process of the given process group (a program and everything it made) is stopped
// and gives its pid, or -1 after timeout seconds (multiplied by slowdown()).
pid_t wait_for_stopped(pid_t group, double timeout = 10);

// The children of a process, with the one-letter state /proc gives (R, S, Z, T, ...).
struct ChildInfo {
    pid_t pid;
    char state;
    std::string comm;
};
std::vector<ChildInfo> children(pid_t parent);

// Descriptor fd of a process as /proc shows it: what it refers to ("/dev/null", "pipe:[4711]"; empty
// when the descriptor is not open) and the flags it was opened with (O_ACCMODE & flags is O_RDONLY,
// O_WRONLY or O_RDWR).
struct DescriptorInfo {
    std::string target;
    int flags = 0;
};
DescriptorInfo descriptor(pid_t pid, int fd);

// The system's own search path, for runs whose expected text depends on what a search finds
// (/usr/bin/sort, /usr/bin/wc), whatever the user's PATH holds: a folder of its own earlier on it,
// or one the user may not search (which turns "No such file" into "Permission denied").
inline const std::string system_path = "PATH=/usr/bin:/bin";

// Seconds on a monotonic clock.
double now();

// A fresh empty directory under the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);

// The lines of a text (each without its newline); a last line without a newline counts too.
std::vector<std::string> lines(const std::string &text);

// The exact text that perror(label) writes for the given errno value.
std::string report(const std::string &label, int error);

// Mermaid's own parser, the one that the sites showing our pages run, on our diagrams: node runs
// support/mermaid_check.mjs with the packages mermaid and jsdom that the build installed with npm.
// Why it cannot run on this machine (node or the packages missing), or "" when it can.
std::string mermaid_unavailable();
// What the parser says of each diagram, in order: "" when the diagram parses and Mermaid keeps
// every text that its lines hold, the parser's message otherwise. One start of node for them all.
// Throws when the checker is unavailable or cannot run.
std::vector<std::string> mermaid_errors(const std::vector<std::string> &diagrams);
std::string mermaid_error(const std::string &diagram);

// A diagram that Mermaid must read as written. Where the checker is unavailable, the test is
// skipped with the reason, once the checks before this line have been made (their failures count).
#define EXPECT_MERMAID_PARSES(diagram)                                                          \
    do {                                                                                        \
        if (std::string why_ = harness::mermaid_unavailable(); !why_.empty())                   \
            GTEST_SKIP() << why_;                                                               \
        EXPECT_EQ(harness::mermaid_error(diagram), "") << "the diagram:\n" << (diagram);        \
    } while (0)

// Standard output that cannot be written, for the tables of the programs that print: a full disk,
// or closed by the caller (Options.std_files = {{1, file}}). The write fails with error.
struct UnwritableCase {
    const char *name, *file;
    int error;
};
inline const UnwritableCase unwritable_cases[] = {
    {"FullDisk", "/dev/full", ENOSPC},
    {"Closed", "", EBADF},
};

// word as a shell reads it back whole: in single quotes, for a path put into a script (the
// project's folder may have spaces in its name).
std::string shell_word(const std::string &word);

// A lock shared by every run of the suite on this machine, by any user: the file at path (made
// for everyone to open, when missing), locked whole. Waits for it at most seconds (times the
// slowdown), then throws. Returns the descriptor that holds it (close-on-exec: no program started
// by a test inherits it); the lock lasts until it is closed, or the test process ends.
int hold_lock(const std::string &path, double seconds);

// The tables of cases: every row has a `name` of letters and digits. It names the row's case
// (INSTANTIATE_TEST_SUITE_P(..., testing::ValuesIn(rows), harness::case_name)) and is what gtest
// prints for a failing row, once the suite's file says `using harness::PrintTo;` beside its rows.
inline constexpr auto case_name = [](const auto &info) { return std::string(info.param.name); };

template <class Case>
    requires requires(const Case &c) { std::string(c.name); }
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace harness
