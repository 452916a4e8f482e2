// varnet: a signal passed from one child to its brother through their common parent. The parent
// creates two children. Two seconds later the first sends SIGUSR1 to the parent; the parent, woken
// by it, waits two more seconds and sends SIGUSR1 on to the second child, then waits for it to end.
// Every process narrates its steps, and each one that receives the signal prints the report of
// hup_handler.
//
// SIGUSR1 is blocked before the children are created, so all three processes hold it back, and each
// wait lets it through and sleeps in one step (sigsuspend). A signal that comes before its receiver
// waits stays pending until the wait instead of being lost, however late the receiver is.
//
// No process waits for one that is gone. Each child asks the kernel to kill it when its parent
// ends. The parent's waits also let SIGCHLD through, so a child that ends before its part is done
// wakes the parent, which says so, ends the other child and fails. How each process ends, the
// tie of a child to its parent and the parent's look at its children are what tolvane does too,
// and are in family.cpp, whose array child holds the children by number: child[1] sends the
// signal, child[2] receives it.
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "family.hpp"
#include "hup_handler.hpp"

constexpr unsigned delay = 2;

// The first child: gives the parent time to reach its wait, then signals it. Its output is checked
// before the signal, so that status 0 tells the parent that the signal was sent.
[[noreturn]] static void first_child(pid_t parent)
{
    tie(parent);
    printf("Sono il primo figlio e invio il segnale\n");
    sleep(delay);
    if (fflush(stdout) == EOF || ferror(stdout))
        die("stdout");
    kill(parent, SIGUSR1);
    _exit(0);
}

// The second child: waits from its start, with the mask `waiting`, for the signal that the parent
// passes on.
[[noreturn]] static void second_child(pid_t parent, const sigset_t *waiting)
{
    tie(parent);
    printf("Sono il secondo figlio e mi registro per catturare il segnale\n");
    signal(SIGUSR1, hup_handler);
    sigsuspend(waiting);
    printf("Sono il secondo figlio e ho gestito il segnale\n");
    finish(0);
}

int main()
{
    printf("Sono il padre, mi registro per catturare il segnale SIGUSR1\n");

    // From here on SIGUSR1 and SIGCHLD wait for sigsuspend in every process: the children inherit
    // the mask. `waiting` is the mask of a wait: the one we had, with both let through. They are
    // blocked before their handlers are installed, so no handler ever runs outside a wait.
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &blocked, &waiting) == -1)
        die("sigprocmask");
    sigdelset(&waiting, SIGUSR1);
    sigdelset(&waiting, SIGCHLD);
    // Both children inherit the handler.
    signal(SIGUSR1, hup_handler);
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

    // The first child signals only this process, and each child checks that it is still there.
    pid_t parent = getpid();

    // Flush before fork: a child would otherwise inherit the buffered lines and print them again
    // (standard output is fully buffered when it is a file or a pipe).
    fflush(stdout);
    child[1] = fork();
    if (child[1] == -1)
        die("fork: figlio 1\n");
    if (child[1] == 0)
        first_child(parent);

    fflush(stdout);
    child[2] = fork();
    if (child[2] == -1) {
        perror("fork: figlio 2\n");
        // Nobody will wait for the first child's signal now: end it and collect it. SIGKILL, since
        // whoever started us may have left SIGTERM ignored, and the child would inherit that.
        kill(child[1], SIGKILL);
        waitpid(child[1], nullptr, 0);
        finish(1);
    }
    if (child[2] == 0)
        second_child(parent, &waiting);

    // Parent: woken by the first child's SIGUSR1, once the handler has reported it, or by the end
    // of a child. The first child ends with status 0 only after its kill(), so when it has, its
    // SIGUSR1 came first: reported already, or still pending if the end alone woke us.
    printf("Sono il padre e ho gi\xE0 creato i due figli\n");
    sigsuspend(&waiting);
    ended(2, WNOHANG);
    sigset_t pending;
    if (ended(1, WNOHANG) && sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1))
        sigsuspend(&waiting);
    // The first child ends during this sleep, which its SIGCHLD (blocked here) does not cut short.
    sleep(delay);
    printf("Sono il padre, invio il segnale al figlio numero 2\n");
    kill(child[2], SIGUSR1);
    printf("Sono il padre, attendo la terminazione del figlio numero 2\n");
    ended(2, 0);
    ended(1, 0);
    // Both have ended well: collect them, so that neither stays a zombie.
    waitpid(child[2], nullptr, 0);
    waitpid(child[1], nullptr, 0);
    printf("Sono il padre, esco.\n");
    finish(0);
}
