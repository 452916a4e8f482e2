// What varnet and tolvane do alike with their three processes, built into both: how each process
// ends, and how the parent and its two children keep one another from waiting for one that is gone.
#pragma once

#include <sys/types.h>

// The children by number, as the parent forks them: child[1] the first, child[2] the second.
extern pid_t child[3];

// Reports the failed call under its label and ends the process, with status 1.
[[noreturn]] void die(const char *label);

// Ends the process with status, once its output is written; with status 1 if it could not be.
[[noreturn]] void finish(int status);

// The parent's handler of SIGCHLD, which does nothing: it is there so that a child's end wakes a wait.
void child_handler(int);

// Whether child n has ended well; a child that ended before its part was done ends the run.
bool ended(int n, int options);

// Ties a child to its parent (whose pid is parent): the child ends when, or if, the parent has.
void tie(pid_t parent);
