// Watching: the record as it comes, the command's stops and end, the signals sent to us. The
// record goes line by line through the parser into the model; strace's own messages are kept, but
// for the launcher's line, which names the tracer. osserva takes its signals through a signalfd:
// what the run itself sends is the run's business, what the terminal sends reached the command as
// well, and whatever anyone else sends (a script or a program that started us, whatever its
// process group) is passed on to the command: to the command alone what was sent to osserva
// alone, to the command's group what was sent to osserva's (under job control; else the command
// is in that group and has it already), which a sentinel in osserva's group tells (group.cpp).
// No process is ended for surviving a signal; osserva ends processes only for reasons of its own
// (the time limit, a second interrupt, what the command left running). A command that stops stops
// osserva too, as it would stop a shell's job. A command that never started is told from facts:
// whether strace wrote any record, and whether the system lets osserva trace.
#include "watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "launcher.hpp"
#include "system.hpp"
#include "values.hpp"

namespace {

constexpr double grace_seconds = 2; // from asking the run to end to killing what is left
// One request may come as two signals: GNU timeout sends its signal to its child, then to its own
// process group, which osserva is in; a script may send twice in a row. The same signal from the
// same sender (or a process of its group) this soon after the last is the same request; a person
// who asks again takes longer than this.
constexpr double request_seconds = 0.3;

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

} // namespace

Watch::Watch(const Options &o, const Engine &e, int signals, osserva::Pipeline &pipeline)
    : options_(o), engine_(e), signals_(signals), pipeline_(pipeline)
{
    pipeline_.observe([this](const osserva::Event &ev, const osserva::Call &) { seen(ev); });
    pipeline_.builder().skip_first_exec();
    pipeline_.builder().handler_returns_traced();
    // A FIFO that was there before the run looks like any file in the record: ask the file
    // system, as the open is read, while the path still names it.
    pipeline_.builder().is_fifo = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    };
    // A program that could not start although its file is there: its first bytes say what it
    // needed. Relative paths are the run's, from the folder it starts in.
    char here[4096];
    if (getcwd(here, sizeof here))
        pipeline_.builder().folder(here);
    pipeline_.builder().file_start = [](const std::string &path) -> std::optional<std::string> {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd == -1)
            return std::nullopt;
        char start[256];
        ssize_t n = read(fd, start, sizeof start);
        close(fd);
        return std::string(start, n > 0 ? static_cast<size_t>(n) : 0);
    };
    // A signal from osserva itself is its own, not a stranger's.
    pipeline_.builder().watcher(getpid());
    // What the command starts with: ours, but for our own, which all close on exec.
    initial_fds(pipeline_.builder());
}

void Watch::seen(const osserva::Event &e)
{
    if (e.pid > 0 && static_cast<size_t>(e.pid) < pids_seen_.size())
        pids_seen_[e.pid] = true;
    // A command with the terminal to its own group gets the terminal's Ctrl-C, which osserva
    // does not: the record tells it came (the report then starts after the "^C").
    if (e.kind == osserva::Event::Signal && e.signal == SIGINT && e.source == osserva::Event::Kernel)
        facts_.terminal_interrupt = true;
}

// What has come of the record; with all, until the pipe is empty (not waiting for more).
void Watch::read_record(bool all)
{
    static char buffer[1 << 18];
    for (;;) {
        struct pollfd p = {engine_.record, POLLIN, 0};
        if (!record_open_ || poll(&p, 1, 0) <= 0)
            return;
        ssize_t got = read(engine_.record, buffer, sizeof buffer);
        if (got > 0) {
            facts_.recorded = true;
            pipeline_.feed(buffer, static_cast<size_t>(got));
            // Reading until the pipe is empty can take long while a fast command keeps the
            // record coming: what must be done every turn is done here too.
            if (every_turn_)
                every_turn_();
        } else if (got == 0 || errno != EINTR) {
            record_open_ = false; // the tracer has ended: the record is over
            return;
        }
        if (!all)
            return;
    }
}

// What strace has said up to now (what has come, not waiting for more), but for the launcher's
// line that names the tracer, which is taken out. Only the first such line is the launcher's: it
// writes it before it becomes the command, so it comes before whatever the command may write into
// the same pipe (its tracer's standard error, reached through /proc). The pid in it is what the
// kernel told the launcher (its TracerPid); a later line is strace's message as any other.
void Watch::read_errors()
{
    char buffer[4096];
    struct pollfd p = {engine_.errors, POLLIN, 0};
    while (errors_open_ && poll(&p, 1, 0) > 0) {
        ssize_t got = read(engine_.errors, buffer, sizeof buffer);
        if (got == 0 || (got == -1 && errno != EINTR))
            errors_open_ = false;
        else if (got > 0 && facts_.said.size() < 65536)
            facts_.said.append(buffer, static_cast<size_t>(got));
    }
    if (facts_.launched)
        return;
    size_t at = facts_.said.find(tracer_line);
    size_t end = at == std::string::npos ? at : facts_.said.find('\n', at);
    if (end != std::string::npos) {
        tracer_ = atoi(facts_.said.c_str() + at + strlen(tracer_line));
        facts_.launched = true;
        facts_.said.erase(at, end + 1 - at);
    }
}

