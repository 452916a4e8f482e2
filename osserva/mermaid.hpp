// The run as a Mermaid sequence diagram, from the model and the problems only: one participant per process,
// arrows for forks, signals and data through a channel, notes for execs, sleeps and exits.
#pragma once

#include <string>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"
#include "view.hpp"

namespace osserva {

std::string mermaid(const Run &run, const std::vector<Problem> &problems, const ReportOptions &options);

} // namespace osserva
