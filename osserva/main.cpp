// osserva.x: runs a command under strace, with its standard input, output and error untouched,
// and tells the story of the run: its processes, the pipes and FIFOs between them, its signals and
// a short timeline (or, with --mermaid, a sequence diagram). The report goes to standard error, or
// into the file named by -o, never into the command's standard output or error; osserva ends with
// the command's own status, or, when a signal killed the command, by the same signal.
//
// This file reads the options and tells the story in order: engine.cpp takes over what the
// command must get back and starts strace on it, under launcher.cpp (osserva.x itself, run by
// strace as the traced process, which then becomes the command); watcher.cpp feeds the record, as
// it comes, into the run's pipeline (pipeline.cpp: parser, builder, diagnosis), follows the command
// and the signals, and says why a command never started. At the end, here, the model and its
// problems go to the renderers asked for: the report, the diagram, or with --check the problems
// alone, and besides it the JSON of --json, the page of --html and the trace of --trace-event.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "diagnose.hpp"
#include "engine.hpp"
#include "html.hpp"
#include "json.hpp"
#include "launcher.hpp"
#include "mermaid.hpp"
#include "options.hpp"
#include "pipeline.hpp"
#include "problem_text.hpp"
#include "report.hpp"
#include "schedule.hpp"
#include "shake.hpp"
#include "shaker.hpp"
#include "system.hpp"
#include "trace.hpp"
#include "trace_event.hpp"
#include "values.hpp"
#include "watcher.hpp"
#include "words.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the options.

constexpr const char *usage_line =
    "usage: osserva.x [OPTION]... [--] COMMAND [ARGS...]\n";

// A wrong command line: what was wrong in it, naming the word (none when the command is missing),
// then the usage line.
[[noreturn]] void usage(const std::string &wrong = "")
{
    if (!wrong.empty())
        std::cerr << "osserva.x: " << wrong << "\n";
    std::cerr << usage_line;
    exit(status_usage);
}

// Asked for, the help and the version are no error: on standard output, with status 0, or 1 when
// standard output cannot take them (a full disk, closed by the caller).
[[noreturn]] void print_and_end(const std::string &text)
{
    if (!write_all(1, text).done)
        fail_errno(1, "standard output");
    exit(0);
}

// Every option is listed here, and the manual page (osserva/osserva.1) names each one too.
[[noreturn]] void help()
{
    print_and_end(std::string(usage_line) +
                  "Runs COMMAND under strace and, when it has ended, tells on standard error what its\n"
                 "processes did: the processes, the pipes and FIFOs and who held which end, the\n"
                 "signals, and a short timeline. The command keeps its standard input, output and error.\n"
                 "\n"
                 "  --mermaid       tell the run as a Mermaid sequence diagram instead of the report\n"
                 "  --no-times      leave the times out; steps at the same moment in a fixed order\n"
                 "  --all           every step, also the changes of masks and handlers that changed nothing\n"
                 "  --check         print only what went wrong; end with 1 when something did, else 0\n"
                 "  -o FILE         write the report into FILE instead of standard error\n"
                 "  --json FILE     also write the run's facts into FILE as JSON (docs/osserva-json.md)\n"
                 "  --html FILE     also write the run into FILE as a page for a browser\n"
                 "  --trace-event FILE\n"
                 "                  also write the run into FILE as a trace for Perfetto UI\n"
                 "  --color=WHEN    colour the report: auto (on a terminal, unless NO_COLOR is set),\n"
                 "                  always or never\n"
                 "  --timeout SECS  SECS seconds after the command's start, end the run: SIGINT, then SIGKILL\n"
                 "  --shake N       run the command N times (2 to 1000), each under another schedule of short\n"
                 "                  delays, and tell whether the runs gave the same outcome (a race if not);\n"
                 "                  each run's limit is 10 s unless --timeout says otherwise\n"
                 "  --shake-seed S  run under the schedule of seed S (0 to 4294967295) with the full report;\n"
                 "                  with --shake, the seed of its first run\n"
                 "  --              end of the options: the next word is the command\n"
                 "  -h, --help      print this help and end\n"
                 "  --version       print the version and end\n"
                 "\n"
                 "Ends as the command ended: with its status, or, when a signal killed it, by the same\n"
                 "signal once the report is written. 1 when the run could not be recorded or the report\n"
                 "not written, 2 for wrong options, 123 when strace is too old, 125 when the system does\n"
                 "not allow tracing, 126 or 127 when the command cannot be run or is not found (127 also\n"
                 "when strace is not found). See osserva(1).\n");
}

