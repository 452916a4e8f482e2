// pembrel: prints the lines of a file in sorted order, with the system's sort as a coprocess.
//
// The program makes two pipes and a child that becomes sort, with its standard input on the first
// pipe and its standard output on the second. The program writes the whole file into the first
// pipe, closes it so that sort sees end of input, then copies what sort writes back through the
// second pipe to its own standard output, and waits for sort. Writing everything before reading
// anything works because sort reads all of its input before it writes a line.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

constexpr int chunk = 512;

// Reports the failed call under its label and ends the process, the program's and the child's
// before it becomes sort. It ends with _exit: a child that ran the exit handlers would also act on
// what the C library shares with the program (a buffered standard input gives back its unread
// bytes by moving the shared file offset), and the program has none to run.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    fflush(stdout);
    _exit(1);
}

// Writes all n bytes to fd: a write may take fewer bytes than asked, and the rest must follow.
static void put(int fd, const char *data, ssize_t n)
{
    while (n > 0) {
        ssize_t done = write(fd, data, n);
        if (done == -1)
            die("write");
        data += done;
        n -= done;
    }
}

// Opens /dev/null on each of 0, 1 and 2 that the caller left closed, so that no descriptor made
// later, which takes the lowest free number, lands on one of them and passes for a standard one. As
// the C library does for privileged programs, 0 is opened write-only and 1 and 2 read-only: using a
// standard descriptor that was closed still fails, as it would have.
static void open_standard()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
            die("open");
}

// Refuses an input (in describes it) that is one of the program's own pipes: every name of a pipe
// (/dev/fd/N, /proc/self/fd/N, a link to one of them) gives its device and inode, which both its
// ends share. The program would wait for ever on its own data. A sort already started sees the end
// of its input when the program has ended, and ends too.
static void refuse_own(const char *input, const struct stat &in, const struct stat own[2])
{
    for (int i = 0; i < 2; i++)
        if (in.st_dev == own[i].st_dev && in.st_ino == own[i].st_ino) {
            fprintf(stderr, "%s: one of this program's own pipes, not a file to sort\n", input);
            exit(1);
        }
}

int main(int argc, char *argv[])
{
    open_standard();
    // [0] is the read end of a pipe, [1] the write end.
    int to_sort[2], from_sort[2];
    if (pipe(to_sort) == -1 || pipe(from_sort) == -1)
        die("pipe");
    // What the two pipes are, whatever names them: own[0] the one to sort, own[1] the one back.
    struct stat own[2];
    if (fstat(to_sort[1], &own[0]) == -1 || fstat(from_sort[0], &own[1]) == -1)
        die("fstat");

    // No argument names no file: the empty path fails to open, as a missing file does. The input is
    // looked at before anything opens it: an open of a pipe's read end waits for a writer, and once
    // sort has gone there is none.
    const char *input = argc > 1 ? argv[1] : "";
    struct stat st;
    if (stat(input, &st) == 0)
        refuse_own(input, st, own);

    // Flush before fork: the child would otherwise inherit buffered output.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        // The child becomes sort: standard input from to_sort, standard output into from_sort.
        if (close(0) == -1)
            die("close");
        // close(0) left descriptor 0 free, and dup() always takes the lowest free one.
        if (dup(to_sort[0]) != 0)
            die("dup");
        if (close(1) == -1)
            die("close");
        if (dup(from_sort[1]) != 1)
            die("dup");
        // sort needs nothing but 0 and 1. Its own copy of to_sort's write end in particular would
        // keep it waiting for more input for ever.
        if (close(to_sort[0]) == -1 || close(to_sort[1]) == -1 || close(from_sort[0]) == -1 ||
            close(from_sort[1]) == -1)
            die("close");
        execlp("sort", "sort", nullptr);
        die("execlp");
    }

    // A write into a pipe that no one reads (to_sort once sort has gone, or a standard output whose
    // reader has ended) is a failure like any other: reported, with status 1. Ignored, SIGPIPE
    // no longer ends the program first, and the write fails with EPIPE. Only the program ignores
    // it, after the fork: an ignored signal stays ignored through exec, and sort keeps the default.
    signal(SIGPIPE, SIG_IGN);
    // The program only writes to_sort and only reads from_sort. Without its copy of to_sort's read
    // end, a write finds no reader once sort has gone, and fails instead of filling the pipe for
    // ever; without from_sort's write end, the copy below sees end of file once sort has ended.
    if (close(to_sort[0]) == -1 || close(from_sort[1]) == -1)
        die("close");
    int fd = open(input, O_RDONLY);
    if (fd == -1)
        die("open");
    // Checked again on what was opened: the path could name something else by now.
    if (fstat(fd, &st) == -1)
        die("fstat");
    refuse_own(input, st, own);

    char buffer[chunk];
    ssize_t n;
    while ((n = read(fd, buffer, chunk)) != 0) {
        if (n == -1)
            die("read");
        put(to_sort[1], buffer, n);
    }
    // Closing the last write end of to_sort is what gives sort its end of input.
    if (close(fd) == -1 || close(to_sort[1]) == -1)
        die("close");

    while ((n = read(from_sort[0], buffer, chunk)) != 0) {
        if (n == -1)
            die("read");
        put(1, buffer, n);
    }
    if (close(from_sort[0]) == -1)
        die("close");

    // End of file says only that sort closed its output; its status says whether it sorted it all.
    int status;
    if (waitpid(pid, &status, 0) == -1)
        die("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        exit(1);
    return 0;
}
