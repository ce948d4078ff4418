#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "platform/time/SystemClockBase.h"

namespace Tavro::Testing {

// A system clock whose wall and monotonic readings the test sets. Local time is UTC, so texts do
// not depend on the machine's time zone.
class FakeSystemClock : public SystemClockBase {
public:
    void setWallClockMicros(std::int64_t micros) { m_wallMicros = micros; }
    void setMonotonicMicros(std::int64_t micros) { m_monotonicMicros = micros; }
    void advanceMicros(std::int64_t micros)
    {
        m_wallMicros += micros;
        m_monotonicMicros += micros;
    }

    std::int64_t wallClockMillis() override { return m_wallMicros.load() / 1000; }
    void localTime(std::tm* out, const std::time_t seconds) override { gmtime_r(&seconds, out); }
    std::int64_t readWallClockMicros() override { return m_wallMicros.load(); }
    std::int64_t readMonotonicMicros(std::shared_ptr<std::string> source) override
    {
        if (source) {
            *source = "fake:monotonic";
        }
        return m_monotonicMicros.load();
    }

private:
    std::atomic<std::int64_t> m_wallMicros{0};
    std::atomic<std::int64_t> m_monotonicMicros{0};
};

}  // namespace Tavro::Testing
