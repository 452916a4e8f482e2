/*
 * Derives from a finished run what the renderers share, without changing the run. Steps pass first
 * through told_steps, which orders and filters them; sequence then visits the kept ones with a
 * Marker, which appends arrows and notes to a common list. The marks point back at steps inside
 * the run, so the run must outlive the sequence and its steps must not move. Signal lines and the
 * roles of a step are worked out separately, straight from their records.
 */
#include "view.hpp"

#include <cstdio>

#include "order.hpp"
#include "words.hpp"

namespace osserva {

// Builds the line from left to right and returns as soon as the signal's fate is settled: a failed
// kill, a receiver that had already ended, or no delivery. The order of these tests matters, since
// the text about the delivery further down is meant only for a signal that got past them all.
std::string signal_text(const Run &run, const SignalRecord &s, bool times)
{
    // A group's members that got it, in the order of the tree, so that the line does not change
    // with scheduling; what it did, for each when that differs.
    std::vector<SignalRecord::Got> got = by_role(s.got, [](const SignalRecord::Got &g) { return g.role; });
    std::vector<std::string> members;
    // Stays true for an empty list, so the last line of the function then falls back on the
    // signal's own outcome instead of a member's.
    bool alike = true;
    for (const SignalRecord::Got &g : got) {
        members.push_back(g.role);
        alike = alike && g.outcome == got.front().outcome;
    }
    std::string receiver = peer_text(s.receiver) + (got.empty() ? "" : " (" + list_text(members) + " got it)");
    std::string line = peer_text(s.sender) + " -> " + receiver + ": " + signal_name(s.signal);
    // A negative alarm_seconds means that the signal came from no alarm, and zero still counts as
    // one. An alarm's signal tells when the alarm was set; the others tell when they were sent, if
    // that time is known.
    if (s.alarm_seconds >= 0) {
        line += (s.timer >= 0 ? " from timer " + std::to_string(s.timer) + ", an alarm of " : " from an alarm of ") +
                seconds_text(s.alarm_seconds);
        if (times)
            line += " set at " + at(run, s.alarm_set);
    } else if (times && s.sent >= 0) {
        line += ", sent at " + at(run, s.sent);
    }
    if (s.failed != Error::None)
        return line + ": the kill failed: " + error_text(s.failed, s.failed_name);
    if (s.to_ended)
        return line + ": " + peer_text(s.receiver) + " had ended and was not yet collected, so nothing happened\n";
    if (!s.is_delivered)
        return line + ": never delivered\n";
    if (times) {
        line += ", delivered at " + at(run, s.delivered);
        if (s.alarm_seconds >= 0) {
            char buffer[64];
            // The delay is measured from the setting of the alarm, not from its expiry: set at
            // 1.000 and delivered at 3.002 gives "2.002 s".
            snprintf(buffer, sizeof buffer, " (%.3f s after the alarm was set)", s.delivered - s.alarm_set);
            line += buffer;
        }
    }
    if (s.waited_blocked)
        line += "; it was blocked when sent and waited, pending, until the receiver let it in";
    // Members that reacted differently are told one by one, such as "P.1: ..." and "P.2: ...";
    // when they agree, the first one's outcome speaks for all.
    if (!alike) {
        std::vector<std::string> each;
        for (const SignalRecord::Got &g : got)
            each.push_back(g.role + ": " + outcome_text(g.outcome));
        return line + ": " + list_text(each);
    }
    return line + ": " + outcome_text(got.empty() ? s.outcome : got.front().outcome);
}


// Filters after ordering, so the indices keep the order's sequence and still refer to run.steps.
// The times option goes to order as well, so it can affect the sequence and not just the wording.
std::vector<int> told_steps(const Run &run, const ReportOptions &o)
{
    std::vector<int> told;
    for (int i : order(run, o.times))
        if (!run.steps[static_cast<size_t>(i)].quiet || o.all)
            told.push_back(i);
    return told;
}

// The step's own role always comes first. Roles are not made unique: a process that signals itself
// appears twice, so a caller that needs a set must remove the repeats.
std::vector<std::string> step_roles(const Run &run, const Step &s)
{
    std::vector<std::string> roles{s.role};
    auto peer = [&](const Peer &p) {
        if (p.kind == Peer::Role)
            roles.push_back(p.role);
    };
    auto named = [&](const std::string &role) {
        if (!role.empty())
            roles.push_back(role);
    };
    // Steps that concern only their own process are still listed by type below, with no catch-all,
    // so a new kind of step fails to compile until someone decides which roles it involves.
    auto none = [](const auto &) {};
    std::visit(Overload{
        [&](const Step::Fork &x) { named(x.child); }, [&](const Step::Wait &x) { named(x.child); },
        [&](const Step::Group &x) { named(x.moved); peer(x.leader); },
        [&](const Step::Send &x) { peer(x.to); }, [&](const Step::Deliver &x) { peer(x.from); },
        [&](const Step::Read &) {
            // The writer may be unknown, in which case the pointer is null and the reader stands
            // alone.
            if (const std::string *writer = s.writer(run.steps))
                named(*writer);
        },
        [&](const Step::Exec &x) { none(x); }, [&](const Step::ExecFailed &x) { none(x); },
        [&](const Step::Pipe &x) { none(x); }, [&](const Step::Dup &x) { none(x); },
        [&](const Step::Close &x) { none(x); }, [&](const Step::FifoMake &x) { none(x); },
        [&](const Step::FifoOpen &x) { none(x); }, [&](const Step::FifoRemove &x) { none(x); },
        [&](const Step::Write &x) { none(x); }, [&](const Step::Mask &x) { none(x); },
        [&](const Step::Handler &x) { none(x); }, [&](const Step::Sleep &x) { none(x); },
        [&](const Step::TimedWait &x) { none(x); }, [&](const Step::SignalRead &x) { none(x); },
        [&](const Step::Alarm &x) { none(x); }, [&](const Step::Pause &x) { none(x); },
        [&](const Step::Stop &x) { none(x); }, [&](const Step::Thread &x) { none(x); },
        [&](const Step::ThreadEnd &x) { none(x); }, [&](const Step::Session &x) { none(x); },
        [&](const Step::Exit &x) { none(x); },
    }, s.what);
    return roles;
}

namespace {

// A step's mark in the sequence: an arrow, or a note over its process (an exit's without its
// "is": "killed by SIGTERM"), or none for a step that only the timeline's lines tell.
struct Marker {
    // The references tie a Marker to a single visit. The step must be the element inside run.steps
    // and not a copy, because its address is stored in the marks and used after the visit is over.
    const Run &run;
    const ReportOptions &o;
    const Step &s;
    std::vector<Mark> &marks;

