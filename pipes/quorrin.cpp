// quorrin: an open pipe survives the start of another program.
//
// The parent creates a pipe and a child. The child closes the write end and becomes ./karsk.x
// (from the working directory), handing it the read end, still open across exec, and that end's
// number as its argument; karsk reads the message and prints it. The parent closes the read end,
// writes the 17-byte greeting and waits for the child. Each failure ends with its own status:
// 1 pipe, 2 fork, 3 the child's close, 4 exec, 5 the parent's close, 6 the parent's write,
// 7 the parent's wait, 8 the parent's output. A child that failed passes its status on: the parent
// ends with it (128 + the signal's number when a signal ended the child).
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Sixteen characters and the zero byte that ends them: karsk prints up to that byte.
constexpr char greeting[] = "In bocca al lupo";

// Reports the failed call under its label and ends the process, parent or child, with the status
// of that failure. It ends through _exit, not exit: a child whose exec failed must not run the
// exit-time work of the C library that it copied from its parent (for one, setting back the offset
// of an input they share); so it flushes only what this process printed itself, as exit would have.
[[noreturn]] static void die(const char *label, int status)
{
    perror(label);
    fflush(stdout);
    _exit(status);
}

// Opens /dev/null on each of 0, 1 and 2 that the caller left closed, so that no descriptor made
// later, which takes the lowest free number, lands on one of them and passes for a standard one. As
// the C library does for privileged programs, 0 is opened write-only and 1 and 2 read-only: using a
// standard descriptor that was closed still fails, as it would have.
static void open_standard()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
            die("/dev/null", 1);
}

int main()
{
    // This belongs to making the pipe (karsk must never be handed 0, 1 or 2), and a failure here
    // has the pipe's status.
    open_standard();
    // to_reader[0] is the read end, to_reader[1] the write end. Neither is close-on-exec: the
    // read end must reach karsk.
    int to_reader[2];
    if (pipe(to_reader) == -1)
        die("pipe", 1);
    printf("Sono il padre e creo un figlio\n");

    // Flush before fork: redirected, the child would otherwise inherit this line still buffered.
    // A successful exec drops it, but a child whose exec fails would write it again as it ends.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == -1)
        die("fork() fallita\n", 2);
    if (pid == 0) {
        // The write end must not leak into karsk: holding it, karsk could never see end of file
        // if the parent failed before writing.
        if (close(to_reader[1]) == -1)
            die("figlio -- close", 3);
        char number[16];
        snprintf(number, sizeof number, "%d", to_reader[0]);
        execlp("./karsk.x", "karsk.x", number, nullptr);
        die("execlp", 4);
    }

    // The parent only writes. Its read end must go, so that once karsk has ended no reader is
    // left and a write fails (SIGPIPE) instead of filling a pipe that nobody reads.
    if (close(to_reader[0]) == -1)
        die("padre -- close", 5);
    printf("Sono il padre, scrivo nella pipe.\n");
    // 17 bytes are fewer than PIPE_BUF, so the pipe takes them whole in one write, never in part,
    // and karsk's single read receives the whole message.
    if (write(to_reader[1], greeting, sizeof greeting) == -1)
        die("padre -- write", 6);
    int status;
    if (wait(&status) == -1)
        die("padre -- wait", 7);
    // A failure of the parent's own output has its own status, even when the child failed too.
    if (fflush(stdout) == EOF || ferror(stdout))
        die("stdout", 8);
    // The child, or karsk, reported its own failure; its status tells the caller, as a shell
    // would tell it.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
