/*
 * Server-selection settings whose member initialisers are the fallbacks
 * readServerSelectionSettings uses.
 */
#pragma once

#include "config/LatencyMethod.h"
#include "config/ReadOptional.h"

#include <cstdint>

namespace Tavro::Config {

// "suite.testStage.serverSelection": how candidate servers are measured.
struct ServerSelectionSettings {
    // uint8_t, so a count above 255 falls back to 10.
    uint8_t serverCount = 10;
    uint8_t pingCount = 3;
    uint8_t maxConcurrency = 10;
    LatencyMethod latencyMethod = LatencyMethod::Min;
};

ServerSelectionSettings readServerSelectionSettings(const OptionalNode& node);

}  // namespace Tavro::Config
