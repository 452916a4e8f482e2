// The routines that varnet and tolvane share, built into both: each program makes a parent and two
// children that pass signals through the parent, and both make sure the same way that no process
// of the three waits for one that is gone. Each child is tied to its parent, so that it never
// outlives it; the parent's waits let the end of a child in, and the parent looks at both
// children without collecting them until both have ended well.
#include <cstdio>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "family.hpp"

// child[0] is never used, so that a child's number is its index. The parent sets the other two as
// it forks; in a child they hold what the parent had set at its fork.
pid_t child[3];

// Reports the failed call under its label and ends the process. The children use it too, so it
// ends with _exit after flushing: exit would also run the exit handlers that a child inherited
// with its copy of the parent, and the parent has nothing else for exit to do.
[[noreturn]] void die(const char *label)
{
    perror(label);
    fflush(stdout);
    _exit(1);
}

// Every process ends here: its output written, or a report on why it could not be (status 1).
[[noreturn]] void finish(int status)
{
    if (fflush(stdout) == EOF || ferror(stdout))
        die("stdout");
    _exit(status);
}

// Installed for SIGCHLD only so that the end of a child wakes the parent's sigsuspend (ignored, as
// it is by default, SIGCHLD would not). It runs only inside the parent's waits, where SIGCHLD is
// let through, and has nothing to do: the parent looks at its children itself once awake.
void child_handler(int) {}

// Whether child n has ended (with WNOHANG as options) or, with 0, waits until it has. It is not
// collected yet (WNOWAIT), so its pid stays ours to signal until both are collected at the end. A
// child that did not end with status 0 ended before its part was done: the signal that the other
// processes wait for can no longer come. The parent says so, ends the other child and fails.
bool ended(int n, int options)
{
    siginfo_t how = {};
    if (waitid(P_PID, child[n], &how, WEXITED | WNOWAIT | options) == -1 || how.si_pid == 0)
        return false;
    if (how.si_code == CLD_EXITED && how.si_status == 0)
        return true;
    fprintf(stderr, "figlio %d: terminato prima del tempo (%s %d)\n", n,
            how.si_code == CLD_EXITED ? "stato" : "segnale", how.si_status);
    // Both children exist whenever the parent looks at one; the test keeps a pid of 0, which
    // would signal the whole process group, from ever reaching kill.
    if (child[3 - n] > 0)
        kill(child[3 - n], SIGKILL);
    waitpid(child[1], nullptr, 0);
    waitpid(child[2], nullptr, 0);
    finish(1);
}

// A child must not outlive its parent: the kernel kills it when the parent ends. If the parent
// ended before the request, the child has been adopted by another process already, and ends.
void tie(pid_t parent)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1)
        die("prctl");
    if (getppid() != parent)
        _exit(1);
}
