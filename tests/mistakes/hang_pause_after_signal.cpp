// A pause() that waits for ever: the signal it waits for came before it.
//
// The parent makes a child that ends at once, does its own work (a sleep of 0.2 s stands for it)
// and then wants to learn that the child has ended. The mistake: it waits for the child's SIGCHLD
// with pause(). pause() waits for a signal still to come, and this one came during the work, so
// the parent waits for ever. waitpid() cannot miss an ended child: the kernel keeps it until it is
// collected. Built twice: hang_pause_after_signal.x with the mistake,
// hang_pause_after_signal_mended.x (-DMENDED), which waits with waitpid() alone.
#include <cstdio>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Reports the failed call under its label and ends the process.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

#ifndef MENDED
// Runs when the child has ended, wherever the parent then is (here: inside its sleep). It has
// nothing to do: a caught signal ends a pause(), which an ignored one, as SIGCHLD is by default,
// does not.
static void chld_handler(int)
{
}
#endif

int main()
{
#ifndef MENDED
    // The mistake begins here: the parent means to learn of the child's end from its SIGCHLD.
    struct sigaction action = {};
    action.sa_handler = chld_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGCHLD, &action, nullptr) == -1)
        die("sigaction");
#endif
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // Child: it has nothing to do and ends at once.
        _exit(0);
    }

    // Parent: its own work takes 0.2 s, far longer than the child's life, so the child's
    // SIGCHLD surely comes during it (and cuts the sleep short).
    usleep(200000);
#ifndef MENDED
    // The mistake: pause() waits for the next signal, and the SIGCHLD has come already.
    pause();
#endif
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    printf("the child ended with status %d\n", WEXITSTATUS(status));
    return 0;
}
