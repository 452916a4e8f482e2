/* The floor for the shell: the least a shell must do per line, in plain C. It prompts, reads a line
 * with fgets, splits it with strtok, and runs it in a new process through the search path, waiting
 * for that process; "left | right" runs as in ferlo, the new process running the right command and
 * a second process the left one. Nothing else: no limits, no signals, no background commands. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    char line[100];
    char *words[21];
    for (;;) {
        printf(">");
        fflush(stdout);
        if (fgets(line, sizeof line, stdin) == NULL)
            return 0;
        int count = 0;
        for (char *w = strtok(line, " \t\n"); w != NULL && count < 20; w = strtok(NULL, " \t\n"))
            words[count++] = w;
        words[count] = NULL;
        if (count == 0)
            continue;
        pid_t pid = fork();
        if (pid == -1)
            return 1;
        if (pid > 0) {
            waitpid(pid, NULL, 0);
            continue;
        }
        int bar = 0;
        for (int i = 1; i < count && bar == 0; i++)
            if (words[i][0] == '|')
                bar = i;
        if (bar > 0) {
            int to_right[2];
            if (pipe(to_right) == -1)
                _exit(1);
            words[bar] = NULL;
            pid = fork();
            if (pid == -1)
                _exit(1);
            /* The left command writes into the pipe, this process reads from it. */
            int side = pid == 0 ? 1 : 0;
            dup2(to_right[side], side);
            close(to_right[0]);
            close(to_right[1]);
            if (pid == 0) {
                execvp(words[0], words);
                _exit(1);
            }
            execvp(words[bar + 1], words + bar + 1);
            _exit(1);
        }
        execvp(words[0], words);
        _exit(1);
    }
}
