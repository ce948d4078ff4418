/*
 * Turns the optional "stableStop", "download" and "upload" blocks into DynamicSettings. Each key
 * is read through readOptional, which falls back to the member initialiser of a default-built
 * struct when the block or key is absent, null or does not parse. readDynamicSettings only routes
 * child nodes to the two readers. A missing child gives an empty OptionalNode, so that whole
 * sub-struct keeps its defaults. Download and upload share one reader and one set of defaults.
 */
#include "config/DynamicSettings.h"

namespace Tavro::Config {

StableStopSettings readStableStopSettings(const OptionalNode& node)
{
    const StableStopSettings defaults;
    StableStopSettings settings;
    settings.fastEmaPeriod = readOptional("fastEmaPeriod", node, defaults.fastEmaPeriod);
    settings.slowEmaPeriod = readOptional("slowEmaPeriod", node, defaults.slowEmaPeriod);
    settings.stopCount = readOptional("stopCount", node, defaults.stopCount);
    settings.stopDelta = readOptional("stopDelta", node, defaults.stopDelta);
    settings.isEnabled = readOptional("isEnabled", node, defaults.isEnabled);
    settings.isReportEnabled = readOptional("isReportEnabled", node, defaults.isReportEnabled);
    settings.isLoggingEnabled = readOptional("isLoggingEnabled", node, defaults.isLoggingEnabled);
    settings.isAverageUsedForStop = readOptional("isAverageUsedForStop", node, defaults.isAverageUsedForStop);
    return settings;
}

ScalingSettings readScalingSettings(const OptionalNode& node)
{
    const ScalingSettings defaults;
    ScalingSettings settings;
    settings.isScalingEnabled = readOptional("isScalingEnabled", node, defaults.isScalingEnabled);
    settings.scalingFactor = readOptional("scalingFactor", node, defaults.scalingFactor);
    // maxConnections is uint8_t, so a value above 255 fails the range check in parseValue and
    // keeps 22.
    settings.maxConnections = readOptional("maxConnections", node, defaults.maxConnections);
    return settings;
}

DynamicSettings readDynamicSettings(const OptionalNode& node)
{
    DynamicSettings settings;
    settings.stableStop = readStableStopSettings(childNode(node, "stableStop"));
    settings.download = readScalingSettings(childNode(node, "download"));
    settings.upload = readScalingSettings(childNode(node, "upload"));
    return settings;
}

}  // namespace Tavro::Config
