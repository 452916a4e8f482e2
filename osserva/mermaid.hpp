// The run as a Mermaid sequence diagram, from the model only: one participant per process,
// arrows for forks, signals and data through a channel, notes for execs, sleeps and exits.
#pragma once

#include <string>

#include "report.hpp"
#include "run.hpp"

namespace osserva {

std::string mermaid(const Run &run, const ReportOptions &options);

} // namespace osserva
