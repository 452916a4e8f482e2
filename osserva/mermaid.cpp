#include "mermaid.hpp"

#include <algorithm>

#include "problem_text.hpp"
#include "words.hpp"

namespace osserva {

namespace {

// How wide a note or a message may grow, and how many lines it may take, before it is cut: a
// diagram as wide as an exec of a thousand arguments renders nowhere.
constexpr size_t note_width = 60;
constexpr size_t note_lines = 3;

// A participant's name in the diagram's own syntax: "P.1" is written P_1 and shown as P.1.
std::string id(const std::string &role)
{
    std::string out = role;
    std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

// Text as Mermaid reads it back unchanged: ';' would end the statement and '#' begin an entity
// code, '<', '>' and '&' would be taken for markup when the diagram is drawn, "\n" for a line
// break and "%%" for a directive or a comment, so each is written as its entity code. The words
// come from the shared vocabulary, which has already escaped every control byte: no newline can
// reach the diagram.
std::string encode(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case ';': out += "#59;"; break;
        case '#': out += "#35;"; break;
        case '<': out += "#60;"; break;
        case '>': out += "#62;"; break;
        case '&': out += "#38;"; break;
        case '\\': out += "#92;"; break;
        case '%': out += "#37;"; break;
        default: out += c;
        }
    }
    return out;
}

// A text as a note or a message says it: broken at spaces into lines of about note_width columns
// (Mermaid's "<br>"), and cut, marked "[...]", past note_lines lines.
std::string text(const std::string &words)
{
    bool cut = false;
    std::vector<std::string> lines = break_lines(words, note_width, note_lines, cut);
    if (cut)
        lines.back() += " [...]";
    std::string out;
    for (const std::string &line : lines)
        out += (out.empty() ? "" : "<br>") + encode(line);
    return out;
}

// What a process runs, for its participant: the names of its programs ("wc"; "sh, true" for a
// shell that ends in an exec), none for a child that runs its parent's program.
std::string programs(const Process &p)
{
    std::vector<std::string> names;
    for (const Exec &x : p.execs) {
        std::string shown = program_name(x);
        if (std::find(names.begin(), names.end(), shown) == names.end())
            names.push_back(shown);
    }
    std::string out;
    for (size_t i = 0; i < names.size() && i < 3; i++)
        out += (i == 0 ? " " : ", ") + names[i];
    return names.size() > 3 ? out + ", ..." : out;
}

} // namespace

std::string mermaid(const Run &run, const std::vector<Problem> &problems, const ReportOptions &o)
{
    std::string out = "sequenceDiagram\n";
    for (const Process *p : run.processes()) {
        std::string shown = p->role + programs(*p);
        out += "    participant " + id(p->role) + (shown != id(p->role) ? " as " + text(shown) : "") + "\n";
    }
    Sequence seq = sequence(run, o);
    if (seq.alarm)
        out += "    participant alarm as the alarm\n";
    // A set-user-ID program that lost its privileges under the tracer, said first, over the command.
    for (const std::string &program : o.unprivileged)
        out += "    Note over P: " + text(unprivileged_text(program)) + "\n";
    // Times go on the arrows only, where one process acts on another; the notes follow in order.
    for (const Mark &m : seq.marks) {
        if (const Arrow *a = std::get_if<Arrow>(&m.what))
            out += "    " + id(a->from) + "->>" + id(a->to) + ": " + text(a->label) + "\n";
        else
            out += "    Note over " + id(m.step->role) + ": " + text(std::get<Note>(m.what).text) + "\n";
    }
    // What went wrong, as a note over the processes it concerns (Mermaid spans at most two).
    for (const Problem &p : problems) {
        std::vector<std::string> roles = p.processes();
        if (roles.empty())
            continue;
        std::string over = id(roles.front());
        if (roles.size() > 1 && roles.back() != roles.front()) {
            over += ",";
            over += id(roles.back());
        }
        out += "    Note over " + over + ": " + text(problem_title(run, p)) + "\n";
    }
    return out;
}

} // namespace osserva
