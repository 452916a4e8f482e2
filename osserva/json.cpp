/*
 * Turns a run, its problems and the report options into one JSON document, returned as text.
 * json_document makes a single Writer, walks the run's lists in order and lets the Writer's
 * methods build a value for each entry, then puts the finished arrays into the top-level object.
 * The Writer only reads the run, so the order of those walks does not matter to the result. Small
 * word functions map enum values to schema words, and small helpers turn sentinel values such as a
 * negative number or an empty string into null. Raw bytes of the run pass through json_text, which
 * makes them valid UTF-8 in a form that can be undone.
 */
#include "json.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "problem_text.hpp"
#include "words.hpp"

namespace osserva {

// Kept in the order written, so that a reader meets the version first and each fact beside its kin.
using json = nlohmann::ordered_json;

namespace {

// What the schema calls each value of the model's enums: stable words, never the report's prose.
const char *outcome_word(Outcome o)
{
    // There is no default case, so a compiler that checks enum switches can point out a value
    // added to the model but not given a word here. The return after the switch is reached only by
    // a value outside the listed ones.
    switch (o) {
    case Outcome::Handler: return "handler";
    case Outcome::Ignored: return "ignored";
    case Outcome::IgnoredByDefault: return "ignored_by_default";
    case Outcome::Stopped: return "stopped";
    case Outcome::Continued: return "continued";
    case Outcome::NotStopped: return "not_stopped";
    case Outcome::Ends: return "ends";
    case Outcome::EndedIt: return "ended_it";
    case Outcome::TakenByWait: return "taken_by_wait";
    case Outcome::TakenByRead: return "taken_by_read";
    }
    return "handler";
}

// Takes a plain int, so any value is possible. Whatever is not one of the three named ends gives
// "none", which is also the word for a descriptor that has no end of a channel.
const char *end_word(int end)
{
    switch (end) {
    case ReadEnd: return "read";
    case WriteEnd: return "write";
    case BothEnds: return "both";
    default: return "none";
    }
}

const char *peer_word(Peer::Kind k)
{
    switch (k) {
    case Peer::Nobody: return "nobody";
    case Peer::Role: return "process";
    case Peer::Alarm: return "alarm";
    case Peer::Terminal: return "terminal";
    case Peer::Kernel: return "kernel";
    case Peer::NoReader: return "no_reader";
    case Peer::Fault: return "fault";
    case Peer::ChildState: return "child_state";
    case Peer::Watcher: return "watcher";
    case Peer::Outside: return "outside";
    case Peer::OwnGroup: return "own_group";
    case Peer::Everyone: return "everyone";
    case Peer::Group: return "group";
    }
    return "nobody";
}

// A step's kind as the schema calls it.
const char *step_word(const Step &s)
{
    // The visit needs a lambda for every alternative of the variant, so a new kind of step does
    // not compile until it has a word here. The lambdas must also agree on one return type, which
    // the plain string literals give.
    return std::visit(Overload{
        [](const Step::Fork &) { return "fork"; }, [](const Step::Exec &) { return "exec"; },
        [](const Step::ExecFailed &) { return "exec_failed"; }, [](const Step::Pipe &) { return "pipe"; },
        [](const Step::Dup &) { return "dup"; }, [](const Step::Close &) { return "close"; },
        [](const Step::FifoMake &) { return "fifo_make"; }, [](const Step::FifoOpen &) { return "fifo_open"; },
        [](const Step::FifoRemove &) { return "fifo_remove"; }, [](const Step::Write &) { return "write"; },
        [](const Step::Read &) { return "read"; }, [](const Step::Send &) { return "send"; },
        [](const Step::Deliver &) { return "deliver"; }, [](const Step::Mask &) { return "mask"; },
        [](const Step::Handler &) { return "handler"; }, [](const Step::Sleep &) { return "sleep"; },
        [](const Step::TimedWait &) { return "timed_wait"; }, [](const Step::SignalRead &) { return "signal_read"; },
        [](const Step::Alarm &) { return "alarm"; }, [](const Step::Pause &) { return "pause"; },
        [](const Step::Wait &) { return "wait"; }, [](const Step::Stop &) { return "stop"; },
        [](const Step::Thread &) { return "thread"; }, [](const Step::ThreadEnd &) { return "thread_end"; },
        [](const Step::Session &) { return "session"; }, [](const Step::Group &) { return "group"; },
        [](const Step::Exit &) { return "exit"; },
    }, s.what);
}

const char *waiting_word(Waiting::Call c)
{
    switch (c) {
    case Waiting::None: return "none";
    case Waiting::Read: return "read";
    case Waiting::Write: return "write";
    case Waiting::Wait: return "wait";
    case Waiting::Open: return "open";
    case Waiting::Pause: return "pause";
    }
    return "none";
}

const char *disposition_word(Disposition d)
{
    // Tests the two special dispositions by name; any other value reads as "default".
    return d == Disposition::Ignore ? "ignore" : d == Disposition::Handler ? "handler" : "default";
}

const char *problem_word(Problem::Kind k)
{
    switch (k) {
    case Problem::Kind::EndOfFileHeld: return "end_of_file_held";
    case Problem::Kind::FullPipe: return "full_pipe";
    case Problem::Kind::WriteCycle: return "write_cycle";
    case Problem::Kind::WaitChain: return "wait_chain";
    case Problem::Kind::FifoNeverOpened: return "fifo_never_opened";
    case Problem::Kind::LostWakeup: return "lost_wakeup";
    case Problem::Kind::SignalBeforeHandler: return "signal_before_handler";
    case Problem::Kind::OutputTwice: return "output_twice";
    case Problem::Kind::LeakedDescriptor: return "leaked_descriptor";
    case Problem::Kind::NeverCollected: return "never_collected";
    case Problem::Kind::OutlivedParent: return "outlived_parent";
    case Problem::Kind::MessageNeverRead: return "message_never_read";
    }
    // Reached only by a kind without a case above. A new kind needs a case there and also a facts
    // overload in Writer.
    return "";
}

// The facts of one document: the run, and whether times are told (without, every time is null,
// so that two runs of the same program give the same document).
struct Writer {
    // Held by reference, so a Writer must not outlive the run it was made from.
    const Run &run;
    bool times;

