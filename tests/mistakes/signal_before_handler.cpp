// A signal before its handler: the parent dies of a signal it meant to catch.
//
// The parent makes a child that tells it "ready" with SIGUSR1 at once. The parent does its own
// set-up (a sleep of 0.2 s stands for it), sets a handler for SIGUSR1, then collects the child
// and says whether the signal came. The mistake: the handler is set after the fork, too late. The
// signal came during the set-up, when SIGUSR1 still had its default action, which ends the
// process. Set before the fork, the handler is there from the start, in the child too.
// Built twice: signal_before_handler.x with the mistake, signal_before_handler_mended.x (-DMENDED).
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

// Runs when the child's SIGUSR1 comes, at any moment after it is set; it only sets a flag.
static void usr1_handler(int)
{
    ready = 1;
}

// Sets the handler for SIGUSR1.
static void catch_usr1()
{
    struct sigaction action = {};
    action.sa_handler = usr1_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) == -1)
        die("sigaction");
}

int main()
{
#ifdef MENDED
    catch_usr1();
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

    // Parent: its set-up takes 0.2 s, far longer than the child needs to send the signal, so
    // the signal surely comes during it.
    usleep(200000);
#ifndef MENDED
    // The mistake: the handler comes only now, after the signal that it was meant for.
    catch_usr1();
#endif
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    printf(ready ? "the child was ready\n" : "no signal from the child\n");
    return ready && status == 0 ? 0 : 1;
}