// --shake N and --shake-seed S: a word of digits alone, in range; anything else is refused with
// what the option takes.
void read_shake(Options &o, const std::string &option, const char *word)
{
    bool digits = *word && strspn(word, "0123456789") == strlen(word);
    errno = 0;
    unsigned long long n = digits ? strtoull(word, nullptr, 10) : 0;
    bool shake = option == "--shake";
    if (!digits || errno || (shake ? n < 2 || n > 1000 : n > 4294967295ull))
        fail(status_usage, option + " '" + word + "': " +
                               (shake ? "the number of runs is a whole number from 2 to 1000" :
                                        "a seed is a whole number from 0 to 4294967295"));
    if (shake)
        o.shake = static_cast<int>(n);
    else
        o.seed = static_cast<uint32_t>(n);
}

// --timeout SECS: a decimal number of seconds (digits, a point, an exponent: "2", "0.5", "1e-3"),
// above 0 and at most 1e9; no sign, no space, no hexadecimal, no "inf", which strtod would take.
double read_timeout(const char *word)
{
    const char *c = word;
    size_t whole = strspn(c, "0123456789");
    c += whole;
    size_t fraction = *c == '.' ? strspn(c + 1, "0123456789") : 0;
    if (*c == '.')
        c += 1 + fraction;
    bool number = whole + fraction > 0;
    if (number && (*c == 'e' || *c == 'E')) {
        c += c[1] == '-' || c[1] == '+' ? 2 : 1;
        size_t exponent = strspn(c, "0123456789");
        number = exponent > 0;
        c += exponent;
    }
    errno = 0;
    double seconds = number && !*c ? strtod(word, nullptr) : 0;
    if (!number || *c || errno || !(seconds > 0) || seconds > 1e9)
        usage("--timeout '" + std::string(word) + "': SECS is a number of seconds, in decimal, above 0 and at most 1e9");
    return seconds;
}

// -o, --json, --html and --trace-event name one file each: given twice, one would be lost.
void read_file_option(Options &o, const std::string &option, const char *word)
{
    // An empty word would otherwise stand for standard error, which -o is not; nor does it name a
    // file for the other forms.
    if (!*word)
        fail(status_usage, option + " '': an empty word names no file");
    std::string &path = option == "-o" ? o.output : option == "--json" ? o.json : option == "--html" ? o.html : o.trace_event;
    if (!path.empty())
        fail(status_usage, option + " given twice ('" + path + "' and '" + word + "'): it writes one file");
    path = word;
}

