// What went wrong in a run, from the model only: the classic mistakes of processes, pipes and
// signals, each decided from what the record shows, never guessed. A run that the watcher ended
// (Ctrl-C, --timeout) is a hang when every process left was waiting inside a call that only
// another process of the run could end; then each one is told where it waited and why nothing
// could wake it. The other kinds are read from the whole run: a signal that ended a process
// before its handler was set, a line written twice by a child that did not exec, a pipe end a
// started program never used, a child never collected, a message never read. When the record
// cannot decide (a reader that might have read later), nothing is said.
//
// Each problem is a value of its kind with the facts it is about; problem_text.* words them.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "model.hpp"

namespace osserva {

// A process that holds an end of a channel: as which descriptor, and whether it had it from the
// fork, never made or copied it itself.
struct Holder {
    std::string role;
    int fd = -1;
    bool inherited = false;
};

// A read waits for end of file, while write ends are still held: by the reader itself, or by
// processes left that wait too.
struct EndOfFileHeld {
    std::string reader;
    int channel = -1;
    int fd = -1;        // the reader's descriptor
    double since = -1;  // when the read began
    std::vector<Holder> write_ends;
};

// A write waits on a full pipe whose readers wait elsewhere instead of reading, or whose only
// reader is the writer itself.
struct FullPipe {
    std::string writer;
    int channel = -1;
    double since = -1;
    std::vector<std::string> readers; // the processes left, other than the writer, that hold a read end
    int own_read_fd = -1; // no readers: the writer's own read end, which it cannot read while it writes
};

// Writers on full pipes in a cycle: each pipe's only reader is the next writer.
struct WriteCycle {
    struct Writer {
        std::string role;
        int channel = -1; // the pipe it waits to write into
    };
    std::vector<Writer> writers;
    double since = -1;
};

// A wait for a child that is itself waiting, down to the last one, which waits for something else.
struct WaitChain {
    std::vector<std::string> waiters; // the first waits for the second to end, and so on
    double since = -1;
};

// An open of a FIFO whose other side nobody opens.
struct FifoNeverOpened {
    std::string opener;
    int channel = -1;
    int end = NoEnd; // the end it asked for
    double since = -1;
};

// A wait for a signal, and the signal its handler catches came before the wait began.
struct LostWakeup {
    std::string waiter;
    std::string sender; // "" when not a process of the run, or the waiter itself
    int signal = 0;
    double came = -1, wait_began = -1;
};

// A process ended by the default action of a signal meant to be caught.
struct SignalBeforeHandler {
    std::string receiver;
    std::string sender;       // "" when the receiver sent it to itself
    int signal = 0;
    double delivered = -1;
    std::string late_handler; // the parent that set its handler only after the fork, or ""
    double handler_set = -1;
};

// A child without exec writes what its parent had buffered when it forked.
struct OutputTwice {
    std::string child, parent;
    int fd = -1;
    std::string bytes; // the lines written twice
    double time = -1;
};

// A started program inherited a pipe end it never used.
struct LeakedDescriptor {
    std::string process;
    int fd = -1;
    int channel = -1;
    int end = NoEnd;
    bool inherited = false; // had it from the fork rather than made it itself
};

// A child ended and its parent lived on without waiting for it.
struct NeverCollected {
    std::string child, parent;
    double ended = -1, parent_ended = -1; // -1: the parent was still there when the record ended
};

// A child went on after its parent ended without waiting for it.
struct OutlivedParent {
    std::string child, parent;
    double ended = -1, parent_ended = -1;
};

// Bytes written into a pipe that nobody ever read from.
struct MessageNeverRead {
    std::vector<std::string> writers;
    int channel = -1;
    int fd = -1;              // the first writer's descriptor
    double time = -1;         // the first write
    std::string first_bytes;
};

struct Problem {
    // In the order of the alternatives below.
    enum class Kind {
        EndOfFileHeld, FullPipe, WriteCycle, WaitChain, FifoNeverOpened, LostWakeup, SignalBeforeHandler,
        OutputTwice, LeakedDescriptor, NeverCollected, OutlivedParent, MessageNeverRead,
    };
    std::variant<EndOfFileHeld, FullPipe, WriteCycle, WaitChain, FifoNeverOpened, LostWakeup, SignalBeforeHandler,
                 OutputTwice, LeakedDescriptor, NeverCollected, OutlivedParent, MessageNeverRead>
        what;

    Kind kind() const { return static_cast<Kind>(what.index()); }
    template <typename T> const T *as() const { return std::get_if<T>(&what); }
    // The roles it concerns, the one it is about first.
    std::vector<std::string> processes() const;
    // The channel it concerns, or -1.
    int channel() const;
};

std::vector<Problem> diagnose(const Run &run);

} // namespace osserva
