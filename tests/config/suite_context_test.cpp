/*
 * Tests SuiteContext, which parses a JSON settings document into its master Config::Suite and a
 * separate server list, and hands out copies of that suite. Each test builds a context from text,
 * or loads more text with loadEngineConfig. It then compares the suite through dumpSuite against
 * kDefaultSnapshot, or checks single fields, the servers and the warnings the capturing logger
 * gathered. A load either succeeds as a whole or leaves the suite, test id and servers as they
 * were, and servers from successive loads accumulate. getSuite merges a server-selection result
 * into a copy with a fresh test id and leaves the master untouched.
 */
#include "config/SuiteContext.h"

#include "http/IFactory.h"
#include "platform/log/DefaultLogger.h"
#include "platform/time/SuiteClock.h"
#include "support/CapturingLogger.h"
#include "support/SuiteDump.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace Tavro {
namespace {

using Config::Testing::dumpServer;
using Config::Testing::dumpSuite;

// Every key of the configuration that an empty "suite" object gives.
const char* const kDefaultSnapshot = R"({
  "engine": {"isUploadFirst": false, "isSuperSpeedEnabled": true, "isIPv6Enabled": true,
             "isSimpleProgressEnabled": true, "testDurationSeconds": 15, "minTestDurationSeconds": 5,
             "threadCount": 1, "tcpDownloadBufferBytes": -1, "tcpUploadBufferBytes": -1, "pingCount": 5,
             "packetSizeBytes": 32000000, "downloadMaxBytesPerConnection": 0, "uploadMaxBytesPerConnection": 0,
             "enableTcpInfo": false},
  "dynamic": {"stableStop": {"fastEmaPeriod": 12, "slowEmaPeriod": 26, "stopCount": 9, "stopDelta": 420,
                             "isEnabled": false, "isReportEnabled": false, "isLoggingEnabled": false,
                             "isAverageUsedForStop": false},
              "upload": {"isScalingEnabled": false, "scalingFactor": 100000, "maxConnections": 22},
              "download": {"isScalingEnabled": false, "scalingFactor": 100000, "maxConnections": 22}},
  "serverSelection": {"serverCount": 10, "pingCount": 3, "maxConcurrency": 10, "latencyMethod": 2},
  "packetLoss": {"type": 7, "testDurationSeconds": 15, "minTestDurationSeconds": 5, "maxBytesPerConnection": 0,
                 "packetSizeBytes": 0, "threadCount": 1, "networkTimeout": 3, "pingCount": 500, "method": 0,
                 "isSuperSpeedEnabled": true, "progressSmoothing": 20, "packetLossDelayMicroseconds": 50000,
                 "isPerThreadSamplingEnabled": false, "perThreadSampleInterval": 100, "sendBufferSizeBytes": -1,
                 "recvBufferSizeBytes": -1, "host": "", "config": "", "blockSize": 0, "transferFlags": 0,
                 "isServerUploadEnabled": false, "isClientPrimaryMeasureMethod": 1, "enableKmod": true,
                 "connectionStrategies": {"initial": {"kind": 1}, "scaled": {"kind": 1}, "reconnect": {"kind": 1}},
                 "packetLossSendCutoffPercentage": 0.5, "isCpuMetricsEnabled": false},
  "stages": [
    {"type": 2, "testDurationSeconds": 15, "minTestDurationSeconds": 5, "maxBytesPerConnection": 0,
     "packetSizeBytes": 0, "threadCount": 1, "networkTimeout": 3, "pingCount": 5, "method": 2,
     "isSuperSpeedEnabled": true, "progressSmoothing": 20, "packetLossDelayMicroseconds": 50000,
     "isPerThreadSamplingEnabled": false, "perThreadSampleInterval": 100, "sendBufferSizeBytes": -1,
     "recvBufferSizeBytes": -1, "host": "", "config": "", "blockSize": 0, "transferFlags": 0,
     "isServerUploadEnabled": false, "isClientPrimaryMeasureMethod": 1, "enableKmod": true,
     "connectionStrategies": {"initial": {"kind": 1}, "scaled": {"kind": 1}, "reconnect": {"kind": 1}},
     "packetLossSendCutoffPercentage": 0.5, "isCpuMetricsEnabled": false},
    {"type": 3, "testDurationSeconds": 15, "minTestDurationSeconds": 5, "maxBytesPerConnection": 0,
     "packetSizeBytes": 32000000, "threadCount": 1, "networkTimeout": 3, "pingCount": 0, "method": 0,
     "isSuperSpeedEnabled": true, "progressSmoothing": 20, "packetLossDelayMicroseconds": 50000,
     "isPerThreadSamplingEnabled": false, "perThreadSampleInterval": 100, "sendBufferSizeBytes": -1,
     "recvBufferSizeBytes": -1, "host": "", "config": "", "blockSize": 0, "transferFlags": 18,
     "isServerUploadEnabled": false, "isClientPrimaryMeasureMethod": 1, "enableKmod": true,
     "connectionStrategies": {"initial": {"kind": 1}, "scaled": {"kind": 1}, "reconnect": {"kind": 1}},
     "packetLossSendCutoffPercentage": 0.5, "isCpuMetricsEnabled": false},
    {"type": 4, "testDurationSeconds": 15, "minTestDurationSeconds": 5, "maxBytesPerConnection": 0,
     "packetSizeBytes": 32000000, "threadCount": 1, "networkTimeout": 3, "pingCount": 0, "method": 0,
     "isSuperSpeedEnabled": true, "progressSmoothing": 20, "packetLossDelayMicroseconds": 50000,
     "isPerThreadSamplingEnabled": false, "perThreadSampleInterval": 100, "sendBufferSizeBytes": -1,
     "recvBufferSizeBytes": -1, "host": "", "config": "", "blockSize": 0, "transferFlags": 0,
     "isServerUploadEnabled": true, "isClientPrimaryMeasureMethod": 0, "enableKmod": true,
     "connectionStrategies": {"initial": {"kind": 1}, "scaled": {"kind": 1}, "reconnect": {"kind": 1}},
     "packetLossSendCutoffPercentage": 0.5, "isCpuMetricsEnabled": false}
  ],
  "bindSpec": {"kind": 0, "text": ""},
  "servers": [{"ipv6Disabled": false, "connectTimeoutSeconds": 3, "maxConnectAttempts": 3, "port": 0,
               "verifyByConnecting": 1, "id": -1, "url": "", "host": "", "name": "", "sponsor": "", "country": "",
               "rank": 0, "lat": 0.0, "lon": 0.0, "isSponsored": false, "sponsorAdjustment": 0}],
  "commandRotation": false,
  "updatesPerSecond": 60,
  "loadedLatency": {"enableTcp": false, "enableUdp": false, "minDelayMicros": 50000, "maxDelayMicros": 50000,
                    "minBurstCount": 1, "maxBurstCount": 1, "reportSamples": false}
})";

