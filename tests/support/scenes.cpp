// Small scenes for osserva's tests, each a few calls that no command of the system makes in that
// order, so that one fact of the report can be checked where a slip in the watcher would change it:
//   scenes.x SCENE
// Each scene is one routine below, under a comment saying what it does and what the report must
// tell of it. A scene that forks waits for its children (or, where that is the point, does not);
// the scenes that hang are meant to be ended by osserva's --timeout. Every scene ends with 0 when
// it did what it is about, 3 when the system would not let it (no core dump allowed), 1 on a
// failed call.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Reports the failed call under its label and ends the process, parent or child.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

// Runs whenever a signal the scene catches comes: it only has to exist, so that the signal's
// default action does not apply. Safe anywhere, because it does nothing.
static void quiet_handler(int)
{
}

// Sets quiet_handler for sig.
static void catch_signal(int sig)
{
    struct sigaction action = {};
    action.sa_handler = quiet_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) == -1)
        die("sigaction");
}

// Sleeps for the given seconds (a fraction allowed).
static void nap(double seconds)
{
    struct timespec span = {static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
    nanosleep(&span, nullptr);
}

// Forks a child that execs sleep 30, and returns once the exec has happened: the child's copy of
// a close-on-exec pipe's write end is closed by the exec itself, so the parent's read sees end of
// file only then. [0] is the read end, [1] the write end.
static pid_t start_sleeper()
{
    int started[2];
    if (pipe2(started, O_CLOEXEC) == -1)
        die("pipe2");
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "30", nullptr);
        die("execl");
    }
    // The parent only reads: its own write end must go, or the read never sees end of file.
    close(started[1]);
    char byte;
    if (read(started[0], &byte, 1) != 0)
        die("read");
    close(started[0]);
    return pid;
}

// Waits for the child and ends with 0 when a signal killed it.
static int collect_killed(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, 0) != pid)
        die("waitpid");
    return WIFSIGNALED(status) ? 0 : 1;
}

// A handler for SIGTERM set before the fork is reset by the child's exec: the SIGTERM its parent
// sends then ends sleep by its default action, and no handler ran.
static int handler_then_exec()
{
    catch_signal(SIGTERM);
    pid_t pid = start_sleeper();
    if (kill(pid, SIGTERM) == -1)
        die("kill");
    return collect_killed(pid);
}

// A parent that sets its handler for SIGTERM only after starting its worker, then stops the
// worker with SIGTERM on purpose: the worker is another program, so no handler of the parent's
// was ever meant for it, and no advice about setting the handler before the fork fits.
static int worker_stopped_by_term()
{
    pid_t pid = start_sleeper();
    catch_signal(SIGTERM);
    if (kill(pid, SIGTERM) == -1)
        die("kill");
    return collect_killed(pid);
}

// SIGCHLD set with SA_NOCLDWAIT: the kernel collects the children itself, so a parent that never
// waits, and lives on after its child ended, left no zombie.
static int no_child_wait()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    action.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGCHLD, &action, nullptr) == -1)
        die("sigaction");
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0)
        _exit(0);
    nap(0.5);
    return 0;
}

// A child that aborts with core dumps allowed dumps core; its parent collects it with waitid.
// Ends with 3 when the system made no core (no limit could be raised, or the pattern refused).
static int core_by_waitid()
{
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        struct rlimit core;
        if (getrlimit(RLIMIT_CORE, &core) == -1)
            die("getrlimit");
        core.rlim_cur = core.rlim_max;
        if (setrlimit(RLIMIT_CORE, &core) == -1)
            die("setrlimit");
        abort();
    }
    siginfo_t info = {};
    if (waitid(P_PID, pid, &info, WEXITED) == -1)
        die("waitid");
    return info.si_code == CLD_DUMPED ? 0 : 3;
}

