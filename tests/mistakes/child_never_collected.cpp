// A child never collected: it ends at once, and its parent lives on without waiting for it.
//
// The parent makes a child that ends at once, then goes on with its own work (a sleep of 1 s
// stands for it) and ends. The mistake: the parent never waits for the child. An ended child
// stays in the process table, a zombie ("<defunct>" in ps), until its parent collects it or
// itself ends; a parent that lives long and makes many children fills the table with them.
// Built twice: child_never_collected.x with the mistake, child_never_collected_mended.x
// (-DMENDED), which collects the child before its work.
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

// Reports the failed call under its label and ends the process.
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
        // Child: it has nothing to do and ends at once.
        _exit(0);
    }

    // Parent. The mistake is the missing wait: the child stays a zombie through the whole sleep.
#ifdef MENDED
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
#endif
    sleep(1);
    printf("the parent is done\n");
    return 0;
}
