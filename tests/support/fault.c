/*
 * Fault injection for the tests: a library preloaded (LD_PRELOAD) into a program and every process
 * it creates, which makes a chosen call fail in a chosen process, deterministically.
 *
 * FAULT_RULES holds rules separated by ';', each "who:call:nth:errno":
 *   who    the process image: "0" is the program the test started, "0.2" the child made by its
 *          second fork() call, "0.2.1" that child's first child; an image made by a successful exec
 *          is its caller's name with "e" appended ("0.1e" is what child 0.1 became). "*" is any.
 *   call   one of the names in call_names below, alone or with what the call is about after
 *          an '@': for the calls that take a path (open, mknod, lstat, chmod, unlink) or a command
 *          (execvp, execlp), that path or command exactly ("open@/tmp/f_from_P_to_F",
 *          "execlp@sort"); for the calls on a descriptor (close, dup, read, write, fstat, flock,
 *          fcntl, ioctl), its number ("close@1"), "pipe-read" or "pipe-write" for an end of an
 *          anonymous pipe, or the path of the file it was opened on (a FIFO, say).
 *   nth    which of the calls that the rule names in that image fails, counting from 1: "3" the
 *          third only, "3+" the third and every later one, "*" all of them. A rule with an '@'
 *          counts only the calls about what it names, so that other calls of the same kind (a
 *          harmless extra close) do not shift it.
 *   errno  a name from errno_names below, or a number; or STOP, which does not fail the call but
 *          stops the process (SIGSTOP) right before it, for the test to continue it later.
 * Example: "0.1:dup:1:EMFILE;0:write@1:2+:EIO;0.1:close@pipe-write:1:EIO;0.2:kill:1:STOP".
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
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

enum call_id {
    C_FORK, C_PIPE, C_DUP, C_CLOSE, C_READ, C_WRITE, C_OPEN, C_EXECVP, C_EXECLP, C_MKNOD,
    C_WAIT, C_WAITPID, C_KILL, C_FSTAT, C_SIGACTION, C_SIGPROCMASK, C_SIGSUSPEND, C_FLOCK, C_FCNTL,
    C_LSTAT, C_CHMOD, C_IOCTL, C_PRCTL, C_PTRACE, C_UNLINK, C_COUNT
};
static const char *const call_names[C_COUNT] = {
    "fork", "pipe", "dup", "close", "read", "write", "open", "execvp", "execlp", "mknod",
    "wait", "waitpid", "kill", "fstat", "sigaction", "sigprocmask", "sigsuspend", "flock", "fcntl",
    "lstat", "chmod", "ioctl", "prctl", "ptrace", "unlink",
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
    char about[256]; /* after the '@', or empty: every call of its kind */
    long first, last; /* inclusive range of the numbers of the matching calls that fail */
    int err;
    long count;       /* matching calls seen so far in this image */
};

static struct rule rules[32];
static int rule_count;
static int loaded;
static char image[64] = "0";
static long fork_count;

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
    char *at = strchr(fields[1], '@');
    if (at) {
        *at = '\0';
        snprintf(r->about, sizeof r->about, "%s", at + 1);
    }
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

/* Whether descriptor fd is what a rule names: its number, an end of an anonymous pipe, or the path
   of the file it was opened on. Read through the kernel directly, never through our wrappers. */
static int fd_is(int fd, const char *about)
{
    char number[16];
    snprintf(number, sizeof number, "%d", fd);
    if (strcmp(about, number) == 0)
        return 1;
    char link[32], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    if (strncmp(target, "pipe:", 5) == 0) {
        long mode = syscall(SYS_fcntl, fd, F_GETFL) & O_ACCMODE;
        return (strcmp(about, "pipe-read") == 0 && mode == O_RDONLY) ||
               (strcmp(about, "pipe-write") == 0 && mode == O_WRONLY);
    }
    return strcmp(about, target) == 0;
}

/* Counts this call (about path, or about descriptor fd when path is NULL; fd -1: about nothing);
   true (with errno set) when a rule says that it fails. */
