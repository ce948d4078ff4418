/*
 * Checks the stage records that describe one test phase: the full Stage constructor, the latency,
 * packet loss and transfer readers, and the transfer flag reader. A transfer stage takes its
 * defaults from the EngineSettings passed in, so a value that is missing, or too wide for its
 * field, falls back to the engine's number. The direction picks the starting flags, the
 * upload-only keys and whether connection strategies are read. Values the engine cannot run are
 * mended with one warning quoting the full dotted key. The log counts tell these mended values
 * apart from silent fallbacks.
 */
#include "config/Stage.h"
#include "config/JsonDocument.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <string>

namespace Tavro::Config {
namespace {

class StageTest : public Tavro::Testing::CapturingLoggerTest {
protected:
    OptionalNode node(const std::string& json)
    {
        // Each call replaces m_tree, so only the node from the latest call should be handed to a
        // reader.
        m_tree = parseJsonDocument(json);
        return OptionalNode(m_tree);
    }

    Tree m_tree;
};

TEST_F(StageTest, FullConstructorNormalisesAndDerivesFlagsFromType)
{
    // Matched against the upload below, the arguments run: type, timeout, duration, byte cap,
    // packet size, threads, ping count, loss delay, sampling flag and interval, send and receive
    // buffers, strategies. Here zeros are normalised: timeout 3, threads 1, and the packet size
    // becomes 4000, the same as the byte cap.
    const Stage download(StageType::Download, 0, 20, 4000, 0, 0, 7, 1000, true, 50, 1024, 2048,
                         defaultConnectionStrategies());
    EXPECT_EQ(download.type, StageType::Download);
    EXPECT_EQ(download.networkTimeout, 3);
    EXPECT_EQ(download.testDurationSeconds, 20);
    EXPECT_EQ(download.maxBytesPerConnection, 4000);
    EXPECT_EQ(download.packetSizeBytes, 4000);
    EXPECT_EQ(download.threadCount, 1);
    EXPECT_EQ(download.pingCount, 7);
    EXPECT_EQ(download.packetLossDelayMicroseconds, 1000);
    EXPECT_TRUE(download.isPerThreadSamplingEnabled);
    EXPECT_EQ(download.perThreadSampleInterval, 50);
    EXPECT_EQ(download.sendBufferSizeBytes, 1024);
    EXPECT_EQ(download.recvBufferSizeBytes, 2048);
    // A download starts with flags 0x12 whatever the arguments, and an upload starts with 0. Only
    // an upload has server upload enabled.
    EXPECT_EQ(download.transferFlags, 0x12);
    EXPECT_FALSE(download.isServerUploadEnabled);
    // These three are not arguments; they are the constructor's fixed values for a download.
    EXPECT_EQ(download.minTestDurationSeconds, 5);
    EXPECT_EQ(download.progressSmoothing, 20);
    EXPECT_EQ(download.isClientPrimaryMeasureMethod, 1);

    const Stage upload(StageType::Upload, 9, 15, 0, 500, 4, 0, 50000, false, 100, -1, -1,
                       defaultConnectionStrategies());
    EXPECT_EQ(upload.networkTimeout, 9);
    EXPECT_EQ(upload.packetSizeBytes, 500);
    EXPECT_EQ(upload.threadCount, 4);
    EXPECT_EQ(upload.transferFlags, 0);
    EXPECT_TRUE(upload.isServerUploadEnabled);

    // A traceroute gets its type fixed and no transfer flags.
    const Traceroute traceroute("dest.example", "cfg");
    EXPECT_EQ(traceroute.type, StageType::Traceroute);
    EXPECT_EQ(traceroute.host, "dest.example");
    EXPECT_EQ(traceroute.config, "cfg");
    EXPECT_EQ(traceroute.transferFlags, 0);
}

TEST_F(StageTest, CopiesShareStrategiesAndCopyEverythingElse)
{
    // Only the scaled strategy is given. After copying, the two strategy handles compare equal, so
    // both stages hold one strategy object, while host and flags are separate values.
    Stage original =
        Stage::readTransfer(node(R"({"connectionStrategies": {"scaled": {"type": "round-robin"}}})"),
                            StageType::Download, EngineSettings());
    original.host = "h";
    Stage copy = original;
    EXPECT_EQ(copy.connectionStrategies.at(ConnectionScope::Scaled),
              original.connectionStrategies.at(ConnectionScope::Scaled));
    copy.host = "other";
    // Changing the copy's plain fields must leave the original's "h" host and 0x12 flags intact.
    copy.transferFlags = 0;
    EXPECT_EQ(original.host, "h");
    EXPECT_EQ(original.transferFlags, 0x12);
}

TEST_F(StageTest, LatencyReader)
{
    // An empty node gives every latency default, including a thread count of 1 and a packet loss
    // delay of 50000.
    const Latency defaults{OptionalNode()};
    EXPECT_EQ(defaults.type, StageType::Latency);
    EXPECT_EQ(defaults.pingCount, 5);
    EXPECT_EQ(defaults.testDurationSeconds, 15);
    EXPECT_EQ(defaults.networkTimeout, 3);
    EXPECT_EQ(defaults.method, LatencyMethod::Min);
    EXPECT_EQ(defaults.transferFlags, 0);
    EXPECT_EQ(defaults.threadCount, 1);
    EXPECT_EQ(defaults.packetLossDelayMicroseconds, 50000);

    // Latency flags start from 0, so nodelay and waitall alone give 0x09. The waitall given as 1
    // counts as true.
    const Latency read(node(R"({"pingCount": 12, "testDurationSeconds": 4, "networkTimeout": 6,
                                "method": "TrimmedMean", "transferFlags": {"nodelay": true, "waitall": 1}})"));
    EXPECT_EQ(read.pingCount, 12);
    EXPECT_EQ(read.testDurationSeconds, 4);
    EXPECT_EQ(read.networkTimeout, 6);
    EXPECT_EQ(read.method, LatencyMethod::TrimmedMean);
    EXPECT_EQ(read.transferFlags, 0x09);

    // Method names match in any case, and an unknown name gives Mean. A null acts as an absent key
    // and keeps Min. None of these warn.
    EXPECT_EQ(Latency(node(R"({"method": "MEDIAN"})")).method, LatencyMethod::Median);
    EXPECT_EQ(Latency(node(R"({"method": "fastest"})")).method, LatencyMethod::Mean);
    EXPECT_EQ(Latency(node(R"({"method": null})")).method, LatencyMethod::Min);
    EXPECT_EQ(m_log->count(LogLevel::Warning), 0u);
}

TEST_F(StageTest, PacketLossReaderAndConstructor)
{
    const PacketLoss defaults{OptionalNode()};
    EXPECT_EQ(defaults.type, StageType::PacketLoss);
    EXPECT_EQ(defaults.pingCount, 500);
    EXPECT_EQ(defaults.packetLossDelayMicroseconds, 50000);
    EXPECT_EQ(defaults.testDurationSeconds, 15);
    EXPECT_DOUBLE_EQ(defaults.packetLossSendCutoffPercentage, 0.5);
    EXPECT_EQ(defaults.networkTimeout, 3);

    // The cutoff is a decimal key, so 0.8 is read as given rather than refused as a non-integer.
    const PacketLoss read(
        node(R"({"pingCount": 100, "packetLossDelayMicroseconds": 20000, "testDurationSeconds": 6,
                                   "packetLossSendCutoffPercentage": 0.8, "networkTimeout": 2})"));
    EXPECT_EQ(read.pingCount, 100);
    EXPECT_EQ(read.packetLossDelayMicroseconds, 20000);
    EXPECT_EQ(read.testDurationSeconds, 6);
    EXPECT_DOUBLE_EQ(read.packetLossSendCutoffPercentage, 0.8);
    EXPECT_EQ(read.networkTimeout, 2);

    // The arguments are ping count, loss delay, duration and cutoff; the timeout is not an
    // argument.
    const PacketLoss built(300, 1000, 9, 0.25);
    EXPECT_EQ(built.type, StageType::PacketLoss);
    EXPECT_EQ(built.pingCount, 300);
    EXPECT_EQ(built.packetLossDelayMicroseconds, 1000);
    EXPECT_EQ(built.testDurationSeconds, 9);
    EXPECT_DOUBLE_EQ(built.packetLossSendCutoffPercentage, 0.25);
}

TEST_F(StageTest, TransferReaderTakesItsDefaultsFromTheEngine)
{
    // Each engine value is distinct, so each stage field shows which engine field it came from.
    EngineSettings engine;
    engine.isSuperSpeedEnabled = false;
    engine.threadCount = 4;
    engine.testDurationSeconds = 12;
    engine.minTestDurationSeconds = 2;
    engine.packetSizeBytes = 1000000;
    engine.tcpUploadBufferBytes = 65536;
    engine.tcpDownloadBufferBytes = 131072;
    engine.downloadMaxBytesPerConnection = 7000;
    engine.uploadMaxBytesPerConnection = 8000;

    const Stage download = Stage::readTransfer(OptionalNode(), StageType::Download, engine);
    EXPECT_EQ(download.type, StageType::Download);
    EXPECT_FALSE(download.isSuperSpeedEnabled);
    EXPECT_EQ(download.threadCount, 4);
    EXPECT_EQ(download.testDurationSeconds, 12);
    EXPECT_EQ(download.minTestDurationSeconds, 2);
    EXPECT_EQ(download.blockSize, 0);
    EXPECT_EQ(download.packetSizeBytes, 1000000);
    // The send buffer comes from the engine's upload buffer (65536) and the receive buffer from
    // its download buffer (131072), for a download stage too.
    EXPECT_EQ(download.sendBufferSizeBytes, 65536);
    EXPECT_EQ(download.recvBufferSizeBytes, 131072);
    EXPECT_TRUE(download.enableKmod);
    // The byte cap follows the direction: 7000 from the download cap here, 8000 from the upload
    // cap below.
    EXPECT_EQ(download.maxBytesPerConnection, 7000);
    EXPECT_EQ(download.transferFlags, 0x12);
    EXPECT_FALSE(download.isServerUploadEnabled);
    EXPECT_EQ(download.isClientPrimaryMeasureMethod, 1);
    // Never read by the transfer reader.
    EXPECT_EQ(download.networkTimeout, 3);
    EXPECT_EQ(download.pingCount, 0);

    // The same engine gives an upload the opposite direction values: flags 0, server upload on,
    // client primary method 0.
    const Stage upload = Stage::readTransfer(OptionalNode(), StageType::Upload, engine);
    EXPECT_EQ(upload.maxBytesPerConnection, 8000);
    EXPECT_EQ(upload.transferFlags, 0);
    EXPECT_TRUE(upload.isServerUploadEnabled);
    EXPECT_EQ(upload.isClientPrimaryMeasureMethod, 0);

    // A thread count of 300 falls back to the engine's 4 without a warning, unlike a count of 0,
    // which is mended with one. The networkTimeout and pingCount of 9 are ignored.
    const Stage read = Stage::readTransfer(
        node(R"({"threadCount": 300, "testDurationSeconds": 8, "minTestDurationSeconds": 1,
        "blockSize": 2000, "packetSizeBytes": 5000, "sendBufferSizeBytes": 1, "recvBufferSizeBytes": 2,
        "enableKmod": false, "maxBytesPerConnection": 9000, "networkTimeout": 9, "pingCount": 9,
        "transferFlags": {"trunc": false, "nodelay": true}})"),
        StageType::Download, engine);
    EXPECT_EQ(read.threadCount, 4);  // 300 does not fit 8 bits
    EXPECT_EQ(read.testDurationSeconds, 8);
    EXPECT_EQ(read.minTestDurationSeconds, 1);
    EXPECT_EQ(read.blockSize, 2000);
    EXPECT_EQ(read.packetSizeBytes, 5000);
    EXPECT_EQ(read.sendBufferSizeBytes, 1);
    EXPECT_EQ(read.recvBufferSizeBytes, 2);
    EXPECT_FALSE(read.enableKmod);
    EXPECT_EQ(read.maxBytesPerConnection, 9000);
    EXPECT_EQ(read.transferFlags, 0x18);  // schedrt kept, trunc cleared, nodelay set
    EXPECT_EQ(read.networkTimeout, 3);
    EXPECT_EQ(read.pingCount, 0);
    EXPECT_EQ(m_log->count(LogLevel::Warning), 0u);
}

TEST_F(StageTest, UploadOnlyKeys)
{
    const EngineSettings engine;
    // A true isClientPrimaryMeasureMethod reads as 1. On an upload the bogus strategy block is
    // never read, so nothing is thrown and the initial strategy stays SingleServer.
    const Stage primary =
        Stage::readTransfer(node(R"({"isClientPrimaryMeasureMethod": true, "isServerUploadEnabled": false,
                 "connectionStrategies": {"bogus": {"type": "nonsense"}}, "transferFlags": {"msgmore": true}})"),
                            StageType::Upload, engine);
    EXPECT_EQ(primary.isClientPrimaryMeasureMethod, 1);
    EXPECT_FALSE(primary.isServerUploadEnabled);
    EXPECT_EQ(primary.transferFlags, 0x04);
    // A strategy block under the upload is ignored.
    EXPECT_EQ(primary.connectionStrategies.at(ConnectionScope::Initial)->kind,
              ConnectionStrategyKind::SingleServer);

