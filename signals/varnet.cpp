// varnet: a signal passed from one child to its brother through their common parent. The parent
// creates two children. Two seconds later the first sends SIGUSR1 to the parent; the parent, woken
// by it, waits two more seconds and sends SIGUSR1 on to the second child, then waits for it to end.
// Every process narrates its steps, and each one that receives the signal prints the report of
// hup_handler.
//
// SIGUSR1 is blocked before the children are created, so all three processes hold it back, and each
// wait lets it through and sleeps in one step (sigsuspend). A signal that comes before its receiver
// waits stays pending until the wait instead of being lost, however late the receiver is.
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hup_handler.hpp"

constexpr unsigned delay = 2;

int main()
{
    printf("Sono il padre, mi registro per catturare il segnale SIGUSR1\n");
    // Both children inherit the handler.
    signal(SIGUSR1, hup_handler);

    // From here on SIGUSR1 waits for sigsuspend in every process: the children inherit the mask.
    // `waiting` is the mask of a wait: the one we had, with SIGUSR1 let through.
    sigset_t usr1, waiting;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &waiting);
    sigdelset(&waiting, SIGUSR1);

    // The first child signals only this process. Should the parent be gone, getppid() would name
    // whichever process adopted the child: a stranger that SIGUSR1 could kill.
    pid_t parent = getpid();

    // Flush before fork: a child would otherwise inherit the buffered lines and print them again
    // (standard output is fully buffered when it is a file or a pipe).
    fflush(stdout);
    pid_t first = fork();
    if (first == -1) {
        perror("fork: figlio 1\n");
        exit(1);
    }
    if (first == 0) {
        // First child: gives the parent time to reach its wait, then signals it.
        printf("Sono il primo figlio e invio il segnale\n");
        sleep(delay);
        if (getppid() != parent)
            exit(1);
        kill(parent, SIGUSR1);
        exit(0);
    }

    fflush(stdout);
    pid_t second = fork();
    if (second == -1) {
        perror("fork: figlio 2\n");
        // Nobody will wait for the first child's signal now: end it and collect it. SIGKILL, since
        // whoever started us may have left SIGTERM ignored, and the child would inherit that.
        kill(first, SIGKILL);
        waitpid(first, nullptr, 0);
        exit(1);
    }
    if (second == 0) {
        // Second child: waits from its start for the signal that the parent passes on.
        printf("Sono il secondo figlio e mi registro per catturare il segnale\n");
        signal(SIGUSR1, hup_handler);
        sigsuspend(&waiting);
        printf("Sono il secondo figlio e ho gestito il segnale\n");
        exit(0);
    }

    // Parent: the first child's SIGUSR1 ends this wait, once the handler has reported it.
    printf("Sono il padre e ho gi\xE0 creato i due figli\n");
    sigsuspend(&waiting);
    sleep(delay);
    printf("Sono il padre, invio il segnale al figlio numero 2\n");
    kill(second, SIGUSR1);
    printf("Sono il padre, attendo la terminazione del figlio numero 2\n");
    waitpid(second, nullptr, 0);
    // The first child ended right after its signal; collect it too, so that it stays no zombie.
    waitpid(first, nullptr, 0);
    printf("Sono il padre, esco.\n");
    exit(0);
}
