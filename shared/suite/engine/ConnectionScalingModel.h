#pragma once

#include <cstdint>

#include "config/DynamicSettings.h"

namespace Tavro {

// How many connections a transfer needs: one connection moves at most one window of bytes per
// round trip, so speed / (window / latency) connections carry the measured speed.
class ConnectionScalingModel {
public:
    explicit ConnectionScalingModel(const Config::ScalingSettings& settings);

    // Scaling is on and there is a latency to scale by.
    bool isUsable(std::int64_t latencyMicros) const;
    // 0 when not usable; otherwise at most the configured maximum.
    std::uint8_t suggestConnections(std::int64_t speedBytesPerSecond, std::int64_t latencyMicros) const;

private:
    bool m_enabled;
    std::uint64_t m_windowBytes;
    std::uint8_t m_maxConnections;
};

}  // namespace Tavro
