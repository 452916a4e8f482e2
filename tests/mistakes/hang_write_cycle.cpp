// Two writers in a cycle: each fills a pipe that the other is not reading yet.
//
// Parent and child talk through two pipes, to_child and to_parent. Each sends the other 128 KiB,
// twice what a pipe holds (64 KiB), then reads what the other sent until end of file. The mistake:
// both write first. Once a pipe is full, its writer waits for its reader to take bytes out, and
// the reader is the other writer, itself waiting: both wait for ever, each in a write().
// Built twice: hang_write_cycle.x with the mistake, hang_write_cycle_mended.x (-DMENDED), where
// the child reads everything first and only then answers.
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

constexpr ssize_t message_size = 128 * 1024;

// What each side sends; the bytes themselves do not matter, only how many.
static char message[message_size];

// Reports the failed call under its label and ends the process, parent or child.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

// Writes the whole message into fd, then closes fd so that its reader sees end of file.
static void send(int fd)
{
    for (ssize_t done = 0; done < message_size;) {
        ssize_t n = write(fd, message + done, message_size - done);
        if (n == -1)
            die("write");
        done += n;
    }
    if (close(fd) == -1)
        die("close");
}

// Reads fd until end of file and gives the number of bytes that came.
static long receive(int fd)
{
    char buffer[4096];
    long total = 0;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        total += n;
    if (n == -1)
        die("read");
    return total;
}

int main()
{
    // [0] is a pipe's read end, [1] its write end: to_child is 3 and 4, to_parent 5 and 6.
    int to_child[2], to_parent[2];
    if (pipe(to_child) == -1 || pipe(to_parent) == -1)
        die("pipe");
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // Child: reads to_child, writes to_parent. The ends it does not use go, or neither side
        // would ever see end of file.
        if (close(to_child[1]) == -1 || close(to_parent[0]) == -1)
            die("close");
#ifdef MENDED
        // Read everything first: the parent's 128 KiB then flow while the parent writes.
        long n = receive(to_child[0]);
        printf("child received %ld bytes\n", n);
        fflush(stdout);
        send(to_parent[1]);
#else
        // The mistake: the child writes before it reads, as the parent does.
        send(to_parent[1]);
        long n = receive(to_child[0]);
        printf("child received %ld bytes\n", n);
        fflush(stdout);
#endif
        _exit(0);
    }

    // Parent: writes to_child, reads to_parent.
    if (close(to_child[0]) == -1 || close(to_parent[1]) == -1)
        die("close");
    send(to_child[1]);
    long n = receive(to_parent[0]);
    printf("parent received %ld bytes\n", n);
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    return status == 0 ? 0 : 1;
}