Options read_options(int argc, char **argv)
{
    Options o;
    int first = 1;
    for (; first < argc; first++) {
        std::string a = argv[first];
        if (a == "--mermaid") {
            o.diagram = true;
        } else if (a == "--no-times") {
            o.times = false;
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "-h" || a == "--help") {
            help();
        } else if (a == "--version") {
            print_and_end("osserva.x (processi) " PROCESSI_VERSION "\n");
        } else if (a == "--check") {
            o.check = true;
        } else if (a.rfind("--color=", 0) == 0) {
            std::string when = a.substr(8);
            if (when == "auto")
                o.color = Options::Color::Auto;
            else if (when == "always")
                o.color = Options::Color::Always;
            else if (when == "never")
                o.color = Options::Color::Never;
            else
                usage("'" + a + "': WHEN is auto, always or never");
        } else if (a == "--shake" || a == "--shake-seed" || a == "-o" || a == "--json" || a == "--html" ||
                   a == "--trace-event" || a == "--timeout") {
            if (++first == argc)
                usage("option '" + a + "' needs a value");
            if (a == "--timeout")
                o.timeout = read_timeout(argv[first]);
            else if (a == "--shake" || a == "--shake-seed")
                read_shake(o, a, argv[first]);
            else
                read_file_option(o, a, argv[first]);
        } else if (a == "--") {
            first++;
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            usage("unknown option '" + a + "'");
        } else {
            break;
        }
    }
    if (first == argc)
        usage();
    // A shake's seeds follow each other from the first: they must not go past the last one.
    if (o.shake && o.seed && *o.seed + static_cast<uint64_t>(o.shake) - 1 > 4294967295ull)
        fail(status_usage, "--shake-seed " + std::to_string(*o.seed) + " with --shake " + std::to_string(o.shake) +
                               ": the seeds of the runs would go past 4294967295 (the first can be at most " +
                               std::to_string(4294967296ull - static_cast<uint64_t>(o.shake)) + ")");
    if (o.shake && (o.diagram || !o.json.empty() || !o.html.empty() || !o.trace_event.empty()))
        fail(status_usage, "--shake tells its runs in a report of its own; --mermaid, --json, --html and --trace-event "
                           "tell one run: replay one with --shake-seed S");
    // A build made where the JSON library was missing has no writer for these two forms.
    if (!OSSERVA_JSON && (!o.json.empty() || !o.trace_event.empty()))
        fail(status_usage, std::string(o.json.empty() ? "--trace-event" : "--json") +
                               " needs nlohmann's JSON headers, which this build of osserva was made without: "
                               "install them (Debian package nlohmann-json3-dev) and build again");
    o.command.assign(argv + first, argv + argc);
    return o;
}

// Whether st is what descriptor fd has open: the same regular file, or, for the command's
// standard input and output, the same pipe, FIFO or terminal, into which the report would mix.
bool is_standard(const struct stat &st, int fd)
{
    struct stat standard;
    if (fstat(fd, &standard) == -1 || standard.st_dev != st.st_dev || standard.st_ino != st.st_ino)
        return false;
    return S_ISREG(st.st_mode) || (fd < 2 && (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd))));
}

// Where the report goes with -o: whether we created the file (a run that never starts removes
// it), and a FIFO's descriptor, held open from before the run.
struct ReportFile {
    bool created = false;
    int fd = -1;
};

// A FIFO's reader may come later: the open waits for one. A blocked open would hold off every
// signal that osserva takes, so it is tried without blocking, and between tries the signals are
// read: one that would end osserva ends the wait, and osserva, saying so.
int open_fifo(const std::string &path, const sigset_t &taken)
{
    int signals = signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals == -1)
        fail_errno(1, "signalfd");
    int fd;
    while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) == -1 && errno == ENXIO) {
        struct pollfd p = {signals, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        if (int sig = taken_signal(signals)) {
            std::cerr << "osserva.x: " << path << ": interrupted by " << osserva::signal_name(sig)
                      << " while waiting for a reader of the FIFO\n";
            end_by_signal(sig);
        }
    }
    int error = errno;
    close(signals);
    errno = error;
    return fd;
}

// A report file must be writable before the command runs, and must not be the command's own
// input, output or error, which writing the report would overwrite or mix into. A file is
// written (truncated) only when the report is: until then the command may read it. A FIFO is
// opened now and held: opened and closed again, it would give its reader an end of file.
ReportFile check_output(const std::string &path, const sigset_t &taken)
{
    struct stat st;
    ReportFile report;
    int fd;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            fail(status_usage, path + ": " + strerror(EISDIR));
        // Output first: on a terminal, 0 is the same one.
        for (int n : {1, 2, 0})
            if (is_standard(st, n))
                fail(status_usage, path + ": is the command's standard " + (n == 0 ? "input" : n == 1 ? "output" : "error") +
                                       (S_ISREG(st.st_mode) ? ": the report would overwrite it" : ": the report would mix into it"));
        fd = S_ISFIFO(st.st_mode) ? open_fifo(path, taken) : open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd != -1 && S_ISFIFO(st.st_mode))
            report.fd = fd;
    } else {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        report.created = fd != -1;
    }
    // Writing nothing is refused where writing anything would be (/proc/version, /dev/full).
    if (fd == -1 || write(fd, "", 0) == -1) {
        int error = errno;
        if (report.created)
            unlink(path.c_str());
        errno = error;
        fail_errno(status_usage, path);
    }
    if (report.fd == -1 && close(fd) == -1)
        fail_errno(status_usage, path);
    return report;
}

