#pragma once

#include <utility>

#include "platform/errors/Error.h"

namespace Tavro {

// Result of an operation that can fail: {ok, value, error}. Built as {true, value, Error()} on
// success and {false, T{}, error} on failure.
template <typename T>
struct Outcome {
    bool ok = false;
    T value{};
    Error error;

    static Outcome success(T value) { return Outcome{true, std::move(value), Error()}; }
    static Outcome failure(Error error) { return Outcome{false, T{}, std::move(error)}; }
};

}  // namespace Tavro
