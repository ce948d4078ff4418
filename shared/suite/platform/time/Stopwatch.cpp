/*
 * The start reading is taken once, at construction, and is 0 when no clock is given; each sleep
 * hands the full interval to the sleeper.
 */
#include "platform/time/Stopwatch.h"

#include <unistd.h>

namespace Tavro {

Stopwatch::Stopwatch(std::shared_ptr<SuiteClock> clock, std::int64_t intervalMicros)
    : Stopwatch(std::move(clock), intervalMicros, [](std::uint32_t micros) { ::usleep(micros); })
{
}

Stopwatch::Stopwatch(std::shared_ptr<SuiteClock> clock, std::int64_t intervalMicros, Sleeper sleeper)
    : m_clock(std::move(clock)),
      m_interval(intervalMicros),
      m_start(m_clock ? m_clock->nowMicros() : 0),
      m_sleeper(std::move(sleeper))
{
}

std::int64_t Stopwatch::sleep()
{
    // With an empty sleeper, sleep returns at once but still reports the interval.
    if (m_sleeper) {
        m_sleeper(static_cast<std::uint32_t>(m_interval));
    }
    return m_interval;
}

}  // namespace Tavro
