// A message never read: the child reads its standard input instead of the pipe.
//
// The parent puts one line into a pipe (a pipe keeps up to 64 KiB until they are read), then makes
// a child to read it and print it. The mistake: the child reads descriptor 0, its standard input,
// as if the pipe were there; nothing put it there (that takes a dup2()). So the child prints what
// came on its standard input, nothing when that is at end of file, and ends; the line is still in
// the pipe when its last reader closes it, and is thrown away without a word.
// Built twice: message_never_read.x with the mistake, message_never_read_mended.x (-DMENDED).
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

constexpr char message[] = "one line through the pipe";
constexpr ssize_t message_length = sizeof message - 1;

// Reports the failed call under its label and ends the process, parent or child.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

int main()
{
    // to_child[0] is the read end, to_child[1] the write end: descriptors 3 and 4.
    int to_child[2];
    if (pipe(to_child) == -1)
        die("pipe");
    // The line goes in before the child exists: it is far less than the pipe holds, so the write
    // does not wait, and the child cannot have closed its end yet.
    if (write(to_child[1], message, message_length) != message_length)
        die("write");
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // Child: it only reads, so its copy of the write end goes.
        if (close(to_child[1]) == -1)
            die("close");
        char buffer[64];
#ifdef MENDED
        ssize_t n = read(to_child[0], buffer, sizeof buffer);
#else
        // The mistake: descriptor 0 is the child's standard input, not the pipe's read end.
        ssize_t n = read(0, buffer, sizeof buffer);
#endif
        if (n == -1)
            die("read");
        if (close(to_child[0]) == -1)
            die("close");
        printf("the child received: %.*s\n", static_cast<int>(n), buffer);
        fflush(stdout);
        _exit(0);
    }

    // Parent: it neither reads nor writes any more; both its ends go.
    if (close(to_child[0]) == -1 || close(to_child[1]) == -1)
        die("close");
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    return status == 0 ? 0 : 1;
}
