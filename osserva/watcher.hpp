// The watcher: the record read as it comes into the run's pipeline, strace's own messages, the
// command's stops and end, and the signals sent to osserva; and, when the command never started,
// why not.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine.hpp"
#include "group.hpp"
#include "options.hpp"
#include "pipeline.hpp"
#include "trace.hpp"

// What watching a run found besides its record: how the command ended, and why the run ended.
struct Watched {
    std::string said;          // strace's own messages, without the launcher's line
    bool recorded = false;     // the record has had a byte: strace traced the launcher
    bool launched = false;     // the launcher's line has come: strace started it
    bool command_ended = false;
    int command_status = 0;    // as a shell tells it: 128+N when signal N killed it
    int command_signal = 0;    // the signal that killed it, or 0
    int interrupted_by = 0;    // the first interrupt's signal, or 0
    // The terminal's SIGINT came (the report then starts on a fresh line, after the "^C").
    bool terminal_interrupt = false;
    bool forced = false;       // a second interrupt sent to osserva ended the run by force
    bool timed_out = false;    // the time limit (--timeout) ended the run
    // The report tells an interrupted run: osserva ended it (the time limit, by force, or what
    // the command left running), or an interrupt came and the command died of a signal. A
    // command that took the interrupt and then ended by itself ran its course.
    bool interrupted = false;
    std::string ended_by;      // why osserva ended the run, as the report says it, or ""
};

// Watches one run: the engine's strace and its record, which goes into pipeline as it comes
// (the pipeline is finished by whoever owns it, once the watch is over).
class Watch {
public:
    // Made once strace has started, while the command's 0, 1 and 2 are still in place: the
    // descriptors the command starts with are ours as they are now.
    Watch(const Options &o, const Engine &e, int signals, osserva::Pipeline &pipeline);
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    // Until the record, strace's messages and the command have all ended.
    Watched loop();
    // Called at every turn of the loop while it watches (a few times a second at least), and
    // after each piece of the record read: a shake's runs keep their output files small with it.
    void every_turn(std::function<void()> also) { every_turn_ = std::move(also); }

private:
    void seen(const osserva::Event &e);
    void read_record(bool all);
    void learn_tracer();
    void read_errors();
    void take_signal();
    void reap();
    void follow_stop(int sig);
    void ended(int status);
    bool from_run(int sender);
    void interrupt(int sig, bool from_terminal, int sender, bool to_group);
    void pass_on(int sig, bool from_terminal, bool to_group);
    bool same_request(int sig, int sender);
    void end_run(int sig, const std::string &by, bool from_terminal);
    int kill_run(int sig, bool outside_group_only);

    const Options &options_;
    Engine engine_;
    int signals_;
    osserva::Pipeline &pipeline_;
    Watched facts_;
    std::vector<bool> pids_seen_ = std::vector<bool>(1 << 22);
    int tracer_ = 0;                 // the tracer's pid, once known
    bool record_open_ = true, errors_open_ = true;
    bool continued_ = false;         // osserva was continued after stopping with the command
    double ended_at_ = -1;           // when the command ended, while the record went on
    bool told_leftovers_ = false, told_tracer_ = false;
    int aimed_ = 0;                  // interrupts sent to osserva itself
    // The last request sent to osserva: its signal, sender, the sender's group, and when.
    int request_signal_ = 0, request_sender_ = 0, request_group_ = 0;
    double request_at_ = -1;
    Sentinel sentinel_;              // tells a signal sent to osserva's group, while the loop runs
    // Ending the run for osserva's own reasons: since when (SIGKILL follows two seconds later).
    double ending_ = -1;
    bool leftovers_asked_ = false;   // what the command left running was asked to end
    double clock_from_ = -1;         // when the command started, for --timeout
    std::function<void()> every_turn_;
};

// The command never ran: tells why, and gives osserva's status.
int not_started(const Watched &w);