// Reads the whole file into a string; an unopened file yields an empty string, which the caller
// asserts against.
std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Collects server ids in list order, so a whole server list, order included, can be compared in
// one expectation.
std::vector<int32_t> serverIds(const std::vector<Server>& servers)
{
    std::vector<int32_t> ids;
    for (const Server& server : servers) {
        ids.push_back(server.id);
    }
    return ids;
}

// The base fixture installs a capturing logger as m_log; m_defaults parses the snapshot once per
// test so expectations can compare whole configurations.
class SuiteContextTest : public Tavro::Testing::CapturingLoggerTest {
protected:
    const nlohmann::json m_defaults = nlohmann::json::parse(kDefaultSnapshot);
};

TEST_F(SuiteContextTest, EmptyTextLeavesTheDefaults)
{
    // An empty text is not parsed: nothing is loaded, no warning is logged, and the suite stays a
    // default-constructed Config::Suite.
    SuiteContext context(nullptr, "");
    EXPECT_FALSE(context.isEngineConfigLoaded());
    EXPECT_TRUE(context.servers().empty());
    // The default-constructed Suite has no stages and no servers, unlike the loaded defaults in
    // kDefaultSnapshot, which hold three stages and a placeholder server.
    EXPECT_EQ(dumpSuite(context.m_config), dumpSuite(Config::Suite()));
    EXPECT_TRUE(context.threadFactory());
    EXPECT_TRUE(context.socketFactory());
    ASSERT_TRUE(context.clock());
    EXPECT_EQ(context.clock()->kind(), SuiteClock::Monotonic);
    EXPECT_FALSE(context.httpFactory());
    EXPECT_FALSE(context.serverSelectionResult().hasServers());
    EXPECT_GT(context.createdAt(), 1600000000);
    // The installed logger is kept.
    EXPECT_EQ(globalLogger(), m_log);
    EXPECT_EQ(m_log->count(), 0u);
}

