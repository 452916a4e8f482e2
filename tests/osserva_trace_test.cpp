// osserva.x --trace-event FILE on real runs, as Perfetto UI reads the file: every event on a named
// track (its process and its thread named), slices that nest on each track, flows with both ends
// each inside a slice, times that only grow along a track; and the facts of the report of the
// same run (the same processes with the same ends, each delivered signal, an arrow per fork and
// per signal sent between processes). A replayed record gives the same trace every time.
#include "harness.hpp"
#include "replay.hpp"
#include "trace_event.hpp"
#include "watching.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

using namespace harness;
using namespace watching;
using nlohmann::json;

namespace {

using harness::PrintTo;

std::vector<std::string> body(const std::string &report, int number)
{
    std::vector<std::string> all = lines(section(report, number));
    if (!all.empty())
        all.erase(all.begin());
    return all;
}

// The format's rules, on a whole document.
void expect_well_formed(const json &d)
{
    ASSERT_TRUE(d.contains("traceEvents")) << d.dump().substr(0, 2000);
    const json &events = d["traceEvents"];
    std::set<long> processes;
    std::set<std::pair<long, long>> threads;
    for (const json &e : events) {
        if (e["ph"] != "M")
            continue;
        if (e["name"] == "process_name")
            processes.insert(e["pid"].get<long>());
        if (e["name"] == "thread_name")
            threads.insert({e["pid"].get<long>(), e["tid"].get<long>()});
    }
    struct Slice {
        long long from, to;
    };
    std::map<std::pair<long, long>, std::vector<Slice>> open;    // the slices around the latest event
    std::map<std::pair<long, long>, std::vector<Slice>> slices;  // every slice of each track
    std::map<std::pair<long, long>, long long> latest;
    struct Ends {
        int starts = 0, finishes = 0;
        long long from = 0, to = 0;
        std::pair<long, long> from_track, to_track;
    };
    std::map<long, Ends> flows;
    for (const json &e : events) {
        std::string ph = e["ph"];
        if (ph == "M")
            continue;
        ASSERT_TRUE(ph == "X" || ph == "i" || ph == "s" || ph == "f") << e.dump();
        std::pair<long, long> track{e["pid"].get<long>(), e["tid"].get<long>()};
        EXPECT_TRUE(processes.count(track.first)) << "no process_name for " << e.dump();
        EXPECT_TRUE(threads.count(track)) << "no thread_name for " << e.dump();
        long long ts = e["ts"].get<long long>();
        EXPECT_GE(ts, 0) << e.dump();
        // Times only grow along a track.
        if (latest.count(track)) {
            EXPECT_GE(ts, latest[track]) << "back in time: " << e.dump();
        }
        latest[track] = ts;
        if (ph == "X") {
            long long dur = e["dur"].get<long long>();
            EXPECT_GE(dur, 0) << e.dump();
            // A slice lies inside every slice that is still open at its start, or after it.
            std::vector<Slice> &stack = open[track];
            while (!stack.empty() && stack.back().to <= ts && !(stack.back().to == ts && dur == 0 && stack.back().from == ts))
                stack.pop_back();
            if (!stack.empty()) {
                EXPECT_LE(ts + dur, stack.back().to) << "crosses the end of the slice around it: " << e.dump();
            }
            stack.push_back({ts, ts + dur});
            slices[track].push_back({ts, ts + dur});
        }
        if (ph == "s" || ph == "f") {
            Ends &f = flows[e["id"].get<long>()];
            (ph == "s" ? f.starts : f.finishes)++;
            (ph == "s" ? f.from : f.to) = ts;
            (ph == "s" ? f.from_track : f.to_track) = track;
        }
    }
    auto inside = [&](const std::pair<long, long> &track, long long ts) {
        return std::any_of(slices[track].begin(), slices[track].end(), [&](const Slice &s) { return s.from <= ts && ts <= s.to; });
    };
    for (const auto &[id, f] : flows) {
        EXPECT_EQ(f.starts, 1) << "flow " << id;
        EXPECT_EQ(f.finishes, 1) << "flow " << id;
        EXPECT_LE(f.from, f.to) << "flow " << id;
        EXPECT_TRUE(inside(f.from_track, f.from)) << "flow " << id << " starts outside every slice";
        EXPECT_TRUE(inside(f.to_track, f.to)) << "flow " << id << " ends outside every slice";
    }
}

std::string mistake(const std::string &name) { return std::string(MISTAKES_DIR) + "/" + name + ".x"; }

struct TraceCase {
    const char *name;
    std::vector<std::string> command; // "{mistake}" before a name: a program of the corpus
    bool hangs;
    int data_flows; // at least
};
const TraceCase trace_cases[] = {
    {"Pipeline", {"/bin/sh", "-c", "echo uno due | cat | wc -w"}, false, 2},
    {"Relay", {"./varnet.x"}, false, 0},
    {"Filter", {"./pembrel.x", SOURCE_DIR "/docs/frutta.txt"}, false, 2},
    {"Sleeper", {"./torvel.x", "1"}, false, 0},
    {"HungOnItsOwnWriteEnd", {"{mistake}hang_own_write_end"}, true, 1},
    {"Threads", {"python3", "-c", "import threading, time\nt = threading.Thread(target=time.sleep, args=(0.2,))\nt.start(); t.join()"},
     false, 0},
};

class TraceRuns : public testing::TestWithParam<TraceCase> {};
TEST_P(TraceRuns, KeepTheFormatsRulesAndTheReportsFacts)
{
    NEED_TRACING();
    const TraceCase &c = GetParam();
    if (c.command[0] == "python3" && access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    std::vector<std::string> args = {"--no-times", "--timeout", c.hangs ? "2" : "30", "--trace-event", dir.file("run.json"), "--"};
    for (const std::string &a : c.command)
        args.push_back(a.rfind("{mistake}", 0) == 0 ? mistake(a.substr(9)) : a);
    auto r = run("osserva.x", {.args = args, .env = {system_path}, .cwd = BIN_DIR, .timeout = 60});
    ASSERT_EQ(r.err.rfind("osserva: the run of ", 0), 0u) << r.err;
    json d = json::parse(read_file(dir.file("run.json")));
    expect_well_formed(d);
    EXPECT_EQ(d["otherData"]["osserva_trace"], osserva::trace_event_version);

    // The same processes, each with its end.
    std::map<std::string, std::string> told; // role: the rest of its line
    for (const std::string &line : body(r.err, 1))
        if (size_t role = line.find_first_not_of(' '); role != std::string::npos && line[role] == 'P')
            told[line.substr(role, line.find(' ', role) - role)] = line.substr(line.find(' ', role));
    std::set<std::string> named;
    for (const json &e : d["traceEvents"]) {
        if (e["ph"] == "M" && e["name"] == "process_name") {
            std::string name = e["args"]["name"];
            named.insert(name.substr(0, name.find(' ')));
        }
        if (e["ph"] == "X" && e["cat"] == "process") {
            std::string role = e["args"]["role"];
            ASSERT_TRUE(told.count(role)) << role << "\n" << r.err;
            EXPECT_NE(told[role].find(" " + e["args"]["end"].get<std::string>() + ";"), std::string::npos)
                << role << ": " << e.dump() << "\n" << r.err;
        }
    }
    std::set<std::string> roles;
    for (const auto &[role, line] : told)
        roles.insert(role);
    EXPECT_EQ(named, roles) << r.err;

    // Each delivered signal as the report tells it, an arrow per fork, per signal sent between
    // processes, and for the data.
    std::vector<std::string> signals = body(r.err, 3);
    size_t forks = 0, signal_flows = 0, data = 0;
    for (const json &e : d["traceEvents"]) {
        if (e["ph"] == "i" && e["cat"] == "signal" && e["args"].contains("outcome")) {
            std::string from = e["args"]["from"], sig = e["args"]["signal"], outcome = e["args"]["outcome"];
            bool found = std::any_of(signals.begin(), signals.end(), [&](const std::string &line) {
                return line.rfind(from + " -> ", 0) == 0 && line.find(": " + sig) != std::string::npos &&
                       line.size() >= outcome.size() && line.compare(line.size() - outcome.size(), outcome.size(), outcome) == 0;
            });
            EXPECT_TRUE(found) << e.dump() << "\n" << r.err;
        }
        if (e["ph"] == "s") {
            forks += e["cat"] == "fork";
            signal_flows += e["cat"] == "signal";
            data += e["cat"] == "data";
        }
    }
    EXPECT_EQ(forks, roles.size() - 1) << r.err;
    size_t sent_between = std::count_if(signals.begin(), signals.end(), [](const std::string &line) {
        return line.rfind("P", 0) == 0 && line.find(" -> P") != std::string::npos && line.find("never delivered") == std::string::npos &&
               line.find("had ended") == std::string::npos;
    });
    EXPECT_EQ(signal_flows, sent_between) << r.err;
    EXPECT_GE(data, static_cast<size_t>(c.data_flows)) << r.err;
}
INSTANTIATE_TEST_SUITE_P(Trace, TraceRuns, testing::ValuesIn(trace_cases), case_name);

// Times are microseconds from the start of the command: a sleep of 0.3 s spans about 300000.
TEST(Trace, TimesAreMicroseconds)
{
    NEED_TRACING();
    TempDir dir;
    auto r = run("osserva.x", {.args = {"--trace-event", dir.file("run.json"), "/bin/sleep", "0.3"}, .env = {system_path}});
    ASSERT_TRUE(r.exited(0)) << r.ending() << r.err;
    json d = json::parse(read_file(dir.file("run.json")));
    bool life = false;
    for (const json &e : d["traceEvents"])
        if (e["ph"] == "X" && e["cat"] == "process") {
            life = true;
            EXPECT_GE(e["dur"].get<long long>(), 300000) << e.dump();
            EXPECT_LT(e["dur"].get<long long>(), 10000000 * static_cast<long long>(slowdown())) << e.dump();
        }
    EXPECT_TRUE(life);
}

// The trace of a replayed record is the same every time, and keeps the rules.
TEST(Trace, OfAReplayedRecordIsAlwaysTheSame)
{
    for (const char *name : {"varnet.log", "group.log", "spawn.log", "mistake_hang_write_cycle.log", "mistake_lost_wakeup.log"}) {
        SCOPED_TRACE(name);
        replay::Replay a, b;
        a.feed(replay::fixture(name));
        b.feed(replay::fixture(name));
        std::string trace = osserva::trace_event_document(a.run, a.problems(), a.options(true));
        EXPECT_EQ(trace, osserva::trace_event_document(b.run, b.problems(), b.options(true)));
        expect_well_formed(json::parse(trace));
    }
}

} // namespace
