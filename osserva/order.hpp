// The order in which the timeline tells the steps: free functions over the model's steps.
#pragma once

#include <vector>

#include "model.hpp"

namespace osserva {

// The steps' indexes in the order the timeline tells them: by time (times), or without times in
// an order that follows cause and effect and does not depend on scheduling.
std::vector<int> order(const Run &run, bool times);

} // namespace osserva