    std::string when() const { return o.times ? " at " + at(run, s.time) : ""; }
    void note(std::string text) const { marks.push_back({&s, Note{std::move(text)}}); }
    void noted() const
    {
        const Step::Exit *x = s.as<Step::Exit>();
        note(x && x->killed ? "killed by " + signal_name(x->status) : step_text(run, s, o.times));
    }
    void arrow(Arrow a) const { marks.push_back({&s, std::move(a)}); }

    void operator()(const Step::Fork &f) const
    {
        // The child is the far end and there is no replacement text, so a diagram that leaves the
        // child out shows nothing for this fork.
        arrow({Arrow::Fork, s.role, f.child, fork_text(f) + when(), f.child, ""});
    }
    void operator()(const Step::Send &x) const
    {
        // An arrow needs a receiver with a role and a kill that succeeded; a failed kill, or one
        // to another sort of peer, becomes a note over the sender. The arrow also carries the full
        // step text, for a diagram in which the receiver is missing.
        if (x.to.kind == Peer::Role && x.failed_with == Error::None)
            arrow({Arrow::Signal, s.role, x.to.role, signal_name(x.signal) + when(), x.to.role, step_text(run, s, o.times)});
        else
            note(step_text(run, s, o.times));
    }
    void operator()(const Step::Deliver &x) const
    {
        // An alarm has no Send step to draw its arrow, so the delivery draws it and then adds the
        // note on the outcome, giving two marks for one step. A signal from another sort of peer
        // gets only the note here.
        if (x.from.kind == Peer::Alarm)
            arrow({Arrow::Signal, "alarm", s.role, "SIGALRM" + when(), "alarm", ""});
        note(signal_name(x.signal) + ": " + outcome_text(x.outcome));
    }
    // The data goes from the latest writer into the channel to this reader.
    void operator()(const Step::Read &x) const
    {
        // No mark is made when the writer is unknown or is the reader itself, so a process reading
        // back its own data leaves no arrow.
        const std::string *writer = s.writer(run.steps);
        if (writer && *writer != s.role)
            arrow({Arrow::Data, *writer, s.role, channel_name(run.channel(x.channel)) + ", " + bytes_text(x.bytes) + when(),
                   *writer, ""});
    }
    void operator()(const Step::Exec &) const { noted(); }
    void operator()(const Step::ExecFailed &) const { noted(); }
    void operator()(const Step::Sleep &) const { noted(); }
    void operator()(const Step::TimedWait &) const { noted(); }
    void operator()(const Step::SignalRead &) const { noted(); }
    void operator()(const Step::Pause &) const { noted(); }
    void operator()(const Step::Alarm &) const { noted(); }
    void operator()(const Step::Session &) const { noted(); }
    void operator()(const Step::Group &) const { noted(); }
    void operator()(const Step::Pipe &) const { noted(); }
    void operator()(const Step::FifoMake &) const { noted(); }
    void operator()(const Step::FifoRemove &) const { noted(); }
    void operator()(const Step::Stop &) const { noted(); }
    void operator()(const Step::Thread &) const { noted(); }
    void operator()(const Step::ThreadEnd &) const { noted(); }
    void operator()(const Step::Exit &) const { noted(); }
    // A shell's wait for its foreground child, and none for one in the background.
    void operator()(const Step::Wait &) const { noted(); }
    // Descriptors, data written, masks and handlers: the timeline's lines tell them.
    void operator()(const Step::Dup &) const {}
    void operator()(const Step::Close &) const {}
    void operator()(const Step::FifoOpen &) const {}
    void operator()(const Step::Write &) const {}
    void operator()(const Step::Mask &) const {}
    void operator()(const Step::Handler &) const {}
};

} // namespace

// The alarm flag is worked out from every step of the run, while the marks come only from the told
// ones; the flag can therefore be set even if the alarm's delivery was filtered out.
Sequence sequence(const Run &run, const ReportOptions &o)
{
    Sequence out;
    out.alarm = std::any_of(run.steps.begin(), run.steps.end(), [](const Step &s) {
        const Step::Deliver *d = s.as<Step::Deliver>();
        return d && d->from.kind == Peer::Alarm;
    });
    for (int i : told_steps(run, o)) {
        // Bound by reference on purpose: the marks keep this address, and a local copy would leave
        // them dangling after the iteration.
        const Step &s = run.steps[static_cast<size_t>(i)];
        std::visit(Marker{run, o, s, out.marks}, s.what);
    }
    return out;
}

} // namespace osserva
