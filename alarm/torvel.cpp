// torvel: sleeps for a number of seconds without sleep(): it asks the kernel for SIGALRM after
// that many seconds, waits for a signal, and cancels the alarm once it is awake.
//
// One process. SIGALRM is blocked, and its handler installed, before anything is printed, and
// sigsuspend unblocks it only for the wait itself, atomically: a SIGALRM that comes at any moment
// before the wait (the alarm come due early, or one sent by another process) stays pending and
// ends the wait at once, instead of being lost or killing the program. A SIGALRM sent by another
// process ends the sleep early.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

// Reports the failed call under its label and ends the process.
[[noreturn]] static void die(const char *label)
{
    perror(label);
    exit(1);
}

// The handler of SIGALRM, which prints the wake-up line. The name says "null function": what
// matters is that some handler is installed at all, so that SIGALRM ends the wait instead of the
// program; what it does is secondary. It keeps the name under which the program and its page
// know it. It runs only inside the sigsuspend of torvel(), because SIGALRM is blocked everywhere
// else; main is not inside stdio then, so puts is safe here.
static void nullfcn(int)
{
    puts("Sveglia, bip bip bip ... bip!!!");
}

// Sleeps until SIGALRM comes: the alarm after the given seconds, or one sent earlier by another
// process. SIGALRM is blocked and handled already.
static void torvel(int seconds)
{
    // The mask of the wait: the one we have (read only, this cannot fail), SIGALRM let through.
    sigset_t during_wait;
    sigprocmask(SIG_BLOCK, nullptr, &during_wait);
    sigdelset(&during_wait, SIGALRM);
    alarm(seconds);
    // Returns (always -1, EINTR) once the handler has run.
    sigsuspend(&during_wait);
    // Woken early by someone else's SIGALRM, the alarm asked for is still pending. SIGALRM stays
    // blocked from here on, so an alarm that came due in between cannot print a second line.
    alarm(0);
}

int main(int argc, char *argv[])
{
    // The seconds are read as atoi reads them (leading white space, a sign, the leading digits:
    // "2x" is 2), but a value that does not fit is refused instead of undefined. 0, no digits
    // and negative values would mean no alarm or one that never comes: they are refused too.
    long seconds = argc == 2 ? strtol(argv[1], nullptr, 10) : 0;
    if (seconds < 1 || seconds > INT_MAX) {
        printf("Usage: torvel.x <secs>\n");
        exit(1);
    }
    // Blocked first, then handled: a SIGALRM from now on waits for the wait. Whoever started us may
    // have left SIGALRM blocked or ignored; the wait's mask lets it through and the handler
    // replaces the ignoring, so the sleep is the same.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    if (sigprocmask(SIG_BLOCK, &alarm_only, nullptr) == -1)
        die("sigprocmask");
    struct sigaction action = {};
    action.sa_handler = nullfcn;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, nullptr) == -1)
        die("sigaction");
    printf("Vado a dormire per %ld secondi.\n", seconds);
    // The announcement must be out before the program blocks, even on a pipe.
    fflush(stdout);
    torvel(static_cast<int>(seconds));
    printf("Che bella dormita, come sono riposato!\n");
    // Output that could not be written (a full disk, a closed descriptor) is a failure.
    if (fflush(stdout) == EOF || ferror(stdout))
        die("stdout");
    return 0;
}
