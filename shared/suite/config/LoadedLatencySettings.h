#pragma once

#include "config/ReadOptional.h"

#include <cstdint>
#include <string>

namespace Tavro::Config {

// "suite.global.loadedLatency": latency measured beside the transfers.
struct LoadedLatencySettings {
    bool enableTcp = false;
    bool enableUdp = false;
    int64_t minDelayMicros = 50000;
    int64_t maxDelayMicros = 50000;
    int32_t minBurstCount = 1;
    int32_t maxBurstCount = 1;
    bool reportSamples = false;
};

LoadedLatencySettings readLoadedLatencySettings(const OptionalNode& node);

// Reads "suite.global.loadedLatency" of a whole JSON document; defaults (and a warning) when the
// text does not parse or has no such block.
LoadedLatencySettings parseLoadedLatencySettings(const std::string& json);

}  // namespace Tavro::Config