// kill(0, SIGUSR1): a send to the sender's own process group, caught by its handler. The scene
// first makes a process group of its own and checks that it has one, so that the send reaches
// this process alone and nothing outside the run.
static int own_group()
{
    if (setpgid(0, 0) == -1)
        die("setpgid");
    if (getpgrp() != getpid()) {
        fprintf(stderr, "not in a process group of its own\n");
        return 1;
    }
    catch_signal(SIGUSR1);
    if (kill(0, SIGUSR1) == -1)
        die("kill");
    return 0;
}

// A lost wake-up, with an alarm set and cancelled (alarm(0)) before the pause: the child's SIGUSR1
// came before it, and no alarm is left to ring, so nothing can end the pause.
static int pause_after_cancelled_alarm()
{
    catch_signal(SIGUSR1);
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        if (kill(getppid(), SIGUSR1) == -1)
            die("kill");
        _exit(0);
    }
    // The handler has no SA_RESTART: the signal may cut the wait short, which then goes on.
    while (waitpid(pid, nullptr, 0) == -1)
        if (errno != EINTR)
            die("waitpid");
    alarm(5);
    alarm(0);
    pause();
    return 0;
}

// A read of a pipe whose write end the reader itself holds, in a process that ignores SIGINT:
// the end of the run's SIGINT does nothing, and the SIGKILL after it ends the hang.
static int deaf_reader()
{
    if (signal(SIGINT, SIG_IGN) == SIG_ERR)
        die("signal");
    int to_self[2];
    if (pipe(to_self) == -1)
        die("pipe");
    char byte;
    if (read(to_self[0], &byte, 1) == -1)
        die("read");
    return 0;
}

// A child without a handler for SIGUSR2, which its parent sends it: its default action ends it.
static int usr2_to_child()
{
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        pause();
        _exit(0);
    }
    if (kill(pid, SIGUSR2) == -1)
        die("kill");
    return collect_killed(pid);
}

// Run by the thread of masked_then_main: it blocks SIGUSR2 in itself alone.
static void *thread_blocks(void *)
{
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    return nullptr;
}

// A thread blocks SIGUSR2 in itself and ends; then the main thread blocks SIGUSR2 too, and sends
// it to its own process: it waits, pending, blocked by the main thread's own block, until the
// main thread lets it in; its handler runs then.
static int masked_then_main()
{
    catch_signal(SIGUSR2);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_blocks, nullptr) != 0)
        die("pthread_create");
    pthread_join(thread, nullptr);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    if (sigprocmask(SIG_BLOCK, &usr2, nullptr) == -1)
        die("sigprocmask");
    if (kill(getpid(), SIGUSR2) == -1)
        die("kill");
    nap(0.1);
    if (sigprocmask(SIG_UNBLOCK, &usr2, nullptr) == -1)
        die("sigprocmask");
    return 0;
}

// A wait chain three levels deep: P waits for P.1, which waits for P.1.1, which reads a pipe whose
// write end it holds itself.
static int wait_chain()
{
    int to_grandchild[2];
    if (pipe(to_grandchild) == -1)
        die("pipe");
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        pid_t grandchild = fork();
        if (grandchild == -1)
            die("fork");
        if (grandchild == 0) {
            char byte;
            if (read(to_grandchild[0], &byte, 1) == -1)
                die("read");
            _exit(0);
        }
        waitpid(grandchild, nullptr, 0);
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
    return 0;
}

// A process writes into a pipe of its own and reads the bytes back.
static int own_pipe()
{
    int to_self[2];
    if (pipe(to_self) == -1)
        die("pipe");
    if (write(to_self[1], "hi\n", 3) != 3)
        die("write");
    char line[3];
    if (read(to_self[0], line, 3) != 3)
        die("read");
    return 0;
}

// Makes 27 pipes, one after another, closing each: the 27th is pipe AA.
static int many_pipes()
{
    for (int n = 0; n < 27; n++) {
        int ends[2];
        if (pipe(ends) == -1)
            die("pipe");
        close(ends[0]);
        close(ends[1]);
    }
    return 0;
}

