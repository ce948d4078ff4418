/*
 * Formats and tests the current time: ISO UTC text through gmtime_r, and minute or quarter-hour
 * starts through the clock's local conversion. Each form without a clock builds a new
 * Posix::SystemClock per call and forwards to the clock form.
 */
#include "platform/time/TimeHelpers.h"

#include "platform/time/PosixSystemClock.h"

namespace Tavro {

std::string isoTimestamp(std::time_t seconds)
{
    std::tm utc{};
    // The result is empty text when gmtime_r cannot convert the time or strftime overflows the
    // 40-byte buffer.
    if (gmtime_r(&seconds, &utc) == nullptr) {
        return std::string();
    }
    char text[40] = {0};
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        return std::string();
    }
    return text;
}

std::string isoTimestampNow(ISystemClock& clock)
{
    return isoTimestamp(static_cast<std::time_t>(clock.wallClockMicros() / 1000000));
}

std::string isoTimestampNow()
{
    Posix::SystemClock clock;
    return isoTimestampNow(clock);
}

namespace {

std::tm localNow(ISystemClock& clock)
{
    std::tm local{};
    clock.localTime(&local, static_cast<std::time_t>(clock.wallClockMicros() / 1000000));
    return local;
}

}  // namespace

bool atMinuteStart(ISystemClock& clock)
{
    const std::tm local = localNow(clock);
    // Seconds 0 and 1 both count, so 12:15:01 is a minute start and 12:15:02 is not.
    return local.tm_sec == 0 || local.tm_sec == 1;
}

bool atMinuteStart()
{
    Posix::SystemClock clock;
    return atMinuteStart(clock);
}

bool atQuarterHourStart(ISystemClock& clock)
{
    const std::tm local = localNow(clock);
    return (local.tm_sec == 0 || local.tm_sec == 1) && local.tm_min % 15 == 0;
}

bool atQuarterHourStart()
{
    Posix::SystemClock clock;
    return atQuarterHourStart(clock);
}

timeval microsToTimeval(std::int64_t micros)
{
    timeval result{};
    result.tv_sec = static_cast<time_t>(micros / 1000000);
    // Both parts keep the sign of a negative input: -1,500,000 µs gives -1 s and -500,000 µs.
    result.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return result;
}

}  // namespace Tavro
