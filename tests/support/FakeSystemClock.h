#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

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

// Moves a microsecond at each monotonic reading, as a real clock does between two readings: a
// stage never reports twice in one clock microsecond, so a clock that stood still would hold back
// a stage's final reports.
class CreepingClock : public FakeSystemClock {
public:
    std::int64_t readMonotonicMicros(std::shared_ptr<std::string> source) override
    {
        advanceMicros(1);
        return FakeSystemClock::readMonotonicMicros(std::move(source));
    }
};

}  // namespace Tavro::Testing
