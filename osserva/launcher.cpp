// The launcher, run by strace as the traced process: "--osserva-launch COPY CLOSE -- COMMAND...".
// strace starts osserva.x itself as this small launcher first, so that the command starts with
// exactly what it would have had without the watcher: the launcher gives the command back the
// descriptors that strace's own messages and the record took, and reports a command that cannot
// be started the way a shell does.
//
// First it tells osserva who traces it, in a line on its standard error, which is still the pipe
// of strace's own messages: osserva needs the tracer to know the run's processes, and the command
// may end before osserva could ask it. COPY is our standard error's copy, which then goes back
// onto 2 (or -1: 2 was closed when osserva started), CLOSE the descriptors that strace and we
// added, by commas (the record's write end at least). Then the command replaces the launcher; one
// that cannot start is told as a shell tells it, with a shell's status.
#include "launcher.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>
#include <unistd.h>

#include "system.hpp"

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
    // The TZ that the engine gave strace alone: the command starts with none, as the caller did.
    if (const char *tz = getenv("TZ"); tz && strcmp(tz, strace_tz) == 0 && unsetenv("TZ") == -1)
        _exit(status_usage);
    // For a command built with the address sanitizer: its leak check cannot work under a tracer
    // and would end the program in a fatal error, and its own handlers for SIGSEGV, SIGBUS and
    // SIGFPE would show in the report as if the program had set them. Its other checks stay.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string quiet = "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
    std::string options = asan && *asan ? std::string(asan) + ":" + quiet : quiet;
    if (setenv("ASAN_OPTIONS", options.c_str(), 1) == -1)
        _exit(status_usage);
    // strace's helper, which became the tracer's parent and ended, was a child of ours: its
    // SIGCHLD waits here, pending, when the caller started us with SIGCHLD blocked. A program
    // started bare has no signal pending, so it goes; the command's own children are yet to come.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    struct timespec none = {0, 0};
    while (sigtimedwait(&chld, nullptr, &none) == SIGCHLD) {
    }
    execvp(argv[5], argv + 5);
    int error = errno;
    fprintf(stderr, "osserva.x: %s: %s\n", argv[5], error == ENOENT || error == ENOTDIR ? "not found" : strerror(error));
    _exit(error == ENOENT || error == ENOTDIR ? 127 : 126);
}
