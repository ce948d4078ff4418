// The sample document examples/settings.json, key by key: it names every engine key, each of its
// keys is one the loader reads, and no odd value at any key does more than a missing key would.

#include "config/SuiteContext.h"

#include "support/CapturingLogger.h"
#include "support/SuiteDump.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using Json = nlohmann::json;
using Pointer = Json::json_pointer;

Json readExample()
{
    std::ifstream file(std::string(LINKGAUGE_SOURCE_DIR) + "/examples/settings.json");
    std::ostringstream text;
    text << file.rdbuf();
    return Json::parse(text.str());
}

void collectLeaves(const Json& value, const Pointer& at, std::vector<Pointer>& leaves)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            collectLeaves(*it, at / it.key(), leaves);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            collectLeaves(value[i], at / i, leaves);
        }
    } else {
        leaves.push_back(at);
    }
}

// What a load makes of a document: nothing when it fails, otherwise the configuration and servers.
std::optional<Json> load(const std::string& text)
{
    SuiteContext context(nullptr, "");
    if (!context.loadEngineConfig(text)) {
        return std::nullopt;
    }
    Json servers = Json::array();
    for (const Server& server : context.servers()) {
        servers.push_back(Config::Testing::dumpServer(server));
    }
    return Json{{"suite", Config::Testing::dumpSuite(context.m_config)}, {"servers", servers}};
}

// The document with the value at the pointer replaced by raw JSON text (which may be a number no
// JSON library would hold, such as 1e400).
std::string withRawValue(Json document, const Pointer& at, const std::string& raw)
{
    const std::string marker = "@@value@@";
    document[at] = marker;
    std::string text = document.dump();
    text.replace(text.find("\"" + marker + "\""), marker.size() + 2, raw);
    return text;
}

std::string withoutKey(Json document, const Pointer& at)
{
    document[at.parent_pointer()].erase(at.back());
    return document.dump();
}

class SettingsDocumentTest : public Testing::CapturingLoggerTest {
protected:
    const Json m_example = readExample();
};

TEST_F(SettingsDocumentTest, NamesEveryEngineKey)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> blocks = {
        {"/suite/global/engine",
         {"isUploadFirst", "isSuperSpeedEnabled", "isIPv6Enabled", "isSimpleProgressEnabled",
          "testDurationSeconds", "minTestDurationSeconds", "threadCount", "tcpDownloadBufferBytes",
          "tcpUploadBufferBytes", "suite/testStage/latency/pingCount", "packetSizeBytes",
          "downloadMaxBytesPerConnection", "uploadMaxBytesPerConnection", "enableTcpInfo"}},
        {"/suite/global/dynamic/stableStop",
         {"fastEmaPeriod", "slowEmaPeriod", "stopCount", "stopDelta", "isEnabled", "isReportEnabled",
          "isLoggingEnabled", "isAverageUsedForStop"}},
        {"/suite/global/dynamic/download", {"isScalingEnabled", "scalingFactor", "maxConnections"}},
        {"/suite/global/dynamic/upload", {"isScalingEnabled", "scalingFactor", "maxConnections"}},
        {"/suite/global/loadedLatency",
         {"enableTcp", "enableUdp", "minDelayMicros", "maxDelayMicros", "minBurstCount", "maxBurstCount",
          "reportSamples"}},
        {"/suite/testStage/serverSelection", {"serverCount", "pingCount", "maxConcurrency", "latencyMethod"}},
        {"/suite/testStage/latency", {"pingCount", "testDurationSeconds", "networkTimeout", "method"}},
        {"/suite/testStage/packetLoss",
         {"pingCount", "packetLossDelayMicroseconds", "testDurationSeconds", "packetLossSendCutoffPercentage",
          "networkTimeout"}},
        {"/suite/testStage/download",
         {"threadCount", "testDurationSeconds", "minTestDurationSeconds", "blockSize", "packetSizeBytes",
          "sendBufferSizeBytes", "recvBufferSizeBytes", "enableKmod", "maxBytesPerConnection",
          "connectionStrategies/initial/type", "connectionStrategies/scaled/type",
          "connectionStrategies/reconnect/type"}},
        {"/suite/testStage/upload",
         {"threadCount", "testDurationSeconds", "minTestDurationSeconds", "blockSize", "packetSizeBytes",
          "sendBufferSizeBytes", "recvBufferSizeBytes", "enableKmod", "maxBytesPerConnection",
          "isServerUploadEnabled", "isClientPrimaryMeasureMethod"}},
        {"/servers/0",
         {"id", "url", "host", "name", "sponsor", "country", "rank", "lat", "lon", "sponsored",
          "adjustment"}},
    };
    std::set<std::string> expected;
    for (const auto& [block, keys] : blocks) {
        for (const std::string& key : keys) {
            expected.insert(block + "/" + key);
        }
    }
    for (const char* stage : {"latency", "download", "upload"}) {
        for (const char* flag : {"nodelay", "msgmore", "trunc", "waitall", "schedrt"}) {
            expected.insert(std::string("/suite/testStage/") + stage + "/transferFlags/" + flag);
        }
    }

    std::vector<Pointer> leaves;
    collectLeaves(m_example, Pointer(), leaves);
    std::set<std::string> present;
    for (const Pointer& leaf : leaves) {
        present.insert(leaf.to_string());
    }
    EXPECT_EQ(present, expected);
}

