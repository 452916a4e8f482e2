/*
 * Turns a recorded run and the problems found in it into one self-contained HTML page, with its
 * style, script and SVG diagram all inline. A page object renders the five sections as strings,
 * and the timeline section has a diagram object lay out the same run as SVG, which collects its
 * rows before its height is known. Text from the run goes through one escaping function as it
 * enters the markup. What ties the sections together is the role: elements carry the roles they
 * concern in data-roles, the clickable ones carry a single role in data-role, and the script
 * matches the two. Marks beside processes and channels link to the problem paragraphs by their
 * position in the list of problems, so both must walk that list in the same order.
 */
#include "html.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <signal.h>

#include "problem_text.hpp"
#include "words.hpp"

namespace osserva {

namespace {

// The page's only script: a click on a process (its line in the tree, or its column's head in the
// diagram) marks everything that concerns it, a second click clears the marks. The content
// security policy lets in this script alone, by its SHA-256, so that even a byte of the run that
// slipped past the escaping could run nothing; a change to the script needs its new hash here
// (the browser test fails without it: the click would mark nothing).
constexpr const char *script =
    "(function () {\n"
    "  function select(role) {\n"
    "    var on = document.body.getAttribute('data-selected') !== role;\n"
    "    document.body.setAttribute('data-selected', on ? role : '');\n"
    "    document.body.classList.toggle('selecting', on);\n"
    "    document.querySelectorAll('[data-roles]').forEach(function (e) {\n"
    "      e.classList.toggle('highlight', on && e.getAttribute('data-roles').split(' ').indexOf(role) >= 0);\n"
    "    });\n"
    "  }\n"
    "  document.addEventListener('click', function (event) {\n"
    "    var target = event.target.closest('[data-role]');\n"
    "    if (target)\n"
    "      select(target.getAttribute('data-role'));\n"
    "  });\n"
    "})();\n";
constexpr const char *script_hash = "sha256-xKCdX3wJrAlsAu8JMpPyFMNPrmdilb6PiIygR8Da8Xg=";

// The class names here are shared with the markup built below and with the script, which sets
// "selecting" on the body and "highlight" on the elements that match. While a role is selected,
// every element with a data-roles attribute that lacks "highlight" is dimmed, even one whose
// attribute is empty; an element without the attribute keeps its look.
constexpr const char *style =
    "body { font: 14px/1.45 system-ui, sans-serif; margin: 1.5em auto; max-width: 1200px; padding: 0 1em; color: #222; }\n"
    "h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }\n"
    "code, .mono, table.steps td { font-family: ui-monospace, monospace; font-size: 13px; }\n"
    "ul.tree, ul.tree ul { list-style: none; padding-left: 1.5em; } ul.tree { padding-left: 0; }\n"
    ".role { font-weight: bold; color: #066; cursor: pointer; }\n"
    ".good { color: #060; } .bad { color: #b00; } .running { color: #a60; }\n"
    ".mark { color: #b00; font-weight: bold; margin-left: .5em; text-decoration: none; }\n"
    ".channel { margin: .4em 0; } .channel ul { margin: .2em 0; }\n"
    ".problem { border-left: 4px solid #b00; padding: .1em .8em; margin: .6em 0; background: #fff5f5; }\n"
    "table.steps { border-collapse: collapse; } table.steps td { padding: 0 .8em 0 0; vertical-align: top; }\n"
    ".diagram { overflow-x: auto; border: 1px solid #ddd; margin: .5em 0; }\n"
    "svg text { font-family: ui-monospace, monospace; font-size: 12px; }\n"
    "svg .participant { cursor: pointer; }\n"
    "body.selecting [data-roles]:not(.highlight) { opacity: .3; }\n"
    ".highlight { background: #fff3b0; }\n"
    "svg .highlight line, svg .highlight rect, svg .highlight path { stroke-width: 3; }\n"
    "svg .highlight text { font-weight: bold; }\n";

// The value of a data-roles attribute: the roles in role_before's order, each once, with a space
// between. The script splits it at spaces, so a role must not contain one. Callers may pass empty
// names and repeats freely: {"P.1", "", "P.1"} gives "P.1", and an empty list gives an empty
// attribute.
std::string attr_roles(std::vector<std::string> roles)
{
    std::sort(roles.begin(), roles.end(), role_before);
    // std::unique drops only neighbours that are equal, so the sort has to come before it.
    roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
    roles.erase(std::remove(roles.begin(), roles.end(), std::string()), roles.end());
    std::string out;
    for (const std::string &r : roles)
        out += (out.empty() ? "" : " ") + r;
    return html_text(out);
}

// A coordinate as SVG takes it, rounded to a whole number. With no decimals printed, no locale can
// put a decimal comma into an attribute.
std::string number(double x)
{
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%.0f", x);
    return buffer;
}

// A role as the tree and the diagram show it, clickable.
std::string role_span(const std::string &role)
{
    // The click handler looks for the nearest data-role, and its value has to equal a word of
    // data-roles exactly for anything to be marked, so the role goes in unshortened.
    return "<span class=\"role\" data-role=\"" + html_text(role) + "\">" + html_text(role) + "</span>";
}

// ---------------------------------------------------------------------------------------------
// The sequence diagram.

constexpr size_t page_exec_width = 1000;

// In SVG units, but for note_chars, which counts the characters a note over a single column may
// have. Each arrow or note takes one row; head is where the lines of life begin, just below the
// boxes of the column heads.
constexpr double column = 180, margin = 20, head = 46, row = 26, note_chars = 44;

// Good for one drawing: draw() fills columns, and the rows add to body and move y down, so a
// second call on the same object would add to the first. columns must be complete before anything
// is placed, since x() and the diagram's width are worked out from it.
struct Diagram {
    const Run &run;
    const ReportOptions &o;
    std::vector<std::string> columns; // roles, and "alarm" when the alarm sends a signal
    std::string body;
    // The baseline of the next row's text, 66 for the first one; arrow() and note() each move it
    // down by a row.
    double y = head + 20;

