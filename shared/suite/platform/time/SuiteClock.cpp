/*
 * Sends each reading to the system clock by kind: WallClock reads the wall clock and every other
 * kind reads the monotonic one. The system clock must not be null.
 */
#include "platform/time/SuiteClock.h"

namespace Tavro {

SuiteClock::SuiteClock(int kind, std::shared_ptr<ISystemClock> systemClock)
    : m_kind(kind), m_systemClock(std::move(systemClock))
{
}

std::int64_t SuiteClock::nowMicros()
{
    return m_kind == WallClock ? m_systemClock->wallClockMicros() : m_systemClock->monotonicMicros();
}

std::pair<std::int64_t, std::int64_t> SuiteClock::nowWithWallClock()
{
    // Scales the millisecond reading back to microseconds, so 1,700,000,123 ms becomes
    // 1,700,000,123,000 µs.
    const std::int64_t wallMicros = m_systemClock->wallClockMillis() * 1000;
    return {nowMicros(), wallMicros};
}

std::string SuiteClock::sourceText()
{
    return m_kind == Monotonic ? m_systemClock->monotonicSource() : std::string();
}

}  // namespace Tavro