    json text(const std::string &bytes) const { return json_text(bytes); }

    // Seconds from the start of the command, to the microsecond; null without times or time.
    json time(double t) const
    {
        // A negative time stands for one that is not known. The test is on the time itself, before
        // the origin is taken off, so a known time earlier than the origin is still written, as a
        // negative number.
        if (!times || t < 0)
            return nullptr;
        // The cast drops the fraction towards zero, so half a microsecond is first added away from
        // zero to round to the nearest. An offset of 1.2345678 s becomes 1234567.8, then
        // 1234568.3, is cut to 1234568 and written as 1.234568. An offset of -1.8 microseconds
        // becomes -2.3, is cut to -2 and written as -0.000002; adding +0.5 there would have given
        // -1.
        return static_cast<double>(static_cast<long long>((t - run.origin) * 1e6 + (t >= run.origin ? 0.5 : -0.5))) /
               1e6;
    }

    // An empty role means no process is known and becomes null. Both branches are spelled as json
    // because the conditional operator needs one common type; the helpers below do the same.
    json role(const std::string &r) const { return r.empty() ? json(nullptr) : json(r); }
    // Zero is the first channel and a real index, so only negative numbers become null.
    json channel(int c) const { return c >= 0 ? json(c) : json(nullptr); }
    json channel(ChannelId c) const { return channel(c.index); }
    // Descriptor 0 is a real one, so the test is for negative numbers and not for zero.
    json fd(int n) const { return n >= 0 ? json(n) : json(nullptr); }
    // Unlike channels and descriptors, zero is no signal here, so both zero and negative numbers
    // give null.
    json signal(int sig) const { return sig > 0 ? json(signal_name(sig)) : json(nullptr); }

    // The library reads a braced list as an object when every element is a pair that starts with a
    // string, and as an array otherwise. The methods below rely on this, so each entry must stay a
    // key and a value.
    json word(const Word &w) const { return {{"text", text(w.text)}, {"cut", w.cut}}; }

    json exec(const Exec &x) const
    {
        // Started as an explicit empty array because a default json value is null: a list without
        // entries must come out as [] and not as null. The other lists here begin the same way.
        json argv = json::array();
        for (const Word &w : x.argv)
            argv.push_back(word(w));
        return {{"path", word(x.path)}, {"argv", argv}, {"more", x.more}};
    }

    json failed(const FailedExec &f) const
    {
        // The tries and the search flag are written whether or not there is an error; only the
        // error key turns null when the error is Error::None.
        return {{"name", word(f.name)}, {"tries", f.tries}, {"searched", f.searched},
                {"error", f.error == Error::None ? json(nullptr) : json(text(f.error_name))}};
    }

