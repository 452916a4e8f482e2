// osserva.x: runs a command under strace, with its standard input, output and error untouched,
// and tells the story of the run: its processes, the pipes and FIFOs between them, its signals and
// a short timeline (or, with --mermaid, a sequence diagram). The report goes to standard error, or
// into the file named by -o, never into the command's standard output; osserva ends with the
// command's own status, or 128+N when a signal N killed it.
//
// The record is made with "strace -DD -f -ttt -T -y -q -s 128 --seccomp-bpf -e trace=...": -T gives
// how long each call took, -y shows what each descriptor argument is ("3<pipe:[7801]>",
// "5</tmp/f>"), -DD runs the tracer as a grandchild in a process group of its own. So the command
// is osserva's own child, as it would be the shell's: its stops come back to us as they would to a
// shell (and osserva stops with it, as sudo does), and neither the terminal's signals nor a
// "kill 0" of the command reach the tracer.
// strace writes the record into a pipe, which we read as it comes, so that nothing of it piles up
// and nothing is left on disk. strace starts osserva.x itself as a small launcher first: the
// launcher gives the command back the descriptors that strace's own messages and the record took,
// and reports a command that cannot be started the way a shell does.
//
// Staying out of the run's way: the command starts with exactly the descriptors, ignored signals
// and signal mask that osserva was started with; osserva keeps its own descriptors above 2 and
// closed on exec, takes its signals through a signalfd (so none of them kills it), treats what
// the terminal or the run itself sends as the run's business, and passes on what was sent to it
// alone.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "builder.hpp"
#include "calls.hpp"
#include "diagnose.hpp"
#include "mermaid.hpp"
#include "problem_text.hpp"
#include "report.hpp"
#include "trace.hpp"
#include "words.hpp"

