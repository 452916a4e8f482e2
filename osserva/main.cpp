// osserva.x: runs a command under strace, with its standard input, output and error untouched,
// and tells the story of the run: its processes, the pipes and FIFOs between them, its signals and
// a short timeline (or, with --mermaid, a sequence diagram). The report goes to standard error, or
// into the file named by -o, never into the command's standard output; osserva ends with the
// command's own status, or 128+N when a signal N killed it.
//
// This file reads the options and tells the story in order: engine.cpp takes over what the
// command must get back and starts strace on it, under launcher.cpp (osserva.x itself, run by
// strace as the traced process, which then becomes the command); watcher.cpp reads the record into
// the model as it comes, follows the command and the signals, and says why a command never
// started. At the end, here, the model goes to the renderers asked for: the report, the diagram,
// or with --check the diagnosis's problems alone, and besides it the JSON of --json, the page of
// --html and the trace of --trace-event.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "builder.hpp"
#include "diagnose.hpp"
#include "engine.hpp"
#include "html.hpp"
#include "json.hpp"
#include "launcher.hpp"
#include "mermaid.hpp"
#include "options.hpp"
#include "problem_text.hpp"
#include "report.hpp"
#include "system.hpp"
#include "trace.hpp"
#include "trace_event.hpp"
#include "watcher.hpp"
#include "words.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the options.

constexpr const char *usage_line =
    "usage: osserva.x [OPTION]... [--] COMMAND [ARGS...]\n";

[[noreturn]] void usage()
{
    std::cerr << usage_line;
    exit(status_usage);
}

// Asked for: on standard output, and not an error. Every option is listed here, and the manual
// page (osserva/osserva.1) names each one too.
[[noreturn]] void help()
{
    std::cout << usage_line
              << "Runs COMMAND under strace and, when it has ended, tells on standard error what its\n"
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
                 "  --timeout SECS  end the run as Ctrl-C does if it is still going after SECS seconds\n"
                 "  --              end of the options: the next word is the command\n"
                 "  -h, --help      print this help and end\n"
                 "  --version       print the version and end\n"
                 "\n"
                 "Ends with the command's status, or 128+N when signal N killed it; 2 for wrong options,\n"
                 "123 when strace is too old, 125 when the system does not allow tracing, 126 or 127 when\n"
                 "the command cannot be run or is not found (127 also when strace is not found).\n"
                 "See osserva(1).\n";
    exit(0);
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
            std::cout << "osserva.x (processi) " PROCESSI_VERSION "\n";
            exit(0);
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
                usage();
        } else if (a == "-o" || a == "--json" || a == "--html" || a == "--trace-event" || a == "--timeout") {
            if (++first == argc)
                usage();
            if (a != "--timeout") {
                (a == "-o" ? o.output : a == "--json" ? o.json : a == "--html" ? o.html : o.trace_event) = argv[first];
                continue;
            }
            char *end = nullptr;
            errno = 0;
            o.timeout = strtod(argv[first], &end);
            if (errno || end == argv[first] || *end || !(o.timeout > 0) || o.timeout > 1e9)
                usage();
        } else if (a == "--") {
            first++;
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            usage();
        } else {
            break;
        }
    }
    if (first == argc)
        usage();
    o.command.assign(argv + first, argv + argc);
    return o;
}

// A report file must be writable before the command runs, and must not be the command's own
// input or output, which writing the report would overwrite. It is written (truncated) only when
// the report is: until then the command may read it. Gives whether we created it.
bool check_output(const std::string &path)
{
    struct stat st, standard;
    bool created = false;
    int fd;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            fail(status_usage, path + ": " + strerror(EISDIR));
        for (int n : {0, 1})
            if (S_ISREG(st.st_mode) && fstat(n, &standard) == 0 && standard.st_dev == st.st_dev &&
                standard.st_ino == st.st_ino)
                fail(status_usage, path + ": is the command's standard " + (n ? "output" : "input") +
                                       ": the report would overwrite it");
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } else {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = fd != -1;
    }
    // Writing nothing is refused where writing anything would be (/proc/version, /dev/full).
    if (fd == -1 || write(fd, "", 0) == -1) {
        int error = errno;
        if (created)
            unlink(path.c_str());
        errno = error;
        fail_errno(status_usage, path);
    }
    if (close(fd) == -1)
        fail_errno(status_usage, path);
    return created;
}

