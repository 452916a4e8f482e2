// What every renderer reads below the model, worked out once: the options a renderer is asked
// for, a signal's line, the steps the timeline tells in its order, the processes a step concerns,
// and the timeline as a sequence of arrows and notes. The report, the diagram, the page, the
// trace and the JSON only draw these; none works them out again, and none borrows them from
// another renderer.
#pragma once

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "model.hpp"

namespace osserva {

// What a renderer is asked for.
struct ReportOptions {
    bool times = true;        // false: no times at all, so that the same run reads the same
    std::string command;      // the command line as given, for the title
    std::vector<std::string> argv; // the same, word by word, for the forms that keep bytes as bytes
    bool interrupted = false; // the watcher was asked to stop the run before it ended
    bool all = false;         // every step, the quiet ones too
    // Lines of the record that the parser could not read: how many, and the first.
    long not_understood = 0;
    std::string first_not_understood;
    std::string ended_by;     // what asked, when not the user: "the time limit (--timeout 5)"
    // Set-user-ID or set-group-ID programs the run started, which would have gained privileges
    // started bare, and under the tracer did not.
    std::vector<std::string> unprivileged;
    bool color = false;       // the text report coloured for a terminal (words.hpp's paint)
};

// A list in the order of the tree, so that a list does not change with scheduling.
template <typename T, typename Role> std::vector<T> by_role(std::vector<T> list, Role role)
{
    std::stable_sort(list.begin(), list.end(), [&](const T &a, const T &b) { return role_before(role(a), role(b)); });
    return list;
}

// A signal as the report's section 3 tells it, on one line: "P -> P.1: SIGTERM, sent at ...".
std::string signal_text(const Run &run, const SignalRecord &s, bool times);

// The steps the timeline tells, by index, in the order it tells them (order.hpp): the quiet ones
// only when every step is asked for.
std::vector<int> told_steps(const Run &run, const ReportOptions &o);

// The processes a step concerns, who took it first: the child it made, collected or moved, the
// process it signalled or heard from, the group's leader, the writer of what it read.
std::vector<std::string> step_roles(const Run &run, const Step &s);

// The timeline as a sequence diagram draws it: an arrow where one process acts on another (a
// fork, a signal, data through a channel), a note over the process for the rest.
struct Arrow {
    enum Kind { Fork, Signal, Data } kind = Fork;
    std::string from, to; // roles, or "alarm"
    std::string label;    // the words on it
    // The process at the far end, which a diagram of only the processes kept may lack, and what
    // a note over the step's process says instead then ("": nothing).
    std::string far, otherwise;
};
struct Note {
    std::string text;
};
struct Mark {
    const Step *step;               // over this step's process, or from or to it
    std::variant<Arrow, Note> what;
};
struct Sequence {
    bool alarm = false; // the alarm sends a signal: it has a participant of its own
    std::vector<Mark> marks;
};
Sequence sequence(const Run &run, const ReportOptions &o);

} // namespace osserva
