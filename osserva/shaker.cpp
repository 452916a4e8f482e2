// A shake, run by run. Before each run, osserva puts the run's own standard input, output and
// error on its 0, 1 and 2 for strace and the command to inherit, and takes its own back as soon as
// strace has started: whatever osserva says meanwhile goes where it always goes. Each run's
// output file is read once the run is over and then closed, so a shake leaves nothing behind.
#include "shaker.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "pipeline.hpp"
#include "schedule.hpp"
#include "system.hpp"
#include "watcher.hpp"
#include "words.hpp"

namespace {

// A run whose time limit was not given gets this one: a shake must not wait for ever on a run
// that hangs, and a hang is one of the outcomes it looks for.
constexpr double default_timeout = 10;
// What standard input may hold to be given to every run again.
constexpr size_t most_input = 64 << 20;

int memory_file(const char *name)
{
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd == -1)
        fail_errno(1, "memfd_create");
    return fd;
}

// What a run's standard output keeps: its first bytes, as many as are compared; the rest is
// only counted.
constexpr off_t most_compared = 16 << 20;

// A run's output file holds only its first bytes: the pages past them are given back to the
// system as the run writes (a hole reads as nothing, and the file keeps its size, which counts
// every byte written). Without this, a command that writes as fast as it can (yes) would hold
// hundreds of megabytes in every run. Each hole starts where the last one ended, once a few
// megabytes more have come.
struct Kept {
    int fd;
    off_t freed_to; // from the first byte not kept: what is past it is a hole
};

void keep_first(Kept &k)
{
    constexpr off_t step = 4 << 20;
    struct stat st;
    if (fstat(k.fd, &st) == -1 || st.st_size < k.freed_to + step)
        return;
    if (fallocate(k.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, k.freed_to, st.st_size - k.freed_to) == 0)
        k.freed_to = st.st_size;
}