    // The upload-only keys do not reach a download.
    const Stage download =
        Stage::readTransfer(node(R"({"isClientPrimaryMeasureMethod": false, "isServerUploadEnabled": true})"),
                            StageType::Download, engine);
    // A download skips the upload-only keys and keeps its fixed 1 and false.
    EXPECT_EQ(download.isClientPrimaryMeasureMethod, 1);
    EXPECT_FALSE(download.isServerUploadEnabled);

    // On a download, an unknown strategy scope with no type throws instead of being skipped.
    EXPECT_THROW(
        Stage::readTransfer(node(R"({"connectionStrategies": {"bogus": {}}})"), StageType::Download, engine),
        std::logic_error);
}

TEST_F(StageTest, ValuesTheEngineCannotRunAreMendedWithAWarning)
{
    // The engine values differ from each field's own defaults, so the checks below show that a
    // mended transfer value falls back to the engine's number.
    EngineSettings engine;
    engine.tcpUploadBufferBytes = 4096;
    engine.tcpDownloadBufferBytes = 8192;
    engine.downloadMaxBytesPerConnection = 11;
    engine.packetSizeBytes = 22;

    struct Case {
        const char* block;
        const char* key;
    };
    const Case cases[] = {
        {R"({"threadCount": 0})", "suite.testStage.download.threadCount"},
        {R"({"blockSize": -1})", "suite.testStage.download.blockSize"},
        {R"({"sendBufferSizeBytes": -7})", "suite.testStage.download.sendBufferSizeBytes"},
        {R"({"recvBufferSizeBytes": -2})", "suite.testStage.download.recvBufferSizeBytes"},
        {R"({"maxBytesPerConnection": 9223372036854775808})",
         "suite.testStage.download.maxBytesPerConnection"},
        {R"({"packetSizeBytes": 18446744073709551615})", "suite.testStage.download.packetSizeBytes"},
    };
    // Each case holds one bad key. Both 2^63 and 2^64-1 lie above the largest signed 64-bit value,
    // so the caps refuse them. Each case must give exactly one warning quoting
    // suite.testStage.download and the key.
    for (const Case& c : cases) {
        m_log->clear();
        const Stage stage = Stage::readTransfer(node(c.block), StageType::Download, engine);
        // Thread count and block size end at 1 and 0; buffers, cap and packet size end at the
        // engine's 4096, 8192, 11 and 22.
        EXPECT_EQ(stage.threadCount, 1) << c.block;
        EXPECT_EQ(stage.blockSize, 0) << c.block;
        EXPECT_EQ(stage.sendBufferSizeBytes, 4096) << c.block;
        EXPECT_EQ(stage.recvBufferSizeBytes, 8192) << c.block;
        EXPECT_EQ(stage.maxBytesPerConnection, 11) << c.block;
        EXPECT_EQ(stage.packetSizeBytes, 22) << c.block;
        EXPECT_EQ(m_log->count(LogLevel::Warning), 1u) << c.block;
        EXPECT_TRUE(m_log->contains(std::string("\"") + c.key + "\"", LogLevel::Warning)) << c.block;
    }

    // -1 is the "system's size" marker, not a mended value.
    m_log->clear();
    // A -1 send buffer on an upload stays -1 with no warning, while -7 and -2 above are mended.
    EXPECT_EQ(Stage::readTransfer(node(R"({"sendBufferSizeBytes": -1})"), StageType::Upload, engine)
                  .sendBufferSizeBytes,
              -1);
    EXPECT_EQ(m_log->count(LogLevel::Warning), 0u);

    m_log->clear();
    // Latency and packet loss mend to their own defaults (5, 500, 50000). The warnings appear in
    // the order the values are read.
    const Latency latency(node(R"({"pingCount": -1})"));
    EXPECT_EQ(latency.pingCount, 5);
    const PacketLoss packetLoss(node(R"({"pingCount": -3, "packetLossDelayMicroseconds": -1})"));
    EXPECT_EQ(packetLoss.pingCount, 500);
    EXPECT_EQ(packetLoss.packetLossDelayMicroseconds, 50000);
    EXPECT_EQ(m_log->texts(LogLevel::Warning),
              (std::vector<std::string>{
                  "Configuration value -1 of \"suite.testStage.latency.pingCount\" cannot be used; using 5 "
                  "instead.",
                  "Configuration value -3 of \"suite.testStage.packetLoss.pingCount\" cannot be used; using "
                  "500 instead.",
                  "Configuration value -1 of \"suite.testStage.packetLoss.packetLossDelayMicroseconds\" "
                  "cannot be used; "
                  "using 50000 instead."}));
}

