// A child that outlives its parent: the parent ends without waiting for it.
//
// The parent makes a child whose work (a sleep of 0.2 s stands for it) ends with a line, prints
// its own line and ends. The mistake: the parent does not wait for the child. It ends first, the
// shell that started it prints its prompt, and the child's line comes after the prompt; the
// child, an orphan, is collected by whoever adopts it instead.
// Built twice: child_outlives_parent.x with the mistake, child_outlives_parent_mended.x (-DMENDED).
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

// Reports the failed call under its label and ends the process, parent or child.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

int main()
{
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // Child: its work takes 0.2 s, far longer than the parent needs to end without it.
        usleep(200000);
        printf("the child is done\n");
        fflush(stdout);
        _exit(0);
    }

    // Parent. The mistake is the missing wait: the parent ends while its child still works.
#ifdef MENDED
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
#endif
    printf("the parent is done\n");
    return 0;
}
