/*
 * Logs a run's latency and jitter at info level, adding the packet-loss percentage only when a
 * loss figure exists, otherwise writing "N/A".
 */
#include "result/PacketLossResult.h"

#include "platform/log/Logger.h"

namespace Tavro::Result {

void logLatencySummary(double latency, double jitter, const PacketLossResult& packetLoss)
{
    if (packetLoss.isAvailable()) {
        TAVRO_LOG(LogLevel::Info, "latency %.0fms jitter: %.2fms packet loss %.2f%%", latency, jitter,
                  packetLoss.lossPercent);
    } else {
        TAVRO_LOG(LogLevel::Info, "latency %.0fms jitter %.2fms packet loss N/A", latency, jitter);
    }
}

}  // namespace Tavro::Result
