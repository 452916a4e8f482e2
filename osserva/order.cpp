#include "order.hpp"

#include <algorithm>
#include <map>
#include <queue>

namespace osserva {

namespace {

// By time, as measured, but never a step before one that must come first (the engine may log a
// vfork child's exec before the fork returns in its parent): each step waits for the steps it
// follows and for the one before it in its own thread, and of the steps free to go, the
// earliest goes first.
std::vector<int> by_time(const std::vector<Step> &steps)
{
    size_t n = steps.size();
    std::vector<std::vector<int>> followers(n);
    std::vector<int> waiting_for(n, 0);
    // Each thread's steps in the order it took them; the threads of a process by their times.
    std::map<std::pair<std::string, int>, int> previous;
    for (size_t i = 0; i < n; i++) {
        std::vector<int> deps = steps[i].follows;
        std::pair<std::string, int> thread{steps[i].role, steps[i].thread};
        auto prev = previous.find(thread);
        if (prev != previous.end())
            deps.push_back(prev->second);
        previous[thread] = static_cast<int>(i);
        std::sort(deps.begin(), deps.end());
        deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
        for (int d : deps)
            if (d >= 0 && d != static_cast<int>(i)) {
                followers[d].push_back(static_cast<int>(i));
                waiting_for[i]++;
            }
    }
    auto later = [&steps](int a, int b) { return steps[a].time > steps[b].time || (steps[a].time == steps[b].time && a > b); };
    std::priority_queue<int, std::vector<int>, decltype(later)> free(later);
    for (size_t i = 0; i < n; i++)
        if (waiting_for[i] == 0)
            free.push(static_cast<int>(i));
    std::vector<int> out;
    std::vector<bool> done(n);
    while (out.size() < n) {
        if (free.empty()) {
            // Only a cycle stops here: the earliest step not yet told breaks it.
            int first = -1;
            for (size_t i = 0; i < n; i++)
                if (!done[i] && (first < 0 || later(first, static_cast<int>(i))))
                    first = static_cast<int>(i);
            waiting_for[first] = 0;
            free.push(first);
        }
        int i = free.top();
        free.pop();
        if (done[i])
            continue;
        done[i] = true;
        out.push_back(i);
        for (int f : followers[i])
            if (!done[f] && --waiting_for[f] == 0)
                free.push(f);
    }
    return out;
}

} // namespace

std::vector<int> order(const Run &run, bool times)
{
    const std::vector<Step> &steps = run.steps;
    std::vector<int> out;
    if (times)
        return by_time(steps);
    // Without times: each process's steps in its own order, one process at a time in the order of
    // the tree, moving on only where a step of another process must come first (a fork before the
    // child's first step, a send before its delivery, a write before the read, the close of the
    // last write end before whatever follows the end of file it caused, an exit before the wait).
    // The same run gives the same order, however the processes were scheduled.
    std::map<std::string, std::vector<int>> queues;
    for (size_t i = 0; i < steps.size(); i++)
        queues[steps[i].role].push_back(static_cast<int>(i));
    std::vector<std::string> roles;
    for (const auto &[role, q] : queues)
        roles.push_back(role);
    std::sort(roles.begin(), roles.end(), role_before);
    std::map<std::string, size_t> next;
    std::map<std::string, bool> asleep; // its last step lets time pass (a sleep, a wait for a signal)
    std::string preferred;              // the receiver of the signal just sent
    std::vector<bool> done(steps.size());
    auto ready = [&](const std::string &role) {
        const std::vector<int> &q = queues.at(role);
        size_t k = next[role];
        if (k == q.size())
            return false;
        const Step &s = steps[q[k]];
        return std::all_of(s.follows.begin(), s.follows.end(), [&](int b) { return b < 0 || done[b]; });
    };
    auto take = [&](const std::string &role) {
        int i = queues.at(role)[next[role]++];
        done[i] = true;
        out.push_back(i);
        const Step &s = steps[i];
        asleep[role] = s.is<Step::Sleep>() || s.is<Step::TimedWait>() || s.is<Step::Pause>() || s.is<Step::SignalRead>();
        const Step::Send *send = s.as<Step::Send>();
        preferred = send && send->to.kind == Peer::Role ? send->to.role : "";
    };
    while (out.size() < steps.size()) {
        // Those awake go first, in the order of the tree; a sleeper moves on only when nobody else can.
        std::string pick;
        if (!preferred.empty() && queues.count(preferred) && ready(preferred))
            pick = preferred;
        for (int pass = 0; pass < 2 && pick.empty(); pass++)
            for (const std::string &role : roles)
                if (asleep[role] == (pass == 1) && ready(role)) {
                    pick = role;
                    break;
                }
        if (pick.empty()) {
            // Only a cycle could stop here; take the earliest step not told yet.
            for (const std::string &role : roles)
                if (next[role] < queues[role].size()) {
                    pick = role;
                    break;
                }
        }
        take(pick);
    }
    return out;
}

} // namespace osserva