TEST_F(SuiteContextTest, KeepsTheHttpFactoryItIsGiven)
{
    // The context only hands the factory on; it never makes a request itself.
    class NoRequests : public Http::IFactory {
    public:
        std::shared_ptr<Http::IRequest> createRequest(std::shared_ptr<Http::IEventHandler>,
                                                      std::int64_t) override
        {
            return nullptr;
        }
    };
    const auto factory = std::make_shared<NoRequests>();
    // A document with just one server is enough for a successful load.
    SuiteContext context(factory, R"({"servers": [{"id": 1}]})");
    EXPECT_EQ(context.httpFactory(), factory);
    // Two owners: the test's own pointer and the one copy the context holds.
    EXPECT_EQ(factory.use_count(), 2);
    EXPECT_TRUE(context.isEngineConfigLoaded());
}

TEST_F(SuiteContextTest, InstallsADefaultLoggerOnlyWhenNoneIsInstalled)
{
    // With the global logger cleared, construction must install a DefaultLogger; the capturing
    // logger is put back afterwards so later checks still see it.
    setGlobalLogger(nullptr);
    SuiteContext context(nullptr, "");
    EXPECT_TRUE(std::dynamic_pointer_cast<DefaultLogger>(globalLogger()));
    setGlobalLogger(m_log);
}

TEST_F(SuiteContextTest, EmptySuiteObjectGivesEveryDefault)
{
    // A missing, empty, null or partly null suite block falls back to the same defaults, as long
    // as a servers array is present.
    for (const char* document :
         {R"({"servers": []})", R"({"suite": {}, "servers": []})", R"({"suite": null, "servers": []})",
          R"({"suite": {"global": {"engine": null}, "testStage": {}}, "servers": []})"}) {
        SuiteContext context(nullptr, document);
        EXPECT_TRUE(context.isEngineConfigLoaded()) << document;
        EXPECT_EQ(dumpSuite(context.m_config), m_defaults) << document << "\n"
                                                           << dumpSuite(context.m_config).dump(2);
        // Each successful load gives the suite a 36-character test id.
        EXPECT_EQ(context.m_config.testId().size(), 36u);
    }
    EXPECT_EQ(m_log->count(), 0u);
}

TEST_F(SuiteContextTest, ExampleSettingsHoldTheDefaults)
{
    // The example settings file must spell out exactly the defaults, so the snapshot and the
    // example cannot drift apart.
    const std::string text = readFile(std::string(LINKGAUGE_SOURCE_DIR) + "/examples/settings.json");
    ASSERT_FALSE(text.empty());

    // Strict JSON without a single null.
    const nlohmann::json document = nlohmann::json::parse(text);
    // Walks the document recursively; each child's path appends its key, or '#' for an array
    // element, so a failure reads like /servers/#/host.
    std::function<void(const nlohmann::json&, const std::string&)> noNull = [&](const nlohmann::json& value,
                                                                                const std::string& path) {
        EXPECT_FALSE(value.is_null()) << path;
        if (value.is_structured()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                noNull(*it, path + "/" + (value.is_object() ? it.key() : std::string("#")));
            }
        }
    };
    noNull(document, "");

    SuiteContext context(nullptr, text);
    ASSERT_TRUE(context.isEngineConfigLoaded());
    EXPECT_EQ(dumpSuite(context.m_config), m_defaults) << dumpSuite(context.m_config).dump(2);
    ASSERT_FALSE(context.servers().empty());
    // The example server gives host and port only, so its url stays empty.
    EXPECT_EQ(context.servers().front().host, "127.0.0.1");
    EXPECT_EQ(context.servers().front().port, 8080);
    EXPECT_TRUE(context.servers().front().url.empty());
    EXPECT_EQ(m_log->count(), 0u);
}