namespace {

// Statuses of osserva's own failures, apart from the command's own 126 and 127.
constexpr int status_usage = 2;
constexpr int status_old_engine = 123; // the strace found is older than the options below need
constexpr int status_no_tracing = 125;
constexpr const char *launch_option = "--osserva-launch";
constexpr const char *tracer_line = "osserva.x launcher: traced by "; // and the tracer's pid
// -DD came with strace 5.4, after --seccomp-bpf and clone3 (5.3); every other option is older.
constexpr int oldest_major = 5, oldest_minor = 4;
constexpr double grace_seconds = 2; // from asking the run to end to killing what is left

// The signals osserva takes through its signalfd: those that would end or stop it, and SIGCHLD.
constexpr int taken_signals[] = {SIGHUP, SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                 SIGCHLD, SIGTSTP, SIGWINCH, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR};

[[noreturn]] void fail(int status, const std::string &message)
{
    std::cerr << "osserva.x: " << message << "\n";
    exit(status);
}

[[noreturn]] void fail_errno(int status, const std::string &what) { fail(status, what + ": " + strerror(errno)); }

// A number from a line "Name:\tN" of /proc/PID/status, or -1 when there is no such process.
long status_field(int pid, const char *name)
{
    char path[64], text[4096];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    std::string key = "\n";
    key += name;
    key += ":";
    const char *at = strstr(text, key.c_str());
    return at ? atol(at + key.size()) : -1;
}

// ---------------------------------------------------------------------------------------------
// The launcher, run by strace as the traced process: "--osserva-launch COPY CLOSE -- COMMAND...".
// First it tells osserva who traces it, in a line on its standard error, which is still the pipe
// of strace's own messages: osserva needs the tracer to know the run's processes, and the command
// may end before osserva could ask it. COPY is our standard error's copy, which then goes back
// onto 2 (or -1: 2 was closed when osserva started), CLOSE the descriptors that strace and we
// added, by commas (the record's write end at least). Then the command replaces the launcher; one that cannot start is told as
// a shell tells it, with a shell's status.
[[noreturn]] void launch(int argc, char **argv)
{
    if (argc < 6 || strcmp(argv[4], "--") != 0)
        _exit(status_usage);
    char line[64];
    int n = snprintf(line, sizeof line, "%s%ld\n", tracer_line, status_field(getpid(), "TracerPid"));
    if (write(2, line, static_cast<size_t>(n)) != n)
        _exit(status_usage);
    int copy = atoi(argv[2]);
    if (copy >= 0 ? dup2(copy, 2) == -1 || close(copy) == -1 : close(2) == -1 && errno != EBADF)
        _exit(status_usage);
    for (const char *fd = argv[3]; *fd; fd = strchr(fd, ',') ? strchr(fd, ',') + 1 : "")
        if (close(atoi(fd)) == -1 && errno != EBADF)
            _exit(status_usage);
    // For a command built with the address sanitizer: its leak check cannot work under a tracer
    // and would end the program in a fatal error, and its own handlers for SIGSEGV, SIGBUS and
    // SIGFPE would show in the report as if the program had set them. Its other checks stay.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string quiet = "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
    std::string options = asan && *asan ? std::string(asan) + ":" + quiet : quiet;
    if (setenv("ASAN_OPTIONS", options.c_str(), 1) == -1)
        _exit(status_usage);
    execvp(argv[5], argv + 5);
    int error = errno;
    fprintf(stderr, "osserva.x: %s: %s\n", argv[5], error == ENOENT || error == ENOTDIR ? "not found" : strerror(error));
    _exit(error == ENOENT || error == ENOTDIR ? 127 : 126);
}

// ---------------------------------------------------------------------------------------------
// Reading the options.
struct Options {
    bool diagram = false, times = true, all = false;
    std::string output;  // -o FILE, or empty: standard error
    double timeout = 0;  // --timeout SECS, or 0: none
    bool check = false;  // --check: only what went wrong, and the status says whether anything did
    std::vector<std::string> command;
};

constexpr const char *usage_line =
    "usage: osserva.x [--mermaid] [--no-times] [--all] [--check] [-o FILE] [--timeout SECS] [--] COMMAND [ARGS...]\n";

[[noreturn]] void usage()
{
    std::cerr << usage_line;
    exit(status_usage);
}

// Asked for: on standard output, and not an error. Every option is listed here, and the manual
// page (osserva/osserva.1) names each one too.
[[noreturn]] void help()
{
    std::cout << usage_line
              << "Runs COMMAND under strace and, when it has ended, tells on standard error what its\n"
                 "processes did: the processes, the pipes and FIFOs and who held which end, the\n"
                 "signals, and a short timeline. The command keeps its standard input, output and error.\n"
                 "\n"
                 "  --mermaid       tell the run as a Mermaid sequence diagram instead of the report\n"
                 "  --no-times      leave the times out; steps at the same moment in a fixed order\n"
                 "  --all           every step, also the changes of masks and handlers that changed nothing\n"
                 "  --check         print only what went wrong; end with 1 when something did, else 0\n"
                 "  -o FILE         write the report into FILE instead of standard error\n"
                 "  --timeout SECS  end the run as Ctrl-C does if it is still going after SECS seconds\n"
                 "  --              end of the options: the next word is the command\n"
                 "  -h, --help      print this help and end\n"
                 "  --version       print the version and end\n"
                 "\n"
                 "Ends with the command's status, or 128+N when signal N killed it; 2 for wrong options,\n"
                 "123 when strace is too old, 125 when the system does not allow tracing, 126 or 127 when\n"
                 "the command cannot be run or is not found (127 also when strace is not found).\n"
                 "See osserva(1).\n";
    exit(0);
}

Options read_options(int argc, char **argv)
{
    Options o;
    int first = 1;
    for (; first < argc; first++) {
        std::string a = argv[first];
        if (a == "--mermaid") {
            o.diagram = true;
        } else if (a == "--no-times") {
            o.times = false;
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "-h" || a == "--help") {
            help();
        } else if (a == "--version") {
            std::cout << "osserva.x (processi) " PROCESSI_VERSION "\n";
            exit(0);
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "-o" || a == "--timeout") {
            if (++first == argc)
                usage();
            if (a == "-o") {
                o.output = argv[first];
                continue;
            }
            char *end = nullptr;
            errno = 0;
            o.timeout = strtod(argv[first], &end);
            if (errno || end == argv[first] || *end || !(o.timeout > 0) || o.timeout > 1e9)
                usage();
        } else if (a == "--") {
            first++;
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            usage();
        } else {
            break;
        }
    }
    if (first == argc)
        usage();
    o.command.assign(argv + first, argv + argc);
    return o;
}

// A report file must be writable before the command runs, and must not be the command's own
// input or output, which writing the report would overwrite. It is written (truncated) only when
// the report is: until then the command may read it. Gives whether we created it.
bool check_output(const std::string &path)
{
    struct stat st, standard;
    bool created = false;
    int fd;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            fail(status_usage, path + ": " + strerror(EISDIR));
        for (int n : {0, 1})
            if (S_ISREG(st.st_mode) && fstat(n, &standard) == 0 && standard.st_dev == st.st_dev &&
                standard.st_ino == st.st_ino)
                fail(status_usage, path + ": is the command's standard " + (n ? "output" : "input") +
                                       ": the report would overwrite it");
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = fd != -1;
    }
    // Writing nothing is refused where writing anything would be (/proc/version, /dev/full).
    if (fd == -1 || write(fd, "", 0) == -1) {
        int error = errno;
        if (created)
            unlink(path.c_str());
        errno = error;
        fail_errno(status_usage, path);
    }
    if (close(fd) == -1)
        fail_errno(status_usage, path);
    return created;
}