// dup2(fd, fd) on a close-on-exec write end changes nothing, the flag included: the exec that
// follows closes the end, so true starts without it.
static int dup_onto_itself()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        die("pipe2");
    if (dup2(ends[1], ends[1]) != ends[1])
        die("dup2");
    execl("/bin/true", "true", nullptr);
    die("execl");
}

// A pipe's ends moved above 2 with fcntl's F_DUPFD and F_DUPFD_CLOEXEC, as a shell moves them out
// of the way; a child writes through the copy, and each copy is closed under its new number. The
// timeline shows each copy before the close of that number.
static int moved_ends()
{
    int ends[2];
    if (pipe(ends) == -1)
        die("pipe");
    int reader = fcntl(ends[0], F_DUPFD, 10), writer = fcntl(ends[1], F_DUPFD_CLOEXEC, 20);
    if (reader == -1 || writer == -1 || close(ends[0]) == -1 || close(ends[1]) == -1)
        die("fcntl");
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0)
        _exit(write(writer, "x", 1) == 1 ? 0 : 1);
    char byte;
    if (close(writer) == -1 || read(reader, &byte, 1) != 1 || close(reader) == -1)
        die("read");
    int status;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Empties its mask and ends: run by exec from inherited_masks, whose mask it started with.
static int mask_emptied()
{
    sigset_t none;
    sigemptyset(&none);
    return sigprocmask(SIG_SETMASK, &none, nullptr) == -1 ? 1 : 0;
}

// A thread that blocks SIGUSR2 and forks: the child starts with that thread's mask, and empties it.
static void *thread_forks(void *)
{
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    if (pthread_sigmask(SIG_BLOCK, &usr2, nullptr) != 0)
        die("pthread_sigmask");
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0)
        _exit(mask_emptied());
    if (waitpid(pid, nullptr, 0) != pid)
        die("waitpid");
    return nullptr;
}

// SIGUSR1 blocked, then three children, each starting with it blocked: one unblocks it, one
// empties its mask, one does so in the program it execs (an exec keeps the mask); last, a child
// of a thread that blocked SIGUSR2 besides. Each unblock is told against the mask it started with.
static int inherited_masks(const char *self)
{
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &usr1, nullptr) == -1)
        die("sigprocmask");
    for (int child = 0; child < 3; child++) {
        pid_t pid = fork();
        if (pid == -1)
            die("fork");
        if (pid == 0 && child == 0)
            _exit(sigprocmask(SIG_UNBLOCK, &usr1, nullptr) == -1 ? 1 : 0);
        if (pid == 0 && child == 1)
            _exit(mask_emptied());
        if (pid == 0) {
            execl(self, self, "mask_emptied", nullptr);
            die("execl");
        }
        if (waitpid(pid, nullptr, 0) != pid)
            die("waitpid");
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_forks, nullptr) != 0 || pthread_join(thread, nullptr) != 0)
        die("pthread");
    return 0;
}

// POSIX timers: timer 0 sends SIGALRM every 0.2 s and is deleted after two; timer 1 sends
// SIGUSR1 once, in 0.1 s; timer 2 starts a thread; timer 1 is set again, then unset.
static int posix_timers()
{
    catch_signal(SIGALRM);
    catch_signal(SIGUSR1);
    timer_t every, once, threaded;
    struct itimerspec fifth = {{0, 200000000}, {0, 200000000}}, tenth = {{0, 0}, {0, 100000000}}, off = {};
    struct sigevent usr1 = {}, thread = {};
    usr1.sigev_notify = SIGEV_SIGNAL;
    usr1.sigev_signo = SIGUSR1;
    thread.sigev_notify = SIGEV_THREAD;
    thread.sigev_notify_function = [](union sigval) {};
    if (timer_create(CLOCK_MONOTONIC, nullptr, &every) == -1 || timer_settime(every, 0, &fifth, nullptr) == -1)
        die("timer 0");
    sigset_t none;
    sigemptyset(&none);
    // A signal that comes between two calls would be lost to a pause: sigsuspend waits race-free.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGALRM);
    sigaddset(&both, SIGUSR1);
    sigprocmask(SIG_BLOCK, &both, nullptr);
    sigsuspend(&none);
    sigsuspend(&none);
    if (timer_delete(every) == -1)
        die("timer_delete");
    if (timer_create(CLOCK_REALTIME, &usr1, &once) == -1 || timer_settime(once, 0, &tenth, nullptr) == -1)
        die("timer 1");
    sigsuspend(&none);
    if (timer_create(CLOCK_REALTIME, &thread, &threaded) == -1 || timer_settime(threaded, 0, &tenth, nullptr) == -1)
        die("timer 2");
    nap(0.3);
    if (timer_settime(once, 0, &tenth, nullptr) == -1 || timer_settime(once, 0, &off, nullptr) == -1)
        die("timer 1 again");
    return 0;
}

