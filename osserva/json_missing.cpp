// osserva built where nlohmann's JSON headers were missing: --json and --trace-event are refused
// while the options are read (main.cpp), before any run, so these two are never reached; they end
// osserva loudly rather than write an empty file, should a later change ever call them.
#include <cstdio>
#include <cstdlib>

#include "json.hpp"
#include "trace_event.hpp"

namespace osserva {

namespace {

[[noreturn]] void not_built(const char *form)
{
    std::fprintf(stderr, "osserva.x: %s was left out of this build (no nlohmann JSON headers)\n", form);
    std::abort();
}

} // namespace

std::string json_document(const Run &, const std::vector<Problem> &, const ReportOptions &)
{
    not_built("--json");
}

std::string trace_event_document(const Run &, const std::vector<Problem> &, const ReportOptions &)
{
    not_built("--trace-event");
}

} // namespace osserva