    // The middle of a role's column: 20 + 90 = 110 for the first, 290 for the second, 470 for the
    // third.
    double x(const std::string &role) const
    {
        auto at = std::find(columns.begin(), columns.end(), role);
        // A role without a column gets the first column's middle, not an index past the end. That
        // would put it over the wrong process, so the far end of an arrow and the roles of a
        // problem are tested with has() before they are placed.
        size_t i = at == columns.end() ? 0 : static_cast<size_t>(at - columns.begin());
        return margin + column * static_cast<double>(i) + column / 2;
    }
    bool has(const std::string &role) const { return std::find(columns.begin(), columns.end(), role) != columns.end(); }

    // A text cut to one line of the diagram; the whole of it as the element's title.
    static std::string shown(const std::string &words, size_t width)
    {
        // The " [...]" is added after the cut and is not counted in width, so a caller that needs
        // the real length must measure the result, as note() does for its box.
        bool cut = false;
        std::vector<std::string> lines = break_lines(words, width, 1, cut);
        std::string first = lines.empty() ? "" : lines.front();
        return cut ? first + " [...]" : first;
    }

    // kind serves twice, as a class for the colour and in the id of the arrowhead, so it must be
    // one for which draw() defines a marker: fork, signal or data.
    void arrow(const std::string &from, const std::string &to, const std::string &label, const char *kind)
    {
        double x1 = x(from), x2 = x(to);
        // The line stops 6 short of the target's line of life, on the side it comes from, to leave
        // room for the head: from 110 to 290 it ends at 284, from 290 to 110 at 116. When both
        // ends are the same column it runs 6 to the right, so that the head still has a direction.
        double end = x2 + (x2 > x1 ? -6 : 6);
        // The label is cut to the distance it spans, at 7.5 units a character and 4 characters
        // over: neighbouring columns give 180 / 7.5 + 4 = 28. It is cut before it is escaped, so
        // that the cut cannot fall inside an entity such as &amp;.
        body += "<g class=\"arrow " + std::string(kind) + "\" data-roles=\"" + attr_roles({from, to}) + "\"><title>" +
                html_text(label) + "</title><line x1=\"" + number(x1) + "\" y1=\"" + number(y) + "\" x2=\"" + number(end) +
                "\" y2=\"" + number(y) + "\" marker-end=\"url(#head-" + kind + ")\"/><text x=\"" + number((x1 + x2) / 2) +
                "\" y=\"" + number(y - 5) + "\" text-anchor=\"middle\">" +
                html_text(shown(label, static_cast<size_t>(std::abs(x2 - x1) / 7.5) + 4)) + "</text></g>\n";
        y += row;
    }

