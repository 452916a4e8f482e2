// The run in the Trace Event format (the JSON object form that Perfetto UI and chrome://tracing
// open), from the model and the problems only. A track per process, named by its role and
// programs, with its threads as threads; a slice for each process's life and, inside it, for each
// program it ran; slices for the calls it waited in whose length the model knows (a sleep, a wait
// for a signal, the call it was inside when it ended); instants for the other steps, the signals
// sent and delivered and the problems; flow arrows from a fork to the child's start, from a write
// to the read that took its bytes, and from a signal's send to its delivery. Times are in
// microseconds from the start of the command.
#pragma once

#include <string>
#include <vector>

#include "diagnose.hpp"
#include "model.hpp"
#include "view.hpp"

namespace osserva {

// Named in the document (otherData.osserva_trace), raised when its events change shape.
constexpr int trace_event_version = 1;

std::string trace_event_document(const Run &run, const std::vector<Problem> &problems, const ReportOptions &options);

} // namespace osserva
