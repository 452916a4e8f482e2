// The watcher: the record read as it comes into the model of the run, strace's own messages, the
// command's stops and end, and the signals sent to osserva; and, when the command never started,
// why not.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine.hpp"
#include "group.hpp"
#include "options.hpp"
#include "builder.hpp"
#include "trace.hpp"

struct Watch {
    Watch(const Options &o, const Engine &e, int signals);
    void seen(const osserva::Event &e);
    void loop();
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
    bool interrupted() const;

    const Options &options;
    Engine engine;
    int signals;
    osserva::Builder builder;
    osserva::Parser parser;
    std::function<void(const osserva::Event &)> also; // shown every event too, when set (a shake's tape)
    std::vector<bool> pids_seen = std::vector<bool>(1 << 22);
    int tracer = 0;                  // the tracer's pid, once known
    bool record_open = true, errors_open = true;
    bool recorded = false;           // the record has had a byte: strace traced the launcher
    bool launched = false;           // the launcher's line has come: strace started it
    bool command_ended = false;
    int command_status = 0;          // as a shell tells it: 128+N when signal N killed it
    int command_signal = 0;          // the signal that killed it, or 0
    bool continued = false;          // osserva was continued after stopping with the command
    std::string said;                // strace's own messages
    double ended_at = -1;            // when the command ended, while the record went on
    bool told_leftovers = false, told_tracer = false;
    // Interrupts: the first one's signal, how many were sent to osserva itself, and whether the
    // terminal's SIGINT came (the report then starts on a fresh line, after the "^C").
    int interrupted_by = 0;
    int aimed = 0;
    int request_signal = 0, request_sender = 0, request_group = 0; // the last request sent to osserva
    double request_at = -1;
    Sentinel sentinel;               // tells a signal sent to osserva's group, while the loop runs
    bool terminal_interrupt = false;
    // Ending the run for osserva's own reasons: since when (SIGKILL follows two seconds later), by
    // what, and whether by force at once.
    double ending = -1;
    std::string ended_by;
    bool forced = false;
    bool leftovers_asked = false;    // what the command left running was asked to end
    double clock_from = -1;          // when the command started, for --timeout
};

// The command never ran: tells why, and gives osserva's status.
int not_started(const Watch &w);