TEST_F(SuiteContextTest, ReadsEveryBlockAndTheServers)
{
    SuiteContext context(nullptr, "");
    // isUploadFirst puts upload before download, so stages come out as latency, upload, download;
    // the global threadCount of 3 reaches download, which sets none, while upload's own 5 wins.
    ASSERT_TRUE(context.loadEngineConfig(R"({
        "suite": {
            "global": {"engine": {"isUploadFirst": true, "isIPv6Enabled": false, "threadCount": 3},
                       "dynamic": {"stableStop": {"isEnabled": true}, "download": {"maxConnections": 8}},
                       "loadedLatency": {"enableTcp": true, "maxBurstCount": 4}},
            "testStage": {"serverSelection": {"serverCount": 2, "latencyMethod": "median"},
                          "latency": {"pingCount": 9},
                          "packetLoss": {"pingCount": 50},
                          "upload": {"threadCount": 5},
                          "download": {"connectionStrategies": {"scaled": {"type": "round-robin", "numServers": 3}}}}},
        "servers": [{"id": 1, "host": "a.example:5060"}, {"id": 2, "hostname": "b.example"}]})"));
    const Config::Suite& suite = context.m_config;
    EXPECT_TRUE(suite.engine().isUploadFirst);
    EXPECT_TRUE(suite.dynamic().stableStop.isEnabled);
    EXPECT_EQ(suite.dynamic().download.maxConnections, 8);
    EXPECT_TRUE(suite.loadedLatency().enableTcp);
    EXPECT_EQ(suite.loadedLatency().maxBurstCount, 4);
    EXPECT_EQ(suite.serverSelection().serverCount, 2);
    // The latency method may be given by name; "median" maps to LatencyMethod::Median.
    EXPECT_EQ(suite.serverSelection().latencyMethod, LatencyMethod::Median);
    EXPECT_EQ(suite.packetLoss().pingCount, 50);
    ASSERT_EQ(suite.stages().size(), 3u);
    // The latency block's pingCount goes to the first stage, while the packet-loss block keeps its
    // own value of 50.
    EXPECT_EQ(suite.stages()[0].pingCount, 9);
    EXPECT_EQ(suite.stages()[1].type, StageType::Upload);
    EXPECT_EQ(suite.stages()[1].threadCount, 5);
    EXPECT_EQ(suite.stages()[2].type, StageType::Download);
    EXPECT_EQ(suite.stages()[2].threadCount, 3);
    EXPECT_EQ(suite.stages()[2].connectionStrategies.at(Config::ConnectionScope::Scaled)->kind,
              Config::ConnectionStrategyKind::RoundRobin);
    // The configuration's own list holds the placeholder; the document's servers stay in the context.
    ASSERT_EQ(suite.servers().size(), 1u);
    EXPECT_EQ(suite.server().id, -1);
    ASSERT_EQ(context.servers().size(), 2u);
    // "a.example:5060" is split into host and port; the second server, given as hostname with no
    // port, gets 8080.
    EXPECT_EQ(context.servers()[0].host, "a.example");
    EXPECT_EQ(context.servers()[0].port, 5060);
    EXPECT_EQ(context.servers()[1].port, 8080);
    // With isIPv6Enabled false in the engine block, each server read from the document is expected
    // to be marked ipv6Disabled.
    EXPECT_TRUE(context.servers()[0].ipv6Disabled);
    EXPECT_TRUE(context.servers()[1].ipv6Disabled);
}

