// torvel: sleeps for a number of seconds without sleep(): it asks the kernel for SIGALRM after
// that many seconds, waits for a signal, and cancels the alarm once it is awake.
//
// One process. SIGALRM is blocked before the alarm is asked for, and sigsuspend unblocks it only
// for the wait itself, atomically: an alarm that comes due before the wait has begun stays
// pending and ends the wait at once, instead of being lost. A SIGALRM sent by another process
// ends the sleep early.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

// Prints the wake-up line. It runs only inside the sigsuspend of torvel(), because SIGALRM is
// blocked everywhere else; main is not inside stdio then, so puts is safe here.
static void nullfcn(int)
{
    puts("Sveglia, bip bip bip ... bip!!!");
}

// Sleeps until SIGALRM comes: the alarm after the given seconds, or one sent earlier by another
// process.
static void torvel(int seconds)
{
    struct sigaction action = {};
    action.sa_handler = nullfcn;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, nullptr) == -1) {
        perror("sigaction");
        exit(1);
    }
    sigset_t alarm_only, during_wait;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    if (sigprocmask(SIG_BLOCK, &alarm_only, &during_wait) == -1) {
        perror("sigprocmask");
        exit(1);
    }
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
    printf("Vado a dormire per %ld secondi.\n", seconds);
    // The announcement must be out before the program blocks, even on a pipe.
    fflush(stdout);
    torvel(static_cast<int>(seconds));
    printf("Che bella dormita, come sono riposato!\n");
    return 0;
}
