// What went wrong, in words: each problem of the diagnosis as a short paragraph with its usual
// mend, or as a few words for a note in the diagram.
#pragma once

#include <string>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"

namespace osserva {

// The report's last section: "5. What went wrong", then one short paragraph per problem with its
// usual mend, or "No problems found."; coloured for a terminal when color is set.
std::string problems_section(const Run &run, const std::vector<Problem> &problems, bool times, bool color = false);

// One problem's paragraph of that section, on one line: for a renderer that folds it itself.
std::string problem_paragraph(const Run &run, const Problem &p, bool times);

// A problem in a few words, for a note in the diagram.
std::string problem_title(const Run &run, const Problem &p);

} // namespace osserva