    void note(const std::vector<std::string> &over, const std::string &words, const char *kind)
    {
        // over must not be empty, as front() is taken unchecked: lay_out_steps() passes one role,
        // and problem_notes() skips a problem that has none left.
        double left = x(over.front()), right = left;
        for (const std::string &r : over) {
            left = std::min(left, x(r));
            right = std::max(right, x(r));
        }
        // As wide as its words, up to a few columns, and never past the diagram's edges.
        double total = margin * 2 + column * static_cast<double>(columns.size());
        // The characters that fit across the whole diagram: one column makes it 220 wide, which
        // gives 26; three make it 580, which gives 75.
        size_t room = static_cast<size_t>(std::max(8.0, (total - 20) / 7.3 - 1));
        // A note may also reach as far as the roles it covers lie apart. In three columns, one
        // over a single role gets 44 characters; one over the first and the third would get 44 +
        // 360 / 7.5 = 92, and is held to the 75 there is room for.
        std::string text = shown(words, std::min(room, static_cast<size_t>(note_chars + (right - left) / 7.5)));
        double width = std::max(60.0, 7.3 * static_cast<double>(text.size()) + 12);
        // std::clamp needs its upper bound to be no less than its lower one, hence the inner max.
        // A box 158 wide in a diagram of 220 may have its middle from 83 to 137; one 220 wide
        // would give 114 and 106, so the upper bound is raised to 114 and the box begins at 4.
        double middle = std::clamp((left + right) / 2, 4 + width / 2, std::max(4 + width / 2, total - 4 - width / 2));
        body += "<g class=\"note " + std::string(kind) + "\" data-roles=\"" + attr_roles(over) + "\"><title>" +
                html_text(words) + "</title><rect x=\"" + number(middle - width / 2) + "\" y=\"" + number(y - 15) +
                "\" width=\"" + number(width) + "\" height=\"20\" rx=\"3\"/><text x=\"" + number(middle) + "\" y=\"" +
                number(y) + "\" text-anchor=\"middle\">" + html_text(text) + "</text></g>\n";
        y += row;
    }

    // The order matters: the columns first, because every position depends on them; then the steps
    // and the problems, which move y down; and only then the height, which the lines of life need
    // to reach the bottom.
    std::string draw(const std::vector<Problem> &problems)
    {
        for (const Process *p : run.processes())
            columns.push_back(p->role);
        Sequence seq = sequence(run, o);
        // Added after the processes, so that their columns stay where they are with or without an
        // alarm.
        if (seq.alarm)
            columns.push_back("alarm");
        lay_out_steps(seq);
        problem_notes(problems);
        double width = margin * 2 + column * static_cast<double>(columns.size()), height = y + 10;
        std::string heads, lines;
        participants(height, heads, lines);
        auto marker = [](const char *kind, const char *colour) {
            return std::string("<marker id=\"head-") + kind + "\" viewBox=\"0 0 10 10\" refX=\"2\" refY=\"5\" " +
                   "markerWidth=\"8\" markerHeight=\"8\" orient=\"auto-start-reverse\"><path d=\"M 0 0 L 10 5 L 0 10 z\" fill=\"" +
                   colour + "\"/></marker>";
        };
        // SVG paints in document order: the lines of life come first, so that the heads, arrows
        // and notes lie over them.
        return "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"the timeline as a sequence diagram\" width=\"" +
               number(width) + "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
               "\">\n<defs>" + marker("fork", "#555") + marker("signal", "#b05000") + marker("data", "#0050b0") +
               "</defs>\n<style>\n"
               ".life { stroke: #bbb; stroke-dasharray: 4 4; }\n"
               ".participant rect { fill: #e8f4f4; stroke: #066; }\n"
               ".arrow line { stroke-width: 1.5; } .arrow.fork line { stroke: #555; } .arrow.signal line { stroke: #b05000; }\n"
               ".arrow.data line { stroke: #0050b0; }\n"
               ".note rect { fill: #fffbe6; stroke: #c9b458; } .note.problem rect { fill: #ffe8e8; stroke: #b00; }\n"
               "</style>\n" +
               lines + heads + body + "</svg>";
    }

