// wendro: one message from a parent to its child through a pipe made before the child.
//
// The parent creates the pipe and then the child, so both hold both ends. Each closes the end it
// does not use: the child keeps the read end, reads once and prints what came; the parent keeps
// the write end, writes the 17-byte greeting (its zero byte included) and waits for the child.
#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

// Sixteen characters and the zero byte that ends them: the reader prints up to that byte.
constexpr char greeting[] = "In bocca al lupo";
constexpr int buffer_size = 64;

int main()
{
    // to_child[0] is the read end, to_child[1] the write end.
    int to_child[2];
    if (pipe(to_child) == -1) {
        perror("pipe");
        exit(1);
    }
    printf("Sono il padre e creo un figlio\n");

    // Flush before fork: redirected, the child would otherwise inherit this line still buffered
    // and write it a second time when it ends.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == -1) {
        perror("fork() fallita\n");
        exit(1);
    }
    if (pid == 0) {
        // The child only reads. Its copy of the write end must go: while any write end is open,
        // a read on an empty pipe waits instead of seeing end of file.
        if (close(to_child[1]) == -1) {
            perror("close p[1] del figlio\n");
            exit(1);
        }
        char buffer[buffer_size];
        ssize_t n = read(to_child[0], buffer, sizeof buffer);
        if (n == -1) {
            perror("read() del figlio fallita\n");
            exit(1);
        }
        // Only the n bytes received are text, up to a zero byte among them. A read of 0 (the
        // parent ended without writing) prints an empty text.
        printf("figlio -- ricevuto: %.*s\n", static_cast<int>(n), buffer);
        exit(0);
    }

    // The parent only writes. Its read end must go, so that once the child has ended no reader is
    // left and a write fails (SIGPIPE) instead of filling a pipe that nobody reads.
    if (close(to_child[0]) == -1) {
        perror("close p[0] del padre\n");
        exit(1);
    }
    printf("Sono il padre, scrivo nella pipe.\n");
    // 17 bytes are fewer than PIPE_BUF, so the pipe takes them whole in one write, never in part,
    // and the child's single read receives the whole message.
    if (write(to_child[1], greeting, sizeof greeting) == -1) {
        perror("write() del padre fallita\n");
        exit(1);
    }
    // The write end stays open until the parent ends, after the child has been collected.
    wait(nullptr);
    return 0;
}
