// Output written twice: a line buffered before the fork is written by both processes.
//
// The parent prints a line, makes a child that prints its own line and ends with exit(), and
// prints a last line once the child has ended. Into a file or a pipe, standard output is written
// only when its buffer fills or the process ends (on a terminal, at each newline), so at the fork
// the first line is still in the buffer, and the child gets a copy. The mistake: no flush before
// the fork. The child's exit() writes its copy, the parent's line first, and the parent its own.
// Built twice: output_twice.x with the mistake, output_twice_mended.x (-DMENDED).
#include <cstdio>
#include <cstdlib>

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
    printf("the parent starts a child\n");
#ifdef MENDED
    // Flush before fork: the child then inherits an empty buffer.
    fflush(stdout);
#endif
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // Child: its line, then exit(), which writes out the whole of its buffer.
        printf("the child says hello\n");
        exit(0);
    }

    // Parent.
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    printf("the child has ended\n");
    return status == 0 ? 0 : 1;
}
