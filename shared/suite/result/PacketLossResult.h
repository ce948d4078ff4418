#pragma once

#include <cstdint>

namespace Tavro::Result {

// The packet-loss figures of a run. The counts keep the reading's 32-bit values: narrowed to
// 16 bits they would wrap above 32,767. -1 means no figure.
struct PacketLossResult {
    int32_t sent = -1;
    int32_t received = -1;
    int32_t maxId = -1;
    int32_t duplicates = -1;
    double lossPercent = -1.0;

    bool isAvailable() const { return lossPercent >= 0.0; }
};

// "latency %.0fms jitter: %.2fms packet loss %.2f%%", or "... packet loss N/A" (and no colon
// after jitter) when packet loss is not available; at info level.
void logLatencySummary(double latency, double jitter, const PacketLossResult& packetLoss);

}  // namespace Tavro::Result
