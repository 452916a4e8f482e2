// osserva.x: runs a command under strace, with its standard input, output and error untouched,
// and tells the story of the run: its processes, the pipes and FIFOs between them, its signals and
// a short timeline (or, with --mermaid, a sequence diagram). The report goes to standard error, or
// into the file named by -o, never into the command's standard output; osserva ends with the
// command's own status, or 128+N when a signal N killed it.
//
// strace writes its record into a FIFO in a private folder, which we read as it comes, so that
// nothing of the record piles up. strace starts osserva.x itself as a small launcher first: the
// launcher gives the command back the standard error that strace's own messages do not share,
// and reports a command that cannot be started the way a shell does.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "mermaid.hpp"
#include "report.hpp"
#include "run.hpp"
#include "trace.hpp"

namespace {

// The status when the system forbids tracing: distinct from the command's own 126 and 127.
constexpr int status_no_tracing = 125;
constexpr int status_usage = 2;
constexpr const char *launch_option = "--osserva-launch";

// The calls the report needs, and no others: strace lets every other call run untraced.
constexpr const char *traced =
    "trace=fork,vfork,clone,clone3,execve,exit,exit_group,wait4,waitid,kill,tgkill,tkill,"
    "pipe,pipe2,dup,dup2,dup3,close,openat,open,mknod,mknodat,read,write,fcntl,"
    "rt_sigaction,rt_sigprocmask,rt_sigsuspend,rt_sigtimedwait,pause,alarm,nanosleep,clock_nanosleep,"
    "unlink,unlinkat,close_range,ioctl";

volatile sig_atomic_t interrupted = 0;

// Runs only while the watcher waits for the record (the command has its own copy of the default).
void interrupt_handler(int) { interrupted = 1; }

constexpr const char *usage_line = "usage: osserva.x [--mermaid] [--no-times] [-o FILE] [--] COMMAND [ARGS...]\n";

void usage()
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
                 "  --mermaid    tell the run as a Mermaid sequence diagram instead of the report\n"
                 "  --no-times   leave the times out; steps at the same moment in a fixed order\n"
                 "  -o FILE      write the report into FILE instead of standard error\n"
                 "  --           end of the options: the next word is the command\n"
                 "  -h, --help   print this help and end\n"
                 "  --version    print the version and end\n"
                 "\n"
                 "Ends with the command's status, or 128+N when signal N killed it; 2 for wrong options,\n"
                 "125 when the system does not allow tracing, 126 or 127 when the command cannot be\n"
                 "run or is not found (127 also when strace is not found). See osserva(1).\n";
    exit(0);
}

// The launcher, run by strace as the traced process: the command's standard error comes back on
// 2, the copy goes, and the command replaces the launcher. A command that cannot start is told
// as a shell tells it, with a shell's status.
[[noreturn]] void launch(int argc, char **argv)
{
    if (argc < 5 || strcmp(argv[3], "--") != 0)
        _exit(status_usage);
    int saved = atoi(argv[2]);
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    } else {
        close(2);
    }
    // For a command built with the address sanitizer: its leak check cannot work under a tracer
    // and would end the program in a fatal error, and its own handlers for SIGSEGV, SIGBUS and
    // SIGFPE would show in the report as if the program had set them. Its other checks stay.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string quiet = "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
    std::string options = asan && *asan ? std::string(asan) + ":" + quiet : quiet;
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    execvp(argv[4], argv + 4);
    int error = errno;
    fprintf(stderr, "osserva.x: %s: %s\n", argv[4], error == ENOENT || error == ENOTDIR ? "not found" : strerror(error));
    _exit(error == ENOENT || error == ENOTDIR ? 127 : 126);
}

// The engine's path, looked up through the search path like any command.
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

// The descriptors the command will start with: ours, as we have them now.
void initial_fds(osserva::Run &run)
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

