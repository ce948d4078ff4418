/*
 * Reads the loaded-latency block, either from an already parsed node or from a whole JSON
 * document. parseLoadedLatencySettings parses the text, looks up the dotted path and hands the
 * block to readLoadedLatencySettings. A parse exception, a missing block and a null block all end
 * at the same warning and a default-built result.
 */
#include "config/LoadedLatencySettings.h"

#include "config/JsonDocument.h"
#include "config/ValueMending.h"
#include "platform/log/Logger.h"

namespace Tavro::Config {

LoadedLatencySettings readLoadedLatencySettings(const OptionalNode& node)
{
    const MendedBlock block(node, "suite.global.loadedLatency");
    const LoadedLatencySettings defaults;
    LoadedLatencySettings settings;
    settings.enableTcp = readOptional("enableTcp", node, defaults.enableTcp);
    settings.enableUdp = readOptional("enableUdp", node, defaults.enableUdp);
    // The two int64_t delays go through the MendedBlock's notNegative; the burst counts use plain
    // readOptional with no extra check.
    settings.minDelayMicros = block.notNegative("minDelayMicros", defaults.minDelayMicros);
    settings.maxDelayMicros = block.notNegative("maxDelayMicros", defaults.maxDelayMicros);
    settings.minBurstCount = readOptional("minBurstCount", node, defaults.minBurstCount);
    settings.maxBurstCount = readOptional("maxBurstCount", node, defaults.maxBurstCount);
    settings.reportSamples = readOptional("reportSamples", node, defaults.reportSamples);
    return settings;
}

LoadedLatencySettings parseLoadedLatencySettings(const std::string& json)
{
    try {
        const Tree document = parseJsonDocument(json);
        const OptionalNode block = childNode(OptionalNode(document), "suite.global.loadedLatency");
        // childNode maps a JSON null to empty, so a null loadedLatency block also takes the
        // warning path.
        if (block) {
            return readLoadedLatencySettings(block);
        }
    } catch (const std::exception&) {
        // Reported below like a missing block.
    }
    TAVRO_LOG(LogLevel::Warning, "LoadedLatency config json parsing failed.");
    return LoadedLatencySettings();
}

}  // namespace Tavro::Config