// ---------------------------------------------------------------------------------------------
// The engine: found on the search path, recent enough, started with the command.

std::string find_strace()
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string file = (dir.empty() ? "." : dir) + "/strace";
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

// strace -V says "strace -- version 6.1": older than the oldest that has every option we pass,
// the run would fail on an option, so we say so first.
void check_version(const std::string &strace)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        fail_errno(1, "pipe");
    pid_t child = fork();
    if (child == -1)
        fail_errno(1, "fork");
    if (child == 0) {
        if (dup2(ends[1], 1) == -1)
            _exit(127);
        execl(strace.c_str(), "strace", "-V", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = read(ends[0], buffer, sizeof buffer)) > 0 || (n == -1 && errno == EINTR))
        if (n > 0 && said.size() < 4096)
            said.append(buffer, static_cast<size_t>(n));
    close(ends[0]);
    while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
    }
    int major = 0, minor = 0;
    size_t at = said.find("version ");
    if (at == std::string::npos || sscanf(said.c_str() + at, "version %d.%d", &major, &minor) < 1)
        fail(status_old_engine, strace + " does not tell its version (strace -V): osserva needs strace " +
                                    std::to_string(oldest_major) + "." + std::to_string(oldest_minor) + " or later");
    if (major < oldest_major || (major == oldest_major && minor < oldest_minor))
        fail(status_old_engine, "strace " + std::to_string(major) + "." + std::to_string(minor) +
                                    " is too old: osserva needs strace " + std::to_string(oldest_major) + "." +
                                    std::to_string(oldest_minor) + " or later (install a newer one)");
}

// The descriptors the command will start with: ours, as we have them now.
void initial_fds(osserva::Builder &run)
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    int own = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = atoi(entry->d_name);
        // One closed at exec does not reach strace, nor the command (nor do those that a tool
        // running us keeps for itself, which it tells as not open).
        int descriptor_flags = fcntl(fd, F_GETFD);
        if (fd == own || descriptor_flags == -1 || (descriptor_flags & FD_CLOEXEC))
            continue;
        char target[512];
        ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
        std::string what = n > 0 ? std::string(target, n) : "?";
        int flags = fcntl(fd, F_GETFL);
        int end = flags == -1 ? osserva::NoEnd : (flags & O_ACCMODE) == O_RDONLY ? osserva::ReadEnd :
                  (flags & O_ACCMODE) == O_WRONLY ? osserva::WriteEnd : osserva::BothEnds;
        osserva::Fd f;
        f.end = end;
        f.kind = what.rfind("pipe:", 0) == 0 ? osserva::Descriptor::Pipe : osserva::Descriptor::Path;
        f.path = f.kind == osserva::Descriptor::Pipe ? "" : what;
        run.initial_fd(fd, f);
    }
    closedir(dir);
}

// What osserva changed of its own state, to be given back to the command: which of 0, 1 and 2
// it found closed (and now holds on /dev/null, so that nothing of its own lands there), the
// signal mask, and SIGCHLD if the caller had it ignored (we need our child's status).
struct Inherited {
    bool closed[3] = {false, false, false};
    sigset_t mask, taken;
    bool chld_ignored = false;
};

