#pragma once

#include <cstdint>

#include "config/DynamicSettings.h"

namespace Tavro {

// Declares a transfer's speed stable once a fast and a slow exponential average of it have agreed
// for stopCount samples in a row, then one more. Takes at most one sample per 100 ms of stage time
// and never resets: once stable it stays stable. Not locked; its throughput calculator calls it
// under the calculator's lock.
class StableStop {
public:
    static constexpr std::int64_t kSampleIntervalMicros = 100'000;

    explicit StableStop(const Config::StableStopSettings& settings);

    // speed in bytes per second; elapsed is the stage's elapsed time.
    void sample(std::int64_t speedBytesPerSecond, std::int64_t elapsedMicros);
    bool isStable() const { return m_stable; }
    std::int64_t nextSampleMicros() const { return (m_intervals + 1) * kSampleIntervalMicros; }

private:
    bool evaluate(float speed);

    bool m_active;
    std::int64_t m_intervals = 0;  // index of the last 100 ms interval sampled
    std::uint16_t m_fastPeriod;
    std::uint16_t m_slowPeriod;
    float m_fastFactor;
    float m_slowFactor;
    std::uint16_t m_stopCount;
    std::uint16_t m_stableCount = 0;
    std::uint16_t m_stopDelta;  // tolerance per megabit per second of the fast average
    float m_fastAverage = 0.0f;
    float m_slowAverage = 0.0f;
    std::uint16_t m_sampleCount = 0;
    bool m_stable = false;
};

}  // namespace Tavro