TEST_F(StageTest, TransferFlagReaderKeepsBitsItIsNotToldAbout)
{
    struct Case {
        const char* block;
        uint8_t before;
        uint8_t after;
    };
    // Each case gives the flags before reading and the expected result. Only a key present with a
    // boolean-like value changes its bit.
    const Case cases[] = {
        {R"({})", 0x12, 0x12},
        {R"({"waitall": true, "msgmore": true, "nodelay": true, "trunc": true, "schedrt": true})", 0x00,
         0x1f},
        {R"({"waitall": false, "msgmore": false, "nodelay": false, "trunc": false, "schedrt": false})", 0x1f,
         0x00},
        {R"({"trunc": "maybe", "nodelay": null})", 0x0a, 0x0a},
        {R"({"schedrt": 0})", 0x12, 0x02},
    };
    // The cases show each flag owns one bit. All five true on 0x00 give 0x1f, and all false on
    // 0x1f give 0x00. "maybe" and null leave 0x0a unchanged, and schedrt 0 clears 0x10 from 0x12.
    for (const Case& c : cases) {
        EXPECT_EQ(readTransferFlags(node(c.block), c.before), c.after) << c.block;
    }
    // An absent block returns the starting flags untouched.
    EXPECT_EQ(readTransferFlags(OptionalNode(), 0x12), 0x12);
}

}  // namespace
}  // namespace Tavro::Config
