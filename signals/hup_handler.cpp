// The one signal handler of varnet and tolvane, built into both. It prints the signal's number and
// guesses the sender from the number alone: SIGUSR1 is what the first child sends, anything else is
// taken for the second child's answer. A child woken by its parent's SIGUSR1 guesses the same.
#include <cstdio>

#include <signal.h>

#include "hup_handler.hpp"

// Its name does not say what it handles: "hup" is short for SIGHUP (hang-up), a signal it is never
// installed for. It handles SIGUSR1 and SIGUSR2, and keeps the name under which both programs, and
// the pages about them, know it.
//
// Runs only inside sigsuspend: both programs keep the signals it handles blocked everywhere else.
// That is why it may print with printf, which is not safe to call from a handler in general: when
// it runs, the process is waiting and no other output call of its own can be under way.
void hup_handler(int sig)
{
    printf("**SIGNAL**: Ho ricevuto il segnale numero %d", sig);
    if (sig == SIGUSR1)
        printf(" dal figlio 1, spero!\n");
    else
        printf(" dal figlio 2, spero!\n");
}