// The files asked for (-o, --json, --html, --trace-event): those we created, to be removed when
// the command never ran, and the FIFOs among them, held open from before the run.
struct Outputs {
    std::vector<std::string> created;
    std::vector<std::pair<std::string, int>> held;

    int fd_of(const std::string &path) const
    {
        for (const auto &[held_path, fd] : held)
            if (held_path == path)
                return fd;
        return -1;
    }
};

// Each file asked for is checked before the run, as check_output does; two options naming one
// file would each overwrite the other's, so that is refused too.
Outputs check_outputs(const Options &o, const sigset_t &taken)
{
    Outputs files;
    std::vector<std::pair<std::string, struct stat>> seen;
    for (const std::string *path : {&o.output, &o.json, &o.html, &o.trace_event}) {
        if (path->empty())
            continue;
        struct stat st;
        bool there = stat(path->c_str(), &st) == 0;
        if (there)
            for (const auto &[other, before] : seen)
                if (before.st_dev == st.st_dev && before.st_ino == st.st_ino) {
                    for (const std::string &c : files.created)
                        unlink(c.c_str());
                    fail(status_usage, *path + ": named twice (also as " + other + "): each form needs a file of its own");
                }
        ReportFile file = check_output(*path, taken);
        if (file.created)
            files.created.push_back(*path);
        if (file.fd != -1)
            files.held.push_back({*path, file.fd});
        if (there || stat(path->c_str(), &st) == 0)
            seen.push_back({*path, st});
    }
    return files;
}

// One of the forms written into the file asked for (a FIFO's held descriptor, or the file opened
// now, replacing what it held); a reader that does not read holds it only until a signal that
// would end osserva comes.
void write_form(const std::string &path, int held, const std::string &text, int signals)
{
    int fd = held != -1 ? held : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd == -1)
        fail_errno(1, path + ": the report could not be written");
    Waited written = write_all(fd, text, signals);
    if (written.signal) {
        std::cerr << "osserva.x: " << path << ": the report could not be written: interrupted by "
                  << osserva::signal_name(written.signal) << "\n";
        end_by_signal(written.signal);
    }
    if (!written.done || close(fd) == -1)
        fail_errno(1, path + ": the report could not be written");
}

// Whether the text report is coloured: asked for, or left to us and going to a terminal that
// the user has not asked to keep plain (NO_COLOR set to anything, or a terminal that knows no
// colours).
bool colored(const Options &o)
{
    if (o.color != Options::Color::Auto)
        return o.color == Options::Color::Always;
    const char *no_color = getenv("NO_COLOR"), *term = getenv("TERM");
    if ((no_color && *no_color) || (term && strcmp(term, "dumb") == 0))
        return false;
    return o.output.empty() && isatty(2);
}

// ---------------------------------------------------------------------------------------------
// Ending: the report and the command's status, or why the command never ran.

