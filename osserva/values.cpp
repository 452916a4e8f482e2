/*
 * Translates signal numbers to names and back, and to bits of a 64-bit set. Names are read in the
 * record's spelling but written in the system's, so the two directions are not exact inverses for
 * real-time signals: SIGRT_2 is read as 34, which glibc usually calls SIGRTMIN.
 */
#include "values.hpp"

#include <cstdlib>

#include <signal.h>

namespace osserva {

namespace {

// The position is the number: entry i names signal i + 1, so SIGTERM at index 14 is 15. Reordering
// or dropping an entry renumbers those after it.
const char *const signal_names[] = {
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGKILL",
    "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD",
    "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG", "SIGXCPU", "SIGXFSZ",
    "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO", "SIGPWR", "SIGSYS",
};
constexpr int named_signals = sizeof signal_names / sizeof signal_names[0];
// The kernel's first real-time signal, as the record numbers them: SIGRTMIN is 32, SIGRT_2 is 34.
constexpr int kernel_rtmin = 32;

bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

// The range check also keeps the shift defined; a number outside 1 to 64 gives the empty set.
uint64_t signal_bit(int sig) { return sig >= 1 && sig <= 64 ? uint64_t(1) << (sig - 1) : 0; }

int signal_number(std::string_view name)
{
    for (int i = 0; i < named_signals; i++)
        if (name == signal_names[i])
            return i + 1;
    if (name == "SIGIOT")
        return SIGABRT;
    if (name == "SIGPOLL")
        return SIGIO;
    if (name == "SIGRTMIN")
        return kernel_rtmin;
    if (starts(name, "SIGRT_")) {
        // atoi gives 0 for text without digits, which the range check then refuses; n = 32 gives
        // 64, and n = 33 gives 0.
        int n = atoi(std::string(name.substr(6)).c_str());
        return n >= 1 && kernel_rtmin + n <= 64 ? kernel_rtmin + n : 0;
    }
    return 0;
}

std::string signal_name(int number)
{
    if (number >= 1 && number <= named_signals)
        return signal_names[number - 1];
    // The C library keeps the first real-time signals for itself: its SIGRTMIN is above the kernel's.
    if (number >= SIGRTMIN && number <= SIGRTMAX) {
        if (number == SIGRTMAX)
            return "SIGRTMAX";
        return number == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
    }
    return "signal " + std::to_string(number);
}

} // namespace osserva
