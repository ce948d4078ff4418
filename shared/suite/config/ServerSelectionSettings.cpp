/*
 * Reads the server-selection block. The counts go through readOptional, the concurrency through
 * the MendedBlock, and the latency method is read as text and mapped by parseLatencyMethod.
 */
#include "config/ServerSelectionSettings.h"

#include "config/ValueMending.h"

namespace Tavro::Config {

ServerSelectionSettings readServerSelectionSettings(const OptionalNode& node)
{
    const MendedBlock block(node, "suite.testStage.serverSelection");
    const ServerSelectionSettings defaults;
    ServerSelectionSettings settings;
    settings.serverCount = readOptional("serverCount", node, defaults.serverCount);
    settings.pingCount = readOptional("pingCount", node, defaults.pingCount);
    // With no slot for a candidate, selection would wait for ever.
    settings.maxConcurrency = block.atLeastOne("maxConcurrency", defaults.maxConcurrency);
    // Only a missing or null key gives Min; an unknown method text gives Mean.
    std::string method = readOptional<std::string>("latencyMethod", node, "Min");
    settings.latencyMethod = parseLatencyMethod(method);
    return settings;
}

}  // namespace Tavro::Config