static int failing_on(int call, const char *path, int fd)
{
    if (!loaded)
        load();
    for (int i = 0; i < rule_count; i++) {
        struct rule *r = &rules[i];
        if (r->call != call || (strcmp(r->who, "*") != 0 && strcmp(r->who, image) != 0))
            continue;
        if (r->about[0] != '\0') {
            int match = path ? strcmp(path, r->about) == 0 : fd >= 0 && fd_is(fd, r->about);
            if (!match)
                continue;
        }
        long n = ++r->count;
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

static int failing(int call) { return failing_on(call, NULL, -1); }
static int failing_path(int call, const char *path) { return failing_on(call, path ? path : "", -1); }
static int failing_fd(int call, int fd) { return failing_on(call, NULL, fd); }

#define REAL(name) \
    static __typeof__(&name) real_##name; \
    if (!real_##name) \
        real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

pid_t fork(void)
{
    REAL(fork);
    /* A fork that fails still has its number: the child of the next one is named after it. */
    long k = ++fork_count;
    if (failing(C_FORK))
        return -1;
    pid_t pid = real_fork();
    if (pid == 0) {
        char suffix[24];
        snprintf(suffix, sizeof suffix, ".%ld", k);
        if (strlen(image) + strlen(suffix) < sizeof image)
            strcat(image, suffix);
        /* The child is a new image: its calls are counted from 1 again. */
        fork_count = 0;
        for (int i = 0; i < rule_count; i++)
            rules[i].count = 0;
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
    return failing_fd(C_DUP, fd) ? -1 : real_dup(fd);
}

int close(int fd)
{
    REAL(close);
    return failing_fd(C_CLOSE, fd) ? -1 : real_close(fd);
}

ssize_t read(int fd, void *buffer, size_t size)
{
    REAL(read);
    return failing_fd(C_READ, fd) ? -1 : real_read(fd, buffer, size);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    REAL(write);
    return failing_fd(C_WRITE, fd) ? -1 : real_write(fd, buffer, size);
}

static int open_common(const char *real_name, const char *path, int flags, va_list ap)
{
    static int (*real_open)(const char *, int, ...);
    if (!real_open)
        real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, real_name);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = va_arg(ap, mode_t);
    return failing_path(C_OPEN, path) ? -1 : real_open(path, flags, mode);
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
    return failing_path(C_EXECVP, file) ? -1 : exec_named(file, argv);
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
    return failing_path(C_EXECLP, file) ? -1 : exec_named(file, argv);
}

int mknod(const char *path, mode_t mode, dev_t dev)
{
    REAL(mknod);
    return failing_path(C_MKNOD, path) ? -1 : real_mknod(path, mode, dev);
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

int fstat(int fd, struct stat *st)
{
    REAL(fstat);
    return failing_fd(C_FSTAT, fd) ? -1 : real_fstat(fd, st);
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
    return failing_fd(C_FLOCK, fd) ? -1 : real_flock(fd, operation);
}

/* The third argument, where the command has one, is passed on as it came: an int or a pointer. */
int fcntl(int fd, int cmd, ...)
{
    REAL(fcntl);
    va_list ap;
    va_start(ap, cmd);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return failing_fd(C_FCNTL, fd) ? -1 : real_fcntl(fd, cmd, arg);
}

int lstat(const char *path, struct stat *st)
{
    REAL(lstat);
    return failing_path(C_LSTAT, path) ? -1 : real_lstat(path, st);
}

int chmod(const char *path, mode_t mode)
{
    REAL(chmod);
    return failing_path(C_CHMOD, path) ? -1 : real_chmod(path, mode);
}

int unlink(const char *path)
{
    REAL(unlink);
    return failing_path(C_UNLINK, path) ? -1 : real_unlink(path);
}

/* The third argument is passed on as it came: an int or a pointer. */
int ioctl(int fd, unsigned long request, ...)
{
    REAL(ioctl);
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return failing_fd(C_IOCTL, fd) ? -1 : real_ioctl(fd, request, arg);
}

int prctl(int option, ...)
{
    REAL(prctl);
    va_list ap;
    va_start(ap, option);
    unsigned long a2 = va_arg(ap, unsigned long), a3 = va_arg(ap, unsigned long);
    unsigned long a4 = va_arg(ap, unsigned long), a5 = va_arg(ap, unsigned long);
    va_end(ap);
    return failing(C_PRCTL) ? -1 : real_prctl(option, a2, a3, a4, a5);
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
