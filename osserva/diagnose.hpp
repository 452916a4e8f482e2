// What went wrong in a run, from the model only: the classic mistakes of processes, pipes and
// signals, each decided from what the record shows, never guessed. A run that the watcher ended
// (Ctrl-C, --timeout) is a hang when every process left was waiting inside a call that only
// another process of the run could end; then each one is told where it waited and why nothing
// could wake it. The other kinds are read from the whole run: a signal that ended a process
// before its handler was set, a line written twice by a child that did not exec, a pipe end a
// started program never used, a child never collected, a message never read. When the record
// cannot decide (a reader that might have read later), nothing is said.
#pragma once

#include <string>
#include <vector>

#include "run.hpp"

namespace osserva {

// One problem, as facts; the renderers word it.
struct Problem {
    enum Kind {
        EndOfFileHeld,       // a read waits: write ends still held (by the reader itself, or by waiters)
        FullPipe,            // a write waits on a full pipe whose readers wait elsewhere (a cycle when
                             // processes has more than one writer)
        WaitChain,           // a wait for a child that is itself waiting
        FifoNeverOpened,     // an open of a FIFO whose other side nobody opens
        LostWakeup,          // pause or sigsuspend, and the signal it catches came before
        SignalBeforeHandler, // ended by the default action of a signal meant to be caught
        OutputTwice,         // a child without exec writes what its parent had buffered
        LeakedDescriptor,    // a started program inherited a pipe end it never used
        NeverCollected,      // a child ended and its parent lived on without waiting for it
        OutlivedParent,      // a child that went on after its parent ended without waiting
        MessageNeverRead,    // bytes written into a pipe that nobody ever read from
    } kind = EndOfFileHeld;
    std::vector<std::string> processes; // the roles concerned, the one it is about first
    int channel = -1;  // index into Run::channels, or -1
    int fd = -1;       // the descriptor concerned, or -1
    int signal = 0;    // the signal concerned, or 0
    double time = -1;  // when it happened (the end, the delivery, the write), or -1
    // EndOfFileHeld: who held a write end, as which descriptor. FullPipe: the channels of the
    // cycle, one per writer. LeakedDescriptor: the end.
    struct Holder {
        std::string role;
        int fd = -1;
        bool inherited = false; // had it from the fork, never made or copied it itself
    };
    std::vector<Holder> holders;
    std::vector<int> channels;
    int end = NoEnd;
    std::string text;  // OutputTwice: the bytes written twice; MessageNeverRead: the first ones
    double other_time = -1; // LostWakeup: when the wait began; NeverCollected, OutlivedParent: the parent's end
};

std::vector<Problem> diagnose(const Run &run);

// The report's last section: "5. What went wrong", then one short paragraph per problem with its
// usual mend, or "No problems found.".
std::string problems_section(const Run &run, const std::vector<Problem> &problems, bool times);

// A problem in a few words, for a note in the diagram.
std::string problem_title(const Run &run, const Problem &p);

} // namespace osserva
