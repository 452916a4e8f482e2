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
//
// No process waits for one that is gone. Each child asks the kernel to kill it when its parent
// ends. The parent's waits, and its own delay, also let SIGCHLD through, so a child that ends
// before its part is done wakes the parent, which says so, ends the other child and fails. How
// each process ends, the tie of a child to its parent and the parent's look at its children are
// what varnet does too, and are in family.cpp, whose array child holds the children by number:
// child[1] asks the question, child[2] answers it.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "family.hpp"
#include "hup_handler.hpp"

constexpr unsigned delay = 5;

// The parent's wait for the signal sig from child `sender`, with the mask `waiting` (sig and
// SIGCHLD let through). It ends once the handler has reported sig, or a child has ended. The other
// child cannot end well before this signal; the sender ends with status 0 only after its kill(), so
// when it has, its signal came first: reported already, or still pending if the end alone woke us.
static void await(int sender, int sig, const sigset_t *waiting)
{
    sigsuspend(waiting);
    ended(3 - sender, WNOHANG);
    sigset_t pending;
    if (ended(sender, WNOHANG) && sigpending(&pending) == 0 && sigismember(&pending, sig))
        sigsuspend(waiting);
}

// The first child: gives the parent time to reach its wait, asks, and waits for the answer with
// the mask `for_answer`.
[[noreturn]] static void first_child(pid_t parent, const sigset_t *for_answer)
{
    tie(parent);
    printf("FIGLIO 1  : mi registro per ricevere la risposta di mio fratello.\n");
    signal(SIGUSR2, hup_handler);
    sleep(delay);
    printf("FIGLIO 1  : invio il segnale SIGUSR1 a mio fratello passando per mio padre.\n");
    kill(parent, SIGUSR1);
    printf("FIGLIO 1  : attendo la risposta da mio fratello.\n");
    sigsuspend(for_answer);
    printf("FIGLIO 1  : sono stato svegliato dal segnale di ritorno di mio fratello, bye.\n");
    finish(0);
}

// The second child: waits from its start for the question, with the mask `for_question`, then
// gives the parent time to reach its next wait before it answers. Its output is checked before the
// answer, so that status 0 tells the parent that the answer was sent.
[[noreturn]] static void second_child(pid_t parent, const sigset_t *for_question)
{
    tie(parent);
    printf("FIGLIO 2  : mi registro per catturare il segnale di mio fratello.\n");
    signal(SIGUSR1, hup_handler);
    sigsuspend(for_question);
    sleep(delay);
    printf("FIGLIO 2  : ho gestito il segnale, ora rispondo a mio fratello passando per il padre, bye.\n");
    if (fflush(stdout) == EOF || ferror(stdout))
        die("stdout");
    kill(parent, SIGUSR2);
    _exit(0);
}

int main()
{
    printf("PADRE     : mi registro per catturare i segnali dei miei figli.\n");

    // From here on both signals and SIGCHLD wait for sigsuspend in every process: the children
    // inherit the mask. A wait for the question lets SIGUSR1 through and still holds SIGUSR2 back,
    // a wait for the answer the other way round; both let SIGCHLD through, and everything else
    // stays as we found it. The signals are blocked before their handlers are installed, so no handler
    // ever runs outside a wait.
    sigset_t blocked, for_question, for_answer, child_end;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &blocked, &for_question) == -1)
        die("sigprocmask");
    sigdelset(&for_question, SIGCHLD);
    for_answer = for_question;
    sigaddset(&for_question, SIGUSR2);
    sigdelset(&for_question, SIGUSR1);
    sigaddset(&for_answer, SIGUSR1);
    sigdelset(&for_answer, SIGUSR2);
    sigemptyset(&child_end);
    sigaddset(&child_end, SIGCHLD);
    // Both children inherit both handlers.
    signal(SIGUSR1, hup_handler);
    signal(SIGUSR2, hup_handler);
    // A child that is stopped or continued has not ended: no SIGCHLD for that (SA_NOCLDSTOP). A
    // child may end while hup_handler writes its report inside a wait, where SIGCHLD is let in
    // too: that write goes on after child_handler instead of failing (SA_RESTART), as it would
    // on a terminal that is slow to take it.
    struct sigaction on_child = {};
    on_child.sa_handler = child_handler;
    on_child.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigemptyset(&on_child.sa_mask);
    if (sigaction(SIGCHLD, &on_child, nullptr) == -1)
        die("sigaction");

    // The children signal only this process, and each checks that it is still there.
    pid_t parent = getpid();

    // Flush before fork: a child would otherwise inherit the buffered lines and print them again
    // (standard output is fully buffered when it is a file or a pipe).
    fflush(stdout);
    child[1] = fork();
    if (child[1] == -1)
        die("fork: figlio 1\n");
    if (child[1] == 0)
        first_child(parent, &for_answer);

    fflush(stdout);
    child[2] = fork();
    if (child[2] == -1) {
        perror("fork: figlio 2\n");
        // Nobody will answer the first child now: end it and collect it. SIGKILL, since whoever
        // started us may have left SIGTERM ignored, and the child would inherit that.
        kill(child[1], SIGKILL);
        waitpid(child[1], nullptr, 0);
        finish(1);
    }
    if (child[2] == 0)
        second_child(parent, &for_question);

    // Parent: each wait ends once the handler has reported the signal it is for.
    printf("PADRE     : ho gi\xE0 creato i due figli. Aspetto che si parlino. \n");
    await(1, SIGUSR1, &for_question);
    // The parent's delay. No child ends during it in a good run, so a SIGCHLD ends it at once
    // (sigtimedwait takes it from the blocked ones), and the child that ended is reported.
    const timespec pause_length = {delay, 0};
    if (sigtimedwait(&child_end, nullptr, &pause_length) == SIGCHLD) {
        ended(1, WNOHANG);
        ended(2, WNOHANG);
    }
    printf("PADRE     : ho ricevuto il segnale dal figlio 1, lo invio al figlio 2 e aspetto la sua risposta.\n");
    kill(child[2], SIGUSR1);
    await(2, SIGUSR2, &for_answer);
    printf("PADRE     : ho ricevuto la risposta del figlio 2, invio il segnale al figlio 1.\n");
    kill(child[1], SIGUSR2);
    printf("PADRE     : attendo la terminazione dei figli\n");
    // The children end in either order; each must end well, then both are collected.
    ended(1, 0);
    ended(2, 0);
    waitpid(child[1], nullptr, 0);
    waitpid(child[2], nullptr, 0);
    printf("PADRE     : bye.\n");
    finish(0);
}