Inherited take_over()
{
    Inherited in;
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        in.closed[fd] = true;
        if (open("/dev/null", O_RDWR | O_CLOEXEC) != fd)
            fail_errno(1, "/dev/null");
    }
    sigemptyset(&in.taken);
    for (int sig : taken_signals) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == -1)
            fail_errno(1, "sigaction");
        // A signal ignored by the caller (nohup, trap '' INT) stays ignored, for us as for the command.
        if (now.sa_handler == SIG_IGN && sig != SIGCHLD)
            continue;
        if (sig == SIGCHLD && now.sa_handler == SIG_IGN) {
            in.chld_ignored = true;
            struct sigaction deflt = {};
            deflt.sa_handler = SIG_DFL;
            if (sigaction(SIGCHLD, &deflt, nullptr) == -1)
                fail_errno(1, "sigaction");
        }
        sigaddset(&in.taken, sig);
    }
    if (sigprocmask(SIG_BLOCK, &in.taken, &in.mask) == -1)
        fail_errno(1, "sigprocmask");
    return in;
}

struct Engine {
    pid_t command = -1;       // our child: strace first, then the launcher, then the command
    int record = -1, errors = -1; // read ends: strace's record and its own messages
};

Engine start(const Options &o, const std::string &strace, const Inherited &in)
{
    int record[2], errors[2];
    if (pipe2(record, O_CLOEXEC) == -1 || pipe2(errors, O_CLOEXEC) == -1)
        fail_errno(1, "pipe");
    // Room for a burst of lines while we parse; a smaller pipe only means strace waits a little.
    if (fcntl(record[0], F_SETPIPE_SZ, 1 << 20) == -1 && errno != EPERM)
        fail_errno(1, "fcntl");
    // A copy of our standard error for the command, and the record's write end for strace, both
    // inherited through strace into the launcher, which closes them.
    int copy = in.closed[2] ? -1 : fcntl(2, F_DUPFD, 3);
    if (!in.closed[2] && copy == -1)
        fail_errno(1, "fcntl");
    int writer = record[1]; // strace's, so open across its exec
    if (fcntl(writer, F_SETFD, 0) == -1)
        fail_errno(1, "fcntl");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        fail_errno(1, "/proc/self/exe");
    self[n] = '\0';
    std::string close_list = std::to_string(writer);
    for (int fd = 0; fd < 2; fd++)
        if (in.closed[fd])
            close_list += "," + std::to_string(fd);
    std::vector<std::string> args = {strace, "-DD", "-f", "-ttt", "-T", "-y", "-q", "-s", "128", "--seccomp-bpf",
                                     "-e", "trace=" + osserva::traced_calls(), "-o", "/dev/fd/" + std::to_string(writer), "--", self,
                                     launch_option, std::to_string(copy), close_list, "--"};
    args.insert(args.end(), o.command.begin(), o.command.end());
    std::vector<char *> c_args;
    for (std::string &a : args)
        c_args.push_back(a.data());
    c_args.push_back(nullptr);

    Engine e;
    e.command = fork();
    if (e.command == -1)
        fail_errno(1, "fork");
    if (e.command == 0) {
        // strace's own messages go into a pipe of ours; the command gets our standard error back
        // from the launcher. The signals we took are given back first.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        if (dup2(errors[1], 2) == -1 || sigprocmask(SIG_SETMASK, &in.mask, nullptr) == -1 ||
            (in.chld_ignored && sigaction(SIGCHLD, &ignore, nullptr) == -1)) {
            dprintf(copy, "osserva.x: starting strace: %s\n", strerror(errno));
            _exit(1);
        }
        execv(strace.c_str(), c_args.data());
        dprintf(copy, "osserva.x: %s: %s\n", strace.c_str(), strerror(errno));
        _exit(127);
    }
    for (int fd : {writer, errors[1], copy})
        if (fd != -1 && close(fd) == -1)
            fail_errno(1, "close");
    e.record = record[0];
    e.errors = errors[0];
    return e;
}

