// The builder's alarms and timers: alarm, setitimer and the POSIX timers, alarm's kin, each told as
// an alarm, with the signal it sends matched to it when it rings; and sleeps.
#include <algorithm>

#include <signal.h>

#include "builder.hpp"

namespace osserva {

// alarm(N) asks for SIGALRM in N seconds; alarm(0) cancels what is pending, and returns how many
// seconds it still had to go.
void Builder::on(Live &p, const Call &c, const Alarm &a)
{
    p.alarm_at = a.seconds > 0 ? c.time : -1;
    p.alarm_seconds = a.seconds;
    p.alarm_every = a.interval;
    alarms_pending(p);
    Step::Alarm s;
    s.call = c.row->kind;
    s.signal = SIGALRM;
    s.seconds = a.seconds > 0 ? a.seconds : 0;
    s.every = a.interval;
    // alarm(0) returns the seconds the earlier alarm had to go; setitimer tells them otherwise.
    s.left = c.returned && !a.timer ? c.result : a.timer ? -1 : 0;
    step(p, Step(c.time, s));
}

// A POSIX timer, alarm's kin: made unset, with the signal it will send (or a thread it will start).
void Builder::on(Live &p, const Call &c, const TimerMake &t)
{
    if (!c.worked() || t.timer < 0)
        return;
    Live::Timer &timer = p.timers[t.timer];
    timer = {};
    timer.signal = t.notify == TimerMake::Signal ? t.signal : t.notify == TimerMake::Thread ? 0 : -1;
}

// timer_settime sets a timer to run out in so many seconds (or at a time of its clock), then
// every so many; a time of 0 unsets it.
void Builder::on(Live &p, const Call &c, const TimerSet &t)
{
    auto it = p.timers.find(t.timer);
    if (!c.worked() || it == p.timers.end())
        return;
    Live::Timer &timer = it->second;
    bool set = t.seconds > 0;
    timer.at = set ? c.time : -1;
    // A time of its clock: how long that is shows only when it runs out.
    timer.seconds = set && !t.absolute ? t.seconds : -1;
    timer.every = set ? t.interval : 0;
    alarms_pending(p);
    Step::Alarm s;
    s.call = CallKind::timer_settime;
    s.timer = t.timer;
    s.signal = timer.signal;
    s.seconds = set && !t.absolute ? t.seconds : 0;
    s.until = set && t.absolute;
    s.every = timer.every;
    s.left = -1;
    step(p, Step(c.time, s));
}

void Builder::on(Live &p, const Call &c, const TimerDelete &t)
{
    auto it = p.timers.find(t.timer);
    if (!c.worked() || it == p.timers.end())
        return;
    Step::Alarm s;
    s.call = CallKind::timer_delete;
    s.timer = t.timer;
    s.signal = it->second.signal;
    s.left = -1;
    p.timers.erase(it);
    alarms_pending(p);
    step(p, Step(c.time, s));
}

// The alarm still to ring, of all the process has set, that the diagnosis reads: a wait for a
// signal with one to come is not stuck.
void Builder::alarms_pending(Live &p)
{
    double latest = p.alarm_at;
    for (const auto &[number, timer] : p.timers)
        if (timer.signal > 0 && timer.at >= 0)
            latest = std::max(latest, timer.at);
    p.fact.alarm_set = latest;
}

// A signal that p's alarm, or one of its POSIX timers, sent when it ran out: told as the alarm's,
// and set to ring again when it rings every so many seconds.
bool Builder::rang(Live &p, const Event &e, SignalRecord &s)
{
    double *at = nullptr, *seconds = nullptr, every = 0;
    if (e.signal == SIGALRM && e.source == Event::Kernel && p.alarm_at >= 0) {
        at = &p.alarm_at;
        seconds = &p.alarm_seconds;
        every = p.alarm_every;
    } else if (auto t = p.timers.find(e.timer); e.source == Event::Timer && t != p.timers.end() &&
                                                t->second.signal == e.signal && t->second.at >= 0) {
        at = &t->second.at;
        seconds = &t->second.seconds;
        every = t->second.every;
        s.timer = e.timer;
    } else {
        return false;
    }
    s.sender = {Peer::Alarm, ""};
    s.alarm_set = *at;
    // Set to run out at a time of its clock: it took as long as it took.
    s.alarm_seconds = *seconds >= 0 ? *seconds : e.time - *at;
    s.sent = *at + s.alarm_seconds;
    // An interval timer rings again: from this moment, every so many seconds.
    *at = every > 0 ? e.time : -1;
    *seconds = every;
    alarms_pending(p);
    return true;
}

// A sleep for a length, or until a set time: that one is told by how long it took.
void Builder::on(Live &p, const Call &c, const Sleep &w)
{
    step(p, Step(c.time, Step::Sleep{w.seconds, w.until}));
}

} // namespace osserva