TEST_F(SuiteContextTest, TwoLoadsAppendServers)
{
    // Servers from a later load are added after those already held, not in their place, so the ids
    // run 1, 2, 3.
    SuiteContext context(nullptr, R"({"servers": [{"id": 1}, {"id": 2}]})");
    ASSERT_TRUE(context.loadEngineConfig(R"({"servers": [{"id": 3}]})"));
    EXPECT_EQ(serverIds(context.servers()), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(SuiteContextTest, AFailedLoadKeepsThePreviousState)
{
    // Starts from a loaded state with a non-default threadCount, so a reset to defaults on failure
    // would show up in the dump comparison.
    SuiteContext context(nullptr,
                         R"({"suite": {"global": {"engine": {"threadCount": 4}}}, "servers": [{"id": 1}]})");
    ASSERT_TRUE(context.isEngineConfigLoaded());
    const nlohmann::json before = dumpSuite(context.m_config);
    const std::string testId = context.m_config.testId();

    struct Case {
        const char* document;
        const char* logLine;
    };
    // Each case fails for one reason and must log exactly that warning: a missing or null servers
    // array, cut-off or non-JSON text, an unknown strategy type, or strategy lookups that loop
    // back, through another scope or directly.
    const Case cases[] = {
        {R"({"suite": {}})", "Engine config json parsing failed."},
        {R"({"servers": null})", "Engine config json parsing failed."},
        {R"({"servers": [{"id": 9}], "suite": )", "Engine config json parsing failed."},
        {"not json", "Engine config json parsing failed."},
        {R"({"servers": [{"id": 9}], "suite": {"testStage": {"download": {"connectionStrategies":
            {"initial": {"type": "teleport"}}}}}})",
         "Engine config rejected: Connection strategy 'initial': invalid type 'teleport'"},
        {R"({"servers": [{"id": 9}], "suite": {"testStage": {"download": {"connectionStrategies":
            {"initial": {"use": "scaled"}, "scaled": {"use": "initial"}}}}}})",
         "Engine config rejected: Connection strategy 'initial': lookup leads back to 'initial'"},
        {R"({"servers": [{"id": 9}], "suite": {"testStage": {"download": {"connectionStrategies":
            {"initial": {"use": "initial"}}}}}})",
         "Engine config rejected: Connection strategy 'initial': lookup leads back to 'initial'"},
    };
    for (const Case& c : cases) {
        // Clearing first lets the expectation see only this case's warnings.
        m_log->clear();
        EXPECT_FALSE(context.loadEngineConfig(c.document)) << c.document;
        // A failed load clears the loaded flag even though the previous configuration stays in
        // place.
        EXPECT_FALSE(context.isEngineConfigLoaded());
        EXPECT_EQ(m_log->texts(LogLevel::Warning), std::vector<std::string>{c.logLine}) << c.document;
        EXPECT_EQ(dumpSuite(context.m_config), before) << c.document;
        // A failed load does not regenerate the test id.
        EXPECT_EQ(context.m_config.testId(), testId);
        EXPECT_EQ(serverIds(context.servers()), std::vector<int32_t>{1}) << c.document;
    }

    // A document nested deep enough to exhaust the stack of a recursive reader is refused.
    EXPECT_FALSE(context.loadEngineConfig("{\"servers\": [], \"x\": " + std::string(500000, '[') + "}"));
    // Unlike construction with empty text, an explicit load of empty text is a failure; neither
    // call changes the servers.
    EXPECT_FALSE(context.loadEngineConfig(""));
    EXPECT_EQ(serverIds(context.servers()), std::vector<int32_t>{1});
}

TEST_F(SuiteContextTest, AMendedValueIsNamedByThePathItWasReadFrom)
{
    // Every value the engine cannot run with, each at its place in one document.
    const std::vector<std::pair<std::string, nlohmann::json>> mended = {
        {"/suite/global/engine/threadCount", 0},
        {"/suite/global/engine/tcpDownloadBufferBytes", -2},
        {"/suite/global/engine/tcpUploadBufferBytes", -3},
        {"/suite/global/engine/suite/testStage/latency/pingCount", -4},
        {"/suite/global/engine/packetSizeBytes", 9223372036854775808u},
        {"/suite/global/engine/downloadMaxBytesPerConnection", 9223372036854775809u},
        {"/suite/global/engine/uploadMaxBytesPerConnection", 9223372036854775810u},
        {"/suite/global/loadedLatency/minDelayMicros", -5},
        {"/suite/global/loadedLatency/maxDelayMicros", -6},
        {"/suite/testStage/serverSelection/maxConcurrency", 0},
        {"/suite/testStage/latency/pingCount", -7},
        {"/suite/testStage/packetLoss/pingCount", -8},
        {"/suite/testStage/packetLoss/packetLossDelayMicroseconds", -9},
        {"/suite/testStage/download/threadCount", 0},
        {"/suite/testStage/download/blockSize", -10},
        {"/suite/testStage/download/sendBufferSizeBytes", -11},
        {"/suite/testStage/download/recvBufferSizeBytes", -12},
        {"/suite/testStage/download/packetSizeBytes", 9223372036854775811u},
        {"/suite/testStage/download/maxBytesPerConnection", 9223372036854775812u},
        {"/suite/testStage/upload/threadCount", 0},
        {"/suite/testStage/upload/blockSize", -13},
        {"/suite/testStage/upload/sendBufferSizeBytes", -14},
        {"/suite/testStage/upload/recvBufferSizeBytes", -15},
        {"/suite/testStage/upload/packetSizeBytes", 9223372036854775813u},
        {"/suite/testStage/upload/maxBytesPerConnection", 9223372036854775814u},
    };
    nlohmann::json document = {{"servers", nlohmann::json::array()}};
    // Assigning through a json_pointer creates each missing intermediate object, so one document
    // carries all the values.
    for (const auto& [pointer, value] : mended) {
        document[nlohmann::json::json_pointer(pointer)] = value;
    }

    SuiteContext context(nullptr, "");
    m_log->clear();
    // Refused values do not fail the load; each is replaced and reported in a warning.
    ASSERT_TRUE(context.loadEngineConfig(document.dump()));

    // Following the path a warning names through the document finds the very value it names.
    const std::regex warning(
        R"re(Configuration value (\S+) of "([^"]+)" cannot be used; using \S+ instead\.)re");
    std::set<std::string> named;
    for (const std::string& line : m_log->texts(LogLevel::Warning)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, warning)) << line;
        std::string pointer = "/" + match[2].str();
        // A warning naming suite.testStage.upload.threadCount becomes the pointer
        // /suite/testStage/upload/threadCount.
        std::replace(pointer.begin(), pointer.end(), '.', '/');
        ASSERT_TRUE(document.contains(nlohmann::json::json_pointer(pointer))) << line;
        // The warning must quote the document's own text for the value, such as 0 or -10.
        EXPECT_EQ(document[nlohmann::json::json_pointer(pointer)].dump(), match[1].str()) << line;
        EXPECT_TRUE(named.insert(pointer).second) << "named twice: " << line;
    }
    std::set<std::string> placed;
    for (const auto& entry : mended) {
        placed.insert(entry.first);
    }
    // Together with the uniqueness check, this means each placed value is warned about exactly
    // once and no other path is named.
    EXPECT_EQ(named, placed);
}

