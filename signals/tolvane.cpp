// tolvane: a question and its answer between two brothers that reach each other only through their
// parent. The parent creates two children. After five seconds the first sends SIGUSR1 (the question)
// to the parent, which waits five seconds and passes it on to the second child; five seconds later
// the second answers with SIGUSR2 to the parent, which passes it on to the first. The parent then
// collects both. Each process narrates its steps behind its role prefix (the colon in column 11),
// and each one that receives a signal prints the report of hup_handler.
//
// Both signals are blocked before the children are created, so all three processes hold them back,
// and each wait lets through only the signal it is for and sleeps in one step (sigsuspend). A signal
// that comes before its receiver waits stays pending until that wait instead of being lost.
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hup_handler.hpp"

constexpr unsigned delay = 5;

int main()
{
    printf("PADRE     : mi registro per catturare i segnali dei miei figli.\n");
    // Both children inherit both handlers.
    signal(SIGUSR1, hup_handler);
    signal(SIGUSR2, hup_handler);

    // From here on both signals wait for sigsuspend in every process: the children inherit the
    // mask. A wait for the question lets SIGUSR1 through and still holds SIGUSR2 back, a wait for the
    // answer the other way round; everything else stays as we found it.
    sigset_t both, for_question, for_answer;
    sigemptyset(&both);
    sigaddset(&both, SIGUSR1);
    sigaddset(&both, SIGUSR2);
    sigprocmask(SIG_BLOCK, &both, &for_question);
    for_answer = for_question;
    sigaddset(&for_question, SIGUSR2);
    sigdelset(&for_question, SIGUSR1);
    sigaddset(&for_answer, SIGUSR1);
    sigdelset(&for_answer, SIGUSR2);

    // The children signal only this process. Should the parent be gone, getppid() would name
    // whichever process adopted them: a stranger that SIGUSR1 or SIGUSR2 could kill.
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
        // First child: gives the parent time to reach its wait, asks, and waits for the answer.
        printf("FIGLIO 1  : mi registro per ricevere la risposta di mio fratello.\n");
        signal(SIGUSR2, hup_handler);
        sleep(delay);
        printf("FIGLIO 1  : invio il segnale SIGUSR1 a mio fratello passando per mio padre.\n");
        // Without the parent no answer can come either: end instead of waiting for ever.
        if (getppid() != parent)
            exit(1);
        kill(parent, SIGUSR1);
        printf("FIGLIO 1  : attendo la risposta da mio fratello.\n");
        sigsuspend(&for_answer);
        printf("FIGLIO 1  : sono stato svegliato dal segnale di ritorno di mio fratello, bye.\n");
        exit(0);
    }

    fflush(stdout);
    pid_t second = fork();
    if (second == -1) {
        perror("fork: figlio 2\n");
        // Nobody will answer the first child now: end it and collect it. SIGKILL, since whoever
        // started us may have left SIGTERM ignored, and the child would inherit that.
        kill(first, SIGKILL);
        waitpid(first, nullptr, 0);
        exit(1);
    }
    if (second == 0) {
        // Second child: waits from its start for the question, then gives the parent time to reach
        // its next wait before it answers.
        printf("FIGLIO 2  : mi registro per catturare il segnale di mio fratello.\n");
        signal(SIGUSR1, hup_handler);
        sigsuspend(&for_question);
        sleep(delay);
        printf("FIGLIO 2  : ho gestito il segnale, ora rispondo a mio fratello passando per il padre, bye.\n");
        if (getppid() != parent)
            exit(1);
        kill(parent, SIGUSR2);
        exit(0);
    }

    // Parent: each wait ends once the handler has reported the signal it is for.
    printf("PADRE     : ho gi\xE0 creato i due figli. Aspetto che si parlino. \n");
    sigsuspend(&for_question);
    sleep(delay);
    printf("PADRE     : ho ricevuto il segnale dal figlio 1, lo invio al figlio 2 e aspetto la sua risposta.\n");
    kill(second, SIGUSR1);
    sigsuspend(&for_answer);
    printf("PADRE     : ho ricevuto la risposta del figlio 2, invio il segnale al figlio 1.\n");
    kill(first, SIGUSR2);
    printf("PADRE     : attendo la terminazione dei figli\n");
    // The children end in either order; one wait for each.
    wait(nullptr);
    wait(nullptr);
    printf("PADRE     : bye.\n");
    exit(0);
}