// Who traces the run: the launcher says so as it starts, among strace's own messages, where its
// line is taken out. Until that line has come, the command's own tracer, while it is there to ask.
void Watch::learn_tracer()
{
    read_errors();
    if (tracer_ <= 0 && !facts_.command_ended)
        tracer_ = static_cast<int>(status_field(engine_.command, "TracerPid"));
}

// A signal from a process of the run (a "kill 0", a kill of its parent) is the run's business:
// the sender is traced by our tracer, or, gone already or no longer traced, was in the record. A
// process that only shares osserva's process group (the script or the program that started us)
// is not of the run: what it sends is meant for the command.
bool Watch::from_run(int sender)
{
    if (sender <= 0)
        return false;
    learn_tracer();
    if (sender == tracer_)
        return true;
    long traced_by = status_field(sender, "TracerPid");
    if (traced_by > 0 && traced_by == tracer_)
        return true;
    // Alive and traced by no tracer of ours while ours is there: not of the run, whatever pid
    // a process of the run once had.
    if (traced_by >= 0 && tracer_ > 0 && status_field(tracer_, "Pid") == tracer_)
        return false;
    read_record(true);
    return static_cast<size_t>(sender) < pids_seen_.size() && pids_seen_[sender];
}

// Every process of the run that is still there: those the record knows and the command itself,
// each checked to be traced by our tracer (a pid whose end we have not read yet may be another's).
// Gives how many there were, the skipped ones included.
int Watch::kill_run(int sig, bool outside_group_only)
{
    int found = 0;
    read_record(true);
    learn_tracer();
    std::vector<int> pids = pipeline_.live_pids();
    // The command is the record's first process; until its first line is read, it is not there.
    if (!facts_.command_ended && std::find(pids.begin(), pids.end(), engine_.command) == pids.end())
        pids.push_back(engine_.command);
    for (int pid : pids) {
        bool ours = pid == engine_.command ? !facts_.command_ended : tracer_ > 0 && status_field(pid, "TracerPid") == tracer_;
        if (!ours)
            continue;
        found++;
        if (!outside_group_only || getpgid(pid) != getpgrp())
            kill(pid, sig);
    }
    return found;
}

// osserva's own reason to end the run, the time limit: sig to every process of it (but those that
// the terminal reached already), and SIGKILL after two seconds for whatever took no notice.
void Watch::end_run(int sig, const std::string &by, bool from_terminal)
{
    if (ending_ < 0) {
        ending_ = now();
        if (facts_.ended_by.empty()) {
            facts_.ended_by = by;
            facts_.timed_out = true;
        }
    }
    kill_run(sig, from_terminal);
}

// Whether sig from sender repeats the request that came last (see request_seconds), and takes
// note of it as the last. A sender gone already is compared by its pid alone.
bool Watch::same_request(int sig, int sender)
{
    double t = now();
    int group = getpgid(sender);
    bool same = request_at_ >= 0 && t - request_at_ < request_seconds && sig == request_signal_ &&
                (sender == request_sender_ || (group > 0 && group == request_group_));
    request_signal_ = sig;
    request_sender_ = sender;
    request_group_ = group;
    request_at_ = t;
    return same;
}

// A signal for the command, as it would get it without osserva: what the terminal sent, or what
// was sent to osserva's process group, reached it already when it is in that group; under job
// control, what was sent to the group reaches the command's whole group, as it would the job's;
// what was sent to osserva alone goes to the command alone, as sudo does.
void Watch::pass_on(int sig, bool from_terminal, bool to_group)
{
    if (to_group && engine_.own_group)
        kill(-engine_.command, sig);
    else if (!((from_terminal || to_group) && getpgid(engine_.command) == getpgrp()))
        kill(engine_.command, sig);
}