    json signals(const std::vector<int> &list) const
    {
        json out = json::array();
        for (int sig : list)
            out.push_back(signal_name(sig));
        return out;
    }

    json set(const SignalSet &s) const
    {
        json out = json::array();
        // Signal numbers start at 1. Walking the numbers lists a set in ascending order, while the
        // signals method above keeps the order of the list it is given.
        for (int sig = 1; sig <= 64; sig++)
            if (s.has(sig))
                out.push_back(signal_name(sig));
        return out;
    }

    json peer(const Peer &p) const { return {{"kind", peer_word(p.kind)}, {"role", role(p.role)}}; }

    json descriptor(const Fd &f) const
    {
        // The last branch catches every kind not named before it, so a new descriptor kind reads
        // as "unknown" until it is added to this chain.
        const char *kind = f.kind == Descriptor::Pipe ? "pipe" : f.kind == Descriptor::Path ? "path" :
                           f.kind == Descriptor::Device ? "device" : f.kind == Descriptor::Other ? "other" : "unknown";
        return {{"kind", kind}, {"channel", channel(f.channel)}, {"end", end_word(f.end)},
                {"path", f.path.empty() ? json(nullptr) : text(f.path)}, {"cloexec", f.cloexec}};
    }

    json process(const Process &p) const
    {
        json execs = json::array(), failed_execs = json::array();
        for (const Exec &x : p.execs)
            execs.push_back(exec(x));
        for (const FailedExec &f : p.failed_execs)
            failed_execs.push_back(failed(f));
        json stops = json::array();
        for (int sig : p.stops)
            stops.push_back(signal_name(sig));
        // Stays null for a process that has not ended, so a reader can test this one value before
        // looking inside it.
        json end = nullptr;
        // The status field has two meanings: the signal number if the process was killed, the exit
        // status if not. A status of 9 is written as the name of signal 9 in the first case and as
        // the number 9 in the second, so killed must be looked at first.
        if (p.ended)
            end = p.killed ? json{{"how", "killed"}, {"signal", signal_name(p.status)}, {"core", p.core}}
                           : json{{"how", "exited"}, {"status", p.status}};
        json waiting = nullptr;
        // The other fields of waiting are read only when there is a call; without one the whole
        // value stays null.
        if (p.waiting.call != Waiting::None)
            waiting = {{"call", waiting_word(p.waiting.call)}, {"name", text(call_text(p.waiting.name))},
                       {"since", time(p.waiting.time)}, {"fd", fd(p.waiting.fd)}, {"channel", channel(p.waiting.channel)},
                       {"woken", p.waiting.woken}};
        // The key "end" is the moment and "ended" is the manner. With times switched off "end" is
        // null for every process, so only "ended" tells whether the process is over.
        return {{"role", p.role},
                {"parent", role(run.parent_role(p))},
                {"start", time(p.start)},
                {"end", p.ended ? time(p.end) : json(nullptr)},
                {"ended", end},
                {"execs", execs},
                {"failed_execs", failed_execs},
                {"threads", p.threads},
                {"stops", stops},
                {"collected", p.collected},
                {"waiting", waiting}};
    }

    json by_process(const std::vector<std::pair<std::string, long>> &list) const
    {
        json out = json::array();
        for (const auto &[r, n] : list)
            out.push_back({{"role", r}, {"bytes", n}});
        return out;
    }

    // The index is the channel's position in run.channels, passed in by json_document, and is
    // written as the channel's id. Reordering or filtering the channels before this call would
    // change the ids.
    json channel_facts(size_t index, const Channel &c) const
    {
        json holders = json::array();
        for (const Holding &h : c.holders)
            holders.push_back({{"role", h.role}, {"program", word(h.program)}, {"fd", h.fd}, {"end", end_word(h.end)}});
        // Both path and the descriptor numbers may be null: a pipe has no path, and a negative
        // number means the descriptor is not known. In the two "more" pairs the first member is
        // the count of processes and the second the bytes.
        return {{"id", index},
                {"kind", c.kind == Channel::Fifo ? "fifo" : "pipe"},
                {"name", text(channel_name(c))},
                {"path", c.kind == Channel::Fifo ? text(c.path) : json(nullptr)},
                {"maker", role(c.maker)},
                {"made", time(c.made)},
                {"read_fd", fd(c.read_fd)},
                {"write_fd", fd(c.write_fd)},
                {"holders", holders},
                {"more_holders", c.more_holders},
                {"written", by_process(c.written)},
                {"read", by_process(c.read)},
                {"more_written", {{"processes", c.more_written.first}, {"bytes", c.more_written.second}}},
                {"more_read", {{"processes", c.more_read.first}, {"bytes", c.more_read.second}}},
                {"written_total", c.written_total},
                {"read_total", c.read_total}};
    }

