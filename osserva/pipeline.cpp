#include "pipeline.hpp"

#include <utility>

namespace osserva {

Pipeline::Pipeline(Limits limits) : builder_(limits), parser_([this](const Event &e) { seen(e); }) {}

void Pipeline::observe(std::function<void(const Event &)> also)
{
    observers_.push_back(std::move(also));
}

void Pipeline::seen(const Event &e)
{
    for (const auto &also : observers_)
        also(e);
    builder_.add(e);
}

void Pipeline::feed(const char *data, size_t n)
{
    parser_.feed(data, n);
}

void Pipeline::finish()
{
    parser_.finish();
    builder_.finish();
    problems_ = diagnose(builder_.run());
}

} // namespace osserva