    // The steps in the timeline's order: arrows where one process acts on another, notes for the
    // rest. An arrow to a process the diagram lacks is its note instead, or nothing.
    void lay_out_steps(const Sequence &seq)
    {
        // Indexed by the arrow's kind, so the order must follow the values of that enumeration;
        // each name must also have its marker in draw().
        static const char *const styles[] = {"fork", "signal", "data"};
        for (const Mark &m : seq.marks) {
            if (const Arrow *a = std::get_if<Arrow>(&m.what)) {
                if (has(a->far))
                    arrow(a->from, a->to, a->label, styles[a->kind]);
                else if (!a->otherwise.empty())
                    note({m.step->role}, a->otherwise, "step");
            } else {
                // What is not an Arrow is taken to be a Note: with a third alternative in the
                // variant, std::get would throw here.
                note({m.step->role}, std::get<Note>(m.what).text, "step");
            }
        }
    }

    // What went wrong, as a note over the processes it concerns.
    void problem_notes(const std::vector<Problem> &problems)
    {
        for (const Problem &p : problems) {
            std::vector<std::string> roles;
            for (const std::string &r : p.processes())
                if (has(r))
                    roles.push_back(r);
            // A problem with none of its processes in the diagram gets no note; its paragraph in
            // the last section is written all the same.
            if (!roles.empty())
                note(roles, problem_title(run, p), "problem");
        }
    }

    // Each column's head (its role and program) and its line of life.
    void participants(double height, std::string &heads, std::string &lines)
    {
        for (const std::string &c : columns) {
            std::string label = c == "alarm" ? "the alarm" : c;
            // A process that was not found, or that never started a program, leaves program empty,
            // and the head then shows the label alone.
            const Process *p = run.find(c);
            std::string program;
            if (p && !p->execs.empty())
                program = shown(program_name(p->execs.back()), 20);
            // The alarm is not a process: without data-role a click on it selects nothing, and its
            // empty data-roles lets it be dimmed with the rest when a process is selected.
            std::string role_attribute = c == "alarm" ? "" : " data-role=\"" + html_text(c) + "\"";
            lines += "<line class=\"life\" data-roles=\"" + attr_roles({c == "alarm" ? "" : c}) + "\" x1=\"" + number(x(c)) +
                     "\" y1=\"" + number(head) + "\" x2=\"" + number(x(c)) + "\" y2=\"" + number(height - 5) + "\"/>\n";
            // The box is 8 narrower than the column on each side, so neighbours stand 16 apart,
            // and it reaches from 6 down to 42. A label alone sits at 29, near the middle; with a
            // program it moves up to 22 and the program goes below it at 37.
            heads += "<g class=\"participant\"" + role_attribute + " data-roles=\"" + attr_roles({c == "alarm" ? "" : c}) +
                     "\"><rect x=\"" + number(x(c) - column / 2 + 8) + "\" y=\"6\" width=\"" + number(column - 16) +
                     "\" height=\"" + number(head - 10) + "\" rx=\"4\"/><text x=\"" + number(x(c)) + "\" y=\"" +
                     number(program.empty() ? 29 : 22) + "\" text-anchor=\"middle\">" + html_text(label) + "</text>" +
                     (program.empty() ? "" : "<text x=\"" + number(x(c)) + "\" y=\"37\" text-anchor=\"middle\">" +
                                                 html_text(program) + "</text>") +
                     "</g>\n";
        }
    }
};

// ---------------------------------------------------------------------------------------------
// The sections, in the words of the report.

struct Page {
    // These refer to what html_page() was given, so a Page must not outlive that call.
    const Run &run;
    const std::vector<Problem> &problems;
    const ReportOptions &o;

