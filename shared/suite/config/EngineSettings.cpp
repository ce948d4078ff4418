/*
 * Reads the "suite.global.engine" block into EngineSettings, with the struct's member initialisers
 * as the fallbacks. Plain switches and durations go through readOptional, so a missing, null or
 * unparsable value keeps its default. The thread count, buffer sizes, ping count and byte counts
 * are read instead through a MendedBlock, built on the same node with the block's path.
 */
#include "config/EngineSettings.h"

#include "config/ValueMending.h"

namespace Tavro::Config {

EngineSettings readEngineSettings(const OptionalNode& node)
{
    const MendedBlock block(node, "suite.global.engine");
    const EngineSettings defaults;
    EngineSettings settings;
    settings.isUploadFirst = readOptional("isUploadFirst", node, defaults.isUploadFirst);
    settings.isSuperSpeedEnabled = readOptional("isSuperSpeedEnabled", node, defaults.isSuperSpeedEnabled);
    settings.isIPv6Enabled = readOptional("isIPv6Enabled", node, defaults.isIPv6Enabled);
    settings.isSimpleProgressEnabled =
        readOptional("isSimpleProgressEnabled", node, defaults.isSimpleProgressEnabled);
    settings.testDurationSeconds = readOptional("testDurationSeconds", node, defaults.testDurationSeconds);
    settings.minTestDurationSeconds =
        readOptional("minTestDurationSeconds", node, defaults.minTestDurationSeconds);
    // Stage::readTransfer takes this value as each transfer stage's fallback thread count.
    settings.threadCount = block.atLeastOne("threadCount", defaults.threadCount);
    settings.tcpDownloadBufferBytes =
        block.bufferSize("tcpDownloadBufferBytes", defaults.tcpDownloadBufferBytes);
    settings.tcpUploadBufferBytes = block.bufferSize("tcpUploadBufferBytes", defaults.tcpUploadBufferBytes);
    // A path below the engine node, not the latency stage's own "pingCount".
    settings.pingCount = block.notNegative("suite.testStage.latency.pingCount", defaults.pingCount);
    // These three byte counts are the fallbacks for Stage::readTransfer's packetSizeBytes and
    // per-direction maxBytesPerConnection, which it stores as int64_t.
    settings.packetSizeBytes = block.fitsSigned64("packetSizeBytes", defaults.packetSizeBytes);
    settings.downloadMaxBytesPerConnection =
        block.fitsSigned64("downloadMaxBytesPerConnection", defaults.downloadMaxBytesPerConnection);
    settings.uploadMaxBytesPerConnection =
        block.fitsSigned64("uploadMaxBytesPerConnection", defaults.uploadMaxBytesPerConnection);
    settings.enableTcpInfo = readOptional("enableTcpInfo", node, defaults.enableTcpInfo);
    return settings;
}

}  // namespace Tavro::Config