// Each file asked for (-o, --json, --html, --trace-event) is checked before the run, as check_output does; two options
// naming one file would each overwrite the other's, so that is refused too. Gives the files we
// created, to be removed when the command never ran.
std::vector<std::string> check_outputs(const Options &o)
{
    std::vector<std::string> created;
    std::vector<std::pair<std::string, struct stat>> seen;
    for (const std::string *path : {&o.output, &o.json, &o.html, &o.trace_event}) {
        if (path->empty())
            continue;
        if (check_output(*path))
            created.push_back(*path);
        struct stat st;
        if (stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode))
            for (const auto &[other, before] : seen)
                if (before.st_dev == st.st_dev && before.st_ino == st.st_ino) {
                    for (const std::string &c : created)
                        unlink(c.c_str());
                    fail(status_usage, *path + ": named twice (also as " + other + "): each form needs a file of its own");
                }
        seen.push_back({*path, st});
    }
    return created;
}

// One of the forms written into the file asked for, replacing what it held.
void write_form(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd == -1)
        fail_errno(1, path + ": the report could not be written");
    if (!write_all(fd, text) || close(fd) == -1)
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

int finish(const Options &o, Watch &w, const std::vector<std::string> &created)
{
    w.parser.finish();
    w.builder.finish();
    const osserva::Run &run = w.builder.run();
    if (!run.started) {
        for (const std::string &path : created)
            unlink(path.c_str());
        return not_started(w);
    }
    std::cerr << w.said;
    osserva::ReportOptions options;
    options.times = o.times;
    options.interrupted = w.asked >= 0;
    options.ended_by = w.ended_by;
    options.all = o.all;
    options.not_understood = w.parser.not_understood();
    options.first_not_understood = w.parser.first_not_understood();
    options.command = osserva::join_args(o.command);
    options.argv = o.command;
    options.color = colored(o);
    // What went wrong is found once, for whichever forms the run is told in. --check: the last
    // section alone, for a script that checks many programs; the status says whether a problem
    // was found, whatever the command's own.
    std::vector<osserva::Problem> problems = osserva::diagnose(run);
    if (!o.json.empty())
        write_form(o.json, osserva::json_document(run, problems, options));
    if (!o.html.empty())
        write_form(o.html, osserva::html_page(run, problems, options));
    if (!o.trace_event.empty())
        write_form(o.trace_event, osserva::trace_event_document(run, problems, options));
    std::string text = o.check   ? osserva::problems_section(run, problems, o.times, options.color) :
                       o.diagram ? osserva::mermaid(run, problems, options) : osserva::report(run, problems, options);
    int fd = 2;
    if (!o.output.empty() && (fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) == -1)
        fail_errno(1, o.output + ": the report could not be written");
    // After the terminal's "^C", on a line of its own.
    if (w.terminal_interrupt && isatty(fd))
        text = "\n" + text;
    if (!write_all(fd, text) || (fd != 2 && close(fd) == -1))
        fail_errno(1, (o.output.empty() ? "standard error" : o.output) + ": the report could not be written");
    // The record stops where the tracer was ended: the command's real end is ours to tell.
    if (run.root() && !run.root()->ended)
        std::cerr << "osserva.x: the tracer (strace) was ended before the command, so the record stops there; "
                     "the command "
                  << (w.command_status > 128 ? "was then killed by " + osserva::signal_name(w.command_status - 128)
                                             : "then exited with status " + std::to_string(w.command_status))
                  << "\n";
    if (o.check)
        return problems.empty() ? 0 : 1;
    return w.command_status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], launch_option) == 0)
        launch(argc, argv);
    Options o = read_options(argc, argv);
    std::string strace = find_strace();
    if (strace.empty())
        fail(127, "strace not found: install it (apt-get install strace)");
    check_version(strace);

    CallerState in = take_over();
    std::vector<std::string> created = check_outputs(o);
    Engine engine = start(o, strace, in);
    int signals = signalfd(-1, &in.taken, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals == -1)
        fail_errno(1, "signalfd");
    Watch w(o, engine, signals);
    w.builder.watcher(getpid());
    // What the command starts with: ours, but for our own, which all close on exec.
    initial_fds(w.builder);
    w.loop();
    return finish(o, w, created);
}
