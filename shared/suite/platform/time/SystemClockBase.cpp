/*
 * Builds the derived readings from the primitives a subclass supplies. Wall-clock and monotonic
 * readings pass straight through, and the source text comes from a fresh monotonic reading whose
 * value is thrown away.
 */
#include "platform/time/SystemClockBase.h"

#include <cstdio>

namespace Tavro {

std::int64_t SystemClockBase::wallClockMicros()
{
    return readWallClockMicros();
}

std::string SystemClockBase::timestampText(bool withMillis)
{
    const std::int64_t micros = wallClockMicros();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    // For example, 1,700,000,000,123,456 µs gives second 1,700,000,000 and millisecond 123.
    const int millis = static_cast<int>((micros / 1000) % 1000);

    std::tm local{};
    localTime(&local, seconds);
    char text[100] = {0};
    std::strftime(text, sizeof text, "%F %T", &local);
    if (!withMillis) {
        return text;
    }
    char withFraction[128] = {0};
    std::snprintf(withFraction, sizeof withFraction, "%s.%03d", text, millis);
    return withFraction;
}

std::int64_t SystemClockBase::monotonicMicros()
{
    return readMonotonicMicros(nullptr);
}

std::string SystemClockBase::monotonicSource()
{
    auto source = std::make_shared<std::string>();
    readMonotonicMicros(source);
    return *source;
}

}  // namespace Tavro