// The first bytes of a file of ours, as many as are kept and compared.
std::string contents(int fd)
{
    std::string text;
    char buffer[65536];
    ssize_t n;
    off_t at = 0;
    while (at < most_compared && (n = pread(fd, buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// Where every run reads its standard input from its start: the caller's own file, opened anew at
// the offset it had; a pipe's or a socket's bytes, read once into a file of ours (the shake waits
// for their end, but a signal that would end osserva ends the wait); nothing, from a terminal,
// which the runs cannot all read. -1: the caller's 0 as it is (closed when the caller had it so).
struct Input {
    int file = -1;
    off_t offset = 0;
};

Input take_input(const CallerState &in, int signals)
{
    Input input;
    struct stat st;
    if (in.closed[0] || fstat(0, &st) == -1)
        return input;
    if (isatty(0)) {
        if ((input.file = open("/dev/null", O_RDONLY | O_CLOEXEC)) == -1)
            fail_errno(1, "/dev/null");
        return input;
    }
    if (S_ISREG(st.st_mode)) {
        input.file = fcntl(0, F_DUPFD_CLOEXEC, 3);
        input.offset = lseek(0, 0, SEEK_CUR);
        if (input.file == -1 || input.offset == -1)
            fail_errno(1, "standard input");
        return input;
    }
    input.file = memory_file("osserva-in");
    char buffer[65536];
    size_t total = 0;
    for (;;) {
        struct pollfd p[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(p, 2, -1) == -1 && errno != EINTR)
            fail_errno(1, "poll");
        if (p[1].revents)
            if (int sig = taken_signal(signals))
                end_by_signal(sig);
        if (!p[0].revents)
            continue;
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n == -1) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fail_errno(1, "standard input");
        }
        total += static_cast<size_t>(n);
        if (total > most_input)
            fail(status_usage, "standard input: more than " + std::to_string(most_input >> 20) +
                                   " MiB, too much to give to every run of a shake");
        if (write_all(input.file, std::string(buffer, static_cast<size_t>(n))).done == false)
            fail_errno(1, "standard input");
    }
    return input;
}

// This run's standard input, from its start.
int run_input(const Input &input)
{
    if (input.file == -1)
        return -1;
    int fd = open(("/proc/self/fd/" + std::to_string(input.file)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1 || lseek(fd, input.offset, SEEK_SET) == -1)
        fail_errno(1, "standard input");
    return fd;
}

// Puts fd on target for strace to inherit (a copy, open across exec), or leaves target alone.
void put(int fd, int target)
{
    if (fd != -1 && dup2(fd, target) == -1)
        fail_errno(1, "dup2");
}

void progress(int fd, const std::string &text)
{
    if (fd != -1)
        write_all(fd, text);
}

} // namespace

uint32_t fresh_seed()
{
    uint32_t seed;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == sizeof seed)
        return seed % 1000000;
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint32_t>(t.tv_nsec ^ getpid()) % 1000000;
}

namespace {

// What every run of a shake shares: the options, strace, the caller's state (its terminal under
// its saved number), osserva's own 0, 1 and 2 kept apart, the input, osserva's signals.
struct Stage {
    const Options &options;
    const std::string &strace;
    const CallerState &in;
    CallerState caller;
    int saved[3] = {-1, -1, -1};
    Input input;
    int signals = -1;
    double timeout = 0;
};

// How one run went: its outcome, or why the shake cannot go on (the command never started, or
// an interrupt that was not the run's own time limit cut it short, so it is no outcome).
struct Ran {
    osserva::ShakenRun shaken;
    std::vector<osserva::Moment> moments;
    bool not_started = false;
    int status = 0;     // not_started: osserva's status, as for one run
    int interrupt = 0;
};

Ran run_once(const Stage &stage, uint32_t seed)
{
    Ran ran;
    osserva::Schedule schedule = osserva::schedule_for(seed);
    Options run_options = stage.options;
    run_options.timeout = stage.timeout;
    run_options.inject = osserva::inject_options(schedule);
    int stdin_file = run_input(stage.input);
    int out = memory_file("osserva-out"), err = memory_file("osserva-err");
    say_failures_on(stage.saved[2]);
    put(stdin_file, 0);
    if (!stage.in.closed[1])
        put(out, 1);
    if (!stage.in.closed[2])
        put(err, 2);
    Engine engine = start(run_options, stage.strace, stage.caller);
    osserva::Pipeline pipeline;
    Watch watch(run_options, engine, stage.signals, pipeline);
    osserva::Tape tape;
    tape.schedule = schedule;
    tape.names = {{"/memfd:osserva-out", "standard output"}, {"/memfd:osserva-err", "standard error"}};
    pipeline.observe([&tape](const osserva::Event &e, const osserva::Call &c) { tape.seen(e, c); });
    for (int fd = 0; fd < 3; fd++)
        put(stage.saved[fd], fd);
    say_failures_on(-1);
    // Standard error is never compared: none of it is kept.
    Kept kept_out{out, most_compared}, kept_err{err, 0};
    watch.every_turn([&kept_out, &kept_err] {
        keep_first(kept_out);
        keep_first(kept_err);
    });
    Watched w = watch.loop();
    pipeline.finish();
    for (int fd : {engine.record, engine.errors, stdin_file, err})
        if (fd != -1)
            close(fd);
    const osserva::Run &run = pipeline.run();
    bool timed_out = w.timed_out;
    // An end from outside may come at any moment, also while strace starts the next run (timeout
    // signals its whole process group, strace with it): the shake ends then, with the runs done.
    if ((w.interrupted_by || w.terminal_interrupt || w.forced) && !timed_out) {
        ran.interrupt = w.interrupted_by ? w.interrupted_by : SIGINT;
    } else if (!run.started) {
        ran.not_started = true;
        ran.status = not_started(w);
    } else {
        ran.shaken.seed = seed;
        ran.shaken.status = w.command_status;
        std::string output = contents(out);
        struct stat st;
        ran.shaken.output_kept = static_cast<long>(output.size());
        ran.shaken.output_written = fstat(out, &st) == 0 ? static_cast<long>(st.st_size) : ran.shaken.output_kept;
        ran.moments = tape.moments(run, output);
        ran.shaken.outcome = osserva::outcome_of(run, pipeline.problems(), output, ran.moments, timed_out);
    }
    close(out);
    return ran;
}

} // namespace

Shaken shake(const Options &o, const std::string &strace, const CallerState &in, int signals)
{
    Shaken result;
    osserva::ShakeReport &r = result.report;
    r.command = osserva::join_args(o.command);
    r.asked = o.shake;
    r.timeout = o.timeout > 0 ? o.timeout : default_timeout;
    char limit[64];
    snprintf(limit, sizeof limit, " --timeout %g", r.timeout);
    r.program = std::string("osserva.x") + limit;
    Stage stage{o, strace, in, in, {-1, -1, -1}, take_input(in, signals), signals, r.timeout};
    // Our own 0, 1 and 2, kept apart while each run's are in their place.
    for (int fd = 0; fd < 3; fd++)
        if (!in.closed[fd] && (stage.saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3)) == -1)
            fail_errno(1, "fcntl");
    // The terminal that the command's group is given, under job control, is ours under its saved
    // number: 0, 1 and 2 hold each run's own files while strace starts.
    if (stage.caller.terminal != -1)
        stage.caller.terminal = stage.saved[stage.caller.terminal];
    // Run k of N, on a terminal only: a redirected standard error gets the report alone.
    int terminal = stage.saved[2] != -1 && isatty(stage.saved[2]) ? stage.saved[2] : -1;
    uint32_t first = o.seed ? *o.seed : fresh_seed();
    for (int k = 0; k < o.shake; k++) {
        progress(terminal, "\rosserva.x: shake: run " + std::to_string(k + 1) + " of " + std::to_string(o.shake) + "\033[K");
        Ran ran = run_once(stage, first + static_cast<uint32_t>(k));
        if (ran.not_started) {
            progress(terminal, "\r\033[K");
            result.not_started = true;
            result.status = ran.status;
            return result;
        }
        if (ran.interrupt) {
            result.interrupt = ran.interrupt;
            r.stopped_by = "stopped by " + osserva::signal_name(ran.interrupt);
            break;
        }
        // The steps are kept only for the first run of each outcome: those are the runs compared.
        bool new_outcome = true;
        for (const osserva::ShakenRun &earlier : r.runs)
            new_outcome = new_outcome && !(earlier.outcome == ran.shaken.outcome);
        if (new_outcome)
            ran.shaken.moments = std::move(ran.moments);
        r.runs.push_back(std::move(ran.shaken));
    }
    progress(terminal, "\r\033[K");
    for (int fd : {stage.saved[0], stage.saved[1], stage.saved[2], stage.input.file})
        if (fd != -1)
            close(fd);
    // The runs are compared once, here; the report only words what was found.
    r.findings = osserva::findings_of(r.runs);
    result.status = r.findings.groups.empty() ? 1 : r.runs[r.findings.groups[0][0]].status;
    return result;
}
