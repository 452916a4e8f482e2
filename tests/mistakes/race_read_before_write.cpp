// A race: the parent reads a file before its child has written it.
//
// The parent makes an empty file, then a child that writes a number into it. The parent reads
// the file and says what it found, then collects the child. Nothing makes the parent's read
// wait for the child's write: the parent often reads first and finds nothing, and now and then
// the child writes first. The mended twin collects the child before it reads: the child's end
// is the sign that its write is done. The file, in the folder the program runs in, is removed at
// the end.
// Built twice: race_read_before_write.x with the race, race_read_before_write_mended.x (-DMENDED).
#include <cstdio>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

constexpr const char *path = "race_result.txt";

// Reports the failed call under its label and ends the process, parent or child.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

int main()
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd == -1 || close(fd) == -1)
        die(path);
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // Child: the number, into the file.
        fd = open(path, O_WRONLY);
        if (fd == -1)
            die(path);
        if (write(fd, "42\n", 3) != 3 || close(fd) == -1)
            die("write");
        _exit(0);
    }

    // Parent.
#ifdef MENDED
    if (waitpid(pid, nullptr, 0) == -1)
        die("waitpid");
#endif
    // The race, without the wait above: the child may not have written yet.
    fd = open(path, O_RDONLY);
    if (fd == -1)
        die(path);
    char buffer[16];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    if (n == -1 || close(fd) == -1)
        die("read");
    buffer[n] = '\0';
    printf(n > 0 ? "the child wrote %s" : "the file was empty%s\n", buffer);
#ifndef MENDED
    if (waitpid(pid, nullptr, 0) == -1)
        die("waitpid");
#endif
    if (unlink(path) == -1)
        die(path);
    return 0;
}
