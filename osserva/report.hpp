// The text report of a run, from the model and the problems only: 1. the process tree, 2. the
// channels and the descriptors that started programs inherited, 3. the signals, 4. a short
// timeline, 5. what went wrong.
#pragma once

#include <string>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"
#include "view.hpp"

namespace osserva {

std::string report(const Run &run, const std::vector<Problem> &problems, const ReportOptions &options);

} // namespace osserva
