// quorrin: an open pipe survives the start of another program.
//
// The parent creates a pipe and a child. The child closes the write end and becomes ./karsk.x
// (from the working directory), handing it the read end, still open across exec, and that end's
// number as its argument; karsk reads the message and prints it. The parent closes the read end,
// writes the 17-byte greeting and waits for the child. Each failure ends with its own status:
// 1 pipe, 2 fork, 3 the child's close, 4 exec, 5 the parent's close, 6 the parent's write.
#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

// Sixteen characters and the zero byte that ends them: karsk prints up to that byte.
constexpr char greeting[] = "In bocca al lupo";

int main()
{
    // to_reader[0] is the read end, to_reader[1] the write end. Neither is close-on-exec: the
    // read end must reach karsk.
    int to_reader[2];
    if (pipe(to_reader) == -1) {
        perror("pipe");
        exit(1);
    }
    printf("Sono il padre e creo un figlio\n");

    // Flush before fork: redirected, the child would otherwise inherit this line still buffered.
    // A successful exec drops it, but a child whose exec fails would write it again as it ends.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == -1) {
        perror("fork() fallita\n");
        exit(2);
    }
    if (pid == 0) {
        // The write end must not leak into karsk: holding it, karsk could never see end of file
        // if the parent failed before writing.
        if (close(to_reader[1]) == -1) {
            perror("figlio -- close");
            exit(3);
        }
        char number[16];
        snprintf(number, sizeof number, "%d", to_reader[0]);
        execlp("./karsk.x", "karsk.x", number, nullptr);
        perror("execlp");
        exit(4);
    }

    // The parent only writes. Its read end must go, so that once karsk has ended no reader is
    // left and a write fails (SIGPIPE) instead of filling a pipe that nobody reads.
    if (close(to_reader[0]) == -1) {
        perror("padre -- close");
        exit(5);
    }
    printf("Sono il padre, scrivo nella pipe.\n");
    // 17 bytes are fewer than PIPE_BUF, so the pipe takes them whole in one write, never in part,
    // and karsk's single read receives the whole message.
    if (write(to_reader[1], greeting, sizeof greeting) == -1) {
        perror("padre -- write");
        exit(6);
    }
    wait(nullptr);
    return 0;
}
