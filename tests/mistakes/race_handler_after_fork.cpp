// A race: the handler set after the fork, and the signal sent at once.
//
// The parent makes a child and sends it SIGUSR1 at once, then collects it and says how it ended.
// The child sets a handler for SIGUSR1 as its first step, then waits for the signal. Whether the
// handler is there when the signal comes depends on who runs first: often the parent, and then
// SIGUSR1 still has its default action in the child, which ends it; now and then the child, and
// then its handler runs. The mended twin sets the handler (and blocks SIGUSR1) before the fork:
// the child inherits both, so the signal waits for it whoever runs first.
// Built twice: race_handler_after_fork.x with the race, race_handler_after_fork_mended.x (-DMENDED).
#include <cstdio>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Set by the handler when the parent's signal has come.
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

// Sets the handler for SIGUSR1 and blocks SIGUSR1, so that the wait below cannot miss it; old is
// the mask to wait in.
static void catch_usr1(sigset_t *old)
{
    struct sigaction action = {};
    action.sa_handler = usr1_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) == -1)
        die("sigaction");
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (sigprocmask(SIG_BLOCK, &usr1, old) == -1)
        die("sigprocmask");
}

int main()
{
    sigset_t old;
#ifdef MENDED
    catch_usr1(&old);
#endif
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
#ifndef MENDED
        // The race: the handler comes only now, and the parent may have sent the signal already.
        catch_usr1(&old);
#endif
        while (!got)
            sigsuspend(&old);
        _exit(0);
    }

    // Parent: the signal goes at once.
    if (kill(pid, SIGUSR1) == -1)
        die("kill");
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    if (WIFSIGNALED(status))
        printf("the child was killed by signal %d\n", WTERMSIG(status));
    else
        printf("the child caught the signal\n");
    return 0;
}
