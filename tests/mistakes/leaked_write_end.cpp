// A descriptor leaked into a started program: cat waits for an end of file that it holds back.
//
// The program runs "echo hello | cat" itself: it makes a pipe, a first child that becomes echo
// with its standard output on the write end, and a second that becomes cat with its standard input
// on the read end; then it waits for both. The mistake: the second child does not close the
// original write end (descriptor 4) before its exec, so cat holds a write end of its own input
// pipe, one it never uses. echo ends, but cat never sees end of file and waits for ever, and so
// does the program.
// Built twice: leaked_write_end.x with the mistake, leaked_write_end_mended.x (-DMENDED).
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
    // to_cat[0] is the read end, to_cat[1] the write end: descriptors 3 and 4.
    int to_cat[2];
    if (pipe(to_cat) == -1)
        die("pipe");

    pid_t echo = fork();
    if (echo == -1)
        die("fork");
    if (echo == 0) {
        // First child: echo, writing into the pipe. Once the write end is on 1, both originals
        // go: echo must not start with pipe ends it does not know of.
        if (dup2(to_cat[1], 1) != 1)
            die("dup2");
        if (close(to_cat[0]) == -1 || close(to_cat[1]) == -1)
            die("close");
        execlp("echo", "echo", "hello", nullptr);
        die("echo");
    }

    pid_t cat = fork();
    if (cat == -1)
        die("fork");
    if (cat == 0) {
        // Second child: cat, reading the pipe.
        if (dup2(to_cat[0], 0) != 0)
            die("dup2");
        if (close(to_cat[0]) == -1)
            die("close");
        // The mistake is the missing close of the write end: cat inherits it as descriptor 4,
        // and while it is open cat's own read of the empty pipe waits instead of ending.
#ifdef MENDED
        if (close(to_cat[1]) == -1)
            die("close");
#endif
        execlp("cat", "cat", nullptr);
        die("cat");
    }

    // Parent: it uses neither end. Both go, or cat would wait for the parent's write end too.
    if (close(to_cat[0]) == -1 || close(to_cat[1]) == -1)
        die("close");
    pid_t children[] = {echo, cat};
    int status, failed = 0;
    for (pid_t pid : children) {
        if (waitpid(pid, &status, 0) == -1)
            die("waitpid");
        failed |= status != 0;
    }
    return failed;
}
