#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace Tavro {

// The platform clock. The first four readings are built by SystemClockBase from the last three
// primitives, so a test clock only needs to provide those (and wallClockMillis).
class ISystemClock {
public:
    virtual ~ISystemClock() = default;
    // Microseconds since the epoch.
    virtual std::int64_t wallClockMicros() = 0;
    // Local time "%F %T", with ".%03d" milliseconds appended when asked.
    virtual std::string timestampText(bool withMillis) = 0;
    virtual std::int64_t monotonicMicros() = 0;
    // Milliseconds since the epoch.
    virtual std::int64_t wallClockMillis() = 0;
    // The source a fresh monotonic reading uses: "get_clock:monotonic" or "gettimeofday".
    virtual std::string monotonicSource() = 0;
    virtual void localTime(std::tm* out, const std::time_t seconds) = 0;
    virtual std::int64_t readWallClockMicros() = 0;
    // Sets *source (when given) to the source text of this reading.
    virtual std::int64_t readMonotonicMicros(std::shared_ptr<std::string> source) = 0;
};

}  // namespace Tavro
