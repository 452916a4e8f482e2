// A lost wake-up: the signal that pause() waits for came before the pause.
//
// The parent sets a handler for SIGUSR1 and makes a child that tells it "ready" with SIGUSR1 at
// once. The parent does its own work (a sleep of 0.2 s stands for it) and then waits for the
// signal with pause(). The mistake: the signal came during the work, and pause() waits only for a
// signal still to come, so the parent waits for ever. The mend blocks SIGUSR1 before the fork and
// waits with sigsuspend(), which lets a pending signal in and waits in one step.
// Built twice: lost_wakeup.x with the mistake, lost_wakeup_mended.x (-DMENDED).
#include <cstdio>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Set by the handler when the child's signal has come.
static volatile sig_atomic_t ready = 0;

// Reports the failed call under its label and ends the process, parent or child.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

// Runs when the child's SIGUSR1 comes. With the mistake that is any moment after the fork; in
// the mended program only inside sigsuspend(), because SIGUSR1 is blocked everywhere else.
static void usr1_handler(int)
{
    ready = 1;
}

int main()
{
    // The handler is set before the fork, so the child's early signal is caught, never deadly.
    struct sigaction action = {};
    action.sa_handler = usr1_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) == -1)
        die("sigaction");
#ifdef MENDED
    // Blocked from before the fork, an early SIGUSR1 stays pending until sigsuspend() lets it in.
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
        // Child: tells the parent it is ready, at once, and ends.
        if (kill(parent, SIGUSR1) == -1)
            die("kill");
        _exit(0);
    }

    // Parent: its own work takes 0.2 s, far longer than the child needs to send the signal, so
    // the signal surely comes during it.
    usleep(200000);
#ifdef MENDED
    while (!ready)
        sigsuspend(&old);
    if (sigprocmask(SIG_SETMASK, &old, nullptr) == -1)
        die("sigprocmask");
#else
    // The mistake: pause() waits for the next signal, and SIGUSR1 has come already.
    pause();
#endif
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    printf("the child was ready\n");
    return status == 0 ? 0 : 1;
}
