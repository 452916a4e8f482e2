/* The load for osserva's memory: a child that makes many traced calls before it becomes another
 * program. "floor_vfork vfork N" makes the child with vfork, so the parent stays stopped in the call
 * while the child runs on its memory; "floor_vfork fork N" makes it with fork. Either way the child
 * makes N calls of close(-1), each failing at once with EBADF, then execs /bin/true, and the parent
 * waits for it and ends with status 0 when it ended so. close is one of the calls that osserva asks
 * strace to stop at, so each of the N is a line of the record that osserva reads while the child's
 * parent is still inside its fork. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 3 || (strcmp(argv[1], "vfork") != 0 && strcmp(argv[1], "fork") != 0)) {
        fprintf(stderr, "usage: floor_vfork vfork|fork CALLS\n");
        return 2;
    }
    long calls = strtol(argv[2], NULL, 10);
    int use_vfork = strcmp(argv[1], "vfork") == 0;
    pid_t pid = use_vfork ? vfork() : fork();
    if (pid == -1) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        /* A vfork child runs on its parent's memory and stack: it writes only what the parent
         * never reads afterwards (the counter, errno), and ends in exec or _exit, never by a
         * return from main, which would pull the frame from under its parent. */
        for (long i = 0; i < calls; i++)
            close(-1);
        execl("/bin/true", "true", (char *)NULL);
        _exit(127);
    }
    int status;
    if (waitpid(pid, &status, 0) == -1) {
        perror("waitpid");
        return 1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
