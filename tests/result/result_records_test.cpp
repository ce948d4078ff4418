/*
 * Tests the result records. It checks the kilobit conversion and the upload speed that the measure
 * method picks. It checks the stage-total and latency lines that reach the captured log, and the
 * JSON that StartEnd and ConfigLoadData write. The log tests derive from CapturingLoggerTest, so
 * m_log holds every entry a call makes. JSON is compared as the compact text from fixedJsonText,
 * key order included.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/host/Terminal.h"
#include "result/ConfigLoadData.h"
#include "result/PacketLossResult.h"
#include "result/StageResult.h"
#include "result/StartEnd.h"
#include "result/TestResult.h"
#include "support/CapturingLogger.h"
#include "support/JsonNode.h"

namespace Tavro::Result {
namespace {

using Tavro::Testing::fixedJsonText;

using Testing::CapturingLoggerTest;

TEST(ResultRecordsTest, KilobitsPerSecondTruncateTowardZero)
{
    // The expected values are bytes divided by 125, truncated toward zero. For example 249 gives 1
    // (1.992) and -250 gives -2, while -124 gives 0, not -1. Expecting max/125 for the largest
    // input means the conversion must not overflow there.
    const std::pair<int64_t, int64_t> cases[] = {
        {1000000, 8000}, {124, 0},
        {125, 1},        {249, 1},
        {0, 0},          {-124, 0},
        {-250, -2},      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 125},
    };
    for (const auto& [bytesPerSecond, kbps] : cases) {
        EXPECT_EQ(toKbps(bytesPerSecond), kbps) << bytesPerSecond;
    }
}

TEST(ResultRecordsTest, UploadSpeedFollowsTheMeasureMethod)
{
    TestResult result;
    // A fresh result uses measure method 1, has no packet loss and no suite statistics, and
    // reports 0 upload with no upload stage.
    EXPECT_EQ(result.uploadMeasureMethod, 1);
    EXPECT_EQ(result.uploadKbps(), 0) << "no upload stage";
    EXPECT_FALSE(result.packetLoss.isAvailable());
    EXPECT_EQ(result.suiteStats, nullptr);

    result.download.speed = 12500000;
    result.clientUpload.speed = 1250000;
    result.serverUpload.speed = 1000000;
    // 12500000 B/s divided by 125 is 100000 kbps.
    EXPECT_EQ(result.downloadKbps(), 100000);
    // Method 1 takes the client upload, 1250000 / 125 = 10000. Method 0 below takes the server
    // upload, 1000000 / 125 = 8000.
    EXPECT_EQ(result.uploadKbps(), 10000);
    result.uploadMeasureMethod = 0;
    EXPECT_EQ(result.uploadKbps(), 8000);
}

class ResultLogTest : public CapturingLoggerTest {};

TEST_F(ResultLogTest, TotalsOnlyForAStageThatMovedBytes)
{
    StageResult stage;
    stage.bytes = 123456789;
    // 10000500 microseconds must print as 10000.500000 ms, with six decimals.
    stage.elapsedMicros = 10000500;
    stage.logTotals("download");
    const std::vector<std::string> expected = {"total download bytes: 123456789",
                                               "total download stage duration: 10000.500000 ms"};
    EXPECT_EQ(m_log->texts(LogLevel::Info), expected);
    // A count of 2 means nothing was logged at any other level.
    EXPECT_EQ(m_log->count(), 2u);

    m_log->clear();
    StageResult noBytes;
    noBytes.elapsedMicros = 5;
    noBytes.logTotals("upload");
    StageResult noTime;
    noTime.bytes = 5;
    noTime.logTotals("upload");
    // A stage with zero bytes, or with zero elapsed time, logs no totals at all.
    EXPECT_EQ(m_log->count(), 0u);
}

TEST_F(ResultLogTest, LatencySummaryWithAndWithoutPacketLoss)
{
    PacketLossResult loss;
    // An untouched PacketLossResult prints as N/A. Latency is rounded to whole ms (12.6 to 13,
    // 12.4 to 12) and jitter to two decimals. Setting lossPercent, even to 0.0, makes it print as
    // a percentage, and that form has a colon after jitter.
    logLatencySummary(12.6, 1.234, loss);
    loss.lossPercent = 0.0;
    logLatencySummary(12.4, 0.5, loss);
    loss.lossPercent = 2.5;
    logLatencySummary(7, 3, loss);
    const std::vector<std::string> expected = {
        "latency 13ms jitter 1.23ms packet loss N/A",
        "latency 12ms jitter: 0.50ms packet loss 0.00%",
        "latency 7ms jitter: 3.00ms packet loss 2.50%",
    };
    EXPECT_EQ(m_log->texts(LogLevel::Info), expected);
}

TEST(StartEndTest, WritesOnlyTheTextsItHas)
{
    StartEnd empty;
    // A StartEnd with no texts set writes an empty JSON value.
    EXPECT_TRUE(empty.toJson().empty());

    StartEnd tunnel;
    tunnel.interfaceInfo.name = "tun0";
    // With only the interface name set, network holds just that key. The name tun0 gives isVPN
    // true, while eth0 below gives false, and connectivity then comes after network.
    EXPECT_EQ(fixedJsonText(tunnel.toJson()),
              "{\"connectivity\":{\"isVPN\":true},\"network\":{\"interface\":\"tun0\"}}\n");

    StartEnd full;
    full.interfaceInfo.internalIp = "192.168.1.20";
    full.interfaceInfo.name = "eth0";
    full.interfaceInfo.macAddr = "00:11:22:33:44:55";
    full.interfaceInfo.externalIp = "203.0.113.9";
    const std::string text = fixedJsonText(full.toJson());
    EXPECT_EQ(text, R"({"network":{"deviceIpAddress":"192.168.1.20","interface":"eth0",)"
                    R"("macAddress":"00:11:22:33:44:55","externalIpAddress":"203.0.113.9"},)"
                    R"("connectivity":{"isVPN":false}})"
                    "\n");
    // A strict parser must accept the text as well.
    EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST(ConfigLoadDataTest, JsonAndInitiation)
{
    ConfigLoadData data;
    data.serverId = 4242;
    data.isp = "Example ISP";
    data.configurationKey = "customer";
    data.selectionMethod = "min";
    data.testMethod = "tcp";
    data.serverIp = "127.0.0.1";
    data.downloadStartConns = 4;
    data.uploadStartConns = 4;
    data.retrievedAt = 1700000000;
    {
        // The predicate answers, per file descriptor, whether it is a terminal. With none a
        // terminal, initiation is background.
        CLI::ScopedTerminalTest noTerminal([](int) { return false; });
        EXPECT_EQ(fixedJsonText(data.toJson()),
                  R"({"server":{"id":4242,"selectionMethod":"min","dns":{"ip":"127.0.0.1"}},)"
                  R"("testMethod":"tcp","isp":"Example ISP","configurationKey":"customer",)"
                  R"("retrievedAt":1700000000,"download":{"startConns":4},)"
                  R"("upload":{"startConns":4},"initiation":"background"})"
                  "\n");
    }
    // Only descriptor 2 answering as a terminal is enough for initiation to be user.
    CLI::ScopedTerminalTest stderrOnly([](int fd) { return fd == 2; });
    EXPECT_EQ(Testing::strictJson(data.toJson())["initiation"], "user");
}

}  // namespace
}  // namespace Tavro::Result
