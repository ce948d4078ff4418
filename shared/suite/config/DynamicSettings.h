#pragma once

#include "config/ReadOptional.h"

#include <cstdint>

namespace Tavro::Config {

// "stableStop" under "suite.global.dynamic": early stop once the speed is stable.
struct StableStopSettings {
    uint16_t fastEmaPeriod = 12;
    uint16_t slowEmaPeriod = 26;
    uint16_t stopCount = 9;
    uint16_t stopDelta = 420;
    bool isEnabled = false;
    bool isReportEnabled = false;
    bool isLoggingEnabled = false;
    bool isAverageUsedForStop = false;
};

// "download" and "upload" under "suite.global.dynamic": connection scaling.
struct ScalingSettings {
    bool isScalingEnabled = false;
    uint64_t scalingFactor = 100000;
    uint8_t maxConnections = 22;
};

// "suite.global.dynamic".
struct DynamicSettings {
    StableStopSettings stableStop;
    ScalingSettings upload;
    ScalingSettings download;
};

StableStopSettings readStableStopSettings(const OptionalNode& node);
ScalingSettings readScalingSettings(const OptionalNode& node);
DynamicSettings readDynamicSettings(const OptionalNode& node);

}  // namespace Tavro::Config
