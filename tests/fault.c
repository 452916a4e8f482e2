/*
 * Fault injection for the tests: a library preloaded (LD_PRELOAD) into a program and every process
 * it creates, which makes a chosen call fail in a chosen process, deterministically.
 *
 * FAULT_RULES holds rules separated by ';', each "who:call:nth:errno":
 *   who    the process image: "0" is the program the test started, "0.2" the child made by its
 *          second fork() call, "0.2.1" that child's first child; an image made by a successful exec
 *          is its caller's name with "e" appended ("0.1e" is what child 0.1 became). "*" is any.
 *   call   one of the names in call_names below.
 *   nth    which call of that kind in that image fails, counting from 1: "3" the third only,
 *          "3+" the third and every later one, "*" all of them.
 *   errno  a name from errno_names below, or a number; or STOP, which does not fail the call but
 *          stops the process (SIGSTOP) right before it, for the test to continue it later.
 * Example: "0.1:dup:1:EMFILE;0:write:2+:EIO;0.2:kill:1:STOP".
 *
 * The image name travels across exec in FAULT_IMAGE. Nothing happens without FAULT_RULES.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

enum call_id {
    C_FORK, C_PIPE, C_DUP, C_DUP2, C_CLOSE, C_READ, C_WRITE, C_OPEN, C_EXECVP, C_EXECLP,
    C_MKNOD, C_MKFIFO, C_WAIT, C_WAITPID, C_KILL, C_UNLINK, C_FSTAT, C_SIGACTION, C_SIGPROCMASK,
    C_SIGSUSPEND, C_FLOCK, C_FCNTL, C_PTRACE, C_COUNT
};
static const char *const call_names[C_COUNT] = {
    "fork", "pipe", "dup", "dup2", "close", "read", "write", "open", "execvp", "execlp",
    "mknod", "mkfifo", "wait", "waitpid", "kill", "unlink", "fstat", "sigaction", "sigprocmask",
    "sigsuspend", "flock", "fcntl", "ptrace",
};

static const struct { const char *name; int value; } errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},
    {"EBADF", EBADF},   {"ECHILD", ECHILD}, {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EEXIST", EEXIST}, {"EINVAL", EINVAL}, {"ENFILE", ENFILE},
    {"EMFILE", EMFILE}, {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},   {"ESRCH", ESRCH},
    {"ENOSYS", ENOSYS}, {"ELOOP", ELOOP},   {"EROFS", EROFS},   {"ENOEXEC", ENOEXEC},
    {"E2BIG", E2BIG},   {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"ETXTBSY", ETXTBSY},
    {"EFAULT", EFAULT}, {"ENXIO", ENXIO},   {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},
};

struct rule {
    char who[64];
    int call;
    long first, last; /* inclusive range of call numbers that fail */
    int err;
};

static struct rule rules[32];
static int rule_count;
static int loaded;
static char image[64] = "0";
static long counts[C_COUNT];

static void die(const char *what, const char *text)
{
    fprintf(stderr, "fault: bad FAULT_RULES (%s): %s\n", what, text);
    _exit(125);
}

#define STOP_HERE (-1)

static int parse_errno(const char *text)
{
    if (strcmp(text, "STOP") == 0)
        return STOP_HERE;
    for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; i++)
        if (strcmp(text, errno_names[i].name) == 0)
            return errno_names[i].value;
    char *end;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value <= 0)
        die("errno", text);
    return (int)value;
}

static void parse_rule(char *text)
{
    char *fields[4];
    int n = 0;
    for (char *save = NULL, *f = strtok_r(text, ":", &save); f && n < 4; f = strtok_r(NULL, ":", &save))
        fields[n++] = f;
    if (n != 4 || rule_count == (int)(sizeof rules / sizeof rules[0]))
        die("rule", text);
    struct rule *r = &rules[rule_count++];
    snprintf(r->who, sizeof r->who, "%s", fields[0]);
    r->call = -1;
    for (int i = 0; i < C_COUNT; i++)
        if (strcmp(fields[1], call_names[i]) == 0)
            r->call = i;
    if (r->call == -1)
        die("call", fields[1]);
    if (strcmp(fields[2], "*") == 0) {
        r->first = 1;
        r->last = -1;
    } else {
        char *end;
        r->first = strtol(fields[2], &end, 10);
        if (r->first < 1 || (*end != '\0' && strcmp(end, "+") != 0))
            die("nth", fields[2]);
        r->last = *end == '+' ? -1 : r->first;
    }
    r->err = parse_errno(fields[3]);
}

static void load(void)
{
    loaded = 1;
    /* Under valgrind, its launcher is preloaded too before it becomes the tool that runs the
       program: the rules are for the program, not for the launcher's own calls. */
    char exe[256];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        const char *base = strrchr(exe, '/');
        if (base && strncmp(base, "/valgrind", 9) == 0)
            return;
    }
    const char *name = getenv("FAULT_IMAGE");
    if (name)
        snprintf(image, sizeof image, "%s", name);
    const char *text = getenv("FAULT_RULES");
    if (!text)
        return;
    char copy[2048];
    snprintf(copy, sizeof copy, "%s", text);
    for (char *save = NULL, *r = strtok_r(copy, ";", &save); r; r = strtok_r(NULL, ";", &save))
        parse_rule(r);
}

