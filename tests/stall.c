/*
 * A library preloaded (LD_PRELOAD) into a program to hold it at a chosen moment: the process that
 * the test started stops itself (SIGSTOP) right after its first fork() has made a child, before it
 * goes on to its next step. The test decides when it continues (SIGCONT). Processes made by that
 * fork, and any later fork, are left alone.
 *
 * It makes a delay that would otherwise need a loaded machine: a parent late to reach its wait
 * while its children run on.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

static pid_t started;

__attribute__((constructor)) static void remember(void)
{
    started = getpid();
}

pid_t fork(void)
{
    static pid_t (*real_fork)(void);
    static int forks;
    if (!real_fork)
        real_fork = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    pid_t pid = real_fork();
    if (pid > 0 && getpid() == started && ++forks == 1)
        kill(getpid(), SIGSTOP);
    return pid;
}
