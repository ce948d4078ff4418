/*
 * Reads the POSIX clocks for SystemClock: the wall clock through gettimeofday, the monotonic clock
 * through CLOCK_MONOTONIC with a wall-clock fallback, and local time through localtime_r. The two
 * source texts are heap strings that are never freed, so references to them stay valid while
 * statics are destroyed.
 */
#include "platform/time/PosixSystemClock.h"

#include <sys/time.h>

namespace Tavro::Posix {

const std::string& monotonicSourceText()
{
    static const std::string& text = *new std::string("get_clock:monotonic");
    return text;
}

const std::string& wallClockSourceText()
{
    static const std::string& text = *new std::string("gettimeofday");
    return text;
}

namespace {
// Both texts exist before main.
[[maybe_unused]] const std::string& g_monotonicSourceAtStart = monotonicSourceText();
[[maybe_unused]] const std::string& g_wallClockSourceAtStart = wallClockSourceText();
}  // namespace

std::int64_t SystemClock::wallClockMillis()
{
    // Goes through double before truncating: 1,234,567 µs gives 1234.567 and then 1234 ms.
    return static_cast<std::int64_t>(static_cast<double>(readWallClockMicros()) / 1000.0);
}

void SystemClock::localTime(std::tm* out, const std::time_t seconds)
{
    localtime_r(&seconds, out);
}

std::int64_t SystemClock::readWallClockMicros()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

std::int64_t SystemClock::readMonotonicMicros(std::shared_ptr<std::string> source)
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
        if (source) {
            *source = monotonicSourceText();
        }
        // Nanoseconds are truncated to whole microseconds: 5 s and 1,999 ns give 5,000,001 µs.
        return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }
    if (source) {
        *source = wallClockSourceText();
    }
    return readWallClockMicros();
}

}  // namespace Tavro::Posix
