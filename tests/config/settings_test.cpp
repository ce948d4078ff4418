/*
 * Checks the readers that turn one block of a parsed JSON settings tree into a plain settings
 * struct: engine, dynamic scaling with stable stop, loaded latency and server selection. Each test
 * parses text through the fixture's node helper, hands the node to a reader and compares the
 * fields. The captured log separates values mended with a warning from values quietly replaced by
 * a default. Loose input is part of what is checked: booleans written as "0", "1" or "false", text
 * where a number belongs, and integers too wide for their field.
 */
#include "config/DynamicSettings.h"
#include "config/EngineSettings.h"
#include "config/JsonDocument.h"
#include "config/LoadedLatencySettings.h"
#include "config/ServerSelectionSettings.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <string>

namespace Tavro::Config {
namespace {

class SettingsTest : public Tavro::Testing::CapturingLoggerTest {
protected:
    // Keeps the parsed tree alive for the node handed to a reader.
    OptionalNode node(const std::string& json)
    {
        m_tree = parseJsonDocument(json);
        return OptionalNode(m_tree);
    }

    Tree m_tree;
};

TEST_F(SettingsTest, EngineReadsEveryKey)
{
    // Native and text booleans mix here: "0" and "false" both read as false. A
    // tcpUploadBufferBytes of -1 is taken as is, and the warning count below must stay zero.
    const EngineSettings engine = readEngineSettings(node(R"({
        "isUploadFirst": true, "isSuperSpeedEnabled": false, "isIPv6Enabled": "0",
        "isSimpleProgressEnabled": "false", "testDurationSeconds": 20, "minTestDurationSeconds": 3,
        "threadCount": 8, "tcpDownloadBufferBytes": 262144, "tcpUploadBufferBytes": -1,
        "suite": {"testStage": {"latency": {"pingCount": 9}}}, "packetSizeBytes": 1000,
        "downloadMaxBytesPerConnection": 2000, "uploadMaxBytesPerConnection": 3000, "enableTcpInfo": true})"));
    EXPECT_TRUE(engine.isUploadFirst);
    EXPECT_FALSE(engine.isSuperSpeedEnabled);
    EXPECT_FALSE(engine.isIPv6Enabled);
    EXPECT_FALSE(engine.isSimpleProgressEnabled);
    EXPECT_EQ(engine.testDurationSeconds, 20);
    EXPECT_EQ(engine.minTestDurationSeconds, 3);
    EXPECT_EQ(engine.threadCount, 8);
    EXPECT_EQ(engine.tcpDownloadBufferBytes, 262144);
    EXPECT_EQ(engine.tcpUploadBufferBytes, -1);
    EXPECT_EQ(engine.pingCount, 9);
    EXPECT_EQ(engine.packetSizeBytes, 1000u);
    EXPECT_EQ(engine.downloadMaxBytesPerConnection, 2000u);
    EXPECT_EQ(engine.uploadMaxBytesPerConnection, 3000u);
    EXPECT_TRUE(engine.enableTcpInfo);
    EXPECT_EQ(m_log->count(LogLevel::Warning), 0u);

    // The engine's ping count is a path below the engine block, not a plain key.
    EXPECT_EQ(readEngineSettings(node(R"({"pingCount": 9})")).pingCount, 5);
}

TEST_F(SettingsTest, EngineMendsValuesTheEngineCannotRun)
{
    // Each case pairs one value the engine cannot use with the dotted name its warning must quote.
    // The name is the full path from the document root, so the nested ping count also carries the
    // suite.global.engine prefix.
    struct Case {
        const char* block;
        const char* key;
    };
    // 9223372036854775808 is one above the largest signed 64-bit value. Unsigned byte counts
    // refuse it, and they also refuse 18446744073709551615 and 9223372036854775809.
    const Case cases[] = {
        {R"({"threadCount": 0})", "suite.global.engine.threadCount"},
        {R"({"tcpDownloadBufferBytes": -2})", "suite.global.engine.tcpDownloadBufferBytes"},
        {R"({"tcpUploadBufferBytes": -100})", "suite.global.engine.tcpUploadBufferBytes"},
        {R"({"suite": {"testStage": {"latency": {"pingCount": -1}}}})",
         "suite.global.engine.suite.testStage.latency.pingCount"},
        {R"({"packetSizeBytes": 9223372036854775808})", "suite.global.engine.packetSizeBytes"},
        {R"({"downloadMaxBytesPerConnection": 18446744073709551615})",
         "suite.global.engine.downloadMaxBytesPerConnection"},
        {R"({"uploadMaxBytesPerConnection": 9223372036854775809})",
         "suite.global.engine.uploadMaxBytesPerConnection"},
    };
    for (const Case& c : cases) {
        // Cleared per case, so the count of exactly one warning belongs to that case alone.
        m_log->clear();
        const EngineSettings engine = readEngineSettings(node(c.block));
        // Every field is checked in every case. This shows that a bad value falls back to its
        // default (threads 1, buffers -1, ping count 5, packet size 32000000, caps 0) rather than
        // being clamped, and that it leaves the other fields alone.
        EXPECT_EQ(engine.threadCount, 1) << c.block;
        EXPECT_EQ(engine.tcpDownloadBufferBytes, -1) << c.block;
        EXPECT_EQ(engine.tcpUploadBufferBytes, -1) << c.block;
        EXPECT_EQ(engine.pingCount, 5) << c.block;
        EXPECT_EQ(engine.packetSizeBytes, 32000000u) << c.block;
        EXPECT_EQ(engine.downloadMaxBytesPerConnection, 0u) << c.block;
        EXPECT_EQ(engine.uploadMaxBytesPerConnection, 0u) << c.block;
        EXPECT_EQ(m_log->count(LogLevel::Warning), 1u) << c.block;
        EXPECT_TRUE(m_log->contains(std::string("\"") + c.key + "\"", LogLevel::Warning)) << c.block;
    }
    // The largest signed value is still a usable byte count.
    EXPECT_EQ(readEngineSettings(node(R"({"packetSizeBytes": 9223372036854775807})")).packetSizeBytes,
              9223372036854775807u);
}

TEST_F(SettingsTest, DynamicBlocks)
{
    // The mixed upload block shows the quiet fallbacks: "1" counts as true, while the text scaling
    // factor and the 300 connections below are replaced by defaults without being mended.
    const DynamicSettings dynamic = readDynamicSettings(node(R"({
        "stableStop": {"fastEmaPeriod": 5, "slowEmaPeriod": 7, "stopCount": 3, "stopDelta": 100,
                       "isEnabled": true, "isReportEnabled": true, "isLoggingEnabled": true, "isAverageUsedForStop": true},
        "download": {"isScalingEnabled": true, "scalingFactor": 5000, "maxConnections": 300},
        "upload": {"isScalingEnabled": "1", "scalingFactor": "x", "maxConnections": 12}})"));
    EXPECT_EQ(dynamic.stableStop.fastEmaPeriod, 5);
    EXPECT_EQ(dynamic.stableStop.slowEmaPeriod, 7);
    EXPECT_EQ(dynamic.stableStop.stopCount, 3);
    EXPECT_EQ(dynamic.stableStop.stopDelta, 100);
    EXPECT_TRUE(dynamic.stableStop.isEnabled);
    EXPECT_TRUE(dynamic.stableStop.isReportEnabled);
    EXPECT_TRUE(dynamic.stableStop.isLoggingEnabled);
    EXPECT_TRUE(dynamic.stableStop.isAverageUsedForStop);
    EXPECT_TRUE(dynamic.download.isScalingEnabled);
    EXPECT_EQ(dynamic.download.scalingFactor, 5000u);
    EXPECT_EQ(dynamic.download.maxConnections, 22);  // 300 does not fit 8 bits
    EXPECT_TRUE(dynamic.upload.isScalingEnabled);
    // "x" is no number, so the default 100000 stays.
    EXPECT_EQ(dynamic.upload.scalingFactor, 100000u);
    EXPECT_EQ(dynamic.upload.maxConnections, 12);

    // A null stableStop acts like a missing block and keeps its defaults (disabled, stopDelta
    // 420). A text maxConnections falls back to 22, the same as the too-wide 300 above.
    const DynamicSettings partial =
        readDynamicSettings(node(R"({"upload": {"maxConnections": "x"}, "stableStop": null})"));
    EXPECT_EQ(partial.upload.maxConnections, 22);
    EXPECT_FALSE(partial.stableStop.isEnabled);
    EXPECT_EQ(partial.stableStop.stopDelta, 420);
}

TEST_F(SettingsTest, LoadedLatencyBlockAndItsTextForm)
{
    // A minBurstCount of 5 above a maxBurstCount of 1 is kept as given; the reader does not order
    // or check the pair.
    const LoadedLatencySettings loaded =
        readLoadedLatencySettings(node(R"({"enableTcp": true, "enableUdp": true,
        "minDelayMicros": 10000, "maxDelayMicros": 90000, "minBurstCount": 5, "maxBurstCount": 1, "reportSamples": true})"));
    EXPECT_TRUE(loaded.enableTcp);
    EXPECT_TRUE(loaded.enableUdp);
    EXPECT_EQ(loaded.minDelayMicros, 10000);
    EXPECT_EQ(loaded.maxDelayMicros, 90000);
    EXPECT_EQ(loaded.minBurstCount, 5);
    EXPECT_EQ(loaded.maxBurstCount, 1);
    EXPECT_TRUE(loaded.reportSamples);

    // Negative delays are replaced by the 50000 default, not by their magnitude: -1 and -50000
    // both end as 50000, each with its own warning naming its full key.
    const LoadedLatencySettings negative =
        readLoadedLatencySettings(node(R"({"minDelayMicros": -1, "maxDelayMicros": -50000})"));
    EXPECT_EQ(negative.minDelayMicros, 50000);
    EXPECT_EQ(negative.maxDelayMicros, 50000);
    EXPECT_TRUE(m_log->contains("\"suite.global.loadedLatency.minDelayMicros\"", LogLevel::Warning));
    EXPECT_TRUE(m_log->contains("\"suite.global.loadedLatency.maxDelayMicros\"", LogLevel::Warning));

    m_log->clear();
    // This entry point takes whole document text and finds the block at
    // suite.global.loadedLatency. When it succeeds it logs nothing at any level.
    EXPECT_TRUE(parseLoadedLatencySettings(R"({"suite": {"global": {"loadedLatency": {"enableUdp": true}}}})")
                    .enableUdp);
    EXPECT_EQ(m_log->count(), 0u);
    // Broken JSON, a missing block and a null block end the same way: default settings (enableUdp
    // false) and one fixed warning that names no key.
    for (const char* text : {"{", R"({"suite": {}})", R"({"suite": {"global": {"loadedLatency": null}}})"}) {
        m_log->clear();
        EXPECT_FALSE(parseLoadedLatencySettings(text).enableUdp) << text;
        EXPECT_EQ(m_log->texts(LogLevel::Warning),
                  std::vector<std::string>{"LoadedLatency config json parsing failed."})
            << text;
    }
}

TEST_F(SettingsTest, ServerSelectionBlock)
{
    // An empty OptionalNode stands for an absent block and gives every default.
    const ServerSelectionSettings defaults = readServerSelectionSettings(OptionalNode());
    EXPECT_EQ(defaults.serverCount, 10);
    EXPECT_EQ(defaults.pingCount, 3);
    EXPECT_EQ(defaults.maxConcurrency, 10);
    EXPECT_EQ(defaults.latencyMethod, LatencyMethod::Min);

    // A serverCount of 0 is taken without a warning, unlike the maxConcurrency of 0 below.
    const ServerSelectionSettings read = readServerSelectionSettings(
        node(R"({"serverCount": 0, "pingCount": 7, "maxConcurrency": 2, "latencyMethod": "Median"})"));
    EXPECT_EQ(read.serverCount, 0);
    EXPECT_EQ(read.pingCount, 7);
    EXPECT_EQ(read.maxConcurrency, 2);
    EXPECT_EQ(read.latencyMethod, LatencyMethod::Median);
    // An unknown method name gives Mean, not the Min that an absent key gives, and it raises no
    // warning.
    EXPECT_EQ(readServerSelectionSettings(node(R"({"latencyMethod": "best"})")).latencyMethod,
              LatencyMethod::Mean);
    EXPECT_EQ(m_log->count(LogLevel::Warning), 0u);

    // No slot for a candidate would make selection wait for ever.
    EXPECT_EQ(readServerSelectionSettings(node(R"({"maxConcurrency": 0})")).maxConcurrency, 1);
    // The mend warning quotes the value, then the full dotted key, then the replacement.
    EXPECT_EQ(m_log->texts(LogLevel::Warning),
              std::vector<std::string>{
                  "Configuration value 0 of \"suite.testStage.serverSelection.maxConcurrency\" "
                  "cannot be used; using 1 instead."});
}

}  // namespace
}  // namespace Tavro::Config