TEST_F(SuiteContextTest, GetSuiteBeforeAndAfterSelection)
{
    SuiteContext context(nullptr, R"({"servers": [{"id": 1}, {"id": 2}, {"id": 3}]})");
    std::set<std::string> ids;
    // Before any selection the copy holds the configuration's placeholder server, not the
    // context's three.
    const Config::Suite before = context.getSuite();
    ids.insert(before.testId());
    ASSERT_EQ(before.servers().size(), 1u);
    EXPECT_EQ(before.server().id, -1);

    // A result without servers keeps the configured list.
    ServerSelectionResult failed;
    failed.pings.resize(2);
    context.setServerSelectionResult(failed);
    EXPECT_EQ(context.getSuite().server().id, -1);

    ServerSelectionResult result;
    // The chosen servers are in a different order from the context's list, and getSuite must keep
    // the result's order.
    result.servers = {context.servers()[2], context.servers()[0]};
    result.pings.resize(3);
    result.pings[0].latency = 4.5;
    result.timestamp = "2024-05-01T10:00:00Z";
    result.elapsed = 1234;
    context.setServerSelectionResult(result);
    // The stored result is returned with its servers, pings, timestamp and elapsed time as given.
    EXPECT_EQ(serverIds(context.serverSelectionResult().servers), (std::vector<int32_t>{3, 1}));
    ASSERT_EQ(context.serverSelectionResult().pings.size(), 3u);
    EXPECT_DOUBLE_EQ(context.serverSelectionResult().pings[0].latency, 4.5);
    EXPECT_EQ(context.serverSelectionResult().timestamp, "2024-05-01T10:00:00Z");
    EXPECT_EQ(context.serverSelectionResult().elapsed, 1234);

    // Each call makes a fresh copy with its own test id, so the earlier copy plus these three give
    // four distinct ids.
    for (int i = 0; i < 3; ++i) {
        const Config::Suite after = context.getSuite();
        EXPECT_EQ(serverIds(after.servers()), (std::vector<int32_t>{3, 1}));
        EXPECT_EQ(after.testId().size(), 36u);
        ids.insert(after.testId());
    }
    EXPECT_EQ(ids.size(), 4u);
    // The master configuration keeps its own list and test id.
    EXPECT_EQ(context.m_config.server().id, -1);
    // None of the copies reuses the master's test id.
    EXPECT_EQ(ids.count(context.m_config.testId()), 0u);
}

}  // namespace
}  // namespace Tavro
