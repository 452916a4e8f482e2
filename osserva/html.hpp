// The run as one self-contained HTML page, from the model and the problems only: the title and
// the command, the process tree, the channels, the signals, the timeline drawn as a sequence
// diagram (SVG that osserva draws itself, so the page needs no script from anywhere to show it)
// beside the timeline's steps, and what went wrong, each problem marked on its processes and
// channel. Everything reads without JavaScript; a small script of the page's own only adds the
// highlight of a clicked process. Every text comes from the shared vocabulary, which has already
// escaped the run's control bytes, and is then escaped for HTML: no byte of the run is markup.
#pragma once

#include <string>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"
#include "view.hpp"

namespace osserva {

std::string html_page(const Run &run, const std::vector<Problem> &problems, const ReportOptions &options);

// Text made safe for HTML, inside an element or a quoted attribute alike.
std::string html_text(const std::string &text);

} // namespace osserva
