// ferlo: a very small shell. It prompts with ">", reads one line, splits it into words and runs it
// as a command in a new process, looked up through the search path.
//
// A line "left | right" runs two commands joined by one pipe: the shell's new process makes the
// pipe and a second process; the second runs the left command with its standard output on the
// pipe, the first runs the right command with its standard input on it. The shell waits for the
// process it created (the right command), unless the line ends with a word that begins with "&":
// then the command runs in the background, and the shell collects it at a later prompt.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

constexpr int max_words = 20;
constexpr int max_line = 99;

// The current line. The words of a line point into it, so they last until the next line is read.
static char cmd[max_line + 1];

// What SIGINT and SIGQUIT did when the shell started; its foreground commands get it back.
static void (*inherited_int)(int);
static void (*inherited_quit)(int);

// Reads one line and splits it into words. Gives 1 with *count set, or -1 when the line is refused.
// Ends the shell (status 0) at end of input before the first character of a line.
static int getargs(int *count, char *words[], int limit)
{
    int length = 0;
    bool too_long = false;
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
        if (length < max_line)
            cmd[length++] = static_cast<char>(c);
        else
            too_long = true;
    }
    if (c == EOF && length == 0)
        exit(0);
    cmd[length] = '\0';
    // A cut-down command could do something quite different from the one typed: run none of it.
    if (too_long) {
        printf("Line too long\n");
        return -1;
    }

    int i = 0;
    words[0] = strtok(cmd, " \t");
    while (words[i] != nullptr) {
        if (i == limit) {
            printf("Too many arguments\n");
            return -1;
        }
        words[++i] = strtok(nullptr, " \t");
    }
    *count = i;
    return 1;
}

// Runs the command of one line in a new process; with wait set, returns when that process has ended.
static void execute(int count, char *words[], int wait)
{
    // Flush before fork: the new process would otherwise inherit the buffered output and print it
    // again (standard output is fully buffered when it is a file or a pipe).
    fflush(stdout);
    pid_t pid = fork();
    if (pid == -1) {
        printf("Can't create new process\n");
        return;
    }
    if (pid != 0) {
        // Wait for this very process: a background command that ended meanwhile must not be
        // taken for it. The background ones are collected before the next prompt.
        if (wait && waitpid(pid, nullptr, 0) == -1)
            perror("wait");
        return;
    }

    // The new process. A foreground command can be interrupted from the terminal again; a
    // background one keeps both signals ignored, as the shell has them.
    if (wait) {
        signal(SIGINT, inherited_int);
        signal(SIGQUIT, inherited_quit);
    }
    int bar = 0;
    for (int i = 1; i < count && bar == 0; i++)
        if (strncmp(words[i], "|", 1) == 0)
            bar = i;
    if (bar == 0) {
        execvp(words[0], words);
        printf("Can't execute\n");
        perror("execvp");
        exit(1);
    }
    if (bar == count - 1) {
        printf("Can't execute\n");
        exit(1);
    }

    // to_right[0] is the read end, to_right[1] the write end.
    int to_right[2];
    if (pipe(to_right) == -1) {
        perror("pipe");
        exit(1);
    }
    char *side[max_words + 1];
    pid = fork();
    if (pid == -1) {
        printf("Can't create new process\n");
        exit(1);
    }
    if (pid == 0) {
        // The left command: its standard output becomes the pipe.
        if (close(1) == -1) {
            perror("close");
            exit(1);
        }
        // close(1) left descriptor 1 free, and dup() always takes the lowest free one.
        if (dup(to_right[1]) == -1) {
            perror("dup");
            exit(1);
        }
        // Both original ends must go: a leaked write end would keep the right command from ever
        // seeing end of file, and neither belongs in the command's descriptors.
        if (close(to_right[0]) == -1 || close(to_right[1]) == -1) {
            perror("close2");
            exit(1);
        }
        for (int i = 0; i < bar; i++)
            side[i] = words[i];
        side[bar] = nullptr;
        execvp(side[0], side);
        printf("Can't execute\n");
        perror("execvp");
        exit(1);
    }

    // The right command: its standard input becomes the pipe.
    if (close(0) == -1) {
        perror("close");
        exit(1);
    }
    if (dup(to_right[0]) == -1) {
        perror("dup");
        exit(1);
    }
    // This side's copy of the write end must go too, or the command would wait for more input
    // from itself and never see end of file.
    if (close(to_right[0]) == -1 || close(to_right[1]) == -1) {
        perror("close2");
        exit(1);
    }
    int n = 0;
    for (int i = bar + 1; i < count; i++)
        side[n++] = words[i];
    side[n] = nullptr;
    execvp(side[0], side);
    printf("Can't execute\n");
    perror("execvp");
    exit(1);
}

int main()
{
    // Without job control, Ctrl-C and Ctrl-\ reach the shell too: they must only end its command.
    inherited_int = signal(SIGINT, SIG_IGN);
    inherited_quit = signal(SIGQUIT, SIG_IGN);

    char *words[max_words + 1];
    int count = 0;
    for (;;) {
        // Collect the background commands that have ended, so that none stays a zombie.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        printf(">");
        fflush(stdout);
        if (getargs(&count, words, max_words) == -1 || count == 0)
            continue;
        if (strncmp(words[0], "exit", 4) == 0)
            exit(0);
        if (strncmp(words[count - 1], "&", 1) == 0) {
            words[--count] = nullptr;
            if (count > 0)
                execute(count, words, 0);
            continue;
        }
        execute(count, words, 1);
    }
}
