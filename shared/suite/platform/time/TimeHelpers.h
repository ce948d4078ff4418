#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/time/ISystemClock.h"

namespace Tavro {

// UTC "%Y-%m-%dT%H:%M:%SZ"; empty when the time cannot be formatted.
std::string isoTimestamp(std::time_t seconds);
std::string isoTimestampNow();
std::string isoTimestampNow(ISystemClock& clock);

// Local time's seconds are 0 or 1. The clock form takes "now" and the local conversion from the
// given clock; the plain form uses the system clock.
bool atMinuteStart();
bool atMinuteStart(ISystemClock& clock);
// As atMinuteStart, and the local minute is 0, 15, 30 or 45.
bool atQuarterHourStart();
bool atQuarterHourStart(ISystemClock& clock);

// {value / 1,000,000, value % 1,000,000}, both truncated toward zero.
timeval microsToTimeval(std::int64_t micros);

}  // namespace Tavro
