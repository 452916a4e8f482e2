// The words of a shake's report: its outcomes, the most common first, and for each other one
// what differed, the two steps whose order turned round, the delays of its schedule and the seed
// that replays it.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shake.hpp"
#include "words.hpp"

namespace osserva {

namespace {

// A paragraph of the report: its lines of about 100 columns, each after indent.
std::string paragraph(const std::string &text, const std::string &indent)
{
    bool cut = false;
    std::string out;
    for (const std::string &line : break_lines(text, 100, 1000, cut))
        out += indent + line + "\n";
    // Each line, the last included, ends with its own newline, so callers append the result as it
    // is and add none.
    return out;
}

std::string runs_text(size_t n)
{
    return std::to_string(n) + (n == 1 ? " run" : " runs");
}

// "seed 4", "seeds 4 and 9", "seeds 4, 9, 11 and 3 more".
std::string seeds_text(const std::vector<ShakenRun> &runs, const std::vector<size_t> &group)
{
    // Six seeds at most are written out. For a group of 9 the list becomes six seeds and "3 more";
    // a group of exactly 6 shows them all and adds nothing.
    constexpr size_t shown = 6;
    std::vector<std::string> seeds;
    for (size_t k = 0; k < group.size() && k < shown; k++)
        seeds.push_back(std::to_string(runs[group[k]].seed));
    if (group.size() > shown)
        seeds.push_back(std::to_string(group.size() - shown) + " more");
    // Singular or plural goes by the size of the group, not of the list.
    return (group.size() == 1 ? "seed " : "seeds ") + list_text(seeds);
}

// A process's end in the words of the report's list of processes.
std::string end_words(const ProcessEnd &e)
{
    // A Process is filled in only to borrow end_text, so that an end is worded here as in the list
    // of processes. The fields not set below keep their defaults.
    Process p;
    p.ended = e.how != ProcessEnd::Running;
    p.killed = e.how == ProcessEnd::Killed;
    // One number with two meanings: an exit status, or the signal when killed is set.
    p.status = e.status;
    p.core = e.core;
    return end_text(p);
}

std::string ends_text(const RunOutcome &o)
{
    std::vector<std::string> ends;
    for (const auto &[role, end] : o.ends)
        ends.push_back(role + " " + end_words(end));
    std::string out;
    for (size_t i = 0; i < ends.size(); i++)
        out += (i ? "; " : "") + ends[i];
    return out.empty() ? "no process of the command ran" : out;
}

// How many lines the output has, and how it begins.
std::string lines_text(const std::string &output)
{
    // Newlines are counted, so a last piece without one adds nothing: "a\nb" counts as 1 line.
    size_t lines = 0;
    for (char c : output)
        lines += c == '\n';
    size_t nl = output.find('\n');
    // The first line is kept with its newline, up to 60 bytes: "ok\ndone\n" gives "ok\n". npos is
    // tested first because npos + 1 would wrap round to 0 and give an empty beginning.
    std::string first = output.substr(0, nl == std::string::npos ? 60 : std::min<size_t>(nl + 1, 60));
    return std::to_string(lines) + (lines == 1 ? " line" : " lines") + ", beginning " + quoted(first) +
           (first.size() < output.size() ? "..." : "");
}

// The run's standard output: its size and lines; or, when it wrote more than was kept, how much it
// wrote in all and what of it was compared.
std::string output_text(const ShakenRun &run)
{
    const std::string &output = run.outcome.output;
    // This case comes before the test for empty output, so a run that wrote something of which
    // nothing was kept is not reported as having written nothing. The byte counts belong to this
    // one run and are not part of the outcome, hence the seed beside them.
    if (run.output_written > run.output_kept)
        return paragraph("Standard output: " + bytes_text(run.output_written) + " in all (seed " + std::to_string(run.seed) +
                             "); only the first " + std::to_string(run.output_kept) + " were compared: " +
                             lines_text(output) + ".",
                         "   ");
    if (output.empty())
        return "   Standard output: nothing.\n";
    return "   Standard output: " + bytes_text(static_cast<long>(output.size())) + " in " + lines_text(output) + ".\n";
}

// One run speaks for its whole group, since runs are grouped by equal outcomes. The titles of
// problems are left out of that comparison, so the ones shown are this run's wording.
std::string outcome_facts(const ShakenRun &run, bool color)
{
    const RunOutcome &o = run.outcome;
    std::string out = paragraph(ends_text(o), "   ");
    if (o.hung)
        out += "   " + paint("It hung: the time limit ended it.", Paint::Bad, color) + "\n";
    out += output_text(run);
    // A role can appear more than once, as it is listed each time the writer changed: P, P.1, P
    // means that P wrote again after P.1.
    for (const auto &[target, roles] : o.writers)
        out += "   Writes into " + target + ", by turns: " + list_text(roles) + ".\n";
    if (o.problems.empty())
        out += "   No problems found.\n";
    for (const ProblemFact &p : o.problems)
        out += "   " + paint("What went wrong: " + p.title, Paint::Problem, color) + "\n";
    return out;
}

std::string moment_text(const Moment &m)
{
    return m.role + " " + moment_words(m);
}

// Why a run gave another outcome: the two steps of different processes that came the other way
// round, and what the schedule held.
std::string why_text(const ShakenRun &common, const ShakenRun &other, const std::optional<Flip> &f,
                     const Schedule &schedule)
{
    // The flip is told from the side of the other run: here first came before second, there second
    // came before first. When one of the two never came in a run, that run's half of the sentence
    // says so instead of giving an order.
    std::string out;
    std::string here = "seed " + std::to_string(other.seed), there = "seed " + std::to_string(common.seed);
    if (f) {
        // This works because moment_words gives a past tense without a subject: "P.1 never got
        // SIGUSR1".
        auto never = [](const Moment &m) { return m.role + " never " + moment_words(m); };
        out = "Why: in " + here + ", " +
              (f->missing_here ? moment_text(f->first) + ", and " + never(f->second)
                               : moment_text(f->first) + " before " + moment_text(f->second)) +
              "; in " + there + ", " +
              (f->missing_there ? moment_text(f->second) + ", and " + never(f->first)
                                : moment_text(f->second) + " before " + moment_text(f->first)) +
              ".";
    } else {
        out = "Why: no two steps of different processes that osserva follows came the other way round; the difference "
              "came from what it does not follow (a call it does not trace, or how long a step took).";
    }
    out += " The delays of " + here + ": " + schedule_text(schedule);
    std::vector<std::string> held;
    // Only the first four held steps are named, to keep the paragraph short. Moments are kept just
    // for the first run of each outcome, so other has to be that run or this list stays empty.
    for (const Moment &m : other.moments)
        if (m.delayed && held.size() < 4)
            held.push_back(moment_text(m));
    if (!held.empty())
        out += "; they held these steps: " + list_text(held);
    return out + ".";
}

} // namespace

// The words must read well both after a role and after "never", so each case begins with a verb in
// the past tense and leaves the subject out.
std::string moment_words(const Moment &m)
{
    const Doing &d = m.doing;
    // Made for every kind, though only Send, Handler and Got use it; for the others the signal is
    // still 0.
    std::string sig = signal_name(d.signal);
    switch (d.kind) {
    case Doing::Send: {
        // The target is tested before the role, as a send to a group or to everyone has no single
        // receiver. An empty role then means a single process that is not of this run.
        std::string to = d.target == Kill::OwnGroup ? "its own process group" :
                         d.target == Kill::Everyone ? "every process it may signal" :
                         d.target == Kill::Group    ? "a process group" :
                         d.other.empty()            ? "a process outside the run" : d.other;
        return "sent " + sig + " to " + to;
    }
    case Doing::Handler:
        return d.how == Disposition::Handler ? "set its handler for " + sig :
               d.how == Disposition::Ignore  ? "set " + sig + " to be ignored" : "set " + sig + " back to its default";
    case Doing::Mask: {
        std::vector<std::string> names;
        for (int s : d.signals)
            names.push_back(signal_name(s));
        return (d.masked == Mask::Block ? "blocked " : d.masked == Mask::Unblock ? "unblocked " : "set its mask to ") +
               list_text(names);
    }
    case Doing::Got: return "got " + sig;
    // The std::string is needed: two character literals cannot be joined with +.
    case Doing::Pause: return std::string("began to wait for a signal in ") + (d.sigsuspend ? "sigsuspend" : "pause");
    case Doing::Create: return "created " + d.other;
    case Doing::Collect: return "collected " + d.other;
    case Doing::End: return "ended";
    case Doing::Open: return "opened " + d.other;
    case Doing::OpenFailed: return "tried to open " + d.other + ", which failed";
    case Doing::Write: return "wrote into " + d.other;
    case Doing::Read: return "read from " + d.other;
    case Doing::Close: return "closed its end of " + d.other;
    }
    // Reached only if a new Doing kind gets no case above.
    return "";
}

// In every difference, was belongs to the common outcome and now to the other one, and the
// sentence speaks of the other run.
std::string difference_text(const Difference &d)
{
    if (const auto *e = std::get_if<EndDiffers>(&d)) {
        // At least one of was and now must be set: with was missing, now is read without a test.
        if (!e->was)
            return "there was a " + e->role + ", which " + end_words(*e->now);
        if (!e->now)
            return "there was no " + e->role;
        return e->role + " " + end_words(*e->now) + ", not " + end_words(*e->was);
    }
    if (const auto *h = std::get_if<HangDiffers>(&d))
        return h->hung ? "the run hung: its time limit ended it" : "the run did not hang";
    if (const auto *o = std::get_if<OutputDiffers>(&d)) {
        std::string line = std::to_string(o->line);
        switch (o->how) {
        case OutputDiffers::Reordered: return "the same lines of standard output, in another order";
        case OutputDiffers::Ended:
            return "standard output ended after line " + std::to_string(o->line - 1) + ", before line " + line + " " +
                   quoted(o->was);
        case OutputDiffers::More: return "standard output had a line " + line + " more: " + quoted(o->now);
        case OutputDiffers::Line: return "line " + line + " of standard output was " + quoted(o->now) + ", not " + quoted(o->was);
        }
    }
    if (const auto *p = std::get_if<ProblemDiffers>(&d))
        return (p->gone ? "no longer wrong: " : "what went wrong: ") + p->problem.title;
    // The last alternative left. Another type added to Difference needs its own branch above, or
    // std::get throws here.
    const auto &w = std::get<WritersDiffer>(d);
    return "the writes into " + w.target + " came from " + list_text(w.roles) + " in that order" +
           (w.was ? ", not " + list_text(*w.was) : "");
}

std::string shake_text(const ShakeReport &r, bool color)
{
    // The groups are indexes into r.runs, so the findings must come from these very runs in this
    // order.
    const std::vector<std::vector<size_t>> &groups = r.findings.groups;
    size_t n = r.runs.size();
    std::string out = "Shake of " + r.command + ": " + runs_text(n);
    if (n < static_cast<size_t>(r.asked))
        out += " of the " + std::to_string(r.asked) + " asked for (" + r.stopped_by + ")";
    // front() and back() need at least one run; a shake stopped before its first has no seeds to
    // name.
    if (n > 0)
        out += ", seeds " + std::to_string(r.runs.front().seed) + " to " + std::to_string(r.runs.back().seed);
    out = paragraph(out + ", each under another schedule of delays, each run with a time limit of " +
                        seconds_text(r.timeout) + ".", "");
    // With no runs there are no groups, and neither heading is written.
    if (groups.size() == 1)
        out += "\n" + paint("One outcome", Paint::Good, color) + ": every run gave the same.\n";
    else if (!groups.empty())
        out += "\n" + paint(std::to_string(groups.size()) + " outcomes", Paint::Bad, color) +
               ": the runs did not all give the same, so the program has a race.\n";
    for (size_t g = 0; g < groups.size(); g++) {
        // The first run of the group stands for it, because it is the one whose moments were kept.
        const ShakenRun &first = r.runs[groups[g][0]];
        out += "\nOutcome " + std::to_string(g + 1) + ", in " + std::to_string(groups[g].size()) + " of the " +
               runs_text(n) + " (" + seeds_text(r.runs, groups[g]) + "):\n";
        out += outcome_facts(first, color);
        if (g > 0) {
            const ShakenRun &common = r.runs[groups[0][0]];
            // Outcome 0 has no entry of its own, so the entries lie one lower: g = 2 reads
            // compared[1].
            const Findings::Compared &compared = r.findings.compared[g - 1];
            std::string said;
            for (size_t k = 0; k < compared.differences.size(); k++)
                said += (k ? "; " : "") + difference_text(compared.differences[k]);
            out += paragraph("What differed from outcome 1: " + said + ".", "   ");
            // The schedule is made again from the seed alone, which is also why a seed is enough
            // to replay a run.
            out += paragraph(why_text(common, first, compared.flip, schedule_for(first.seed)), "   ");
        }
        // With a single outcome there is nothing to tell apart, so no replay line is given.
        if (groups.size() > 1)
            out += "   Replay it with the full report: " + r.program + " --shake-seed " + std::to_string(first.seed) + " " +
                   r.command + "\n";
    }
    out += "\n" + paragraph("Runs that agree are evidence, not proof: a shake delays only the calls osserva traces, by "
                            "a few milliseconds, and outcomes that differ only in times or pids are the same outcome.",
                            "");
    return out;
}

} // namespace osserva
