// A stand-in command for the watcher's tests: what a program inherits besides its environment,
// so that a run under the watcher can be compared with the same run without it.
//   sigprobe.x        prints the signals it starts with ignored, blocked and pending, and its
//                     open descriptors: "ignored 2,3 blocked 10 pending none fds 0 1 2\n"
//   sigprobe.x [-i N,N...] [-b N,N...] [-n FILES] -- PROGRAM [ARGS...]
//                     ignores (-i) and blocks (-b) the signals numbered N, limits its descriptors
//                     to FILES (RLIMIT_NOFILE), and becomes PROGRAM, which inherits all three
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

static void each(const char *list, void (*take)(int))
{
    for (const char *at = list; *at; at = strchr(at, ',') ? strchr(at, ',') + 1 : "")
        take(atoi(at));
}

static sigset_t blocked;

int main(int argc, char *argv[])
{
    sigemptyset(&blocked);
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && strcmp(argv[i], "--") != 0; i += 2) {
        if (strcmp(argv[i], "-i") == 0) {
            each(argv[i + 1], [](int sig) {
                if (signal(sig, SIG_IGN) == SIG_ERR)
                    perror("signal"), exit(1);
            });
        } else if (strcmp(argv[i], "-b") == 0) {
            each(argv[i + 1], [](int sig) { sigaddset(&blocked, sig); });
        } else if (strcmp(argv[i], "-n") == 0) {
            struct rlimit files = {static_cast<rlim_t>(atol(argv[i + 1])), static_cast<rlim_t>(atol(argv[i + 1]))};
            if (setrlimit(RLIMIT_NOFILE, &files) == -1)
                perror("setrlimit"), exit(1);
        }
    }
    if (i < argc && strcmp(argv[i], "--") == 0) {
        if (sigprocmask(SIG_BLOCK, &blocked, nullptr) == -1)
            perror("sigprocmask"), exit(1);
        execvp(argv[i + 1], argv + i + 1);
        perror(argv[i + 1]);
        return 127;
    }
    char line[8192];
    int length = snprintf(line, sizeof line, "ignored");
    sigset_t mask;
    if (sigprocmask(SIG_BLOCK, nullptr, &mask) == -1)
        perror("sigprocmask"), exit(1);
    const char *separator = " ";
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
            length += snprintf(line + length, sizeof line - length, "%s%d", separator, sig);
            separator = ",";
        }
    }
    length += snprintf(line + length, sizeof line - length, " blocked");
    separator = " ";
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&mask, sig) == 1) {
            length += snprintf(line + length, sizeof line - length, "%s%d", separator, sig);
            separator = ",";
        }
    // A program started bare has nothing pending; one that does was sent a signal before it ran.
    sigset_t pending;
    if (sigpending(&pending) == -1)
        perror("sigpending"), exit(1);
    length += snprintf(line + length, sizeof line - length, " pending");
    separator = " ";
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&pending, sig) == 1) {
            length += snprintf(line + length, sizeof line - length, "%s%d", separator, sig);
            separator = ",";
        }
    if (*separator == ' ')
        length += snprintf(line + length, sizeof line - length, " none");
    length += snprintf(line + length, sizeof line - length, " fds");
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            length += snprintf(line + length, sizeof line - length, " %d", fd);
    length += snprintf(line + length, sizeof line - length, "\n");
    // To standard output, or to standard error when 1 is closed (and to neither when both are).
    int out = fcntl(1, F_GETFD) != -1 ? 1 : 2;
    return write(out, line, length) == length ? 0 : 1;
}