// An interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) not sent by the run. The command gets it as it
// would without osserva (see pass_on), once for each request. Whatever survives it goes on: a
// program may catch it and carry on. Only a second request sent to osserva ends the run by force,
// and says so; once the command has ended, what it left running is ended with it.
void Watch::interrupt(int sig, bool from_terminal, int sender, bool to_group)
{
    if (facts_.interrupted_by == 0)
        facts_.interrupted_by = sig;
    facts_.terminal_interrupt = facts_.terminal_interrupt || (from_terminal && sig == SIGINT);
    bool reached = (from_terminal || to_group) && getpgid(engine_.command) == getpgrp();
    if (facts_.command_ended) {
        if (kill_run(sig, from_terminal || to_group) > 0 && ending_ < 0)
            ending_ = now();
        return;
    }
    if (!from_terminal && same_request(sig, sender))
        return;
    if (!from_terminal && !reached && ++aimed_ == 2) {
        facts_.forced = true;
        facts_.timed_out = false;
        facts_.ended_by = "a second " + osserva::signal_name(sig) + " sent to osserva, which ended the run by force (SIGKILL)";
        std::cerr << "osserva.x: a second " << osserva::signal_name(sig)
                  << " sent to osserva: ending the run by force (SIGKILL)\n";
        if (ending_ < 0)
            ending_ = now() - grace_seconds;
        kill_run(SIGKILL, false);
        return;
    }
    pass_on(sig, from_terminal, to_group);
}

void Watch::take_signal()
{
    struct signalfd_siginfo si;
    if (read(signals_, &si, sizeof si) != static_cast<ssize_t>(sizeof si))
        return;
    int sig = static_cast<int>(si.ssi_signo);
    int sender = static_cast<int>(si.ssi_pid);
    int code = si.ssi_code;
    // The kernel's SIGCHLD tells of our child; one sent with kill is passed on as any other.
    if (sig == SIGCHLD && code != SI_USER && code != SI_QUEUE && code != SI_TKILL) {
        reap();
        return;
    }
    bool from_terminal = code == SI_KERNEL;
    // Our own (a SIGPIPE from writing the report) and the run's are not meant for us.
    if (!from_terminal && (sender == getpid() || from_run(sender)))
        return;
    bool interrupting = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT;
    if (facts_.command_ended && !interrupting)
        return;
    // The SIGCONT that continued osserva after it stopped with the command has done its work
    // already (see follow_stop); any other is passed on, as any signal is.
    if (sig == SIGCONT && continued_) {
        continued_ = false;
        return;
    }
    // kill() to a process group comes as SI_USER, as one to a pid does: the sentinel tells which.
    bool to_group = code == SI_USER && sentinel_.to_group(sig, sender);
    if (interrupting)
        interrupt(sig, from_terminal, sender, to_group);
    else
        pass_on(sig, from_terminal, to_group);
}

// The command has stopped (it stopped itself, Ctrl-Z stopped it, or a stop sent to osserva was
// passed on): osserva stops with the same signal, so that whoever started us sees the job stopped
// (a shell takes the terminal back). Once osserva is continued (fg, or a SIGCONT sent to it
// alone), the command goes on too: a shell's fg continues the whole group, and a command that is
// still stopped then is continued here, so that osserva never waits on a stopped command.
// A command in a group of its own, with the terminal, gives it back to osserva's group first, so
// that the shell sees its job stopped with the terminal where it left it; and gets it again, and
// its group continued, as a shell's fg would.
void Watch::follow_stop(int sig)
{
    if (engine_.terminal != -1)
        tcsetpgrp(engine_.terminal, getpgrp());
    stop_as(sig);
    continued_ = true;
    if (engine_.terminal != -1 && tcgetpgrp(engine_.terminal) == getpgrp())
        tcsetpgrp(engine_.terminal, engine_.command);
    int status;
    pid_t p;
    while ((p = waitpid(engine_.command, &status, WNOHANG | WUNTRACED | WCONTINUED)) > 0 && !WIFCONTINUED(status)) {
        if (!WIFSTOPPED(status)) {
            ended(status);
            return;
        }
    }
    if (p <= 0)
        kill(engine_.own_group ? -engine_.command : engine_.command, SIGCONT);
}

void Watch::ended(int status)
{
    // The terminal comes back to osserva's group, for the report and for whoever started us.
    if (engine_.terminal != -1)
        tcsetpgrp(engine_.terminal, getpgrp());
    facts_.command_ended = true;
    facts_.command_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    facts_.command_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    ended_at_ = now();
}

void Watch::reap()
{
    int status;
    pid_t p;
    while (!facts_.command_ended && (p = waitpid(engine_.command, &status, WNOHANG | WUNTRACED)) != 0) {
        if (p == -1) {
            if (errno == EINTR)
                continue;
            facts_.command_ended = true; // cannot happen with our own child; treated as its end
            return;
        }
        // A SIGSTOP sent to osserva's group stopped osserva, and the sentinel stopped the
        // command's group with it: osserva runs again, so it was continued, and the SIGCONT is
        // passed on as it comes.
        if (WIFSTOPPED(status)) {
            if (!(WSTOPSIG(status) == SIGSTOP && sentinel_.stopped_group()))
                follow_stop(WSTOPSIG(status));
            continue;
        }
        ended(status);
    }
}

