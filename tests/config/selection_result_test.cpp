/*
 * Tests how server-ping candidates are ranked and written as JSON, how a selection result wraps
 * them, and how interface equality and VPN detection work. candidate builds a PingDetails with
 * only the id, success and latency set. pingJson writes it as the result document does, through
 * writeJsonText and then CLI::fixJsonText. Ranking is checked with stable_sort and every
 * comparison operator. JSON is checked both as exact text and by parsing it with nlohmann::json,
 * so both the fields that must be left out and the figures that must stay numbers are covered.
 */
#include "config/InterfaceInfo.h"
#include "config/PingDetails.h"
#include "config/ServerSelectionResult.h"
#include "platform/text/JsonHelpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// Every field other than the id, success and latency keeps its default.
PingDetails candidate(int32_t id, bool success, double latency)
{
    PingDetails details;
    details.server.id = id;
    details.success = success;
    details.latency = latency;
    return details;
}

// As the result document writes it: figures unquoted, then the marked texts unmarked.
std::string pingJson(const PingDetails& details)
{
    // The text ends in a newline, as the expected strings show.
    return CLI::fixJsonText(writeJsonText(details.toJson(), false));
}

TEST(PingDetails, RankingIsSuccessFirstThenLatencyAndStable)
{
    std::vector<PingDetails> candidates{candidate(1, false, 20), candidate(2, true, 35),
                                        candidate(3, true, 12),  candidate(4, true, 35),
                                        candidate(5, false, 0),  candidate(6, true, 35)};
    // stable_sort keeps ties in input order, which is why the three candidates at latency 35 come
    // out as 2, 4, 6.
    std::stable_sort(candidates.begin(), candidates.end());
    std::vector<int32_t> order;
    for (const PingDetails& details : candidates) {
        order.push_back(details.server.id);
    }
    // Worked example: successes come first by latency, 12 then the three at 35 (ids 3, 2, 4, 6).
    // Failures follow, also ordered by latency, 0 before 20 (ids 5, 1).
    EXPECT_EQ(order, (std::vector<int32_t>{3, 2, 4, 6, 5, 1}));

    const PingDetails fast = candidate(1, true, 10);
    const PingDetails slow = candidate(2, true, 30);
    const PingDetails failedFast = candidate(3, false, 1);
    EXPECT_TRUE(fast < slow);
    // A failed candidate ranks after any success, whatever its latency.
    EXPECT_TRUE(slow < failedFast);
    EXPECT_TRUE(failedFast > slow);
    EXPECT_TRUE(fast <= slow);
    // Equal success and equal latency compare as equal under both <= and >=, whatever the server
    // id.
    EXPECT_TRUE(fast <= candidate(9, true, 10));
    EXPECT_TRUE(fast >= candidate(9, true, 10));
    EXPECT_FALSE(fast >= slow);
    EXPECT_FALSE(failedFast <= slow);
}

TEST(PingDetails, JsonOfASuccessfulCandidate)
{
    PingDetails details = candidate(42, true, 12.3456);
    details.jitter = 0.5;
    details.remoteIp = "192.0.2.10";
    details.interfaceInfo.internalIp = "10.0.0.2";
    details.interfaceInfo.name = "tun0";
    details.interfaceInfo.macAddr = "AA:BB:CC:DD:EE:FF";
    details.interfaceInfo.externalIp = "198.51.100.7";
    details.pings = {12.0, 13.25, 11.5};
    details.major = 3;
    details.minor = 1;
    details.patch = 0;
    details.build = "2024-01-02.1";
    details.error = Error(24, 7, "kept out of a success");
    details.transport = 1;

    const std::string text = pingJson(details);
    // Latency and jitter are written with three decimals, so 12.3456 becomes 12.346. isVpn is true
    // for this interface name. The hardware address, the error and the transport never appear.
    EXPECT_EQ(
        text,
        R"({"server":42,"latency":12.346,"jitter":0.500,"remoteIp":"192.0.2.10","internalIp":"10.0.0.2",)"
        R"("externalIp":"198.51.100.7","interface":"tun0","isVpn":true,"success":true,)"
        R"("serverVersion":{"major":3,"minor":1,"patch":0,"build":"2024-01-02.1"},)"
        R"("pings":[12.000,13.250,11.500]})"
        "\n");
    const nlohmann::json parsed = nlohmann::json::parse(text);
    EXPECT_DOUBLE_EQ(parsed["latency"].get<double>(), 12.346);
    EXPECT_TRUE(parsed["isVpn"].get<bool>());
    // The error set above is left out of a successful candidate.
    EXPECT_FALSE(parsed.contains("error"));
    EXPECT_FALSE(parsed.contains("transport"));
}

