// The group's sentinel: how osserva tells a signal sent to its process group ("kill -- -PGID",
// "kill %1", timeout's second signal) from one sent to its pid alone, which the signal's own
// information does not say (both come as SI_USER from the sender's pid); and how a SIGSTOP of
// its group, which osserva cannot take, still stops the command's group under job control.
#pragma once

#include <vector>

#include <sys/types.h>

class Sentinel {
public:
    // Starts the member, a process of osserva's that stays in osserva's group; under job control
    // (command_group: the command's own group, else -1) it is the child of a keeper in a group of
    // its own, which passes a stop of the member on to the command's group. Without processes to
    // spare it starts nothing, and every signal then counts as sent to osserva alone.
    void start(pid_t command_group);
    // Whether sig from sender, just taken by osserva, was sent to osserva's whole group.
    bool to_group(int sig, int sender);
    // Whether the keeper has stopped the command's group since last asked (osserva, stopped with
    // its group, must not take the command's stop for one of the command's own).
    bool stopped_group();
    // Ends the member and the keeper, and collects them.
    void end();

private:
    struct Taken {
        int sig, sender;
        double at;
    };
    void read_reports(double wait_seconds);
    bool match(int sig, int sender);
    pid_t member_ = -1, keeper_ = -1;
    int reports_ = -1;
    std::vector<Taken> taken_;
    bool group_stopped_ = false;
};