    // The members of a group that a signal sent to it reached, each with what it did there.
    json got(const std::vector<SignalRecord::Got> &list) const
    {
        json out = json::array();
        for (const SignalRecord::Got &g : list)
            out.push_back({{"role", g.role}, {"outcome", outcome_word(g.outcome)}, {"at", time(g.at)}});
        return out;
    }

    // Why a call failed, by its error's name, or null.
    json failure(Error error, const std::string &name) const
    {
        // An error without a name is written as "failed", because null is kept for a call that did
        // not fail. Error::None gives null whatever the name holds.
        return error == Error::None ? json(nullptr) : json(text(name.empty() ? "failed" : name));
    }

    json signal_facts(const SignalRecord &s) const
    {
        // A null "delivered" is ambiguous, since times may be switched off, so is_delivered is
        // written as a key of its own. The outcome is written only for a delivered signal; before
        // that the record's value says nothing about what the signal did.
        return {{"signal", signal_name(s.signal)},
                {"sender", peer(s.sender)},
                {"receiver", peer(s.receiver)},
                {"got", got(s.got)},
                {"failed", failure(s.failed, s.failed_name)},
                {"sent", time(s.sent)},
                {"delivered", s.is_delivered ? time(s.delivered) : json(nullptr)},
                {"is_delivered", s.is_delivered},
                {"waited_blocked", s.waited_blocked},
                {"to_ended", s.to_ended},
                {"outcome", s.is_delivered ? json(outcome_word(s.outcome)) : json(nullptr)},
                {"alarm_seconds", s.alarm_seconds >= 0 ? json(s.alarm_seconds) : json(nullptr)},
                {"timer", s.timer >= 0 ? json(s.timer) : json(nullptr)}};
    }

