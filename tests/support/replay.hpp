// Recorded strace logs fed through osserva's stages alone (the pipeline of parser, builder and
// diagnosis, then the renderers), with no command run: for the suites that link osserva_model.
#pragma once

#include <algorithm>
#include <string>

#include "harness.hpp"
#include "diagnose.hpp"
#include "pipeline.hpp"
#include "report.hpp"
#include "trace.hpp"

namespace replay {

inline std::string fixture(const std::string &name) { return harness::read_file(std::string(FIXTURE_DIR) + "/" + name); }

struct Replay {
    osserva::Pipeline pipeline;
    const osserva::Run &run = pipeline.run();
    explicit Replay(osserva::Limits limits = {}) : pipeline(limits) {}

    // Feeds a text in small pieces, so that lines arrive cut anywhere, as they do from a pipe.
    void feed(const std::string &text)
    {
        for (size_t i = 0; i < text.size(); i += 7)
            pipeline.feed(text.data() + i, std::min<size_t>(7, text.size() - i));
        pipeline.finish();
    }

    // The options of a report, with what the parser could not read.
    osserva::ReportOptions options(bool times = false) const
    {
        osserva::ReportOptions o;
        o.times = times;
        o.not_understood = pipeline.not_understood();
        o.first_not_understood = pipeline.first_not_understood();
        return o;
    }

    // What went wrong, found as osserva.x finds it: once, by the pipeline, for every renderer.
    const std::vector<osserva::Problem> &problems() const { return pipeline.problems(); }

    // The report, without times unless asked.
    std::string report(bool times = false) const { return osserva::report(run, problems(), options(times)); }
};

} // namespace replay
