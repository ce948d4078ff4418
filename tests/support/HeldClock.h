#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "platform/time/PosixSystemClock.h"
#include "platform/time/SystemClockBase.h"

namespace Tavro::Testing {

// The real clock, which a test can hold. While held, every monotonic reading is one microsecond
// after the last: time still moves on for code that compares two readings, but no stage gets
// anywhere near the end of its duration. Released, it runs on from where it stood.
class HeldClock : public SystemClockBase {
public:
    explicit HeldClock(bool held = false) : m_held(held) {}

    void hold()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_held = true;
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_held) {
            m_held = false;
            m_offset = m_real.readMonotonicMicros(nullptr) - m_last;
        }
    }

    // Moves the monotonic time on at once, held or not: a stage far longer than its test is ended
    // by moving its clock past the end once the test has seen what it waits for.
    void advance(std::int64_t micros)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_held) {
            m_last += micros;
        } else {
            m_offset -= micros;
        }
    }

    std::int64_t wallClockMillis() override { return m_real.wallClockMillis(); }
    void localTime(std::tm* out, const std::time_t seconds) override { m_real.localTime(out, seconds); }
    std::int64_t readWallClockMicros() override { return m_real.readWallClockMicros(); }
    std::int64_t readMonotonicMicros(std::shared_ptr<std::string> source) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const std::int64_t real = m_real.readMonotonicMicros(std::move(source));
        if (m_last == 0) {
            m_offset = 0;
            m_last = real;
            return m_last;
        }
        m_last = m_held ? m_last + 1 : std::max(m_last + 1, real - m_offset);
        return m_last;
    }

private:
    Posix::SystemClock m_real;
    std::mutex m_mutex;
    bool m_held;
    std::int64_t m_last = 0;  // the last reading handed out
    std::int64_t m_offset = 0;
};

}  // namespace Tavro::Testing
