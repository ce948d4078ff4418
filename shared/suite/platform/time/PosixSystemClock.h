#pragma once

#include "platform/time/SystemClockBase.h"

namespace Tavro::Posix {

// gettimeofday, CLOCK_MONOTONIC (falling back to the wall clock) and localtime_r.
class SystemClock : public SystemClockBase {
public:
    std::int64_t wallClockMillis() override;
    void localTime(std::tm* out, const std::time_t seconds) override;
    std::int64_t readWallClockMicros() override;
    std::int64_t readMonotonicMicros(std::shared_ptr<std::string> source) override;
};

// The two source texts, built once and never destroyed.
const std::string& monotonicSourceText();  // "get_clock:monotonic"
const std::string& wallClockSourceText();  // "gettimeofday"

}  // namespace Tavro::Posix
