// What went wrong, in words: each problem of the diagnosis as a short paragraph with its usual
// mend, or as a few words for a note in the diagram.
#pragma once

#include <string>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"

namespace osserva {

// The report's last section: "5. What went wrong", then one short paragraph per problem with its
// usual mend, or "No problems found.".
std::string problems_section(const Run &run, const std::vector<Problem> &problems, bool times);

// A problem in a few words, for a note in the diagram.
std::string problem_title(const Run &run, const Problem &p);

} // namespace osserva
