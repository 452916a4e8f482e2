// A race: two processes write a line each into one output, with no order between them.
//
// The parent makes a child; each writes one line to standard output, and the parent then collects
// the child. Which line comes first depends on who runs first. The mended twin collects the child
// before it writes its own line: the child's line is out by then.
// Built twice: race_unordered_lines.x with the race, race_unordered_lines_mended.x (-DMENDED).
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

// Reports the failed call under its label and ends the process, parent or child.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    _exit(1);
}

// One line, in one write, so that the two lines never mix inside each other.
static void say(const char *line)
{
    ssize_t n = static_cast<ssize_t>(strlen(line));
    if (write(1, line, static_cast<size_t>(n)) != n)
        die("write");
}

int main()
{
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid == 0) {
        say("the child's line\n");
        _exit(0);
    }

    // Parent.
#ifdef MENDED
    if (waitpid(pid, nullptr, 0) == -1)
        die("waitpid");
    say("the parent's line\n");
#else
    // The race: the child's line may come before this one, or after.
    say("the parent's line\n");
    if (waitpid(pid, nullptr, 0) == -1)
        die("waitpid");
#endif
    return 0;
}
