// An open of a FIFO that waits for ever: nobody opens the other side.
//
// The program makes the FIFO named by its argument (in a folder of the caller's), then a child
// that opens it for writing and writes one line; the parent opens it for reading and copies what
// comes to standard output. The mistake: the parent opens the FIFO before it makes the child. An
// open of a FIFO for reading waits until some process opens it for writing, and the only writer
// is the child that is never made, so the parent waits for ever in open().
// Built twice: hang_fifo_open.x with the mistake, hang_fifo_open_mended.x (-DMENDED).
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

constexpr char message[] = "one line through the FIFO\n";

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

// Opens the FIFO for reading: this waits until a writer opens it too.
static int open_reader(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd == -1)
        die(path);
    return fd;
}

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FIFO\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    if (mkfifo(path, 0600) == -1)
        die(path);
#ifndef MENDED
    // The mistake: the reader's open comes before the writer exists.
    int fd = open_reader(path);
#endif
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // Child: the writer. Its open waits for the parent's, and then both go on.
        int out = open(path, O_WRONLY);
        if (out == -1)
            die(path);
        write_all(out, message, sizeof message - 1);
        _exit(0);
    }

#ifdef MENDED
    // The writer is made first; the two opens then meet, whichever comes first.
    int fd = open_reader(path);
#endif
    // Parent: copies the FIFO to standard output until end of file, once the child has ended.
    char buffer[64];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        write_all(1, buffer, n);
    if (n == -1)
        die("read");
    if (close(fd) == -1)
        die("close");
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    if (unlink(path) == -1)
        die(path);
    return status == 0 ? 0 : 1;
}