// The set-user-ID and set-group-ID programs that the run started and that would have run with
// more privileges bare: under a tracer, and with the "no new privileges" of strace's
// --seccomp-bpf, the kernel starts them with their caller's. (A folder mounted nosuid gives none
// either way.) The files are asked as they are now, once the run is over.
std::vector<std::string> unprivileged(const osserva::Run &run)
{
    std::vector<std::string> programs;
    for (const osserva::Process *p : run.processes())
        for (const osserva::Exec &x : p->execs) {
            struct stat st;
            struct statvfs mount;
            const std::string &path = x.path.text;
            if (x.path.cut || stat(path.c_str(), &st) == -1 || !S_ISREG(st.st_mode) ||
                statvfs(path.c_str(), &mount) == -1 || (mount.f_flag & ST_NOSUID))
                continue;
            bool gains = ((st.st_mode & S_ISUID) && st.st_uid != geteuid()) ||
                         ((st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP) && st.st_gid != getegid());
            if (gains && std::find(programs.begin(), programs.end(), path) == programs.end())
                programs.push_back(path);
        }
    return programs;
}

// The report into where it was asked for: standard error, a FIFO held open since before the run,
// or the file opened now.
void write_report(const Options &o, const Outputs &files, std::string text, int signals, bool terminal_interrupt,
                  int command_signal = 0)
{
    int fd = o.output.empty() ? 2 : files.fd_of(o.output);
    if (!o.output.empty() && fd == -1 && (fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) == -1)
        fail_errno(1, o.output + ": the report could not be written");
    // After the terminal's "^C", on a line of its own.
    if (terminal_interrupt && isatty(fd))
        text = "\n" + text;
    std::string where = o.output.empty() ? "standard error" : o.output;
    // A reader that does not read (a full pipe, a FIFO's reader gone to sleep) holds the report
    // only until a signal that would end osserva comes; it ends osserva by that signal, saying so
    // where it still can (not on the standard error that is full).
    Waited written = write_all(fd, text, signals);
    if (written.signal) {
        if (fd != 2)
            std::cerr << "osserva.x: " << where << ": the report could not be written: interrupted by "
                      << osserva::signal_name(written.signal) << "\n";
        end_by_signal(written.signal);
    }
    // The reader has gone: a command that died of SIGPIPE into the same reader ("2>&1 | head")
    // is ended as it was, and osserva with it, saying so where it still can.
    if (!written.done && errno == EPIPE && command_signal == SIGPIPE) {
        if (fd != 2)
            std::cerr << "osserva.x: " << where << ": the report was cut: its reader has gone\n";
        end_by_signal(SIGPIPE);
    }
    if (!written.done || (fd != 2 && close(fd) == -1))
        fail_errno(1, where + ": the report could not be written");
}

// A replay of one schedule of a shake says first what its delays were and which steps they held.
std::string schedule_preface(const Options &o, const osserva::Run &run, const osserva::Tape &tape)
{
    if (!o.seed)
        return "";
    std::string text = "Under the schedule of seed " + std::to_string(*o.seed) + ": " +
                       osserva::schedule_text(osserva::schedule_for(*o.seed));
    std::vector<std::string> held;
    size_t more = 0;
    for (const osserva::Moment &m : tape.moments(run))
        if (m.delayed && held.size() < 6)
            held.push_back(m.role + " " + osserva::moment_words(m) + osserva::when(run, m.time, o.times));
        else if (m.delayed)
            more++;
    if (more)
        held.push_back(std::to_string(more) + " more");
    text += held.empty() ? "; it held none of the steps osserva tells." : "; it held: " + osserva::list_text(held) + ".";
    return osserva::fold(text, osserva::line_width) + "\n";
}