    // Marks of the problems that concern a process, or a channel (-1: none), linked to their paragraphs.
    std::string marks(const std::string &role, int channel) const
    {
        // With a channel of 0 or more, role is ignored and only the problem's channel counts. The
        // links count problems from 1, as the ids in what_went_wrong() do; changing one without
        // the other would send them to the wrong paragraph.
        std::string out;
        for (size_t i = 0; i < problems.size(); i++) {
            std::vector<std::string> roles = problems[i].processes();
            bool about = channel >= 0 ? problems[i].channel() == channel
                                      : std::find(roles.begin(), roles.end(), role) != roles.end();
            if (about)
                out += "<a class=\"mark\" href=\"#problem-" + std::to_string(i + 1) + "\">&#9888; " +
                       html_text(problem_title(run, problems[i])) + "</a>";
        }
        return out;
    }

    // One process as a list item, with its children nested in it by recursion. all is the whole
    // list at every level, and the children are picked from it by their parent's id.
    std::string process_item(const Process &p, const std::vector<const Process *> &all) const
    {
        // Whether it ended is asked first, since a process still running has no outcome to judge;
        // then a killing signal or a status other than 0 makes it bad.
        const char *end = !p.ended ? "running" : p.killed || p.status != 0 ? "bad" : "good";
        std::string out = "<li class=\"process\" id=\"process-" + html_text(p.role) + "\" data-roles=\"" + attr_roles({p.role}) +
                          "\">" + role_span(p.role) + " ";
        if (o.times)
            out += html_text("from " + at(run, p.start) + (p.ended ? " to " + at(run, p.end) : "") + ": ");
        out += "<span class=\"" + std::string(end) + "\">" + html_text(end_text(p)) + "</span>; ";
        std::vector<std::string> facts;
        for (const FailedExec &f : p.failed_execs)
            facts.push_back(failed_exec_text(f));
        // Only an exec that succeeded counts here: a process whose every exec failed has those
        // failures listed and is still said to run its parent's program.
        if (p.execs.empty())
            facts.push_back("runs its parent's program (no exec)");
        // A page has room for more of a program's arguments than a terminal's line, and wraps them.
        for (const Exec &x : p.execs)
            facts.push_back(exec_text(x, page_exec_width));
        if (p.threads)
            facts.push_back("started " + std::to_string(p.threads) + (p.threads == 1 ? " thread" : " threads") +
                            " besides its main one");
        // stops holds the continuations too, as SIGCONT, so stops and continuations are told in
        // the order they were recorded.
        for (int sig : p.stops)
            facts.push_back(sig == SIGCONT ? "continued" : "stopped by " + signal_name(sig));
        for (size_t i = 0; i < facts.size(); i++)
            out += (i ? "; " : "") + std::string("<span class=\"mono\">") + html_text(facts[i]) + "</span>";
        out += marks(p.role, -1);
        std::string children;
        // The test against p itself keeps a process recorded as its own parent from recursing
        // without end.
        for (const Process *c : all)
            if (c->parent == p.id && c != &p)
                children += process_item(*c, all);
        if (!children.empty())
            out += "<ul>" + children + "</ul>";
        return out + "</li>\n";
    }

