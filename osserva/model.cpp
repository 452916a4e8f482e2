/*
 * Answers questions about a finished run by reading its facts, changing none of them. Ids serve as
 * plain indexes with no bounds check, so each must match its element's place in the list. Results
 * are mostly pointers or references into the run, which must outlive them.
 */
#include "model.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace osserva {

std::vector<const Process *> Run::processes() const
{
    std::vector<const Process *> out;
    for (const Process &p : process_facts)
        out.push_back(&p);
    return out;
}

std::vector<const Process *> Run::tree() const
{
    std::vector<std::vector<const Process *>> children(process_facts.size());
    std::vector<const Process *> roots;
    for (const Process &p : process_facts)
        (p.parent ? children[static_cast<size_t>(p.parent->index)] : roots).push_back(&p);
    // Roots and children go on the stack in reverse, so the first made is popped first and its
    // whole subtree comes out before its next sibling.
    std::vector<const Process *> out, stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        const Process *p = stack.back();
        stack.pop_back();
        out.push_back(p);
        const std::vector<const Process *> &below = children[static_cast<size_t>(p->id.index)];
        stack.insert(stack.end(), below.rbegin(), below.rend());
    }
    return out;
}

const std::string &Run::parent_role(const Process &p) const
{
    // Static, because the caller gets a reference that must outlast this call.
    static const std::string none;
    return p.parent ? process(*p.parent).role : none;
}

const Process *Run::find(const std::string &role) const
{
    auto it = role_index.find(role);
    return it == role_index.end() ? nullptr : &process(it->second);
}

const Process *Run::find_pid(int pid) const
{
    // No early return: a later process with the same pid replaces an earlier match.
    const Process *found = nullptr;
    for (const Process &p : process_facts)
        if (p.pid == pid)
            found = &p;
    return found;
}

bool role_before(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
            // Whole numbers are compared, so P.2 comes before P.10, where comparing characters
            // would put it after.
            long x = strtol(a.c_str() + i, nullptr, 10), y = strtol(b.c_str() + j, nullptr, 10);
            if (x != y)
                return x < y;
            while (i < a.size() && isdigit(static_cast<unsigned char>(a[i])))
                i++;
            while (j < b.size() && isdigit(static_cast<unsigned char>(b[j])))
                j++;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        i++;
        j++;
    }
    // One role ran out: the shorter is first, so P.1 precedes P.1.1, and equal roles give false,
    // as a sort needs.
    return a.size() - i < b.size() - j;
}

std::vector<int> told_signals(const Step::Handler &h)
{
    std::vector<int> told;
    for (int sig : h.signals)
        if (std::find(h.moot.begin(), h.moot.end(), sig) == h.moot.end())
            told.push_back(sig);
    // With signals 2 and 15, moot 2 leaves 15; both moot gives both back.
    return told.empty() ? h.signals : told;
}

const std::string *Step::writer(const std::vector<Step> &steps) const
{
    const Read *r = as<Read>();
    return r && r->write ? &steps[static_cast<size_t>(r->write->index)].role : nullptr;
}

bool is_signal_step(const Step &s)
{
    // An alarm of 0 seconds is a cancellation and does not count.
    const Step::Alarm *alarm = s.as<Step::Alarm>();
    return s.is<Step::Handler>() || s.is<Step::Mask>() || s.is<Step::Pause>() || s.is<Step::TimedWait>() ||
           s.is<Step::SignalRead>() || (alarm && alarm->seconds > 0);
}

} // namespace osserva
