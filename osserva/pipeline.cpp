/*
 * Bytes fed to the parser come back as events through seen, which hands each to the observers,
 * then the builder.
 */
#include "pipeline.hpp"

#include <utility>

namespace osserva {

Pipeline::Pipeline(Limits limits) : builder_(limits), parser_([this](const Event &e) { seen(e); }) {}

void Pipeline::observe(std::function<void(const Event &, const Call &)> also)
{
    observers_.push_back(std::move(also));
}

void Pipeline::seen(const Event &e)
{
    // Events of other kinds go round with an empty Call.
    Call call = e.kind == Event::Call ? read_call(e) : Call{};
    for (const auto &also : observers_)
        also(e, call);
    builder_.add(e, call);
}

void Pipeline::feed(const char *data, size_t n)
{
    parser_.feed(data, n);
}

void Pipeline::finish()
{
    // Flushing the parser can still bring events, so it must precede the builder's finish, and
    // diagnose needs the finished model.
    parser_.finish();
    builder_.finish();
    problems_ = diagnose(builder_.run());
}

} // namespace osserva