TEST(PingDetails, JsonOfAFailedCandidate)
{
    PingDetails details = candidate(7, false, 0);
    details.jitter = 3;
    details.minor = 2;  // no major version: no version object
    details.patch = 1;
    details.interfaceInfo.name = "eth0";
    details.error = Error(0, 111, "Latency test failed");

    const std::string text = pingJson(details);
    // A failed candidate drops latency, jitter, pings and version, and the empty addresses are
    // left out. The interface, isVpn and the error remain, and errorCode comes from Error's second
    // argument.
    EXPECT_EQ(text, R"({"server":7,"interface":"eth0","isVpn":false,"success":false,)"
                    R"("error":{"errorCode":111,"message":"Latency test failed"}})"
                    "\n");
    const nlohmann::json parsed = nlohmann::json::parse(text);
    EXPECT_FALSE(parsed.contains("latency"));
    EXPECT_FALSE(parsed.contains("jitter"));
    EXPECT_FALSE(parsed.contains("serverVersion"));
    EXPECT_FALSE(parsed.contains("pings"));
    EXPECT_EQ(parsed["error"]["errorCode"], 111);
}

TEST(PingDetails, EveryFigureIsWrittenAsAJsonNumber)
{
    // A value without a JSON form becomes 0; every finite one keeps all of its digits.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        double written;
    };
    // At three decimals 0.0004 rounds to 0, while 1e300 keeps all its digits. Infinities and NaN
    // become 0.
    const Case cases[] = {
        {12.3456, 12.346}, {0.0004, 0.0}, {-7.5, -7.5}, {1e300, 1e300},
        {-1e300, -1e300},  {inf, 0.0},    {-inf, 0.0},  {nan, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        PingDetails details = candidate(1, true, 5);
        details.jitter = c.value;
        details.pings = {c.value, 2.0};

        // The second text has fixJsonText applied twice, so a repeated pass must leave every
        // figure a number.
        for (const std::string& text : {pingJson(details), CLI::fixJsonText(pingJson(details))}) {
            const nlohmann::json parsed = nlohmann::json::parse(text);
            ASSERT_TRUE(parsed["jitter"].is_number()) << text;
            EXPECT_DOUBLE_EQ(parsed["jitter"].get<double>(), c.written);
            ASSERT_TRUE(parsed["pings"][0].is_number()) << text;
            EXPECT_DOUBLE_EQ(parsed["pings"][0].get<double>(), c.written);
            EXPECT_DOUBLE_EQ(parsed["pings"][1].get<double>(), 2.0);
        }
    }

    // The latency itself: an infinite one is still written (it is above 0), as 0.
    PingDetails unbounded = candidate(1, true, inf);
    // Parsing must succeed even though the latency is infinite.
    const nlohmann::json parsed = nlohmann::json::parse(pingJson(unbounded));
    ASSERT_TRUE(parsed["latency"].is_number());
    EXPECT_EQ(parsed["latency"].get<double>(), 0.0);
}

TEST(ServerSelectionResult, JsonText)
{
    ServerSelectionResult empty;
    EXPECT_FALSE(empty.hasServers());
    const std::string emptyText = empty.toJsonText();
    // An empty result writes only elapsed 0 and an empty timestamp, with no closestServerId and no
    // closestPingDetails.
    EXPECT_EQ(emptyText, "{\"serverSelection\":{\"elapsed\":0,\"timestamp\":\"\"}}\n");
    EXPECT_TRUE(nlohmann::json::accept(emptyText));

    ServerSelectionResult result;
    PingDetails best = candidate(3, true, 12);
    best.jitter = 1;
    const PingDetails failed = candidate(1, false, 0);
    result.servers = {best.server};
    result.pings = {best, failed};
    result.timestamp = "2024-05-01T10:00:00Z";
    result.elapsed = 2150;
    EXPECT_TRUE(result.hasServers());

    const std::string text = result.toJsonText();
    // closestServerId is 3, the id of the server put in servers. Every ping, the failed one
    // included, is listed in the given order. A default error is written as code 0 with an empty
    // message.
    EXPECT_EQ(text, R"({"serverSelection":{"closestServerId":3,"closestPingDetails":[)"
                    R"({"server":3,"latency":12.000,"jitter":1.000,"success":true},)"
                    R"({"server":1,"success":false,"error":{"errorCode":0,"message":""}}],)"
                    R"("elapsed":2150,"timestamp":"2024-05-01T10:00:00Z"}})"
                    "\n");
    const nlohmann::json parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["serverSelection"]["closestPingDetails"].size(), 2u);

    ServerSelectionResult copy;
    // Copy-assignment must carry every field the JSON shows, so the copy's text is identical.
    copy = result;
    EXPECT_EQ(copy.toJsonText(), text);
}

TEST(InterfaceInfo, EqualityIgnoresTheHardwareAddress)
{
    InterfaceInfo a;
    a.internalIp = "10.0.0.2";
    a.name = "ppp0";
    a.macAddr = "AA:AA:AA:AA:AA:AA";
    a.externalIp = "198.51.100.7";
    InterfaceInfo b = a;
    b.macAddr = "BB:BB:BB:BB:BB:BB";
    // The two compare equal despite different hardware addresses. Changing the external address
    // makes them unequal.
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    b.externalIp = "198.51.100.8";
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    // ppp0 counts as a VPN and eth0 does not.
    EXPECT_TRUE(a.isVpn());
    b.name = "eth0";
    EXPECT_FALSE(b.isVpn());
}

}  // namespace
}  // namespace Tavro
