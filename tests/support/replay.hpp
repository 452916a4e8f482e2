// Recorded strace logs fed through osserva's stages alone (parser, builder, diagnosis, renderers), with no
// command run: for the suites that link osserva_model.
#pragma once

#include <algorithm>
#include <string>

#include "harness.hpp"
#include "builder.hpp"
#include "diagnose.hpp"
#include "report.hpp"
#include "trace.hpp"

namespace replay {

inline std::string fixture(const std::string &name) { return harness::read_file(std::string(FIXTURE_DIR) + "/" + name); }

struct Replay {
    osserva::Builder builder;
    const osserva::Run &run = builder.run();
    osserva::Parser parser{[this](const osserva::Event &e) { builder.add(e); }};
    explicit Replay(osserva::Limits limits = {}) : builder(limits) {}
    // The parser hands its events to this very run: a copy would feed the original.
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;

    // Feeds a text in small pieces, so that lines arrive cut anywhere, as they do from a pipe.
    void feed(const std::string &text)
    {
        for (size_t i = 0; i < text.size(); i += 7)
            parser.feed(text.data() + i, std::min<size_t>(7, text.size() - i));
        parser.finish();
        builder.finish();
    }

    // The options of a report, with what the parser could not read.
    osserva::ReportOptions options(bool times = false) const
    {
        osserva::ReportOptions o;
        o.times = times;
        o.not_understood = parser.not_understood();
        o.first_not_understood = parser.first_not_understood();
        return o;
    }

    // What went wrong, found as osserva.x finds it: once, for every renderer.
    std::vector<osserva::Problem> problems() const { return osserva::diagnose(run); }

    // The report, without times unless asked.
    std::string report(bool times = false) const { return osserva::report(run, problems(), options(times)); }
};

} // namespace replay