    std::string processes() const
    {
        std::string out = "<section id=\"processes\"><h2>1. Processes (P is the command, P.1 its first child, P.1.2 the "
                          "second child of P.1)</h2>\n<ul class=\"tree\">\n";
        std::vector<const Process *> all = run.tree();
        // A parent of 0 marks a root; the others are written by process_item() under their
        // parents.
        for (const Process *p : all)
            if (!p->parent)
                out += process_item(*p, all);
        out += "</ul>\n";
        if (run.more_processes)
            out += "<p>... and " + std::to_string(run.more_processes) + " more processes, not listed</p>\n";
        return out + "</section>\n";
    }

    // index must be the channel's place in run.channels: it makes the element's id, and marks()
    // compares it with the channel that a problem names.
    std::string channel_block(size_t index, const Channel &c) const
    {
        std::vector<std::string> roles{c.maker};
        // Each line goes with the roles it concerns, so that a click marks the single line and not
        // just its block. A line that belongs to no process has an empty list and is dimmed by any
        // selection.
        std::vector<std::pair<std::vector<std::string>, std::string>> lines;
        for (const Holding &h : c.holders) {
            roles.push_back(h.role);
            lines.push_back({{h.role}, h.role + " held the " + end_name(h.end) + " as descriptor " + std::to_string(h.fd) +
                                           " when it started " + word_text(h.program)});
        }
        if (c.holders.empty())
            lines.push_back({{}, "no program started holding an end of it"});
        if (c.more_holders)
            lines.push_back({{}, "... and " + std::to_string(c.more_holders) + " more programs started holding an end of it"});
        for (const auto &[role, n] : c.written) {
            roles.push_back(role);
            lines.push_back({{role}, role + " wrote " + bytes_text(n)});
        }
        // The pair holds how many further processes wrote, and the bytes they wrote together;
        // more_read has the same form.
        if (c.more_written.first)
            lines.push_back({{}, "... and " + std::to_string(c.more_written.first) + " more processes wrote " +
                                     bytes_text(c.more_written.second)});
        for (const auto &[role, n] : c.read) {
            roles.push_back(role);
            lines.push_back({{role}, role + " read " + bytes_text(n)});
        }
        if (c.more_read.first)
            lines.push_back({{}, "... and " + std::to_string(c.more_read.first) + " more processes read " +
                                     bytes_text(c.more_read.second)});
        if (c.written.empty() && c.read.empty())
            lines.push_back({{}, "no data went through it"});
        std::string title = channel_name(c) + (c.maker.empty() ? "" : ", made by " + c.maker);
        // A negative read_fd means that there is no pair of descriptors to tell, so the title goes
        // without them.
        if (c.read_fd >= 0)
            title += " (read end " + std::to_string(c.read_fd) + ", write end " + std::to_string(c.write_fd) + ")";
        if (o.times)
            title += " at " + at(run, c.made);
        std::string out = "<div class=\"channel\" id=\"channel-" + std::to_string(index) + "\" data-roles=\"" + attr_roles(roles) +
                          "\"><span class=\"mono\">" + html_text(title) + "</span>" + marks("", static_cast<int>(index)) +
                          "\n<ul>\n";
        for (const auto &[who, text] : lines)
            out += "<li data-roles=\"" + attr_roles(who) + "\" class=\"mono\">" + html_text(text) + "</li>\n";
        return out + "</ul></div>\n";
    }

