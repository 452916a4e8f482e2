// The watcher: the record read as it comes into the model of the run, strace's own messages, the
// command's stops and end, and the signals sent to osserva; and, when the command never started,
// why not.
#pragma once

#include <string>
#include <vector>

#include "engine.hpp"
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
    bool from_run(int sender);
    void end_run(int sig, const std::string &by, bool from_terminal);
    void kill_run(int sig, bool outside_group_only);

    const Options &options;
    Engine engine;
    int signals;
    osserva::Builder builder;
    osserva::Parser parser;
    std::vector<bool> pids_seen = std::vector<bool>(1 << 22);
    int tracer = 0;                  // the tracer's pid, once known
    bool record_open = true, errors_open = true;
    bool recorded = false;           // the record has had a byte: strace traced the launcher
    bool command_ended = false;
    int command_status = 0;
    std::string said;                // strace's own messages
    double ended_at = -1;            // when the command ended, while the record went on
    bool told_leftovers = false, told_tracer = false;
    // Ending the run: asked when, by what, and whether the terminal's SIGINT came (the report
    // then starts on a fresh line, after the "^C").
    double asked = -1;
    std::string ended_by;
    bool terminal_interrupt = false;
    double started;                  // when the watch began, for --timeout
};

// The command never ran: tells why, and gives osserva's status.
int not_started(const Watch &w);