    // The facts of a step's kind, after what every step has.
    void step_facts(json &out, const Step &s) const
    {
        // Shared by the kinds that concern one end of a descriptor. Keys come out in the order
        // they are first assigned, so the place of this call among the other assignments fixes
        // where the three keys appear.
        auto end = [&](int fd_number, ChannelId channel_index, int end_of) {
            out["fd"] = fd(fd_number);
            out["channel"] = channel(channel_index);
            out["end"] = end_word(end_of);
        };
        // Adds keys to the object that already holds the common facts. As in step_word, each
        // alternative needs its lambda. The Exec and ExecFailed steps carry an index into
        // run.programs and run.failed_starts, which is used without a range test, so the model
        // must hold a valid one.
        std::visit(Overload{
            [&](const Step::Fork &x) { out["child"] = role(x.child); out["call"] = fork_text(x); },
            [&](const Step::Exec &x) { out["program"] = exec(run.programs[static_cast<size_t>(x.program)]); },
            [&](const Step::ExecFailed &x) { out["failed"] = failed(run.failed_starts[static_cast<size_t>(x.failed)]); },
            [&](const Step::Pipe &x) { out["channel"] = channel(x.channel); },
            [&](const Step::FifoMake &x) { out["channel"] = channel(x.channel); },
            [&](const Step::FifoRemove &x) { out["channel"] = channel(x.channel); },
            [&](const Step::Dup &x) {
                out["call"] = call_text(x.call);
                end(x.fd, x.channel, x.end);
                out["path"] = x.path.empty() ? json(nullptr) : text(x.path);
            },
            [&](const Step::Close &x) { end(x.fd, x.channel, x.end); },
            [&](const Step::FifoOpen &x) { end(x.fd, x.channel, x.end); },
            [&](const Step::Write &x) { out["channel"] = channel(x.channel); out["bytes"] = x.bytes; },
            [&](const Step::Read &x) {
                out["channel"] = channel(x.channel);
                out["bytes"] = x.bytes;
                // The writer is looked up through the full list of steps, not stored in this step.
                // The result is a pointer that is null when no writer is found, so it must be
                // tested before it is read.
                const std::string *writer = s.writer(run.steps);
                out["writer"] = writer ? json(*writer) : json(nullptr);
            },
            [&](const Step::ThreadEnd &x) { out["ended_thread"] = x.thread; },
            [&](const Step::Session &x) { out["failed"] = failure(x.failed_with, x.failed_name); },
            [&](const Step::Group &x) {
                out["moved"] = x.moved.empty() ? json(nullptr) : json(x.moved);
                // The kind decides whether there is a leader, not an empty role.
                out["leader"] = x.leader.kind == Peer::Nobody ? json(nullptr) : json(x.leader.role);
                out["failed"] = failure(x.failed_with, x.failed_name);
            },
            [&](const Step::Wait &x) { wait_facts(out, x); },
            [&](const Step::Stop &x) { out["signal"] = signal(x.signal); },
            [&](const Step::Thread &x) { out["new_thread"] = x.thread; },
            [&](const Step::Exit &x) {
                // As for a process, the status is a signal number when killed is set. Both keys
                // are always present and one of them is null, so a reader finds the same shape for
                // either way of ending.
                out["killed"] = x.killed;
                out["status"] = x.killed ? json(nullptr) : json(x.status);
                out["signal"] = x.killed ? signal(x.status) : json(nullptr);
            },
            [&](const Step::Send &x) {
                out["signal"] = signal(x.signal);
                out["to"] = peer(x.to);
                out["failed"] = failure(x.failed_with, x.failed_name);
            },
            [&](const Step::Deliver &x) {
                out["signal"] = signal(x.signal);
                out["from"] = peer(x.from);
                out["outcome"] = outcome_word(x.outcome);
                out["waited_blocked"] = x.waited_blocked;
            },
            [&](const Step::Mask &x) { out["blocked"] = set(x.blocked); out["unblocked"] = set(x.unblocked); },
            [&](const Step::Handler &x) {
                out["how"] = disposition_word(x.how);
                out["before"] = disposition_word(x.before);
                out["signals"] = signals(x.signals);
                out["moot"] = signals(x.moot);
            },
            [&](const Step::Sleep &x) { out["seconds"] = x.seconds; out["until"] = x.until; },
            [&](const Step::TimedWait &x) {
                out["waited_for"] = set(x.set);
                // Zero seconds is a real limit and is kept; a negative value means there is none
                // to tell and gives null.
                out["seconds"] = x.seconds >= 0 ? json(x.seconds) : json(nullptr);
                // One number carries three cases. With 10, "took" is the name of signal 10 and
                // "returned" is true; with 0, "took" is null and "returned" is true; with -1,
                // "took" is null and "returned" is false. Both keys are needed to tell the last
                // two apart.
                out["took"] = x.signal > 0 ? json(signal_name(x.signal)) : json(nullptr);
                out["returned"] = x.signal != -1;
            },
            [&](const Step::Alarm &x) { alarm_facts(out, x); },
            [&](const Step::SignalRead &x) { out["signal"] = signal(x.signal); out["seconds"] = x.seconds; },
            [&](const Step::Pause &x) { out["call"] = call_text(x.call); out["let_in"] = set(x.let_in); },
        }, s.what);
    }

    void wait_facts(json &out, const Step::Wait &x) const
    {
        out["child"] = role(x.child);
        // Three states are tested by name and anything left reads as "continued".
        const char *state = x.state.kind == ChildState::Exited ? "exited" : x.state.kind == ChildState::Killed ? "killed" :
                            x.state.kind == ChildState::Stopped ? "stopped" : "continued";
        out["state"] = state;
        // The meaning of the value follows the state: an exit status of 3 is written as the number
        // 3, a killed or stopped child gives the name of the signal, and a continued child has no
        // value, so null.
        out["value"] = x.state.kind == ChildState::Exited ? json(x.state.value) :
                       x.state.kind == ChildState::Continued ? json(nullptr) : json(signal_name(x.state.value));
    }

    void alarm_facts(json &out, const Step::Alarm &x) const
    {
        out["call"] = call_text(x.call);
        out["seconds"] = x.seconds;
        // The tests differ on purpose of meaning: a repeat of zero is no repeat and gives null,
        // while zero seconds left and timer number zero are real values, so those two turn null
        // only below zero.
        out["every"] = x.every > 0 ? json(x.every) : json(nullptr);
        out["left"] = x.left >= 0 ? json(x.left) : json(nullptr);
        out["timer"] = x.timer >= 0 ? json(x.timer) : json(nullptr);
        out["signal"] = signal(x.signal);
        out["until"] = x.until;
    }