Watched Watch::loop()
{
    sentinel_.start(engine_.own_group ? engine_.command : -1);
    while (record_open_ || errors_open_ || !facts_.command_ended) {
        double t = now();
        // The time limit counts from the command's start (its exec in the record, or the
        // launcher's line when nothing traces it), not from strace's own start before it.
        if (options_.timeout > 0 && clock_from_ < 0 && (pipeline_.run().started || (facts_.launched && tracer_ == 0)))
            clock_from_ = t;
        if (options_.timeout > 0 && clock_from_ >= 0 && ending_ < 0 && t - clock_from_ >= options_.timeout) {
            char limit[64];
            snprintf(limit, sizeof limit, "the time limit (--timeout %g)", options_.timeout);
            end_run(SIGINT, limit, false);
        }
        // The command has ended after an interrupt: what it left running is ended with it.
        if (facts_.command_ended && facts_.interrupted_by && !leftovers_asked_) {
            leftovers_asked_ = true;
            if (kill_run(facts_.interrupted_by, facts_.terminal_interrupt) > 0)
                ending_ = now();
        }
        if (ending_ >= 0 && t - ending_ > grace_seconds)
            kill_run(SIGKILL, false);
        if (facts_.command_ended && record_open_ && ending_ < 0 && !told_leftovers_ && t - ended_at_ > 1) {
            told_leftovers_ = true;
            std::cerr << "osserva.x: the command has ended, but processes it started are still running: "
                         "waiting for them (Ctrl-C ends them)\n";
        }
        // The record ends before the command (whose end it has not seen): the tracer was ended.
        if (!record_open_ && !facts_.command_ended && !told_tracer_ && pipeline_.run().started && pipeline_.run().root() &&
            !pipeline_.run().root()->ended) {
            told_tracer_ = true;
            std::cerr << "osserva.x: the tracer (strace) ended before the command: the record stops there; "
                         "waiting for the command to end\n";
        }
        struct pollfd p[3] = {{record_open_ ? engine_.record : -1, POLLIN, 0},
                              {errors_open_ ? engine_.errors : -1, POLLIN, 0},
                              {signals_, POLLIN, 0}};
        int ready = poll(p, 3, 200);
        if (ready == -1 && errno != EINTR)
            fail_errno(1, "poll");
        if (p[2].revents)
            take_signal();
        if (p[1].revents)
            read_errors();
        if (p[0].revents) {
            read_record(false);
            // strace writes each line as it goes: reading every few milliseconds instead of at
            // every line spares it a wake-up per line, and the pipe holds what comes meanwhile.
            struct timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
        }
        reap(); // a SIGCHLD may stand for several changes
        if (every_turn_)
            every_turn_();
    }
    sentinel_.end();
    facts_.interrupted = ending_ >= 0 || facts_.forced || (facts_.interrupted_by && facts_.command_signal);
    return facts_;
}

// The command never ran: the launcher has told why (not found, not executable), or strace could
// not trace it. The record tells which: strace writes into it from the launcher's own exec on,
// so an empty record means strace traced nothing. (The launcher's line is no sign: when strace
// cannot attach, the launcher and the command run on untraced.) Whether strace failed for want of
// permission is then asked of the system, not read from strace's message, which is in the
// user's language.
int not_started(const Watched &w)
{
    if (!w.recorded && !may_trace()) {
        long tracer = status_field(getpid(), "TracerPid");
        if (tracer > 0)
            fail(status_no_tracing, "this process is traced already (by pid " + std::to_string(tracer) +
                                        "), and a process can have only one tracer: osserva cannot watch "
                                        "the command under another tracer (a debugger, strace, osserva)");
        std::cerr << "osserva.x: this system does not allow tracing (strace: ptrace: Operation not permitted).\n"
                     "Allow it with 'sysctl kernel.yama.ptrace_scope=0' (as root), or run the container with "
                     "--cap-add SYS_PTRACE (and a seccomp profile that permits ptrace).\n";
        return status_no_tracing;
    }
    std::cerr << w.said;
    if (w.command_ended && (w.command_status == 126 || w.command_status == 127))
        return w.command_status;
    // strace itself failed before it started the command (it ends by SIGTERM when it cannot
    // make its tracer, say for want of processes under "ulimit -u"): its status is no command's.
    if (!w.launched && w.command_ended) {
        std::cerr << "osserva.x: strace "
                  << (w.command_signal ? "was ended by " + osserva::signal_name(w.command_signal)
                                       : "ended with status " + std::to_string(w.command_status))
                  << " before it started the command: nothing was run\n";
        return 1;
    }
    if (w.said.empty())
        std::cerr << "osserva.x: strace recorded nothing\n";
    return w.command_ended && w.command_status ? w.command_status : 1;
}
