// A reader that waits for ever because it holds the write end itself.
//
// The parent makes a pipe and a child, so both hold both ends. The parent writes one line into
// the pipe, closes its ends and waits for the child. The child copies what comes through the pipe
// to standard output until end of file. The mistake: the child never closes its own copy of the
// write end, inherited at the fork, so end of file never comes and both wait for ever.
// Built twice: hang_own_write_end.x with the mistake, hang_own_write_end_mended.x (-DMENDED).
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

constexpr char message[] = "one line through the pipe\n";

// Reports the failed call under its label and ends the process, parent or child.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

// Writes all n bytes, however many writes that takes.
static void write_all(int fd, const char *bytes, ssize_t n)
{
    while (n > 0) {
        ssize_t written = write(fd, bytes, n);
        if (written == -1)
            die("write");
        bytes += written;
        n -= written;
    }
}

int main()
{
    // to_child[0] is the read end, to_child[1] the write end: descriptors 3 and 4.
    int to_child[2];
    if (pipe(to_child) == -1)
        die("pipe");
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // Child: copies the pipe to standard output until end of file. The mistake is the
        // missing close of descriptor 4: while any write end is open, even the reader's own, a
        // read of the empty pipe waits instead of seeing end of file.
#ifdef MENDED
        if (close(to_child[1]) == -1)
            die("close");
#endif
        char buffer[64];
        ssize_t n;
        while ((n = read(to_child[0], buffer, sizeof buffer)) > 0)
            write_all(1, buffer, n);
        if (n == -1)
            die("read");
        _exit(0);
    }

    // Parent: it only writes. Its read end goes, so that a write fails rather than fill a pipe
    // that nobody reads once the child has gone.
    if (close(to_child[0]) == -1)
        die("close");
    write_all(to_child[1], message, sizeof message - 1);
    // The parent's write end goes too: the child's end of file needs every write end closed.
    if (close(to_child[1]) == -1)
        die("close");
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    return status == 0 ? 0 : 1;
}
