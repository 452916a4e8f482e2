// A race: pause() after testing the flag that the handler sets.
//
// The parent sets a handler for SIGUSR1 and makes a child, which sends it SIGUSR1 at once and
// ends. The parent tests the handler's flag: not set yet, it says that it waits, then pauses until
// the signal comes. The race: the signal may come after the test and before pause() begins (while
// the parent says that it waits); the handler runs then, and pause() waits for a signal that has
// come and gone: for ever. The mended twin blocks SIGUSR1 before the fork and waits with
// sigsuspend(), which lets the signal in and waits in one step, so that it cannot come between.
// Built twice: race_pause_after_test.x with the race, race_pause_after_test_mended.x (-DMENDED).
#include <cstdio>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Set by the handler when the child's signal has come.
static volatile sig_atomic_t got = 0;

// Reports the failed call under its label and ends the process, parent or child.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

static void usr1_handler(int)
{
    got = 1;
}

// Says that the parent waits: a write, unbuffered, so that it goes out before the wait.
static void say_waiting()
{
    static const char line[] = "waiting for the child's signal\n";
    if (write(1, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1))
        die("write");
}

int main()
{
    struct sigaction action = {};
    action.sa_handler = usr1_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) == -1)
        die("sigaction");
#ifdef MENDED
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &usr1, &old) == -1)
        die("sigprocmask");
#endif
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // Child: the signal, at once, and its end.
        if (kill(parent, SIGUSR1) == -1)
            die("kill");
        _exit(0);
    }

    // Parent.
#ifdef MENDED
    // SIGUSR1 is blocked: it waits, pending, until sigsuspend lets it in.
    say_waiting();
    while (!got)
        sigsuspend(&old);
#else
    // The race: the signal may come between the test and pause().
    if (!got) {
        say_waiting();
        pause();
    }
#endif
    if (waitpid(pid, nullptr, 0) == -1)
        die("waitpid");
    printf("the signal came\n");
    return 0;
}
