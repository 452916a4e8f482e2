// The run as JSON, from the model and the problems only, for scripts such as a teacher's grader:
// the processes, channels, signals, steps and problems as facts, in the schema of
// docs/osserva-json.schema.json (its version is json_version, which the document names), never
// as sentences but for each problem's short title. Every string holds the run's bytes by one rule
// (docs/osserva-json.md): a backslash is doubled, a byte that is not part of a valid UTF-8
// character is written \xHH, everything else stays as it is.
#pragma once

#include <string>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"
#include "view.hpp"

namespace osserva {

// Raised when the facts change shape; a script checks it before reading the rest.
constexpr int json_version = 1;

// The document, indented by two spaces and ended by a newline.
std::string json_document(const Run &run, const std::vector<Problem> &problems, const ReportOptions &options);

// A string of the run as the document holds it (the rule above).
std::string json_text(const std::string &bytes);

} // namespace osserva
