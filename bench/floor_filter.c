/* The floor for the sort filters: the least a filter must do, in plain C. It starts sort in a new
 * process, copies the file to it in 512-byte chunks through one channel, copies the result back
 * to standard output in 512-byte chunks through another, and waits for sort, whose status is the
 * floor's. "floor_filter pipes FILE" uses two anonymous pipes, like pembrel; "floor_filter fifos
 * FILE" uses two named FIFOs of its own in /tmp and removes them at the end, like gandry. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static void fail(const char *label)
{
    perror(label);
    exit(1);
}

int main(int argc, char *argv[])
{
    if (argc != 3 || (strcmp(argv[1], "pipes") != 0 && strcmp(argv[1], "fifos") != 0)) {
        fprintf(stderr, "Usage: floor_filter pipes|fifos FILE\n");
        return 2;
    }
    int fifos = strcmp(argv[1], "fifos") == 0;
    char to_path[64], from_path[64];
    int to_sort[2], from_sort[2];
    if (fifos) {
        /* Paths of our own, so that the floor never meets the filter's FIFOs. */
        snprintf(to_path, sizeof to_path, "/tmp/floor_to_sort.%d", (int)getpid());
        snprintf(from_path, sizeof from_path, "/tmp/floor_from_sort.%d", (int)getpid());
        if (mkfifo(to_path, 0600) == -1 || mkfifo(from_path, 0600) == -1)
            fail("mkfifo");
    } else if (pipe(to_sort) == -1 || pipe(from_sort) == -1) {
        fail("pipe");
    }
    pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        if (fifos) {
            to_sort[0] = open(to_path, O_RDONLY);
            from_sort[1] = open(from_path, O_WRONLY);
            if (to_sort[0] == -1 || from_sort[1] == -1)
                fail("open");
        } else {
            close(to_sort[1]);
            close(from_sort[0]);
        }
        if (dup2(to_sort[0], 0) == -1 || dup2(from_sort[1], 1) == -1)
            fail("dup2");
        close(to_sort[0]);
        close(from_sort[1]);
        execlp("sort", "sort", (char *)NULL);
        fail("execlp");
    }
    if (fifos) {
        to_sort[1] = open(to_path, O_WRONLY);
        from_sort[0] = open(from_path, O_RDONLY);
        if (to_sort[1] == -1 || from_sort[0] == -1)
            fail("open");
    } else {
        close(to_sort[0]);
        close(from_sort[1]);
    }
    int fd = open(argv[2], O_RDONLY);
    if (fd == -1)
        fail("open");
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        if (write(to_sort[1], buffer, n) != n)
            fail("write");
    if (n == -1)
        fail("read");
    close(fd);
    close(to_sort[1]);
    while ((n = read(from_sort[0], buffer, sizeof buffer)) > 0)
        if (write(1, buffer, n) != n)
            fail("write");
    close(from_sort[0]);
    int status;
    if (waitpid(pid, &status, 0) == -1)
        fail("waitpid");
    if (fifos) {
        unlink(to_path);
        unlink(from_path);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
