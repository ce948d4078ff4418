/*
 * Pins the JSON text that ResultDocument writes for a TestResult. Each test fills a TestResult,
 * adding a SuiteStats built on a POSIX thread factory for the statistics cases. It then wraps the
 * result in a ResultDocument, sets the document's device and identity texts, and either compares
 * toJson with a golden string or parses it with nlohmann::json. The golden strings fix key order,
 * number formatting and the trailing newline. The parsed checks cover which sections are left out,
 * and confirm that every text stays a JSON string even when it reads as a number or boolean.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/PingDetails.h"
#include "platform/host/Terminal.h"
#include "platform/threads/PosixThreadFactory.h"
#include "result/ResultDocument.h"
#include "result/TestResult.h"
#include "stats/ConnectionStats.h"
#include "stats/LatencyKind.h"
#include "stats/SuiteStats.h"

namespace Tavro::Result {
namespace {

using nlohmann::json;

// Sets the identity texts that every golden string expects: the guid and hash at the front and the
// device and app sections.
void fillDocumentTexts(ResultDocument& document)
{
    document.deviceId = "device-1";
    document.deviceVersion = "#1 SMP";
    document.deviceArch = "x86_64";
    document.deviceRelease = "6.1.0";
    document.deviceOs = "Linux";
    document.appPlatform = "linkgauge-cli-linux-x86_64";
    document.deviceHid = "hid%2F1";
    document.deviceSid = "sid1";
    document.guid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    document.hash = "abc123";
}

// The start and end texts are fixed, so only speed, bytes, elapsed time and connection count vary
// between stages.
StageResult transferStage(int64_t speed, int64_t bytes, int64_t elapsed, uint8_t connections)
{
    StageResult s;
    s.speed = speed;
    s.bytes = bytes;
    s.elapsedMicros = elapsed;
    s.startTime = "2023-11-14T22:13:20Z";
    s.endTime = "2023-11-14T22:13:30Z";
    s.connections = connections;
    return s;
}

Server testServer()
{
    Server server;
    server.id = 4242;
    server.host = "127.0.0.1";
    server.port = 8080;
    return server;
}

// Mean, median and IQM all equal the midpoint and jitter is the spread, so aggregate(20, 20, 40)
// yields 30 and 20. The two timestamps are 10000 apart, which is written as elapsed.
EngineStats::LoadedLatency::AggregatedMeasurement aggregate(int64_t count, double min, double max)
{
    EngineStats::LatencyStatistics s;
    s.min = min;
    s.max = max;
    s.mean = (min + max) / 2;
    s.median = s.mean;
    s.iqm = s.mean;
    s.jitter = max - min;
    return EngineStats::LoadedLatency::AggregatedMeasurement(count, 1700000000000, 1700000010000, s);
}

class ResultDocumentTest : public ::testing::Test {
protected:
    // Each test runs with a ScopedTerminalTest built from a function that returns false for every
    // int.
    CLI::ScopedTerminalTest m_noTerminal{[](int) { return false; }};
};

TEST_F(ResultDocumentTest, GoldenTcpResultWithStatisticsAndServerUpload)
{
    TestResult result;
    // 12.345 is written as "min" with full double precision, 12.345000000000001.
    result.latency.latency = 12.345;
    result.latency.jitter = 1.5;
    result.latency.elapsedMicros = 2000000;
    result.latency.startTime = "2023-11-14T22:13:18Z";
    result.latency.endTime = "2023-11-14T22:13:20Z";
    // Speeds are written multiplied by 8 and divided by 1000, so 12500000 becomes 100000, 1250000
    // becomes 10000 and 1000000 becomes 8000.
    result.download = transferStage(12500000, 125000000, 10000000, 4);
    // A sample is written as its third and first fields, so {500000, 1500000, 6000000, 12000000}
    // becomes [6000000,500000].
    result.download.samples.push_back(ThroughputSample{500000, 1500000, 6000000, 12000000});
    result.download.samples.push_back(ThroughputSample{1000000, 2000000, 12500000, 13000000});
    result.clientUpload = transferStage(1250000, 12500000, 10000000, 2);
    // Speed, bytes and elapsed are all nonzero, so the server upload section is written.
    result.serverUpload = transferStage(1000000, 9000000, 9000000, 2);
    result.uploadMeasureMethod = 1;
    // These values appear as sent 1000, received 990, maxIdReceived 999, duplicatePackets 0 and
    // lost 1.
    result.packetLoss = PacketLossResult{1000, 990, 999, 0, 1.0};
    result.start.interfaceInfo.internalIp = "192.168.1.20";
    result.start.interfaceInfo.name = "eth0";
    result.start.interfaceInfo.externalIp = "203.0.113.9";
    result.end.interfaceInfo.internalIp = "192.168.1.20";
    result.end.interfaceInfo.name = "eth0";
    result.end.interfaceInfo.macAddr = "00:11:22:33:44:55";
    result.configLoad.serverId = 4242;
    result.configLoad.isp = "Example ISP";
    result.configLoad.configurationKey = "customer";
    result.configLoad.selectionMethod = "min";
    result.configLoad.testMethod = "tcp";
    result.configLoad.serverIp = "127.0.0.1";
    result.configLoad.downloadStartConns = 4;
    result.configLoad.uploadStartConns = 4;
    result.configLoad.retrievedAt = 1700000000;
    result.selection.servers.push_back(testServer());
    result.selection.timestamp = "2023-11-14T22:13:17Z";
    result.selection.elapsed = 1500;
    // The property tree comes out as a JSON object under supplementalData.
    boost::property_tree::ptree supplemental;
    supplemental.put("campaign", "night");
    result.supplementalData = supplemental;

    result.suiteStats = std::make_shared<EngineStats::SuiteStats>(std::make_shared<Posix::ThreadFactory>());
    // As the expected text shows, pings added to the stats created with 2 appear as latency pings,
    // and the one created with 1 appears as primer pings.
    auto latency = result.suiteStats->createLatencyStats(2);
    latency->addPing(12.5);
    latency->addPing(12.25);
    auto download = result.suiteStats->createThroughputStats(3);
    auto connection = download->createConnection();
    connection->setServer(testServer());
    connection->setOpenedAt(100);
    // The connection's bytes and its sample [125000000,10000000] come from this call.
    connection->addBytes(10000000, 125000000, true);
    connection->setClosedAt(10000100);
    // These TCP download details produce the latency.tcp block inside download.
    download->setDetails(EngineStats::TcpDownload, aggregate(20, 20, 40));
    auto primer = result.suiteStats->createLatencyStats(1);
    primer->addPing(1);

    ResultDocument document(&result);
    fillDocumentTexts(document);
    const std::string text = document.toJson();
    const std::string expected =
        R"({"guid":"0F8FAD5B-D9CB-469F-A165-70867728950E","hash":"abc123",)"
        R"("download":{"client":{"speed":100000,"bytes":125000000,"duration":10000000,)"
        R"("startTimestamp":"2023-11-14T22:13:20Z","endTimestamp":"2023-11-14T22:13:30Z",)"
        R"("scaling":{"finalConns":4},"samples":[[6000000,500000],[12500000,1000000]]},)"
        R"("servers":[{"id":4242,"hostname":"127.0.0.1","port":8080,"bytes":125000000}],)"
        R"("connections":[{"serverId":4242,"hostname":"127.0.0.1","port":8080,"openedAt":100,)"
        R"("closedAt":10000100,"bytes":125000000,"samples":[[125000000,10000000]]}],)"
        R"("latency":{"tcp":{"rtt":{"iqm":30.000,"mean":30.000,"median":30.000,"min":20.000,)"
        R"("max":40.000},"jitter":20.000,"count":20,"elapsed":10000,"timestamp":1700000000000}}},)"
        R"("upload":{"client":{"speed":10000,"bytes":12500000,"duration":10000000,)"
        R"("startTimestamp":"2023-11-14T22:13:20Z","endTimestamp":"2023-11-14T22:13:30Z",)"
        R"("scaling":{"finalConns":2}},"server":{"speed":8000,"bytes":9000000,"duration":9000000,)"
        R"("startTimestamp":"2023-11-14T22:13:20Z","endTimestamp":"2023-11-14T22:13:30Z",)"
        R"("scaling":{"finalConns":2}}},)"
        R"("latency":{"jitter":1.5,"min":12.345000000000001,"duration":2000000,)"
        R"("startTimestamp":"2023-11-14T22:13:18Z","endTimestamp":"2023-11-14T22:13:20Z",)"
        R"("pings":[12.5,12.25]},)"
        R"("packetLoss":{"maxIdReceived":999,"duplicatePackets":0,"sent":1000,"received":990,)"
        R"("lost":1},)"
        R"("device":{"platform":"cli","id":"device-1","arch":"x86_64","os":"Linux",)"
        R"("version":"#1 SMP","release":"6.1.0","hid":"hid%2F1","sid":"sid1"},)"
        R"("app":{"identifier":"cli","version":"1.2.0.84","build":"1.ea6b6773cf",)"
        R"("platform":"linkgauge-cli-linux-x86_64"},)"
        R"("config":{"server":{"id":4242,"selectionMethod":"min","dns":{"ip":"127.0.0.1"}},)"
        R"("testMethod":"tcp","isp":"Example ISP","configurationKey":"customer",)"
        R"("retrievedAt":1700000000,"download":{"startConns":4},"upload":{"startConns":4},)"
        R"("initiation":"background"},)"
        R"("start":{"network":{"deviceIpAddress":"192.168.1.20","interface":"eth0",)"
        R"("externalIpAddress":"203.0.113.9"},"connectivity":{"isVPN":false}},)"
        R"("end":{"network":{"deviceIpAddress":"192.168.1.20","interface":"eth0",)"
        R"("macAddress":"00:11:22:33:44:55"},"connectivity":{"isVPN":false}},)"
        R"("serverSelection":{"closestServerId":4242,"elapsed":1500,)"
        R"("timestamp":"2023-11-14T22:13:17Z"},)"
        R"("supplementalData":{"campaign":"night"},)"
        R"("primer":{"pings":[1]}})"
        "\n";
    // The comparison is exact, so key order, three-decimal statistics and the final newline all
    // matter.
    EXPECT_EQ(text, expected);
    // The expected text must itself be valid JSON.
    EXPECT_TRUE(json::accept(text));
}

TEST_F(ResultDocumentTest, GoldenLegacyResultWithoutStatistics)
{
    // Only two speeds and three config fields are set, and everything else keeps its default.
    TestResult result;
    result.download.speed = 1250000;
    result.clientUpload.speed = 250000;
    result.configLoad.testMethod = "http";
    result.configLoad.selectionMethod = "ArgPref";
    result.configLoad.serverId = 7;

    ResultDocument document(&result);
    fillDocumentTexts(document);
    const std::string text = document.toJson();
    // Unset packet-loss figures come out as -1, empty start and end interfaces as "", and with no
    // servers serverSelection has no closestServerId.
    const std::string expected =
        R"({"guid":"0F8FAD5B-D9CB-469F-A165-70867728950E","hash":"abc123",)"
        R"("download":{"client":{"speed":10000,"bytes":0,"duration":0,"startTimestamp":"",)"
        R"("endTimestamp":"","scaling":{"finalConns":0}}},)"
        R"("upload":{"client":{"speed":2000,"bytes":0,"duration":0,"startTimestamp":"",)"
        R"("endTimestamp":"","scaling":{"finalConns":0}}},)"
        R"("latency":{"jitter":0,"min":0,"duration":0,"startTimestamp":"","endTimestamp":""},)"
        R"("packetLoss":{"maxIdReceived":-1,"duplicatePackets":-1,"sent":-1,"received":-1,)"
        R"("lost":-1},)"
        R"("device":{"platform":"cli","id":"device-1","arch":"x86_64","os":"Linux",)"
        R"("version":"#1 SMP","release":"6.1.0","hid":"hid%2F1","sid":"sid1"},)"
        R"("app":{"identifier":"cli","version":"1.2.0.84","build":"1.ea6b6773cf",)"
        R"("platform":"linkgauge-cli-linux-x86_64"},)"
        R"("config":{"server":{"id":7,"selectionMethod":"ArgPref","dns":{"ip":""}},)"
        R"("testMethod":"http","isp":"","configurationKey":"","retrievedAt":0,)"
        R"("download":{"startConns":0},"upload":{"startConns":0},"initiation":"background"},)"
        R"("start":"","end":"",)"
        R"("serverSelection":{"elapsed":0,"timestamp":""}})"
        "\n";
    EXPECT_EQ(text, expected);
    ASSERT_TRUE(json::accept(text));

    const json j = json::parse(text);
    // There are no server upload figures and no download samples, so those keys are left out
    // rather than written empty.
    EXPECT_FALSE(j.at("upload").contains("server"));
    EXPECT_FALSE(j.at("download").at("client").contains("samples"));
    EXPECT_EQ(j.at("packetLoss").at("lost"), -1);
    EXPECT_EQ(j.at("packetLoss").at("sent"), -1);
    EXPECT_TRUE(j.at("guid").is_string());
}

TEST_F(ResultDocumentTest, PartialServerUploadFiguresAreLeftOut)
{
    // Each case zeroes one of speed, bytes or elapsed, and a single zero is enough to leave the
    // server section out.
    const std::tuple<int64_t, int64_t, int64_t> cases[] = {{0, 10, 10}, {10, 0, 10}, {10, 10, 0}};
    for (const auto& [speed, bytes, elapsed] : cases) {
        TestResult result;
        result.serverUpload = transferStage(speed, bytes, elapsed, 1);
        // The temporary document lives until the end of the full expression, so toJson runs on a
        // live object.
        const json j = json::parse(ResultDocument(&result).toJson());
        EXPECT_FALSE(j.at("upload").contains("server"));
    }
}

TEST_F(ResultDocumentTest, EveryTextStaysAStringWhateverItHolds)
{
    // Texts that read as numbers or booleans (a hash or an id can be all digits), quotes, slashes
    // and non-ASCII bytes; the figures beside them stay numbers.
    TestResult result;
    result.download = transferStage(1000, 2000, 3000, 1);
    result.download.startTime = "1700000000";
    result.latency.endTime = "-1";
    result.configLoad.serverId = 77;
    result.configLoad.isp = "007";
    result.configLoad.configurationKey = "say \"hi\"/\\";
    result.configLoad.selectionMethod = "true";
    result.configLoad.testMethod = "12.5";
    result.configLoad.serverIp = "2130706433";
    result.start.interfaceInfo.internalIp = "167772161";
    result.start.interfaceInfo.name = "0";
    result.end.interfaceInfo.macAddr = "1234";
    result.end.interfaceInfo.externalIp = "false";
    PingDetails ping;
    ping.server.id = 9;
    ping.remoteIp = "42";
    ping.interfaceInfo.name = "1";
    ping.major = 3;
    ping.build = "2024";
    // The error's message is expected under error/message as a string.
    ping.error = Error(0, 7, "404");
    result.selection.pings.push_back(ping);
    result.selection.timestamp = "5";
    result.suiteStats = std::make_shared<EngineStats::SuiteStats>(std::make_shared<Posix::ThreadFactory>());
    // This host reads as a number and ends up as the connection's hostname.
    Server numericHost = testServer();
    numericHost.host = "2130706433";
    auto connection = result.suiteStats->createThroughputStats(3)->createConnection();
    connection->setServer(numericHost);
    connection->setOpenedAt(100);
    connection->addBytes(10, 1000, true);
    connection->setClosedAt(200);

    ResultDocument document(&result);
    document.guid = "12";
    document.hash = "92813359180383138494931487622608";
    document.deviceId = "123456789012345678901234567890";
    document.deviceVersion = "1";
    document.deviceArch = "64";
    document.deviceRelease = "6.1";
    document.deviceOs = "0";
    document.appPlatform = "false";
    // These non-ASCII bytes must come through unchanged.
    document.deviceHid = "caf\xc3\xa9";
    document.deviceSid = "98765432109876543210";
    const std::string text = document.toJson();
    ASSERT_TRUE(json::accept(text)) << text;
    const json j = json::parse(text);

    const std::pair<const char*, const char*> texts[] = {
        {"/guid", "12"},
        {"/hash", "92813359180383138494931487622608"},
        {"/device/id", "123456789012345678901234567890"},
        {"/device/version", "1"},
        {"/device/arch", "64"},
        {"/device/release", "6.1"},
        {"/device/os", "0"},
        {"/device/hid", "caf\xc3\xa9"},
        {"/device/sid", "98765432109876543210"},
        {"/app/platform", "false"},
        {"/download/client/startTimestamp", "1700000000"},
        {"/latency/endTimestamp", "-1"},
        {"/config/isp", "007"},
        {"/config/configurationKey", "say \"hi\"/\\"},
        {"/config/server/selectionMethod", "true"},
        {"/config/testMethod", "12.5"},
        {"/config/server/dns/ip", "2130706433"},
        {"/start/network/deviceIpAddress", "167772161"},
        {"/start/network/interface", "0"},
        {"/end/network/macAddress", "1234"},
        {"/end/network/externalIpAddress", "false"},
        {"/serverSelection/closestPingDetails/0/remoteIp", "42"},
        {"/serverSelection/closestPingDetails/0/interface", "1"},
        {"/serverSelection/closestPingDetails/0/serverVersion/build", "2024"},
        {"/serverSelection/closestPingDetails/0/error/message", "404"},
        {"/serverSelection/timestamp", "5"},
        {"/download/connections/0/hostname", "2130706433"},
    };
    for (const auto& [pointer, expected] : texts) {
        SCOPED_TRACE(pointer);
        // A json_pointer reaches nested keys and array entries such as closestPingDetails/0.
        const json& value = j.at(json::json_pointer(pointer));
        // The type is checked separately, so a failure shows when a text was written as a number
        // or boolean.
        EXPECT_TRUE(value.is_string()) << value;
        EXPECT_EQ(value, expected);
    }
    // The figures next to these texts must still be numbers or booleans, so the quoting applies to
    // texts alone.
    for (const char* pointer : {"/download/client/speed", "/config/server/id", "/packetLoss/lost",
                                "/serverSelection/closestPingDetails/0/server",
                                "/download/connections/0/port", "/start/connectivity/isVPN"}) {
        SCOPED_TRACE(pointer);
        const json& value = j.at(json::json_pointer(pointer));
        EXPECT_TRUE(value.is_number() || value.is_boolean()) << value;
    }
}

TEST_F(ResultDocumentTest, WithoutATestResultOnlyTheTextsAreWritten)
{
    // A null TestResult is accepted, and only the document's own texts are written.
    ResultDocument document(nullptr);
    fillDocumentTexts(document);
    const std::string text = document.toJson();
    ASSERT_TRUE(json::accept(text)) << text;
    std::vector<std::string> keys;
    // ordered_json keeps keys in the order they appear in the text, so this check also fixes their
    // order.
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
    for (const auto& [key, value] : parsed.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"guid", "hash", "device", "app"}));
}

}  // namespace
}  // namespace Tavro::Result
