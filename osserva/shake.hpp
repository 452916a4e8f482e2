// A shake: the command run many times, each run under another schedule of delays, and the runs
// compared. This part knows nothing of running: it takes each run's record (through a Tape, shown
// the pipeline's events with their calls as the call table read them, once, for every stage) and
// its model, makes the run's outcome, sorts the runs by outcome and finds what differed and why,
// from the moments of two runs that differ; shake_report.cpp only words what it found.
//
// The words of a shake:
//   outcome  what a run gave, without its times and pids, as facts: how each process ended, by
//            role; whether it hung (the watcher's time limit ended it); the standard output (each
//            pid of the run written as its role); what went wrong, by kind, processes and
//            channel; and, for each output that several processes wrote into, the order of
//            their writes. Two runs are alike when those values are; no sentence is compared.
//   moment   one thing a process did that can be told apart from run to run: its role, what it
//            did as a value (a Doing: a send of SIGUSR1 to P.1), and which time it did it (the
//            2nd such)
//   flip     two moments of different processes whose order a run that differs turned round
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"
#include "schedule.hpp"
#include "trace.hpp"

namespace osserva {

// What a moment did, as every run tells it apart: its kind and what it was about. Two moments
// are the same when these values are.
struct Doing {
    enum Kind { Send, Handler, Mask, Got, Pause, Create, Collect, End, Open, OpenFailed, Write, Read, Close } kind = End;
    int signal = 0;           // Send, Handler, Got
    Disposition how = Disposition::Default; // Handler
    Mask::How masked = Mask::Set;           // Mask
    std::vector<int> signals;               // Mask
    bool sigsuspend = false;                // Pause: a sigsuspend rather than a pause
    Kill::Target target = Kill::Process;    // Send
    // Send to a process, Create, Collect: the other process's role ("" for a process outside the
    // run); Open, OpenFailed, Write, Read, Close: what it touched ("standard output", "pipe A", a
    // path, "the terminal").
    std::string other;
    auto operator<=>(const Doing &) const = default;
};

// What a moment touched, to tell which moments bear on each other: a signal, the waking of a
// process (its waits and the sends to it), a child's making and end, or a thing (Doing::other).
struct Bearing {
    enum Kind { Signal, Wake, Child, Thing } kind = Thing;
    int signal = 0;
    std::string name; // Wake, Child: the role; Thing: what it is
    bool operator==(const Bearing &) const = default;
};

struct Moment {
    std::string role;
    Doing doing;
    int nth = 1;                      // the how-manieth such moment of this role
    std::vector<Bearing> bears_on;
    // When it happened: somewhere between from and time, as the tracer saw the call go in and
    // come out (a signal's coming, an end: at time). Two moments are in a sure order only when
    // one's time is before the other's from.
    double from = 0, time = 0;
    bool delayed = false;             // the schedule held it
    // A signal that came: though in its receiver, its time is set by its sender, so its order
    // with the receiver's own steps may turn round too.
    bool delivery = false;
    std::string data;                 // a write's first bytes, as the record shows them
    long bytes = -1;                  // a read's: how many it got (0: none; -1: not a read)
};

// What a shake records of one run: the record's calls as moments, kept small, until the model
// gives the roles of their pids and the names of their pipes.
class Tape {
public:
    // Every event of the record, as it comes; past a limit the rest is left out: the first steps
    // are those a shake explains.
    void seen(const Event &e, const Call &c);
    // The run's schedule: a call held on entering does its work only at the end of the hold.
    Schedule schedule;
    // The moments, each pid by its role in the model; the pids of the run, for the output.
    std::vector<Moment> moments(const Run &run) const;
    // The writes into standard output put in the order of their bytes in it: the file they share
    // took them in the order they ran, which is surer than the tracer's times.
    std::vector<Moment> moments(const Run &run, const std::string &output) const;
    // Standard output and standard error by the paths their descriptors show in the record.
    std::map<std::string, std::string> names;

private:
    // A moment as the record gave it, its processes by pid and its pipe by inode until the
    // model names them.
    struct Raw {
        Doing doing;
        int pid = 0;
        double from = 0, time = 0;
        bool delayed = false;
        int other = 0;           // Send to a process: its pid; Create, Collect: the child's
        unsigned long pipe = 0;  // Write, Read, Close on a pipe: its inode
        std::string data; // a write's first bytes
        long bytes = -1;  // a read's result
    };
    bool object_of(const Descriptor &d, Raw &r) const;
    bool read_moment(const Call &c, Raw &r);
    bool name(const Raw &r, const Run &run, const std::map<unsigned long, std::string> &pipes, Moment &m) const;
    std::vector<Raw> raws_;
};

// How a process ended, as a shake compares it.
struct ProcessEnd {
    enum How { Running, Exited, Killed } how = Running; // Running: still there when the record ended
    int status = 0;    // Exited: its status; Killed: the signal
    bool core = false; // Killed: it dumped core
    bool operator==(const ProcessEnd &) const = default;
};

// What went wrong, as a shake compares it from run to run: the problem's kind, the processes it
// is about (the one it is about first), its channel as every run names it (a pipe by its place
// among the pipes, 0 for pipe A; a FIFO by its path), and the signal or descriptor of the kinds
// that name one. The title is the report's few words for it, made while the run's model was
// there to word it; it is never compared.
struct ProblemFact {
    Problem::Kind kind = Problem::Kind::EndOfFileHeld;
    std::vector<std::string> processes;
    int pipe = -1;
    std::string fifo;
    int signal = 0; // LostWakeup, SignalBeforeHandler
    int fd = -1;    // LeakedDescriptor
    std::string title;
    bool operator==(const ProblemFact &o) const
    {
        return kind == o.kind && processes == o.processes && pipe == o.pipe && fifo == o.fifo && signal == o.signal &&
               fd == o.fd;
    }
};

struct RunOutcome {
    std::vector<std::pair<std::string, ProcessEnd>> ends; // each role and how it ended
    bool hung = false;
    std::string output;                 // standard output, each pid written as its role
    std::vector<ProblemFact> problems;
    // Each output that several processes wrote into, with the order of their writes (a role
    // each time the writer changed).
    std::vector<std::pair<std::string, std::vector<std::string>>> writers;
    bool operator==(const RunOutcome &) const = default;
};

// Of a run: its model, what went wrong, its standard output as written, its moments, and whether
// it hung (the time limit ended it).
RunOutcome outcome_of(const Run &run, const std::vector<Problem> &problems, const std::string &output,
                      const std::vector<Moment> &moments, bool hung);

// What a moment did, in a few words: "sent SIGUSR1 to P.1", "wrote into standard output".
std::string moment_words(const Moment &m);

// Two moments of different processes (or a signal's coming and its receiver's own step) that a
// run turned round: in the run that differs, first
// came before second (or second never came: missing_here); in the run it is compared with,
// second came before first (or first never came: missing_there).
struct Flip {
    Moment first, second;
    bool missing_here = false, missing_there = false;
};
// The flip that best says why other differs from common: two moments that touch the same thing
// (a signal and its handler, a file's write and its read, a pause and the signal that would end
// it), both there in both runs if such a pair turned round, the first such in order; none when no
// such pair turned round.
std::optional<Flip> flipped(const std::vector<Moment> &common, const std::vector<Moment> &other);
// What differs between an outcome and the common one, a fact each. A process's end: was is its
// end in the common outcome (none: no such process there), now in the other (none: not there).
struct EndDiffers {
    std::string role;
    std::optional<ProcessEnd> was, now;
};
struct HangDiffers {
    bool hung = false; // the other run hung, where the common one did not; or the other way round
};
// Standard output: the same lines in another order; or the first line that differs (from 1),
// with what it was in each (ended: the other output ended before it; more: the common one did).
struct OutputDiffers {
    enum How { Reordered, Ended, More, Line } how = Reordered;
    size_t line = 0;
    std::string was, now;
};
// A problem of the other run that the common one did not have, or (gone) the other way round.
struct ProblemDiffers {
    ProblemFact problem;
    bool gone = false;
};
// The order of the writers into an output, where the common run had another (or none: was).
struct WritersDiffer {
    std::string target;
    std::vector<std::string> roles;
    std::optional<std::vector<std::string>> was;
};
using Difference = std::variant<EndDiffers, HangDiffers, OutputDiffers, ProblemDiffers, WritersDiffer>;

std::vector<Difference> differences(const RunOutcome &common, const RunOutcome &other);
// A difference in a few words ("P.1 exited with status 0, not killed by SIGUSR1", "the same
// lines of standard output, in another order").
std::string difference_text(const Difference &d);

// The runs of a shake, as main gives them to the report.
struct ShakenRun {
    uint32_t seed = 0;
    RunOutcome outcome;
    int status = 0;              // the command's, as a shell tells it (128+N: killed by signal N)
    std::vector<Moment> moments; // kept for the first run of each outcome
    // The bytes it wrote into standard output in all, and how many of the first of them were kept
    // and compared (the outcome's output is made of those); the rest were only counted.
    long output_written = 0, output_kept = 0;
};
// What a shake found, worked out once from its runs: the outcomes, the most common first (the
// earlier first seen among equals), as indexes into the runs; and for each outcome past the
// first, what differed from the first and the flip that best says why (none when no pair of
// steps that osserva follows turned round).
struct Findings {
    std::vector<std::vector<size_t>> groups;
    struct Compared {
        std::vector<Difference> differences;
        std::optional<Flip> flip;
    };
    std::vector<Compared> compared; // compared[g - 1]: outcome g against outcome 0
};
Findings findings_of(const std::vector<ShakenRun> &runs);

struct ShakeReport {
    std::string command;
    int asked = 0;          // how many runs were asked for
    double timeout = 0;     // each run's time limit
    std::vector<ShakenRun> runs;
    Findings findings;      // of runs
    std::string stopped_by; // why the shake stopped before its last run, or ""
    std::string program;    // how to run osserva again: "osserva.x", as it was started
};
// The report of a shake, in words: how many distinct outcomes, how many runs gave each, what
// differed from the most common and why, the seed that replays each; and the limits of what a
// shake shows.
std::string shake_text(const ShakeReport &r, bool color);
// The outcomes, the most common first (the earlier first seen among equals): indexes into runs.
std::vector<std::vector<size_t>> outcome_groups(const std::vector<ShakenRun> &runs);

} // namespace osserva
