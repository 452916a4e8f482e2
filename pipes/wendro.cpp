// wendro: one message from a parent to its child through a pipe made before the child.
//
// The parent creates the pipe and then the child, so both hold both ends. Each closes the end it
// does not use: the child keeps the read end, reads once and prints what came; the parent keeps
// the write end, writes the 17-byte greeting (its zero byte included) and waits for the child.
// The parent ends with 1 when the child failed: a run ends with 0 only when both did their part.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Sixteen characters and the zero byte that ends them: the reader prints up to that byte.
constexpr char greeting[] = "In bocca al lupo";
constexpr int buffer_size = 64;

// Reports the failed call under its label and ends the process, parent or child. It ends through
// _exit, not exit: the child must not run the exit-time work of the C library that it copied from
// its parent (for one, setting back the offset of an input they share); so it flushes only what
// this process printed itself, as exit would have.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    fflush(stdout);
    _exit(1);
}

// Makes sure that what this process printed was written: on a full disk or a closed standard
// output it would otherwise be lost unseen, and the caller told that all went well.
static void check_output()
{
    if (fflush(stdout) == EOF || ferror(stdout))
        die("stdout");
}

// Opens /dev/null on each of 0, 1 and 2 that the caller left closed, so that no descriptor made
// later, which takes the lowest free number, lands on one of them and passes for a standard one. As
// the C library does for privileged programs, 0 is opened write-only and 1 and 2 read-only: using a
// standard descriptor that was closed still fails, as it would have.
static void open_standard()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
            die("/dev/null");
}

int main()
{
    open_standard();
    // to_child[0] is the read end, to_child[1] the write end.
    int to_child[2];
    if (pipe(to_child) == -1)
        die("pipe");
    printf("Sono il padre e creo un figlio\n");

    // Flush before fork: redirected, the child would otherwise inherit this line still buffered
    // and write it a second time when it ends.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == -1)
        die("fork() fallita\n");
    if (pid == 0) {
        // The child only reads. Its copy of the write end must go: while any write end is open,
        // a read on an empty pipe waits instead of seeing end of file.
        if (close(to_child[1]) == -1)
            die("close p[1] del figlio\n");
        char buffer[buffer_size];
        ssize_t n = read(to_child[0], buffer, sizeof buffer);
        if (n == -1)
            die("read() del figlio fallita\n");
        // Only the n bytes received are text, up to a zero byte among them. A read of 0 (the
        // parent ended without writing) prints an empty text.
        printf("figlio -- ricevuto: %.*s\n", static_cast<int>(n), buffer);
        check_output();
        _exit(0);
    }

    // The parent only writes. Its read end must go, so that once the child has ended no reader is
    // left and a write fails (SIGPIPE) instead of filling a pipe that nobody reads.
    if (close(to_child[0]) == -1)
        die("close p[0] del padre\n");
    printf("Sono il padre, scrivo nella pipe.\n");
    // 17 bytes are fewer than PIPE_BUF, so the pipe takes them whole in one write, never in part,
    // and the child's single read receives the whole message.
    if (write(to_child[1], greeting, sizeof greeting) == -1)
        die("write() del padre fallita\n");
    // The write end stays open until the parent ends, after the child has been collected. The
    // child has reported its own failure; the parent's status passes it on to the caller.
    int status;
    if (wait(&status) == -1)
        die("wait() del padre fallita\n");
    check_output();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