// Prints a part of a line ("progress: ", no newline), then forks: the child ends its line and
// exits, the parent waits for it and ends its own. Into a file or a pipe, standard output is
// written only at the exit, so the part printed before the fork is written by both.
static int part_line_then_fork()
{
    printf("progress: ");
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        printf("child\n");
        exit(0);
    }
    waitpid(pid, nullptr, 0);
    printf("done\n");
    return 0;
}

// The same, into a file of its own (made and unlinked at once in /tmp) put on standard output.
static int part_line_into_a_file()
{
    char path[] = "/tmp/scenes-XXXXXX";
    int fd = mkstemp(path);
    if (fd == -1)
        die("mkstemp");
    unlink(path);
    if (dup2(fd, 1) == -1)
        die("dup2");
    close(fd);
    return part_line_then_fork();
}

// After the fork, and nothing printed before it, the child and the parent each print a line that
// begins as the other's does: the same start on purpose, no buffer copied.
static int same_start_on_purpose()
{
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        printf("I am the child\n");
        exit(0);
    }
    waitpid(pid, nullptr, 0);
    printf("I am the parent\n");
    return 0;
}

// A process writes into a pipe of its own and never reads it: once the pipe is full, the write
// waits for ever.
static int own_full_pipe()
{
    int to_self[2];
    if (pipe(to_self) == -1)
        die("pipe");
    char block[4096];
    memset(block, 'x', sizeof block);
    for (;;)
        if (write(to_self[1], block, sizeof block) == -1)
            die("write");
}

struct Scene {
    const char *name;
    int (*run)();
};
constexpr Scene scenes[] = {
    {"handler_then_exec", handler_then_exec},
    {"worker_stopped_by_term", worker_stopped_by_term},
    {"no_child_wait", no_child_wait},
    {"core_by_waitid", core_by_waitid},
    {"own_group", own_group},
    {"pause_after_cancelled_alarm", pause_after_cancelled_alarm},
    {"deaf_reader", deaf_reader},
    {"usr2_to_child", usr2_to_child},
    {"masked_then_main", masked_then_main},
    {"wait_chain", wait_chain},
    {"own_pipe", own_pipe},
    {"many_pipes", many_pipes},
    {"dup_onto_itself", dup_onto_itself},
    {"moved_ends", moved_ends},
    {"mask_emptied", mask_emptied},
    {"posix_timers", posix_timers},
    {"part_line_then_fork", part_line_then_fork},
    {"part_line_into_a_file", part_line_into_a_file},
    {"same_start_on_purpose", same_start_on_purpose},
    {"own_full_pipe", own_full_pipe},
};

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: scenes.x SCENE\n");
        return 2;
    }
    // This one starts itself again, by the path it was started by.
    if (strcmp(argv[1], "inherited_masks") == 0)
        return inherited_masks(argv[0]);
    for (const Scene &s : scenes)
        if (strcmp(argv[1], s.name) == 0)
            return s.run();
    fprintf(stderr, "scenes.x: no scene %s\n", argv[1]);
    return 2;
}