// ---------------------------------------------------------------------------------------------
// Watching: the record as it comes, the command's stops and end, the signals sent to us.

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Watch {
    Watch(const Options &o, const Engine &e, int signals)
        : options(o), engine(e), signals(signals), parser([this](const osserva::Event &ev) { seen(ev); })
    {
        builder.skip_first_exec();
        // A FIFO that was there before the run looks like any file in the record: ask the file
        // system, as the open is read, while the path still names it.
        builder.is_fifo = [](const std::string &path) {
            struct stat st;
            return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        };
    }
    void seen(const osserva::Event &e);
    void loop();
    void read_record(bool all);
    void learn_tracer();
    void read_errors();
    void take_signal();
    void reap();
    void follow_stop(int sig);
    bool from_run(int sender);
    void end_run(int sig, const std::string &by, bool from_terminal);
    void kill_run(int sig, bool outside_group_only);

    const Options &options;
    Engine engine;
    int signals;
    osserva::Builder builder;
    osserva::Parser parser;
    std::vector<bool> pids_seen = std::vector<bool>(1 << 22);
    int tracer = 0;                  // the tracer's pid, once known
    bool record_open = true, errors_open = true;
    bool command_ended = false;
    int command_status = 0;
    std::string said;                // strace's own messages
    double ended_at = -1;            // when the command ended, while the record went on
    bool told_leftovers = false, told_tracer = false;
    // Ending the run: asked when, by what, and whether the terminal's SIGINT came (the report
    // then starts on a fresh line, after the "^C").
    double asked = -1;
    std::string ended_by;
    bool terminal_interrupt = false;
    double started = now();
};

void Watch::seen(const osserva::Event &e)
{
    if (e.pid > 0 && static_cast<size_t>(e.pid) < pids_seen.size())
        pids_seen[e.pid] = true;
    builder.add(e);
}