TEST_F(SettingsDocumentTest, EveryKeyIsRead)
{
    // A key the loader does not read (a misspelling, say) would pass the defaults snapshot unseen,
    // since its value is the default anyway. Changing it must change what the load gives.
    const std::optional<Json> baseline = load(m_example.dump());
    ASSERT_TRUE(baseline);
    std::vector<Pointer> leaves;
    collectLeaves(m_example, Pointer(), leaves);
    for (const Pointer& leaf : leaves) {
        Json changed = m_example;
        Json& value = changed[leaf];
        if (value.is_boolean()) {
            value = !value.get<bool>();
        } else if (value.is_number_integer()) {
            value = value.get<int64_t>() + 1;
        } else if (value.is_number()) {
            value = value.get<double>() + 1;
        } else {
            std::string text = "x";
            text += value.get<std::string>();
            value = text;
        }
        EXPECT_NE(load(changed.dump()), baseline) << leaf.to_string() << " is not read";
    }
}

TEST_F(SettingsDocumentTest, OddValuesAtAnyKeyActAsAMissingKey)
{
    // Values that are not one whole value of any key's type. The typed reads have tables of their
    // own; here every key shows it goes through one of them.
    const std::vector<std::string> notValues = {"null", "{\"a\": [{}]}"};
    const std::vector<std::string> notNumbers = {"1e400", "\"7x\""};
    // Not a value of any integer key, though a decimal key takes them.
    const std::vector<std::string> notIntegers = {"99999999999999999999999", "1.5"};
    const std::vector<std::string> notBooleans = {"\"yes\"", "2"};
    const std::set<std::string> decimalKeys = {"lat", "lon", "packetLossSendCutoffPercentage"};

    std::vector<Pointer> leaves;
    collectLeaves(m_example, Pointer(), leaves);
    for (const Pointer& leaf : leaves) {
        const Json& value = m_example[leaf];
        std::vector<std::string> odd = notValues;
        if (value.is_number()) {
            odd.insert(odd.end(), notNumbers.begin(), notNumbers.end());
            if (decimalKeys.count(leaf.back()) == 0) {
                odd.insert(odd.end(), notIntegers.begin(), notIntegers.end());
            }
        } else if (value.is_boolean()) {
            odd.insert(odd.end(), notBooleans.begin(), notBooleans.end());
        }
        const std::optional<Json> missing = load(withoutKey(m_example, leaf));
        for (const std::string& raw : odd) {
            EXPECT_EQ(load(withRawValue(m_example, leaf, raw)), missing) << leaf.to_string() << " = " << raw;
        }
    }
}

TEST_F(SettingsDocumentTest, OddDocumentsLoadOrFailWithoutHarm)
{
    struct Case {
        std::string document;
        bool loads;
        std::vector<int32_t> serverIds;
    };
    const Case cases[] = {
        // Arrays and texts where objects belong: every block at its defaults, every element a server.
        {R"({"suite": [1, {"global": 2}], "servers": [7, "x", null, [], {"id": 4}]})",
         true,
         {-1, -1, -1, -1, 4}},
        {R"({"suite": {"global": "engine", "testStage": [[]]}, "servers": []})", true, {}},
        {R"({"servers": "none"})", true, {}},
        // The first of two equal keys counts.
        {R"({"servers": [{"id": 1, "id": 2}], "servers": [{"id": 3}]})", true, {1}},
        // A dotted member name is one key, not a path.
        {R"({"suite.global.engine": {"threadCount": 0}, "servers": [{"id": 5}]})", true, {5}},
        {"\xef\xbb\xbf{\"servers\": [{\"id\": 6}]}", true, {6}},
        {R"({"servers": [{"id": 9, "name": ")" + std::string(1 << 20, 'n') + R"("}]})", true, {9}},
        {R"({"servers": [{"host": "\ud800"}]})", false, {}},
        {"{\"servers\": [{\"host\": \"\xff\xfe\"}]}", false, {}},
        {R"({"servers": []} {"servers": []})", false, {}},
        {R"({"servers": [],})", false, {}},
        {R"([{"servers": []}])", false, {}},
        {R"("servers")", false, {}},
        {"{\"servers\": [], \"x\": " + std::string(100000, '{'), false, {}},
    };
    for (const Case& c : cases) {
        SuiteContext context(nullptr, "");
        EXPECT_EQ(context.loadEngineConfig(c.document), c.loads) << c.document.substr(0, 120);
        std::vector<int32_t> ids;
        for (const Server& server : context.servers()) {
            ids.push_back(server.id);
        }
        EXPECT_EQ(ids, c.serverIds) << c.document.substr(0, 120);
        if (c.loads) {
            EXPECT_EQ(
                Config::Testing::dumpSuite(context.m_config)["engine"],
                Config::Testing::dumpSuite(SuiteContext(nullptr, R"({"servers": []})").m_config)["engine"]);
        }
    }
}

}  // namespace
}  // namespace Tavro