    std::string channels() const
    {
        std::string out = "<section id=\"channels\"><h2>2. Channels</h2>\n";
        if (run.channels.empty())
            out += "<p>No pipes or FIFOs.</p>\n";
        for (size_t i = 0; i < run.channels.size(); i++)
            out += channel_block(i, run.channels[i]);
        if (run.more_channels)
            out += "<p>... and " + std::to_string(run.more_channels) + " more channels, not listed</p>\n";
        std::vector<std::string> inherited;
        // Each descriptor the run began with maps to what it is and how many programs inherited
        // it. With 3 of 3 programs the line says "every program", with 1 of 1 "the program", and
        // with 2 of 5 "2 of the 5 programs".
        for (const auto &[fd, held] : run.started_with) {
            const auto &[f, programs] = held;
            inherited.push_back("the run started with " + std::to_string(fd) + " open (" + fd_text(run, f) + "): " +
                                (programs == run.programs_started
                                     ? std::string(programs == 1 ? "the program" : "every program") + " it started inherited it"
                                     : std::to_string(programs) + " of the " + std::to_string(run.programs_started) +
                                           " programs it started inherited it"));
        }
        for (const StartedWith &i : run.inherited)
            inherited.push_back(i.role + " started " + word_text(i.program) + " with " + std::to_string(i.fd) + " open (" +
                                fd_text(run, i.what) + ")");
        // The paragraph introduces the list below it, or ends in "none" when there is nothing to
        // list.
        out += "<p>Descriptors that started programs inherited besides 0, 1 and 2:" +
               std::string(inherited.empty() ? " none" : "") + "</p>\n";
        if (!inherited.empty()) {
            out += "<ul>\n";
            for (const std::string &line : inherited)
                out += "<li class=\"mono\">" + html_text(line) + "</li>\n";
            out += "</ul>\n";
        }
        return out + "</section>\n";
    }

    std::string signals() const
    {
        std::string out = "<section id=\"signals\"><h2>3. Signals</h2>\n<ul>\n";
        // Set by the lines really written: a record in child_signals may be passed over below, so
        // a list that is not empty does not yet mean there is something to show.
        bool any = false;
        for (const SignalRecord &s : run.signals) {
            any = true;
            std::string line = signal_text(run, s, o.times);
            // Besides sender and receiver, the roles in got are marked with the line, so that a
            // click on any process that got the signal finds it. A sender or receiver without a
            // role is dropped by attr_roles().
            std::vector<std::string> roles = {s.sender.role, s.receiver.role};
            for (const SignalRecord::Got &g : s.got)
                roles.push_back(g.role);
            out += "<li class=\"mono\" data-roles=\"" + attr_roles(roles) + "\">" +
                   html_text(line) + "</li>\n";
        }
        for (const ChildSignals &c : run.child_signals) {
            // Nothing to tell when SIGCHLD was neither blocked nor delivered to a handler. Blocked
            // is asked first below, because the number of runs then depends on timing and is
            // better not stated as a fact.
            if (!c.blocked && !c.deliveries)
                continue;
            any = true;
            out += "<li class=\"mono\" data-roles=\"" + attr_roles({c.parent}) + "\">" +
                   html_text("the kernel (a child's change of state) -> " + c.parent + ": SIGCHLD: " +
                             (c.blocked ? "its handler runs when SIGCHLD is let in; whether, when and how often depends on timing"
                                        : "its handler ran as its children ended")) +
                   "</li>\n";
        }
        out += "</ul>\n";
        if (!any)
            out += "<p>No signals.</p>\n";
        if (run.more_signals)
            out += "<p>... and " + std::to_string(run.more_signals) + " more signals, not listed</p>\n";
        return out + "</section>\n";
    }

    std::string timeline() const
    {
        // A new Diagram each time, with columns and body empty and y left to its default, as
        // draw() needs them.
        std::string out = "<section id=\"timeline\"><h2>4. Timeline</h2>\n<div class=\"diagram\">\n" +
                          Diagram{run, o, {}, {}}.draw(problems) + "\n</div>\n<table class=\"steps\">\n";
        // told_steps() gives places in run.steps, not the steps themselves.
        for (int i : told_steps(run, o)) {
            const Step &s = run.steps[static_cast<size_t>(i)];
            // The time has a cell of its own only when times are asked for; o.times is the same
            // for the whole table, so its rows keep the same number of cells, three or two.
            out += "<tr data-roles=\"" + attr_roles(step_roles(run, s)) + "\">" + (o.times ? "<td>" + html_text(at(run, s.time)) + "</td>" : "") +
                   "<td>" + role_span(s.role) + "</td><td>" +
                   html_text((s.thread ? "thread " + std::to_string(s.thread) + ": " : "") + step_text(run, s, o.times)) +
                   "</td></tr>\n";
        }
        out += "</table>\n";
        if (run.more_steps)
            out += "<p>... and " + std::to_string(run.more_steps) + " more steps, not shown</p>\n";
        return out + "</section>\n";
    }

