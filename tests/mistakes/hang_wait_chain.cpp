// A chain of waits: the parent waits for its child, and the child waits for the parent.
//
// The parent makes a pipe and a child. The child copies what comes through the pipe to standard
// output until end of file. The parent is to write one line into the pipe, close its write end
// and collect the child. The mistake: it collects the child first. The child waits in a read for
// a line that the parent writes only once the child has ended, so both wait for ever.
// Built twice: hang_wait_chain.x with the mistake, hang_wait_chain_mended.x (-DMENDED).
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

// Writes the line into fd, then closes fd so that its reader sees end of file.
static void send(int fd)
{
    write_all(fd, message, sizeof message - 1);
    if (close(fd) == -1)
        die("close");
}

// Waits for the child and gives the parent's status: 0 when the child ended well.
static int collect(pid_t pid)
{
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    return status == 0 ? 0 : 1;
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
        // Child: it only reads. Its copy of the write end goes, or its read never sees end of
        // file.
        if (close(to_child[1]) == -1)
            die("close");
        char buffer[64];
        ssize_t n;
        while ((n = read(to_child[0], buffer, sizeof buffer)) > 0)
            write_all(1, buffer, n);
        if (n == -1)
            die("read");
        _exit(0);
    }

    // Parent: it only writes, so its read end goes.
    if (close(to_child[0]) == -1)
        die("close");
#ifdef MENDED
    // Write and close first: the child can end only once it has seen end of file.
    send(to_child[1]);
    return collect(pid);
#else
    // The mistake: the parent waits for the child before it writes what the child waits for.
    int status = collect(pid);
    send(to_child[1]);
    return status;
#endif
}
