#include "problem_text.hpp"

#include <signal.h>

#include "words.hpp"

namespace osserva {

namespace {

// The width of a paragraph of What went wrong.
constexpr size_t paragraph_width = 100;

// A channel of the run by its index, as the report names it.
std::string channel_of(const Run &run, int c) { return c >= 0 ? channel_name(run.channels[c]) : std::string(); }

// Where a process waits, as a clause: "waits in a read of pipe A", "waits for P.1 to end (wait4)".
std::string waits_text(const Run &run, const Process &p)
{
    const Waiting &b = p.waiting;
    auto channel = [&](int c) { return c >= 0 ? channel_name(run.channels[c]) : std::string("a file"); };
    switch (b.call) {
    case Waiting::Read: return "waits in a read of " + channel(b.channel);
    case Waiting::Write: return "waits in a write into " + channel(b.channel);
    case Waiting::Open:
        return "waits in an open of " + channel(b.channel) + (b.end == WriteEnd ? " for writing" : " for reading");
    case Waiting::Pause: return "waits for a signal (" + call_text(b.name) + ")";
    case Waiting::Wait: {
        const Process *c = b.target > 0 ? run.find_pid(b.target) : nullptr;
        return "waits for " + (c ? c->role : std::string("a child")) + " to end (" + call_text(b.name) + ")";
    }
    case Waiting::None: break;
    }
    return "";
}

// One holder of a write end that a reader waits on: which descriptor, whence it came, and, when
// it is not the reader, what it waits for itself.
std::string holder_text(const Run &run, const EndOfFileHeld &pr, const Holder &h)
{
    const Process *q = run.find(h.role);
    std::string part = h.role == pr.reader ? pr.reader + " itself holds one" : h.role + " holds one";
    part += " as descriptor " + std::to_string(h.fd);
    if (h.inherited && q)
        part += ", inherited from " + run.parent_role(*q) + " at the fork and " +
                (q->execs.empty() ? "never closed" : "still open when it started " + word_text(q->execs.back().path));
    if (h.role != pr.reader && q)
        part += ", and " + waits_text(run, *q);
    return part;
}

// A read waiting for end of file, its write ends' holders, and the mend that fits who holds them.
std::string text(const Run &run, const EndOfFileHeld &pr, bool)
{
    std::string text = pr.reader + " waits in a read of " + channel_of(run, pr.channel) + " (descriptor " +
                       std::to_string(pr.fd) + ") for data or end of file, but a write end is still open:";
    bool own = false, waits_for_reader = false;
    std::vector<std::string> parts;
    for (const Holder &h : pr.write_ends) {
        const Process *q = run.find(h.role);
        if (h.role == pr.reader)
            own = true;
        else if (q)
            waits_for_reader = waits_for_reader || q->waiting.call == Waiting::Wait;
        parts.push_back(holder_text(run, pr, h));
    }
    text += " " + list_text(parts) + ".";
    if (waits_for_reader)
        return text + " Each waits for the other: write and close the write end before waiting for the child.";
    const Process *reader = run.find(pr.reader);
    if (own && reader && !reader->execs.empty() && reader->exec_time > reader->start)
        return text + " End of file comes only once every write end is closed: close every pipe end the "
                      "program does not use before the exec that starts it.";
    if (own)
        return text + " End of file comes only once every write end is closed: close the write end in the reader "
                      "(and in every process that does not write) before it reads.";
    return text + " End of file comes only once every write end is closed: close it in every process that "
                  "will not write.";
}

// A cycle of writers on full pipes.
std::string text(const Run &run, const WriteCycle &pr, bool)
{
    std::vector<std::string> parts;
    for (const WriteCycle::Writer &w : pr.writers)
        parts.push_back(w.role + " in a write into " + channel_of(run, w.channel));
    return "A cycle of writers: " + list_text(parts) +
           "; each pipe is full, and its only reader is the next writer, itself waiting to write, so "
           "nobody reads. Let one side read everything before it writes, or read and write in turn.";
}

// One writer on a full pipe, and what its readers wait for instead; or that it is its only reader.
std::string text(const Run &run, const FullPipe &pr, bool)
{
    if (pr.readers.empty())
        return pr.writer + " waits in a write into " + channel_of(run, pr.channel) + ", which is full, and no other " +
               "process holds its read end: " + pr.writer + " itself holds it as descriptor " +
               std::to_string(pr.own_read_fd) + ", and cannot read while it waits to write. A pipe holds only so " +
               "much: let another process read it (fork the reader before writing), or write no more than it holds " +
               "before reading it back.";
    std::vector<std::string> readers;
    for (const std::string &role : pr.readers) {
        const Process *q = run.find(role);
        readers.push_back(role + (q ? " " + waits_text(run, *q) : ""));
    }
    return pr.writer + " waits in a write into " + channel_of(run, pr.channel) + ", which is full, and its reader " +
           list_text(readers) + " instead of reading. The reader must read: mend what it waits for.";
}

// A chain of waits for children, down to the last one, which waits for something else.
std::string text(const Run &run, const WaitChain &pr, bool)
{
    const std::vector<std::string> &w = pr.waiters;
    const Process *top = run.find(w[0]);
    std::string text = w[0] + " waits for " + w[1] + " to end" + (top ? " (" + call_text(top->waiting.name) + ")" : "");
    for (size_t i = 1; i + 1 < w.size(); i++)
        text += ", " + w[i] + " for " + w[i + 1];
    const Process *last = run.find(w.back());
    text += ", and " + w.back() + " " + (last ? waits_text(run, *last) : "waits") + ".";
    return text + " A wait for a child ends only when the child ends: mend what " + w.back() +
           " waits for, or wait only after giving it what it needs.";
}

// An open of a FIFO whose other side nobody opens.
std::string text(const Run &run, const FifoNeverOpened &pr, bool times)
{
    return pr.opener + " waits in an open of " + channel_of(run, pr.channel) + " for " +
           (pr.end == WriteEnd ? "writing" : "reading") + when(run, pr.since, times) +
           ", and no process of the run opens it for " + (pr.end == WriteEnd ? "reading" : "writing") +
           ": an open of a FIFO waits until its other side is opened too. Start the process that opens the "
           "other side before this open.";
}

// A wait for a signal that came before the wait: waitpid for SIGCHLD, sigsuspend for the others.
std::string text(const Run &run, const LostWakeup &pr, bool times)
{
    const Process *waiter = run.find(pr.waiter);
    std::string from = pr.signal == SIGCHLD && !pr.sender.empty() ? ", from the end of " + pr.sender
                       : !pr.sender.empty()                       ? ", from " + pr.sender
                                                                  : "";
    std::string call = waiter ? call_text(waiter->waiting.name) : "pause";
    std::string text = pr.waiter + " waits for a signal (" + call + ")" + when(run, pr.wait_began, times) + ", but " +
                       signal_name(pr.signal) + ", which its handler catches, came already" + from +
                       when(run, pr.came, times) + ", before the wait began, and no process of the run is "
                       "left to send another.";
    if (pr.signal == SIGCHLD)
        return text + " Wait for the child with waitpid, which cannot miss its end.";
    return text + " Block the signal before the fork (sigprocmask) and wait with sigsuspend, which lets it in "
                  "and waits in one step.";
}

// A signal that ended its receiver by its default action: a handler set too late, or none.
std::string text(const Run &run, const SignalBeforeHandler &pr, bool times)
{
    std::string from = !pr.sender.empty() ? " from " + pr.sender : "";
    std::string text = pr.receiver + " was ended by " + signal_name(pr.signal) + from + when(run, pr.delivered, times) +
                       ": " + signal_name(pr.signal) + " still had its default action in " + pr.receiver +
                       ", which ends the process.";
    if (!pr.late_handler.empty())
        return text + " " + pr.late_handler + " set its handler" + when(run, pr.handler_set, times) +
               ", only after the fork that made " + pr.receiver +
               ", which so never had it. Set the handler before the fork, so that the child inherits it.";
    // Sent to itself, no fork was between the two: the handler is its own to set first.
    if (pr.sender.empty())
        return text + " No handler for it had been set yet. Set the handler before the process sends it to "
                      "itself (or block the signal until it is set).";
    return text + " No handler for it had been set yet. Set the handler before the fork that makes the "
                  "sender (or block the signal until it is set).";
}

// Lines of the parent's buffer, written once by the child that did not exec and once by the parent.
std::string text(const Run &run, const OutputTwice &pr, bool times)
{
    return pr.child + ", which runs its parent's program (no exec), wrote " + quoted(pr.bytes) + " through descriptor " +
           std::to_string(pr.fd) + when(run, pr.time, times) + ", and " + pr.parent +
           " wrote the same into the same output after the fork: text still in " + pr.parent +
           "'s buffer when it forked, which each wrote once. Flush before fork (fflush(stdout)), or end the "
           "child with _exit.";
}

// A pipe end that a started program inherited and never used.
std::string text(const Run &run, const LeakedDescriptor &pr, bool)
{
    const Process *p = run.find(pr.process);
    std::string program = p && !p->execs.empty() ? word_text(p->execs.back().path) : "its program";
    std::string text = pr.process + " started " + program + " with descriptor " + std::to_string(pr.fd) + " open (" +
                       channel_of(run, pr.channel) + ", " + end_name(pr.end) + ")";
    if (pr.inherited && p)
        text += ", inherited from " + run.parent_role(*p) + " at the fork,";
    text += " and the program never used it.";
    if (pr.end & WriteEnd)
        text += " While it is open, a reader of " + channel_of(run, pr.channel) + " never sees end of file.";
    return text + " Close every pipe end that the new program does not need before the exec.";
}

// A child that ended and stayed a zombie while its parent lived on without waiting for it.
std::string text(const Run &run, const NeverCollected &pr, bool times)
{
    std::string lived = pr.parent_ended >= 0 && times ? ", which lived on until " + at(run, pr.parent_ended)
                                                      : ", which lived on";
    return pr.child + " ended" + when(run, pr.ended, times) + ", and its parent " + pr.parent + lived +
           ", never waited for it: " + pr.child + " stayed a zombie" +
           (pr.parent_ended >= 0 ? " until " + pr.parent + " ended" : "") + ". Collect every child with waitpid.";
}

// A child that went on after its parent ended without waiting for it.
std::string text(const Run &run, const OutlivedParent &pr, bool times)
{
    return pr.child + " outlived its parent " + pr.parent + ", which ended" + when(run, pr.parent_ended, times) +
           " without waiting for it, while " + pr.child + " went on" +
           (times && pr.ended >= 0 ? " until " + at(run, pr.ended) : "") +
           ". A parent that waits for its children with waitpid before it ends has none left behind.";
}

// Bytes written into a pipe that nobody read, and where the reader should have read them.
std::string text(const Run &run, const MessageNeverRead &pr, bool times)
{
    const Channel &c = run.channels[pr.channel];
    return list_text(pr.writers) + " wrote " + bytes_text(c.written_total) + " into " + channel_of(run, pr.channel) +
           " (the first: " + quoted(pr.first_bytes) + ")" + when(run, pr.time, times) +
           ", and no process ever read from it: its read ends were all closed unread, and the bytes thrown "
           "away. Let the reader read the pipe's read end (dup2 it onto 0 if it reads its standard input).";
}

} // namespace

std::string problems_section(const Run &run, const std::vector<Problem> &problems, bool times, bool color)
{
    std::string out = paint("5. What went wrong", problems.empty() ? Paint::Heading : Paint::Problem, color) + "\n";
    if (problems.empty())
        return out + paint("No problems found.", Paint::Good, color) + "\n";
    for (const Problem &p : problems)
        out += fold(std::visit([&](const auto &what) { return text(run, what, times); }, p.what), paragraph_width);
    return out;
}

std::string problem_paragraph(const Run &run, const Problem &p, bool times)
{
    return std::visit([&](const auto &what) { return text(run, what, times); }, p.what);
}

std::string problem_title(const Run &run, const Problem &p)
{
    std::vector<std::string> roles = p.processes();
    auto role = [&](size_t i) { return i < roles.size() ? roles[i] : std::string(); };
    std::string channel = channel_of(run, p.channel());
    switch (p.kind()) {
    case Problem::Kind::EndOfFileHeld:
        return "hang: " + role(0) + " waits for end of file on " + channel + ", a write end still open";
    case Problem::Kind::FullPipe:
    case Problem::Kind::WriteCycle: return "hang: writers on full pipes, nobody reads";
    case Problem::Kind::WaitChain: return "hang: " + role(0) + " waits for " + role(1) + ", which waits too";
    case Problem::Kind::FifoNeverOpened: return "hang: " + role(0) + " waits in an open of " + channel;
    case Problem::Kind::LostWakeup:
        return "lost wake-up: " + signal_name(p.as<LostWakeup>()->signal) + " came before the wait";
    case Problem::Kind::SignalBeforeHandler:
        return signal_name(p.as<SignalBeforeHandler>()->signal) + " came before its handler";
    case Problem::Kind::OutputTwice: return "output written twice";
    case Problem::Kind::LeakedDescriptor:
        return "descriptor " + std::to_string(p.as<LeakedDescriptor>()->fd) + " leaked into the program";
    case Problem::Kind::NeverCollected: return role(0) + " never collected";
    case Problem::Kind::OutlivedParent: return role(0) + " outlived its parent";
    case Problem::Kind::MessageNeverRead: return "message never read from " + channel;
    }
    return "";
}

} // namespace osserva
