#include "config/EngineSettings.h"

#include "config/ValueMending.h"

namespace Tavro::Config {

EngineSettings readEngineSettings(const OptionalNode& node)
{
    const std::string prefix = "suite.global.engine.";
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
    settings.threadCount =
        atLeastOne(prefix + "threadCount", readOptional("threadCount", node, defaults.threadCount));
    settings.tcpDownloadBufferBytes =
        bufferSizeOrDefault(prefix + "tcpDownloadBufferBytes",
                            readOptional("tcpDownloadBufferBytes", node, defaults.tcpDownloadBufferBytes),
                            defaults.tcpDownloadBufferBytes);
    settings.tcpUploadBufferBytes =
        bufferSizeOrDefault(prefix + "tcpUploadBufferBytes",
                            readOptional("tcpUploadBufferBytes", node, defaults.tcpUploadBufferBytes),
                            defaults.tcpUploadBufferBytes);
    // A path below the engine node, not the latency stage's own "pingCount".
    settings.pingCount = notNegative(
        prefix + "suite.testStage.latency.pingCount",
        readOptional("suite.testStage.latency.pingCount", node, defaults.pingCount), defaults.pingCount);
    settings.packetSizeBytes = fitsSigned64(prefix + "packetSizeBytes",
                                            readOptional("packetSizeBytes", node, defaults.packetSizeBytes),
                                            defaults.packetSizeBytes);
    settings.downloadMaxBytesPerConnection = fitsSigned64(
        prefix + "downloadMaxBytesPerConnection",
        readOptional("downloadMaxBytesPerConnection", node, defaults.downloadMaxBytesPerConnection),
        defaults.downloadMaxBytesPerConnection);
    settings.uploadMaxBytesPerConnection =
        fitsSigned64(prefix + "uploadMaxBytesPerConnection",
                     readOptional("uploadMaxBytesPerConnection", node, defaults.uploadMaxBytesPerConnection),
                     defaults.uploadMaxBytesPerConnection);
    settings.enableTcpInfo = readOptional("enableTcpInfo", node, defaults.enableTcpInfo);
    return settings;
}

}  // namespace Tavro::Config
