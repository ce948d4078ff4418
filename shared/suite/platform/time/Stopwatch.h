#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/time/SuiteClock.h"

namespace Tavro {

// Pacing sleep of the tick and smoothing threads: every sleep() waits the whole interval; time
// spent between calls is not subtracted.
class Stopwatch {
public:
    // Receives the interval in microseconds; usleep unless replaced.
    using Sleeper = std::function<void(std::uint32_t micros)>;

    Stopwatch(std::shared_ptr<SuiteClock> clock, std::int64_t intervalMicros);
    Stopwatch(std::shared_ptr<SuiteClock> clock, std::int64_t intervalMicros, Sleeper sleeper);

    // Sleeps the interval and returns it.
    std::int64_t sleep();

    std::int64_t interval() const { return m_interval; }
    // The suite clock's reading at construction.
    std::int64_t start() const { return m_start; }

private:
    std::shared_ptr<SuiteClock> m_clock;
    std::int64_t m_interval;
    std::int64_t m_start;
    Sleeper m_sleeper;
};

}  // namespace Tavro