// Every process under pid, for ending the run: the traced command and all it made.
void descendants(int pid, std::vector<int> &out)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream children(tasks + "/" + entry->d_name + "/children");
        int child;
        while (children >> child) {
            out.push_back(child);
            descendants(child, out);
        }
    }
    closedir(dir);
}

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Folder {
    std::string path, fifo, errors;
    ~Folder()
    {
        if (!fifo.empty())
            unlink(fifo.c_str());
        if (!errors.empty())
            unlink(errors.c_str());
        if (!path.empty())
            rmdir(path.c_str());
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], launch_option) == 0)
        launch(argc, argv);

    bool diagram = false, times = true;
    std::string output;
    int first = 1;
    for (; first < argc; first++) {
        std::string a = argv[first];
        if (a == "--mermaid") {
            diagram = true;
        } else if (a == "--no-times") {
            times = false;
        } else if (a == "-o") {
            if (++first == argc)
                usage();
            output = argv[first];
        } else if (a == "-h" || a == "--help") {
            help();
        } else if (a == "--version") {
            std::cout << "osserva.x (processi) " PROCESSI_VERSION "\n";
            return 0;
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

    std::string strace = find_strace();
    if (strace.empty()) {
        std::cerr << "osserva.x: strace not found: install it (apt-get install strace)\n";
        return 127;
    }

    // Taken before we open anything of our own: the command starts with these.
    osserva::Run run;
    run.skip_first_exec();
    initial_fds(run);
    // A FIFO that was there before the run looks like any file in the record: ask the file
    // system, as the open is read, while the path still names it.
    run.is_fifo = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    };

    int report_fd = 2;
    if (!output.empty()) {
        report_fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (report_fd == -1) {
            std::cerr << "osserva.x: " << output << ": " << strerror(errno) << "\n";
            return status_usage;
        }
    }

    Folder folder;
    const char *tmpdir = getenv("TMPDIR");
    std::string temp = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/osserva.XXXXXX";
    if (!mkdtemp(temp.data())) {
        perror("osserva.x: mkdtemp");
        return 1;
    }
    folder.path = temp;
    std::string fifo = folder.path + "/trace";
    if (mkfifo(fifo.c_str(), 0600) == -1) {
        perror("osserva.x: mkfifo");
        return 1;
    }
    folder.fifo = fifo;
    // Non-blocking, so that opening does not wait for strace; poll tells when it has written.
    int record = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (record == -1) {
        perror("osserva.x: open");
        return 1;
    }
    // Room for a burst of lines while we parse; a smaller FIFO only means strace waits a little.
    fcntl(record, F_SETPIPE_SZ, 1 << 20);
    folder.errors = folder.path + "/strace.err";
    int errors = open(folder.errors.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errors == -1) {
        perror("osserva.x: open");
        return 1;
    }
    // A copy of our standard error for the command, above the low numbers; the launcher moves it
    // back onto 2 and closes it, so the command never sees it.
    int saved = fcntl(2, F_DUPFD, 10);

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("osserva.x: /proc/self/exe");
        return 1;
    }
    self[n] = '\0';

    std::vector<std::string> args = {strace, "-f", "-ttt", "-y", "-q", "-s", "128", "--seccomp-bpf",
                                     "-e", traced, "-o", fifo, "--", self, launch_option,
                                     std::to_string(saved), "--"};
    for (int i = first; i < argc; i++)
        args.push_back(argv[i]);
    std::vector<char *> c_args;
    for (std::string &a : args)
        c_args.push_back(a.data());
    c_args.push_back(nullptr);

    struct sigaction action = {};
    action.sa_handler = interrupt_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    pid_t engine = fork();
    if (engine == -1) {
        perror("osserva.x: fork");
        return 1;
    }
    if (engine == 0) {
        // strace's own messages go to a file of ours; the command gets our standard error back.
        dup2(errors, 2);
        execv(strace.c_str(), c_args.data());
        dprintf(saved, "osserva.x: %s: %s\n", strace.c_str(), strerror(errno));
        _exit(127);
    }
    if (saved != -1)
        close(saved);

    osserva::Parser parser([&run](const osserva::Event &e) { run.add(e); });
    std::vector<char> buffer(1 << 18);
    bool engine_done = false, told = false;
    int engine_status = 0;
    double asked = 0;
    for (;;) {
        if (interrupted) {
            // Asked to stop: the command and everything it made get SIGINT, then SIGKILL after
            // two seconds for whatever took no notice.
            std::vector<int> pids;
            descendants(engine, pids);
            if (!told) {
                told = true;
                asked = now();
                for (int pid : pids)
                    kill(pid, SIGINT);
            } else if (now() - asked > 2) {
                for (int pid : pids)
                    kill(pid, SIGKILL);
            }
        }
        struct pollfd p = {record, POLLIN, 0};
        int ready = poll(&p, 1, 200);
        if (ready > 0) {
            ssize_t got = read(record, buffer.data(), buffer.size());
            if (got > 0) {
                parser.feed(buffer.data(), static_cast<size_t>(got));
                // strace writes each line as it goes: reading every few milliseconds instead of
                // at every line spares it a wake-up per line, and the FIFO holds what comes meanwhile.
                if (static_cast<size_t>(got) < buffer.size()) {
                    struct timespec pause = {0, 5000000};
                    nanosleep(&pause, nullptr);
                }
                continue;
            }
            if (got == 0)
                break; // strace has closed the record: the run is over
        }
        if (!engine_done && waitpid(engine, &engine_status, WNOHANG) == engine) {
            engine_done = true;
            // What strace wrote before it ended is still in the FIFO, if it ever opened it.
            ssize_t got;
            while ((got = read(record, buffer.data(), buffer.size())) > 0)
                parser.feed(buffer.data(), static_cast<size_t>(got));
            break;
        }
    }
    if (!engine_done) {
        while (waitpid(engine, &engine_status, 0) == -1 && errno == EINTR) {
        }
    }
    parser.finish();
    run.finish();
    close(record);

    const osserva::Process *root = run.root();
    if (!run.started) {
        // The command never ran: the launcher has told why (not found, not executable), or
        // strace could not trace it.
        std::string said = read_all(folder.errors);
        if (said.find("Operation not permitted") != std::string::npos && said.find("ptrace") != std::string::npos) {
            std::cerr << "osserva.x: this system does not allow tracing (strace: ptrace: Operation not permitted).\n"
                         "Allow it with 'sysctl kernel.yama.ptrace_scope=0' (as root), or run the container with "
                         "--cap-add SYS_PTRACE (and a seccomp profile that permits ptrace).\n";
            return status_no_tracing;
        }
        std::cerr << said;
        if (root && root->ended)
            return root->killed ? 128 + root->status : root->status;
        if (!said.empty())
            return 1;
        std::cerr << "osserva.x: strace recorded nothing\n";
        return 1;
    }
    std::cerr << read_all(folder.errors);

    osserva::ReportOptions options;
    options.times = times;
    options.interrupted = told || interrupted;
    options.not_understood = parser.not_understood();
    options.first_not_understood = parser.first_not_understood();
    options.command = osserva::join_args(std::vector<std::string>(argv + first, argv + argc));
    std::string text = diagram ? osserva::mermaid(run, options) : osserva::report(run, options);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(report_fd, text.data() + done, text.size() - done);
        if (w == -1) {
            if (errno == EINTR)
                continue;
            perror("osserva.x: report");
            return 1;
        }
        done += static_cast<size_t>(w);
    }
    if (report_fd != 2 && close(report_fd) == -1) {
        perror("osserva.x: report");
        return 1;
    }
    if (!root->ended)
        return 1;
    return root->killed ? 128 + root->status : root->status;
}