// What has come of the record; with all, until the pipe is empty (not waiting for more).
void Watch::read_record(bool all)
{
    static char buffer[1 << 18];
    for (;;) {
        struct pollfd p = {engine.record, POLLIN, 0};
        if (!record_open || poll(&p, 1, 0) <= 0)
            return;
        ssize_t got = read(engine.record, buffer, sizeof buffer);
        if (got > 0) {
            parser.feed(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            record_open = false; // the tracer has ended: the record is over
            return;
        }
        if (!all)
            return;
    }
}

// What strace has said up to now (what has come, not waiting for more), but for the launcher's
// line that names the tracer, which is taken out.
void Watch::read_errors()
{
    char buffer[4096];
    struct pollfd p = {engine.errors, POLLIN, 0};
    while (errors_open && poll(&p, 1, 0) > 0) {
        ssize_t got = read(engine.errors, buffer, sizeof buffer);
        if (got == 0 || (got == -1 && errno != EINTR))
            errors_open = false;
        else if (got > 0 && said.size() < 65536)
            said.append(buffer, static_cast<size_t>(got));
    }
    size_t at = said.find(tracer_line);
    size_t end = at == std::string::npos ? at : said.find('\n', at);
    if (end != std::string::npos) {
        tracer = atoi(said.c_str() + at + strlen(tracer_line));
        said.erase(at, end + 1 - at);
    }
}

// Who traces the run: the launcher says so as it starts, among strace's own messages, where its
// line is taken out. Until that line has come, the command's own tracer, while it is there to ask.
void Watch::learn_tracer()
{
    read_errors();
    if (tracer <= 0 && !command_ended)
        tracer = static_cast<int>(status_field(engine.command, "TracerPid"));
}

// A signal from a process of the run (a "kill 0", a kill of its parent) is the run's business:
// the sender is traced by our tracer, or in our own process group, or was in the record.
bool Watch::from_run(int sender)
{
    learn_tracer();
    if (tracer > 0 && status_field(sender, "TracerPid") == tracer)
        return true;
    pid_t group = getpgid(sender);
    if (group != -1)
        return group == getpgrp();
    // Gone already: it was of the run if the record, read up to now, has it.
    read_record(true);
    return sender > 0 && static_cast<size_t>(sender) < pids_seen.size() && pids_seen[sender];
}

// Every process of the run that is still there: those the record knows and the command itself,
// each checked to be traced by our tracer (a pid whose end we have not read yet may be another's).
void Watch::kill_run(int sig, bool outside_group_only)
{
    read_record(true);
    learn_tracer();
    std::vector<int> pids = builder.live_pids();
    // The command is the record's first process; until its first line is read, it is not there.
    if (!command_ended && std::find(pids.begin(), pids.end(), engine.command) == pids.end())
        pids.push_back(engine.command);
    for (int pid : pids) {
        bool ours = pid == engine.command ? !command_ended : tracer > 0 && status_field(pid, "TracerPid") == tracer;
        if (!ours || (outside_group_only && getpgid(pid) == getpgrp()))
            continue;
        kill(pid, sig);
    }
}

// Asked to end the run: sig to every process of it (but those that the terminal reached
// already), and SIGKILL after two seconds for whatever took no notice.
void Watch::end_run(int sig, const std::string &by, bool from_terminal)
{
    if (asked < 0) {
        asked = now();
        ended_by = by;
    }
    terminal_interrupt = terminal_interrupt || (from_terminal && sig == SIGINT);
    kill_run(sig, from_terminal);
}

void Watch::take_signal()
{
    struct signalfd_siginfo si;
    if (read(signals, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
        return;
    int sig = static_cast<int>(si.ssi_signo);
    int sender = static_cast<int>(si.ssi_pid);
    if (sig == SIGCHLD) {
        reap();
        return;
    }
    bool from_terminal = si.ssi_code == SI_KERNEL;
    // Our own (a SIGPIPE from writing the report) and the run's are not meant for us.
    if (!from_terminal && (sender == getpid() || from_run(sender)))
        return;
    if (sig == SIGINT || sig == SIGHUP || (!from_terminal && (sig == SIGTERM || sig == SIGQUIT)))
        end_run(sig, "", from_terminal);
    else if (!from_terminal && !command_ended)
        kill(engine.command, sig); // as sudo does: the command gets what was sent to us alone
}

// The command has stopped (it stopped itself, or Ctrl-Z stopped it): osserva stops with the same
// signal, so that the shell that started us sees the job stopped and takes the terminal back.
// When the shell continues us (fg), the command goes on too.
void Watch::follow_stop(int sig)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    if (sig == SIGSTOP) {
        kill(getpid(), SIGSTOP);
    } else {
        // Blocked, it would stay pending: let it in for the stop, then take it again.
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        sigprocmask(SIG_BLOCK, &one, nullptr);
    }
    // fg continues the whole group; a command in a group of its own is continued here.
    if (getpgid(engine.command) != getpgrp())
        kill(engine.command, SIGCONT);
}

void Watch::reap()
{
    int status;
    pid_t p;
    while (!command_ended && (p = waitpid(engine.command, &status, WNOHANG | WUNTRACED)) != 0) {
        if (p == -1) {
            if (errno == EINTR)
                continue;
            command_ended = true; // cannot happen with our own child; treated as its end
            return;
        }
        if (WIFSTOPPED(status)) {
            follow_stop(WSTOPSIG(status));
            continue;
        }
        command_ended = true;
        command_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        ended_at = now();
    }
}

void Watch::loop()
{
    while (record_open || errors_open || !command_ended) {
        double t = now();
        if (options.timeout > 0 && asked < 0 && t - started >= options.timeout) {
            char limit[64];
            snprintf(limit, sizeof limit, "the time limit (--timeout %g)", options.timeout);
            end_run(SIGINT, limit, false);
        }
        if (asked >= 0 && t - asked > grace_seconds)
            kill_run(SIGKILL, false);
        if (command_ended && record_open && !told_leftovers && t - ended_at > 1) {
            told_leftovers = true;
            std::cerr << "osserva.x: the command has ended, but processes it started are still running: "
                         "waiting for them (Ctrl-C ends them)\n";
        }
        // The record ends before the command (whose end it has not seen): the tracer was ended.
        if (!record_open && !command_ended && !told_tracer && builder.run().started && builder.run().root() &&
            !builder.run().root()->ended) {
            told_tracer = true;
            std::cerr << "osserva.x: the tracer (strace) ended before the command: the record stops there; "
                         "waiting for the command to end\n";
        }
        struct pollfd p[3] = {{record_open ? engine.record : -1, POLLIN, 0},
                              {errors_open ? engine.errors : -1, POLLIN, 0},
                              {signals, POLLIN, 0}};
        int ready = poll(p, 3, 200);
        if (ready == -1 && errno != EINTR)
            fail_errno(1, "poll");
        if (p[2].revents)
            take_signal();
        if (p[1].revents)
            read_errors();
        if (p[0].revents) {
            read_record(false);
            // strace writes each line as it goes: reading every few milliseconds instead of at
            // every line spares it a wake-up per line, and the pipe holds what comes meanwhile.
            struct timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
        }
        reap(); // a SIGCHLD may stand for several changes
    }
}

// ---------------------------------------------------------------------------------------------
// Ending: the failures strace told, or the report and the command's status.

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w == -1 && errno != EINTR)
            return false;
        if (w > 0)
            done += static_cast<size_t>(w);
    }
    return true;
}

