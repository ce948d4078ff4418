#include "engine/StableStop.h"

#include <cmath>

namespace Tavro {

StableStop::StableStop(const Config::StableStopSettings& settings)
    : m_active(settings.isEnabled || settings.isReportEnabled),
      m_fastPeriod(settings.fastEmaPeriod),
      m_slowPeriod(settings.slowEmaPeriod),
      m_fastFactor(2.0f / (static_cast<float>(settings.fastEmaPeriod) + 1.0f)),
      m_slowFactor(2.0f / (static_cast<float>(settings.slowEmaPeriod) + 1.0f)),
      m_stopCount(settings.stopCount),
      m_stopDelta(settings.stopDelta)
{
}

void StableStop::sample(std::int64_t speedBytesPerSecond, std::int64_t elapsedMicros)
{
    if (!m_active || m_stable) {
        return;
    }
    if (elapsedMicros < nextSampleMicros()) {
        return;
    }
    m_intervals = elapsedMicros / kSampleIntervalMicros;

    // Each average starts as the simple mean of its first `period` samples.
    const float speed = static_cast<float>(speedBytesPerSecond);
    if (m_sampleCount < m_fastPeriod) {
        m_fastAverage += speed;
        if (m_sampleCount == m_fastPeriod - 1) {
            m_fastAverage /= static_cast<float>(m_fastPeriod);
        }
    }
    if (m_sampleCount < m_slowPeriod) {
        m_slowAverage += speed;
        if (m_sampleCount == m_slowPeriod - 1) {
            m_slowAverage /= static_cast<float>(m_slowPeriod);
        }
    }
    ++m_sampleCount;
    m_stable = evaluate(speed);
}

bool StableStop::evaluate(float speed)
{
    // Samples between the two warm-up lengths move neither average.
    if (m_sampleCount <= m_fastPeriod || m_sampleCount <= m_slowPeriod) {
        return false;
    }
    m_fastAverage += (speed - m_fastAverage) * m_fastFactor;
    m_slowAverage += (speed - m_slowAverage) * m_slowFactor;
    if (m_stableCount < m_stopCount) {
        // The tolerance is stopDelta per megabit per second of the fast average, in bytes per second.
        const float tolerance = static_cast<float>(m_stopDelta) * m_fastAverage * 8.0f / 1'000'000.0f;
        if (std::fabs(m_fastAverage - m_slowAverage) < tolerance) {
            ++m_stableCount;
        } else {
            m_stableCount = 0;
        }
        return false;
    }
    ++m_stableCount;
    return true;
}

}  // namespace Tavro