    std::string what_went_wrong() const
    {
        std::string out = "<section id=\"problems\"><h2>5. What went wrong</h2>\n";
        if (problems.empty())
            out += "<p class=\"good\">No problems found.</p>\n";
        for (size_t i = 0; i < problems.size(); i++) {
            std::vector<std::string> roles = problems[i].processes();
            // The whole paragraph stands here; the marks and the diagram's notes carry only the
            // problem's title.
            out += "<div class=\"problem\" id=\"problem-" + std::to_string(i + 1) + "\" data-roles=\"" + attr_roles(roles) +
                   "\"><p>" + html_text(problem_paragraph(run, problems[i], o.times)) + "</p></div>\n";
        }
        return out + "</section>\n";
    }
};

} // namespace

// For raw text, and once only: applied twice, "<" would become "&amp;lt;" and show as "&lt;" on
// the page. Both kinds of quote are replaced too, so the result fits in an attribute as well as
// between tags.
std::string html_text(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // The vocabulary has escaped every byte outside UTF-8 already; one that came some other
        // way is escaped the same way, so that the page stays UTF-8.
        if (size_t n = utf8_at(text, i); n != 1) {
            // utf8_at() gives 0 for a byte that starts no valid character, and otherwise the
            // character's length. A lone byte ff becomes the four characters \xff; the two bytes
            // c3 a9 are copied together, and i moves on by one more so that the loop does not meet
            // a9 by itself.
            if (n == 0) {
                char buffer[8];
                // Without the cast, a char that is signed would reach %x as a negative int and
                // print as ffffffff.
                snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(c));
                out += buffer;
            } else {
                out.append(text, i, n);
                i += n - 1;
            }
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string html_page(const Run &run, const std::vector<Problem> &problems, const ReportOptions &o)
{
    Page page{run, problems, o};
    // The command's words go through the vocabulary first, as everywhere: no control byte, and
    // no byte outside UTF-8, reaches the page raw.
    std::string title = "osserva: the run of " + o.command;
    // The policy stands before the style and the script because a policy given in a meta element
    // does not govern what comes before it.
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
                      "script-src '" +
                      std::string(script_hash) + "'\">\n<meta name=\"viewport\" content=\"width=device-width\">\n<title>" +
                      html_text(title) + "</title>\n<style>\n" + style + "</style>\n</head>\n<body>\n<h1>" + html_text(title) +
                      "</h1>\n";
    if (o.interrupted)
        out += "<p>" + html_text("The run was interrupted" + (o.ended_by.empty() ? "" : " by " + o.ended_by) +
                                 ": this is what was recorded until the command was ended.") +
               "</p>\n";
    out += "<p>Click a process (its role in the tree or its column in the diagram) to mark its lines, channels and "
           "arrows; click it again to clear them.</p>\n";
    // The headings carry their numbers, 1 to 5, in the methods themselves, so a change of order
    // here needs new numbers there.
    out += page.processes() + page.channels() + page.signals() + page.timeline() + page.what_went_wrong();
    // A line of the record is raw, so it goes through escaped() before html_text(). It is cut to
    // 100 bytes first, so that the cut cannot split an escape; a shorter line is taken whole.
    if (o.not_understood)
        out += "<p>" + html_text(std::to_string(o.not_understood) + (o.not_understood == 1 ? " line" : " lines") +
                                 " of strace's record not understood, the first: " + escaped(o.first_not_understood.substr(0, 100))) +
               "</p>\n";
    // The browser hashes the exact text between the script tags, so nothing, not even a newline,
    // may be added around script here without changing script_hash.
    return out + "<script>" + script + "</script>\n</body>\n</html>\n";
}

} // namespace osserva