    // A step: what every step has, then the facts of its kind only.
    json step(size_t index, const Step &s) const
    {
        json follows = json::array();
        for (int f : s.follows)
            follows.push_back(f);
        json out = {{"id", index}, {"kind", step_word(s)}, {"time", time(s.time)},
                    {"role", s.role},  {"thread", s.thread},        {"quiet", s.quiet},
                    {"follows", follows}};
        // Must come after the common keys are set, so that they stand first. A key of the same
        // name would overwrite the common one, which is why a started or ended thread goes under
        // "new_thread" or "ended_thread": "thread" already names the step's own thread.
        step_facts(out, s);
        return out;
    }

    json roles(const std::vector<std::string> &list) const
    {
        json out = json::array();
        for (const std::string &r : list)
            out.push_back(r);
        return out;
    }

    json holders(const std::vector<Holder> &list) const
    {
        json out = json::array();
        for (const Holder &h : list)
            out.push_back({{"role", h.role}, {"fd", fd(h.fd)}, {"inherited", h.inherited}});
        return out;
    }

    // The facts of each kind of problem, by the names its value gives them.
    json facts(const EndOfFileHeld &p) const
    {
        return {{"reader", p.reader}, {"fd", fd(p.fd)}, {"since", time(p.since)}, {"write_ends", holders(p.write_ends)}};
    }
    json facts(const FullPipe &p) const
    {
        // A negative own_read_fd becomes null, so a number here means the writer itself has a read
        // end.
        return {{"writer", p.writer},
                {"since", time(p.since)},
                {"readers", roles(p.readers)},
                {"own_read_fd", fd(p.own_read_fd)}};
    }
    json facts(const WriteCycle &p) const
    {
        // The order of the writers is kept as the problem gives it.
        json writers = json::array();
        for (const WriteCycle::Writer &w : p.writers)
            writers.push_back({{"role", w.role}, {"channel", channel(w.channel)}});
        return {{"writers", writers}, {"since", time(p.since)}};
    }
    json facts(const WaitChain &p) const { return {{"waiters", roles(p.waiters)}, {"since", time(p.since)}}; }
    json facts(const FifoNeverOpened &p) const
    {
        return {{"opener", p.opener}, {"end", end_word(p.end)}, {"since", time(p.since)}};
    }
    json facts(const LostWakeup &p) const
    {
        // The sender may be empty and then becomes null, while the waiter is written as it stands,
        // without a null case.
        return {{"waiter", p.waiter}, {"sender", role(p.sender)}, {"signal", signal(p.signal)},
                {"came", time(p.came)}, {"wait_began", time(p.wait_began)}};
    }
    json facts(const SignalBeforeHandler &p) const
    {
        return {{"receiver", p.receiver}, {"sender", role(p.sender)}, {"signal", signal(p.signal)},
                {"delivered", time(p.delivered)}, {"late_handler", role(p.late_handler)},
                {"handler_set", time(p.handler_set)}};
    }
    json facts(const OutputTwice &p) const
    {
        // The bytes are output of the program and may be anything, so they go through text like
        // every other raw piece of the run.
        return {{"child", p.child}, {"parent", p.parent}, {"fd", fd(p.fd)}, {"bytes", text(p.bytes)}, {"time", time(p.time)}};
    }
    json facts(const LeakedDescriptor &p) const
    {
        return {{"process", p.process}, {"fd", fd(p.fd)}, {"end", end_word(p.end)}, {"inherited", p.inherited}};
    }
    json facts(const NeverCollected &p) const
    {
        return {{"child", p.child}, {"parent", p.parent}, {"ended", time(p.ended)}, {"parent_ended", time(p.parent_ended)}};
    }
    json facts(const OutlivedParent &p) const
    {
        // Has the same keys as the facts of NeverCollected; the problem's "kind" is what tells the
        // two apart.
        return {{"child", p.child}, {"parent", p.parent}, {"ended", time(p.ended)}, {"parent_ended", time(p.parent_ended)}};
    }
    json facts(const MessageNeverRead &p) const
    {
        return {{"writers", roles(p.writers)}, {"fd", fd(p.fd)}, {"time", time(p.time)},
                {"first_bytes", text(p.first_bytes)}};
    }

