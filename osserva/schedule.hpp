// A schedule of a shake: a few short delays that strace puts into the run at the calls where the
// order of processes matters (a fork's return in the parent, a kill, a handler's setting, a
// pause, an open, a read or a write...), made from a seed alone, so that the seed replays it. Each
// delay holds a process at one call, on entering it or on returning from it, for a few
// milliseconds, while the others go on: the order between them may then flip.
//
// Seeds that follow each other go through every kind of call in turn (the seed's remainder picks
// it), so that any run of as many shaken runs as there are kinds delays each kind once; the rest of
// the seed, mixed, picks the side, the length, which calls of each process, and now and then a
// second delay of another kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "calls.hpp"

namespace osserva {

struct Delay {
    Family family;        // the calls it holds: a family of the call table
    std::string calls;    // strace's set of those calls: "kill,tgkill,tkill,..."
    std::string words;    // the calls in words: "kill", "a fork's return in the parent"
    bool on_exit = false; // on returning from the call, or else on entering it
    int ms = 0;
    // Which of each process's calls of the set: the first..last of them (strace counts the calls
    // of each process apart).
    int first = 1, last = 1;
};

struct Schedule {
    uint32_t seed = 0;
    std::vector<Delay> delays; // none: the run as it comes
};

// How many kinds of calls a schedule chooses from, the plain run with no delay counted among them:
// seeds of one such stretch delay each kind once.
int schedule_kinds();
Schedule schedule_for(uint32_t seed);
// strace's options for it: "-e", "inject=kill,tkill,tgkill:delay_enter=5ms:when=1..4", ...
std::vector<std::string> inject_options(const Schedule &s);
// "5 ms on entering kill (the 1st to 4th of each process)", or "no delay".
std::string delay_text(const Delay &d);
std::string schedule_text(const Schedule &s);

} // namespace osserva
