// One run's stages, in the order its record goes through them: strace's text into Events (the
// parser), the Events into the model (the builder), and the model into what went wrong (the
// diagnosis). osserva.x's run, each run of a shake and the tests' replays of recorded runs all
// go through this one object, so that a run is put together in one place only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "builder.hpp"
#include "diagnose.hpp"
#include "model.hpp"
#include "trace.hpp"

namespace osserva {

class Pipeline {
public:
    explicit Pipeline(Limits limits = {});
    // The parser hands its events to this very pipeline: a copy would feed the original.
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // The builder, to be told what the record cannot say (the descriptors the command starts
    // with, the watcher's pid, how to ask the file system) before the first byte comes.
    Builder &builder() { return builder_; }
    // Shown every event too, with its call as the call table reads it (read once, here, for
    // every stage), before the builder takes it, in the order they are added (the watcher's own
    // bookkeeping, a shake's tape).
    void observe(std::function<void(const Event &, const Call &)> also);

    // The record's bytes as they come, in pieces of any size.
    void feed(const char *data, size_t n);
    // The end of the record: the last line and calls left unfinished, the model finished, and
    // what went wrong found, once, for whichever forms the run is told in.
    void finish();

    const Run &run() const { return builder_.run(); }
    // What went wrong: known once finished.
    const std::vector<Problem> &problems() const { return problems_; }
    // The lines the parser could not read: how many, and the first.
    long not_understood() const { return parser_.not_understood(); }
    const std::string &first_not_understood() const { return parser_.first_not_understood(); }
    // The pids of the run's processes not seen ending, for the watcher to reach each one.
    std::vector<int> live_pids() const { return builder_.live_pids(); }

private:
    void seen(const Event &e);

    Builder builder_;
    Parser parser_;
    std::vector<std::function<void(const Event &, const Call &)>> observers_;
    std::vector<Problem> problems_;
};

} // namespace osserva
