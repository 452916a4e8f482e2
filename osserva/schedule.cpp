#include "schedule.hpp"

#include <string>
#include <vector>

#include "calls.hpp"

namespace osserva {

namespace {

// The kinds of calls a delay may hold, each a family of the call table: the calls of it that
// osserva traces (a call strace does not stop at cannot be delayed). A fork's return can be held
// only in the parent: the child starts outside any call.
struct Kind {
    Family family;
    const char *words;
    bool exit_only;
};
constexpr Kind kinds[] = {
    {Family::Forks, "fork (in the parent)", true},
    {Family::Sends, "kill", false},
    {Family::Handlers, "sigaction", false},
    {Family::Masks, "sigprocmask", false},
    {Family::Pauses, "pause or sigsuspend", false},
    {Family::Opens, "open", false},
    {Family::Closes, "close", false},
    {Family::Reads, "read", false},
    {Family::Writes, "write", false},
    {Family::Waits, "wait", false},
};
// The run as it comes, with no delay, is kind 0; kind k holds the calls of kinds[k - 1].
constexpr int kind_count = 1 + sizeof kinds / sizeof kinds[0];

// Milliseconds: long enough for another process to run a few calls under the tracer, short
// enough that a shake of a small program stays short.
constexpr int lengths[] = {2, 5, 15};
// Which calls of each process: the first, the first four, the second, the first sixteen.
constexpr int ranges[][2] = {{1, 1}, {1, 4}, {2, 2}, {1, 16}};

// A well-mixed 32-bit hash (the finaliser of a 32-bit MurmurHash): nearby seeds give unrelated
// choices.
uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return x;
}

Delay delay_of(int kind, uint32_t bits)
{
    const Kind &k = kinds[kind - 1];
    Delay d;
    d.family = k.family;
    d.calls = traced_calls(k.family);
    d.words = k.words;
    d.on_exit = k.exit_only || (bits & 1);
    d.ms = lengths[(bits >> 1) % 3];
    d.first = ranges[(bits >> 3) % 4][0];
    d.last = ranges[(bits >> 3) % 4][1];
    return d;
}

std::string ordinal(int n)
{
    int tens = n % 100;
    const char *suffix = tens >= 11 && tens <= 13 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return std::to_string(n) + suffix;
}

} // namespace

int schedule_kinds()
{
    return kind_count;
}

Schedule schedule_for(uint32_t seed)
{
    Schedule s;
    s.seed = seed;
    int kind = static_cast<int>(seed % kind_count);
    if (kind == 0)
        return s;
    uint32_t bits = mix(seed);
    s.delays.push_back(delay_of(kind, bits));
    // Every other schedule holds a second kind of call as well: a race may need one process held
    // at one call while another is held at another.
    if (bits >> 5 & 1) {
        int other = 1 + static_cast<int>((bits >> 6) % (kind_count - 1));
        if (other != kind)
            s.delays.push_back(delay_of(other, mix(bits)));
    }
    return s;
}

std::vector<std::string> inject_options(const Schedule &s)
{
    std::vector<std::string> options;
    for (const Delay &d : s.delays) {
        std::string when = d.first == d.last ? std::to_string(d.first) : std::to_string(d.first) + ".." + std::to_string(d.last);
        options.push_back("-e");
        options.push_back("inject=" + d.calls + (d.on_exit ? ":delay_exit=" : ":delay_enter=") + std::to_string(d.ms) +
                          "ms:when=" + when);
    }
    return options;
}

std::string delay_text(const Delay &d)
{
    std::string which = d.first == d.last ? "the " + ordinal(d.first) + " call"
                                          : "the " + ordinal(d.first) + " to " + ordinal(d.last) + " calls";
    return std::to_string(d.ms) + " ms on " + (d.on_exit ? "returning from " : "entering ") + d.words + " (" + which +
           " of each process)";
}

std::string schedule_text(const Schedule &s)
{
    if (s.delays.empty())
        return "no delay";
    std::string text;
    for (const Delay &d : s.delays)
        text += (text.empty() ? "" : ", and ") + delay_text(d);
    return text;
}

} // namespace osserva
