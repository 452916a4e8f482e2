// ferlo: a very small shell. It prompts with ">", reads one line, splits it into words and runs it
// as a command in a new process, looked up through the search path.
//
// A line "left | right" runs two commands joined by one pipe: the shell's new process makes the
// pipe and a second process; the second runs the left command with its standard output on the
// pipe, the first runs the right command with its standard input on it. The shell waits for the
// process it created (the right command), unless the line ends with a word that begins with "&":
// then the command runs in the background, reading /dev/null, and the shell collects it at a
// later prompt.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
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

// Why the shell's output last failed to be written. The C library drops what it could not write,
// so when the shell ends, errno no longer tells why; the report takes it from here.
static int lost_output;

// Ends a new process of the shell that did not become a command, with status 1. It must not end
// through exit(): it shares the shell's standard input, and so the offset in the file under it.
// At exit the C library sets that offset back to what its own copy of the input buffer had not
// used, and the shell, reading commands from a file, would then read lines again, or from the
// middle of one. _exit() leaves the descriptors as they are; what the process printed itself is
// flushed here first, and a failure to write it is reported.
[[noreturn]] static void quit()
{
    if (fflush(stdout) == EOF || ferror(stdout))
        perror("stdout");
    _exit(1);
}

// Reports the failed call under its label and ends the process (see quit). Used by the new
// processes, and by the shell itself only before it has read or printed anything.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    quit();
}

// Ends the shell itself. What it printed must have reached its standard output; otherwise that is
// reported and the status is 1.
[[noreturn]] static void finish(int status)
{
    if (fflush(stdout) == EOF)
        lost_output = errno;
    if (lost_output != 0 || ferror(stdout)) {
        errno = lost_output;
        perror("stdout");
        exit(1);
    }
    exit(status);
}

// Reads one line and splits it into words. Gives 1 with *count set, or -1 when the line is refused.
// Ends the shell at end of input before the first character of a line (status 0), or when the
// input cannot be read (status 1: the commands that were never read did not run).
static int getargs(int *count, char *words[], int limit)
{
    int length = 0;
    bool too_long = false;
    bool null_byte = false;
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
        if (c == '\0')
            null_byte = true;
        if (length < max_line)
            cmd[length++] = static_cast<char>(c);
        else
            too_long = true;
    }
    if (c == EOF && ferror(stdin)) {
        perror("stdin");
        finish(1);
    }
    if (c == EOF && length == 0)
        finish(0);
    cmd[length] = '\0';
    // A cut-down command could do something quite different from the one typed: run none of it.
    if (too_long) {
        printf("Line too long\n");
        return -1;
    }
    // The words would end at the zero byte, which would cut the command down just the same.
    if (null_byte) {
        printf("Null byte in line\n");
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

// Becomes the command of the words, up to their null entry; ends this new process if it cannot.
[[noreturn]] static void launch(char *words[])
{
    execvp(words[0], words);
    printf("Can't execute\n");
    die("execvp");
}

// Runs the command of one line in a new process; with wait set, returns when that process has ended.
static void execute(int count, char *words[], bool wait)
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

    // The new process. A failed write of the shell's own output is the shell's to report, not
    // this process's. A foreground command can be interrupted from the terminal again; a
    // background one keeps both signals ignored, as the shell has them.
    clearerr(stdout);
    if (wait) {
        signal(SIGINT, inherited_int);
        signal(SIGQUIT, inherited_quit);
    }
    // Without job control a background command would read the terminal along with the shell and
    // take the keys meant for the prompt: its standard input is /dev/null, as a POSIX shell without
    // job control gives an asynchronous command. The right side of a pipeline reads the pipe.
    if (!wait) {
        if (close(0) == -1)
            die("close");
        // close(0) left descriptor 0 free, and open() always takes the lowest free one.
        if (open("/dev/null", O_RDONLY) != 0)
            die("open");
    }
    int bar = 0;
    for (int i = 1; i < count && bar == 0; i++)
        if (strncmp(words[i], "|", 1) == 0)
            bar = i;
    if (bar == 0)
        launch(words);
    if (bar == count - 1) {
        printf("Can't execute\n");
        quit();
    }
    // The left command's words end where the bar was; the right command's follow it.
    words[bar] = nullptr;

    // to_right[0] is the read end, to_right[1] the write end.
    int to_right[2];
    if (pipe(to_right) == -1)
        die("pipe");
    pid = fork();
    if (pid == -1) {
        printf("Can't create new process\n");
        quit();
    }
    if (pid == 0) {
        // The left command: its standard output becomes the pipe.
        if (close(1) == -1)
            die("close");
        // close(1) left descriptor 1 free, and dup() always takes the lowest free one.
        if (dup(to_right[1]) == -1)
            die("dup");
        // Both original ends must go: a leaked write end would keep the right command from ever
        // seeing end of file, and neither belongs in the command's descriptors.
        if (close(to_right[0]) == -1 || close(to_right[1]) == -1)
            die("close2");
        launch(words);
    }

    // The right command: its standard input becomes the pipe.
    if (close(0) == -1)
        die("close");
    if (dup(to_right[0]) == -1)
        die("dup");
    // This side's copy of the write end must go too, or the command would wait for more input
    // from itself and never see end of file.
    if (close(to_right[0]) == -1 || close(to_right[1]) == -1)
        die("close2");
    launch(words + bar + 1);
}

int main()
{
    // Started with 0, 1 or 2 closed, the shell would have its pipe ends land there, where the
    // commands take them for their standard descriptors. So each closed one gets /dev/null, opened
    // the wrong way round (0 write-only, 1 and 2 read-only): using it still fails as before.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
            die("open");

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
        if (fflush(stdout) == EOF)
            lost_output = errno;
        if (getargs(&count, words, max_words) == -1 || count == 0)
            continue;
        if (strncmp(words[0], "exit", 4) == 0)
            finish(0);
        if (strncmp(words[count - 1], "&", 1) == 0) {
            words[--count] = nullptr;
            if (count > 0)
                execute(count, words, false);
            continue;
        }
        execute(count, words, true);
    }
}