int finish(const Options &o, const Watched &w, osserva::Pipeline &pipeline, const Outputs &files,
           const osserva::Tape &tape, int signals)
{
    pipeline.finish();
    const osserva::Run &run = pipeline.run();
    if (!run.started) {
        for (const std::string &path : files.created)
            unlink(path.c_str());
        return not_started(w);
    }
    std::cerr << w.said;
    osserva::ReportOptions options;
    options.times = o.times;
    options.interrupted = w.interrupted;
    options.ended_by = w.ended_by;
    options.all = o.all;
    options.not_understood = pipeline.not_understood();
    options.first_not_understood = pipeline.first_not_understood();
    options.command = osserva::join_args(o.command);
    options.unprivileged = unprivileged(run);
    options.argv = o.command;
    options.color = colored(o);
    // What went wrong was found once, by the pipeline, for whichever forms the run is told in.
    // --check: the last section alone, for a script that checks many programs; the status says
    // whether a problem was found, whatever the command's own.
    const std::vector<osserva::Problem> &problems = pipeline.problems();
    if (!o.json.empty())
        write_form(o.json, files.fd_of(o.json), osserva::json_document(run, problems, options), signals);
    if (!o.html.empty())
        write_form(o.html, files.fd_of(o.html), osserva::html_page(run, problems, options), signals);
    if (!o.trace_event.empty())
        write_form(o.trace_event, files.fd_of(o.trace_event), osserva::trace_event_document(run, problems, options), signals);
    std::string text = o.check   ? osserva::problems_section(run, problems, o.times, options.color) :
                       o.diagram ? osserva::mermaid(run, problems, options) : osserva::report(run, problems, options);
    if (!o.check && !o.diagram)
        text = schedule_preface(o, run, tape) + text;
    write_report(o, files, text, signals, w.terminal_interrupt, w.command_signal);
    // The record stops where the tracer was ended: the command's real end is ours to tell.
    if (run.root() && !run.root()->ended)
        std::cerr << "osserva.x: the tracer (strace) was ended before the command, so the record stops there; "
                     "the command "
                  << (w.command_status > 128 ? "was then killed by " + osserva::signal_name(w.command_status - 128)
                                             : "then exited with status " + std::to_string(w.command_status))
                  << "\n";
    if (o.check)
        return problems.empty() ? 0 : 1;
    if (w.command_signal)
        end_by_signal(w.command_signal);
    return w.command_status;
}

// A shake's report, and its status: with --check, whether the runs differed; else the command's
// in the most common outcome. Stopped by an interrupt, it tells the runs it had and ends by it.
int finish_shake(const Options &o, const Shaken &s, const Outputs &files, int signals)
{
    if (s.not_started) {
        for (const std::string &path : files.created)
            unlink(path.c_str());
        return s.status;
    }
    write_report(o, files, osserva::shake_text(s.report, colored(o)), signals, s.interrupt == SIGINT);
    if (s.interrupt)
        end_by_signal(s.interrupt);
    if (o.check)
        return s.report.findings.groups.size() > 1 ? 1 : 0;
    return s.status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], launch_option) == 0)
        launch(argc, argv);
    Options o = read_options(argc, argv);
    // First what the command must get back: 0, 1 and 2 are ours to fill before any descriptor of
    // our own is made (the version check's pipe would land on a closed 0 and 1).
    CallerState in = take_over();
    std::string strace = find_strace();
    if (strace.empty())
        fail(127, "strace not found: install it (apt-get install strace)");
    check_version(strace);
    check_not_traced();
    Outputs files = check_outputs(o, in.taken);
    // The signalfd comes after strace's start, as few descriptors as may be held then (a caller's
    // low limit of open files counts them); a shake needs it from before its first run.
    auto take_signals = [&in] {
        int fd = signalfd(-1, &in.taken, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd == -1)
            fail_errno(1, "signalfd");
        return fd;
    };
    if (o.shake) {
        int signals = take_signals();
        return finish_shake(o, shake(o, strace, in, signals), files, signals);
    }
    if (o.seed)
        o.inject = osserva::inject_options(osserva::schedule_for(*o.seed));
    Engine engine = start(o, strace, in);
    int signals = take_signals();
    osserva::Pipeline pipeline;
    Watch w(o, engine, signals, pipeline);
    osserva::Tape tape;
    // A replay of one schedule of a shake tells which steps its delays held.
    if (o.seed) {
        tape.schedule = osserva::schedule_for(*o.seed);
        pipeline.observe([&tape](const osserva::Event &e, const osserva::Call &c) { tape.seen(e, c); });
    }
    Watched watched = w.loop();
    return finish(o, watched, pipeline, files, tape, signals);
}
