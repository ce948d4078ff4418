/*
 * Estimates how many connections a transfer needs to reach a measured speed. It assumes each
 * connection carries one scaling window per round trip and caps the result at the configured
 * maximum. A result of 0 means no suggestion.
 */
#include "engine/ConnectionScalingModel.h"

#include <cmath>

namespace Tavro {

ConnectionScalingModel::ConnectionScalingModel(const Config::ScalingSettings& settings)
    : m_enabled(settings.isScalingEnabled),
      m_windowBytes(settings.scalingFactor),
      m_maxConnections(settings.maxConnections)
{
}

bool ConnectionScalingModel::isUsable(std::int64_t latencyMicros) const
{
    return m_enabled && latencyMicros > 0;
}

std::uint8_t ConnectionScalingModel::suggestConnections(std::int64_t speedBytesPerSecond,
                                                        std::int64_t latencyMicros) const
{
    if (!isUsable(latencyMicros)) {
        return 0;
    }
    // The rate one connection reaches with one window in flight per round trip.
    const double perConnection =
        static_cast<double>(m_windowBytes) / (static_cast<double>(latencyMicros) / 1'000'000.0);
    // This catches a zero window, and also NaN, which fails every comparison. Example: a
    // 65536-byte window at 20000 µs gives 65536 / 0.02 = 3276800 B/s per connection.
    if (!(perConnection > 0.0)) {
        return m_maxConnections;
    }
    // Continuing the example, 10000000 B/s / 3276800 = 3.05, which truncates to 3 connections.
    const double needed = std::trunc(static_cast<double>(speedBytesPerSecond) / perConnection);
    // A speed of zero, a negative speed, or a speed below one connection's rate gives no
    // suggestion.
    if (needed <= 0.0) {
        return 0;
    }
    if (needed >= static_cast<double>(m_maxConnections)) {
        return m_maxConnections;
    }
    return static_cast<std::uint8_t>(needed);
}

}  // namespace Tavro