    json problem(const Problem &p) const
    {
        // The generic lambda lets overload resolution choose the facts method for the type the
        // variant holds. A new type of problem therefore fails to compile until it has its own
        // overload.
        return {{"kind", problem_word(p.kind())},
                {"processes", roles(p.processes())},
                {"channel", channel(p.channel())},
                {"title", text(problem_title(run, p))},
                {"facts", std::visit([&](const auto &what) { return facts(what); }, p.what)}};
    }
};

} // namespace

// Walks the bytes one character at a time: a valid UTF-8 character is copied whole, and a byte
// that does not begin one is written as a backslash, an x and two hex digits. The byte 0xff
// becomes the four characters \xff.
std::string json_text(const std::string &bytes)
{
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t n = utf8_at(bytes, i);
        if (n == 0) {
            // Backslash, x, two digits and the closing null take five bytes, so eight are enough.
            // The cast to unsigned char keeps it at two digits: a negative char would be widened
            // to an int and printed as eight.
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(bytes[i]));
            out += buffer;
            // Only the one bad byte is skipped, so a valid character right after it is still
            // found.
            i++;
            continue;
        }
        // Doubling a real backslash keeps the form reversible: the text \xff in the run becomes
        // \\xff, which cannot be taken for the escaped byte 0xff. The library then adds JSON's own
        // escaping on top when it writes the document.
        if (bytes[i] == '\\')
            out += '\\';
        out.append(bytes, i, n);
        i += n;
    }
    return out;
}

std::string json_document(const Run &run, const std::vector<Problem> &problems, const ReportOptions &o)
{
    Writer w{run, o.times};
    json processes = json::array(), channels = json::array(), signals = json::array(), steps = json::array(),
         found = json::array();
    for (const Process *p : run.processes())
        processes.push_back(w.process(*p));
    // Counted by index and not by element because the position is also the id that channel_facts
    // writes; the steps below are walked the same way.
    for (size_t i = 0; i < run.channels.size(); i++)
        channels.push_back(w.channel_facts(i, run.channels[i]));
    for (const SignalRecord &s : run.signals)
        signals.push_back(w.signal_facts(s));
    for (size_t i = 0; i < run.steps.size(); i++)
        steps.push_back(w.step(i, run.steps[i]));
    for (const Problem &p : problems)
        found.push_back(w.problem(p));
    json inherited = json::array();
    for (const StartedWith &s : run.inherited)
        inherited.push_back({{"role", s.role}, {"program", w.word(s.program)}, {"fd", s.fd}, {"what", w.descriptor(s.what)}});
    json started_with = json::array();
    // Each entry maps a descriptor number to a pair, whose first member is what the descriptor is
    // and whose second is written as "programs".
    for (const auto &[fd, held] : run.started_with)
        started_with.push_back({{"fd", fd}, {"what", w.descriptor(held.first)}, {"programs", held.second}});
    json child_signals = json::array();
    for (const ChildSignals &c : run.child_signals)
        child_signals.push_back({{"parent", c.parent}, {"deliveries", c.deliveries}, {"blocked", c.blocked}});
    json command = json::array();
    for (const std::string &word : o.argv)
        command.push_back(json_text(word));
    // The keys appear in this order in the output, since the json type used here keeps insertion
    // order. The empty ended_by becomes null, and so does the first line not understood when the
    // count of such lines is zero.
    json document = {
        {"osserva_json", json_version},
        {"command", command},
        {"times", o.times},
        {"interrupted", o.interrupted},
        {"ended_by", o.ended_by.empty() ? json(nullptr) : json(json_text(o.ended_by))},
        {"processes", processes},
        {"channels", channels},
        {"inherited", inherited},
        {"started_with", started_with},
        {"programs_started", run.programs_started},
        {"signals", signals},
        {"child_signals", child_signals},
        {"steps", steps},
        {"more", {{"processes", run.more_processes}, {"channels", run.more_channels}, {"signals", run.more_signals},
                  {"steps", run.more_steps}, {"inherited", run.more_inherited}}},
        {"not_understood", {{"lines", o.not_understood},
                            {"first", o.not_understood ? json(json_text(o.first_not_understood)) : json(nullptr)}}},
        {"problems", found},
    };
    // Every string went through json_text, so no invalid UTF-8 is left for the library to refuse.
    return document.dump(2) + "\n";
}

} // namespace osserva