// The command never ran: the launcher has told why (not found, not executable), or strace could
// not trace it.
int not_started(const Watch &w)
{
    if (w.said.find("Operation not permitted") != std::string::npos && w.said.find("ptrace") != std::string::npos) {
        long tracer = status_field(getpid(), "TracerPid");
        if (tracer > 0)
            fail(status_no_tracing, "this process is traced already (by pid " + std::to_string(tracer) +
                                        "), and a process can have only one tracer: osserva cannot watch "
                                        "the command under another tracer (a debugger, strace, osserva)");
        std::cerr << "osserva.x: this system does not allow tracing (strace: ptrace: Operation not permitted).\n"
                     "Allow it with 'sysctl kernel.yama.ptrace_scope=0' (as root), or run the container with "
                     "--cap-add SYS_PTRACE (and a seccomp profile that permits ptrace).\n";
        return status_no_tracing;
    }
    std::cerr << w.said;
    if (w.command_ended && (w.command_status == 126 || w.command_status == 127))
        return w.command_status;
    if (w.said.empty())
        std::cerr << "osserva.x: strace recorded nothing\n";
    return w.command_ended && w.command_status ? w.command_status : 1;
}

int finish(const Options &o, Watch &w, bool created)
{
    w.parser.finish();
    w.builder.finish();
    const osserva::Run &run = w.builder.run();
    if (!run.started) {
        if (created)
            unlink(o.output.c_str());
        return not_started(w);
    }
    std::cerr << w.said;
    osserva::ReportOptions options;
    options.times = o.times;
    options.interrupted = w.asked >= 0;
    options.ended_by = w.ended_by;
    options.all = o.all;
    options.not_understood = w.parser.not_understood();
    options.first_not_understood = w.parser.first_not_understood();
    options.command = osserva::join_args(o.command);
    // What went wrong is found once, for whichever form the run is told in. --check: the last
    // section alone, for a script that checks many programs; the status says whether a problem
    // was found, whatever the command's own.
    std::vector<osserva::Problem> problems = osserva::diagnose(run);
    std::string text = o.check   ? osserva::problems_section(run, problems, o.times) :
                       o.diagram ? osserva::mermaid(run, problems, options) : osserva::report(run, problems, options);
    int fd = 2;
    if (!o.output.empty() && (fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) == -1)
        fail_errno(1, o.output + ": the report could not be written");
    // After the terminal's "^C", on a line of its own.
    if (w.terminal_interrupt && isatty(fd))
        text = "\n" + text;
    if (!write_all(fd, text) || (fd != 2 && close(fd) == -1))
        fail_errno(1, (o.output.empty() ? "standard error" : o.output) + ": the report could not be written");
    // The record stops where the tracer was ended: the command's real end is ours to tell.
    if (run.root() && !run.root()->ended)
        std::cerr << "osserva.x: the tracer (strace) was ended before the command, so the record stops there; "
                     "the command "
                  << (w.command_status > 128 ? "was then killed by " + osserva::signal_name(w.command_status - 128)
                                             : "then exited with status " + std::to_string(w.command_status))
                  << "\n";
    if (o.check)
        return problems.empty() ? 0 : 1;
    return w.command_status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], launch_option) == 0)
        launch(argc, argv);
    Options o = read_options(argc, argv);
    std::string strace = find_strace();
    if (strace.empty())
        fail(127, "strace not found: install it (apt-get install strace)");
    check_version(strace);

    Inherited in = take_over();
    bool created = o.output.empty() ? false : check_output(o.output);
    Engine engine = start(o, strace, in);
    int signals = signalfd(-1, &in.taken, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals == -1)
        fail_errno(1, "signalfd");
    Watch w(o, engine, signals);
    w.builder.watcher(getpid());
    // What the command starts with: ours, but for our own, which all close on exec.
    initial_fds(w.builder);
    w.loop();
    return finish(o, w, created);
}
