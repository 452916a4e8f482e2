// A shake: the command run many times, each run under another schedule of delays, and the runs
// compared. This part knows nothing of running: it takes each run's record (through a Tape, fed
// the record's events as they come) and its model, makes the run's outcome, sorts the runs by
// outcome and tells what differed and why, from the records of two runs that differ.
//
// The words of a shake:
//   outcome  what a run gave, without its times and pids: how each process ended, by role;
//            whether it hung (ended by the time limit); the standard output (each pid of the
//            run written as its role); what went wrong; and, for each output that several
//            processes wrote into, the order of their writes
//   moment   one thing a process did that can be told apart from run to run: its role, what it
//            did (a key, "sends SIGUSR1 to P.1"), and which time it did it (the 2nd such)
//   flip     two moments of different processes whose order a run that differs turned round
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"
#include "schedule.hpp"
#include "trace.hpp"

namespace osserva {

struct Moment {
    std::string role;
    std::string key;                  // what it did, as in every run: "sends SIGUSR1 to P.1"
    int nth = 1;                      // the how-manieth such moment of this role
    std::string words;                // "sent SIGUSR1 to P.1"
    std::vector<std::string> objects; // what it touched: "signal SIGUSR1", "file /tmp/f", "pipe A"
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

// What a shake records of one run: the record's events, kept small, until the model gives the
// roles of their pids.
class Tape {
public:
    // Every event of the record, as it comes; past a limit the rest is left out: the first steps
    // are those a shake explains.
    void seen(const Event &e);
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
    struct Raw {
        enum Kind { Send, Handler, Mask, Got, Pause, Forked, Collected, Opened, Wrote, Read, Closed, Ended } kind;
        int pid = 0;
        double from = 0, time = 0;
        bool delayed = false;
        int signal = 0;
        int other = 0;        // Send: the pid sent to (0 a group); Forked, Collected: the child's pid
        std::string what;     // Handler: "handler", "ignored", "default"; Mask: "blocks", "unblocks"
        std::string object;   // a path, a pipe's name
        std::vector<int> signals;
        std::string data; // a write's first bytes
        long bytes = -1;  // a read's result
    };
    std::string object_of(const Descriptor &d);
    bool read_moment(const Event &e, Raw &r);
    bool word(const Raw &r, const Run &run, Moment &m) const;
    std::vector<Raw> raws_;
    std::map<unsigned long, std::string> pipes_; // pipe inodes by the name of their pipe: pipe A, B...
};

struct RunOutcome {
    std::vector<std::pair<std::string, std::string>> ends; // each role and how it ended
    bool hung = false;
    std::string output;                 // standard output, each pid written as its role
    std::vector<std::string> problems;  // what went wrong, by title
    // Each output that several processes wrote into, with the order of their writes (a role
    // each time the writer changed).
    std::vector<std::pair<std::string, std::vector<std::string>>> writers;
    bool operator==(const RunOutcome &) const = default;
};

// Of a run: its model, what went wrong, its standard output as written, its moments, and whether
// it hung (the time limit ended it).
RunOutcome outcome_of(const Run &run, const std::vector<Problem> &problems, const std::string &output,
                   const std::vector<Moment> &moments, bool hung);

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
// What differs between two outcomes, each in a few words ("P.1 exited with status 0 instead of
// killed by SIGUSR1", "the same lines of standard output in another order").
std::vector<std::string> differences(const RunOutcome &common, const RunOutcome &other);

// The runs of a shake, as main gives them to the report.
struct ShakenRun {
    uint32_t seed = 0;
    RunOutcome outcome;
    int status = 0;              // the command's, as a shell tells it (128+N: killed by signal N)
    std::vector<Moment> moments; // kept for the first run of each outcome
};
struct ShakeReport {
    std::string command;
    int asked = 0;          // how many runs were asked for
    double timeout = 0;     // each run's time limit
    std::vector<ShakenRun> runs;
    std::string stopped_by; // why the shake stopped before its last run, or ""
    std::string program;    // how to run osserva again: "osserva.x", as it was started
};
// The report of a shake: how many distinct outcomes, how many runs gave each, what differed from
// the most common and why, the seed that replays each; and the limits of what a shake shows.
std::string shake_text(const ShakeReport &r, bool color);
// The outcomes, the most common first (the earlier first seen among equals): indexes into runs.
std::vector<std::vector<size_t>> outcome_groups(const std::vector<ShakenRun> &runs);

} // namespace osserva