/* Counts this call; true (with errno set) when a rule says that it fails. */
static int failing(int call)
{
    if (!loaded)
        load();
    long n = ++counts[call];
    for (int i = 0; i < rule_count; i++) {
        const struct rule *r = &rules[i];
        if (r->call != call || (strcmp(r->who, "*") != 0 && strcmp(r->who, image) != 0))
            continue;
        if (n >= r->first && (r->last == -1 || n <= r->last)) {
            if (r->err == STOP_HERE) {
                raise(SIGSTOP);
                continue;
            }
            errno = r->err;
            return 1;
        }
    }
    return 0;
}

#define REAL(name) \
    static __typeof__(&name) real_##name; \
    if (!real_##name) \
        real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

pid_t fork(void)
{
    REAL(fork);
    if (failing(C_FORK))
        return -1;
    long k = counts[C_FORK];
    pid_t pid = real_fork();
    if (pid == 0) {
        char suffix[24];
        snprintf(suffix, sizeof suffix, ".%ld", k);
        if (strlen(image) + strlen(suffix) < sizeof image)
            strcat(image, suffix);
        memset(counts, 0, sizeof counts);
    }
    return pid;
}

int pipe(int fds[2])
{
    REAL(pipe);
    return failing(C_PIPE) ? -1 : real_pipe(fds);
}

int dup(int fd)
{
    REAL(dup);
    return failing(C_DUP) ? -1 : real_dup(fd);
}

int dup2(int fd, int to)
{
    REAL(dup2);
    return failing(C_DUP2) ? -1 : real_dup2(fd, to);
}

int close(int fd)
{
    REAL(close);
    return failing(C_CLOSE) ? -1 : real_close(fd);
}

ssize_t read(int fd, void *buffer, size_t size)
{
    REAL(read);
    return failing(C_READ) ? -1 : real_read(fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    REAL(write);
    return failing(C_WRITE) ? -1 : real_write(fd, buffer, size);
}

static int open_common(const char *real_name, const char *path, int flags, va_list ap)
{
    static int (*real_open)(const char *, int, ...);
    if (!real_open)
        real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, real_name);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = va_arg(ap, mode_t);
    return failing(C_OPEN) ? -1 : real_open(path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_common("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_common("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

/* A successful exec makes a new image; it is named after its caller. */
static int exec_named(const char *file, char *const argv[])
{
    REAL(execvp);
    char next[sizeof image + 1];
    snprintf(next, sizeof next, "%se", image);
    setenv("FAULT_IMAGE", next, 1);
    int result = real_execvp(file, argv);
    int saved = errno;
    setenv("FAULT_IMAGE", image, 1);
    errno = saved;
    return result;
}

int execvp(const char *file, char *const argv[])
{
    return failing(C_EXECVP) ? -1 : exec_named(file, argv);
}

int execlp(const char *file, const char *arg, ...)
{
    char *argv[256];
    int n = 0;
    argv[n++] = (char *)arg;
    va_list ap;
    va_start(ap, arg);
    while (arg && n < 255) {
        arg = va_arg(ap, const char *);
        argv[n++] = (char *)arg;
    }
    va_end(ap);
    argv[n] = NULL;
    return failing(C_EXECLP) ? -1 : exec_named(file, argv);
}

int mknod(const char *path, mode_t mode, dev_t dev)
{
    REAL(mknod);
    return failing(C_MKNOD) ? -1 : real_mknod(path, mode, dev);
}

int mkfifo(const char *path, mode_t mode)
{
    REAL(mkfifo);
    return failing(C_MKFIFO) ? -1 : real_mkfifo(path, mode);
}

pid_t wait(int *status)
{
    REAL(wait);
    return failing(C_WAIT) ? -1 : real_wait(status);
}

pid_t waitpid(pid_t pid, int *status, int options)
{
    REAL(waitpid);
    return failing(C_WAITPID) ? -1 : real_waitpid(pid, status, options);
}

int kill(pid_t pid, int sig)
{
    REAL(kill);
    return failing(C_KILL) ? -1 : real_kill(pid, sig);
}

int unlink(const char *path)
{
    REAL(unlink);
    return failing(C_UNLINK) ? -1 : real_unlink(path);
}

int fstat(int fd, struct stat *st)
{
    REAL(fstat);
    return failing(C_FSTAT) ? -1 : real_fstat(fd, st);
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    REAL(sigaction);
    return failing(C_SIGACTION) ? -1 : real_sigaction(sig, act, old);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    REAL(sigprocmask);
    return failing(C_SIGPROCMASK) ? -1 : real_sigprocmask(how, set, old);
}

int sigsuspend(const sigset_t *mask)
{
    REAL(sigsuspend);
    return failing(C_SIGSUSPEND) ? -1 : real_sigsuspend(mask);
}

int flock(int fd, int operation)
{
    REAL(flock);
    return failing(C_FLOCK) ? -1 : real_flock(fd, operation);
}

/* The third argument, where the command has one, is passed on as it came: an int or a pointer. */
int fcntl(int fd, int cmd, ...)
{
    REAL(fcntl);
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return failing(C_FCNTL) ? -1 : real_fcntl(fd, cmd, arg);
}

/* For a tracer such as strace: the request's three further arguments are passed on as they came. */
long ptrace(int request, ...)
{
    static long (*real_ptrace)(int, ...);
    if (!real_ptrace)
        real_ptrace = (long (*)(int, ...))dlsym(RTLD_NEXT, "ptrace");
    va_list ap;
    va_start(ap, request);
    pid_t pid = va_arg(ap, pid_t);
    void *addr = va_arg(ap, void *);
    void *data = va_arg(ap, void *);
    va_end(ap);
    return failing(C_PTRACE) ? -1 : real_ptrace(request, pid, addr, data);
}
