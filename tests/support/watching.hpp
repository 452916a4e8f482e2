// What the suites that run osserva.x share: whether this machine lets it trace at all (every
// traced case skips, with its reason, where it does not), and the report read by its sections.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace watching {

// The status osserva.x gives when the system forbids tracing.
inline constexpr int no_tracing = 125;

inline bool tracing_allowed()
{
    static int allowed = -1;
    if (allowed == -1)
        allowed = harness::run("osserva.x", {.args = {"--no-times", "--", "/bin/true"}}).exited(no_tracing) ? 0 : 1;
    return allowed == 1;
}

// One numbered section of the report: from its heading to the blank line before the next.
inline std::string section(const std::string &report, int number)
{
    std::string heading = "\n" + std::to_string(number) + ". ";
    size_t b = report.find(heading);
    if (b == std::string::npos)
        return "";
    b++;
    size_t e = report.find("\n\n", b);
    return report.substr(b, e == std::string::npos ? std::string::npos : e + 1 - b);
}

// Whether the suite runs the programs under valgrind (make valgrind): valgrind runs osserva and
// what it starts as its guests, and cannot pass on every signal or start every program as the
// kernel does.
inline bool under_valgrind()
{
    const char *valgrind = getenv("HARNESS_VALGRIND");
    return valgrind && *valgrind;
}

// How a run of osserva.x ended, as a table row gives it: an exit status, or -N for a run that
// signal N ended (osserva ends by the signal that killed the command).
inline bool ended_as(const harness::Result &r, int status)
{
    return status < 0 ? r.signal == -status : r.exited(status);
}

inline std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace watching

#define NEED_TRACING()                                                                                  \
    if (!watching::tracing_allowed())                                                                   \
    GTEST_SKIP() << "this machine does not allow tracing (ptrace): osserva.x cannot watch anything here"
