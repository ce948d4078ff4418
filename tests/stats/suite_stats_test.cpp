/*
 * Exercises SuiteStats, which hands out one latency or throughput record per stage type and writes
 * them all, together with graph samples kept per kind, into one property tree. The tests pin the
 * exact JSON text of a full suite. They also show that records and members without content are
 * left out, that only the first record created for a stage type belongs to the suite, and how
 * latency details and graph samples are keyed by kind. The last test runs writers on several
 * threads against a reader of the suite JSON and expects every written figure at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/threads/PosixThreadFactory.h"
#include "stats/ConnectionStats.h"
#include "stats/LatencyKind.h"
#include "stats/SuiteStats.h"
#include "support/JsonNode.h"

namespace Tavro::EngineStats {
namespace {

using Tavro::Testing::fixedJsonText;

using LoadedLatency::AggregatedMeasurement;
using nlohmann::json;

// Builds a valid measurement of `count` samples spanning start to start + 500, whose mean, median
// and iqm sit midway between min and max and whose jitter is max - min; window(2, 1000, 12.5, 13)
// thus gives 12.75 and jitter 0.5, with elapsed 500 and timestamp 1000 in the JSON.
AggregatedMeasurement window(int64_t count, int64_t start, double min, double max)
{
    LatencyStatistics s;
    s.min = min;
    s.max = max;
    s.mean = (min + max) / 2;
    s.median = s.mean;
    s.iqm = s.mean;
    s.jitter = max - min;
    s.computed = true;
    return AggregatedMeasurement(count, start, start + 500, s);
}

constexpr int kLatencyStage = 2;
constexpr int kDownloadStage = 3;
constexpr int kUploadStage = 4;

class SuiteStatsTest : public ::testing::Test {
protected:
    std::shared_ptr<IThreadFactory> m_factory = std::make_shared<Posix::ThreadFactory>();
    SuiteStats m_suite{m_factory};
};

TEST_F(SuiteStatsTest, GoldenSuiteJson)
{
    auto latency = m_suite.createLatencyStats(kLatencyStage);
    latency->addPing(12.5);
    latency->addPing(13);
    latency->setDetails(TcpStandalone, window(2, 1000, 12.5, 13));

    auto download = m_suite.createThroughputStats(kDownloadStage);
    auto connection = download->createConnection();
    Server server;
    server.id = 5;
    server.host = "127.0.0.1";
    server.port = 8080;
    connection->setServer(server);
    connection->setOpenedAt(10);
    // The second argument counts bytes, as the expected server and connection totals of 1000 + 24
    // = 1024 show; each call also leaves a [bytes, first argument] pair in samples.
    connection->addBytes(600000, 1000, false);
    connection->addBytes(800000, 24, true);
    connection->setClosedAt(900000);
    download->setDetails(TcpDownload, window(4, 2000, 20, 40));
    download->setDetails(UdpDownload, window(3, 2000, 0, 0.25));

    m_suite.createThroughputStats(kUploadStage);  // no content: left out
    m_suite.setGraphSamples(TcpDownload, {window(2, 2000, 20, 30), window(2, 2500, 30, 40)});
    m_suite.setGraphSamples(UdpParallel, {window(2, 0, 1, 2)});   // never written
    m_suite.setGraphSamples(TcpUpload, {window(2, 9000, 1, 2)});  // creates its own path

    // The expected text orders the stages latency, download, upload; puts servers and connections
    // before a stage's latency; puts tcp before udp; and writes figures with three decimals,
    // except the zero minimum.
    const std::string text = fixedJsonText(m_suite.toJson());
    const std::string expected =
        R"({"latency":{"pings":[12.5,13],"tcp":{"rtt":{"iqm":12.750,"mean":12.750,"median":12.750,)"
        R"("min":12.500,"max":13.000},"jitter":0.500,"count":2,"elapsed":500,"timestamp":1000}},)"
        R"("download":{"servers":[{"id":5,"hostname":"127.0.0.1","port":8080,"bytes":1024}],)"
        R"("connections":[{"serverId":5,"hostname":"127.0.0.1","port":8080,"openedAt":10,)"
        R"("closedAt":900000,"bytes":1024,"samples":[[1000,600000],[24,800000]]}],)"
        R"("latency":{"tcp":{"rtt":{"iqm":30.000,"mean":30.000,"median":30.000,"min":20.000,)"
        R"("max":40.000},"jitter":20.000,"count":4,"elapsed":500,"timestamp":2000,)"
        R"("graphSamples":[{"rtt":{"iqm":25.000,"mean":25.000,"median":25.000,"min":20.000,)"
        R"("max":30.000},"jitter":10.000,"count":2,"elapsed":500,"timestamp":2000},)"
        R"({"rtt":{"iqm":35.000,"mean":35.000,"median":35.000,"min":30.000,"max":40.000},)"
        R"("jitter":10.000,"count":2,"elapsed":500,"timestamp":2500}]},)"
        R"("udp":{"rtt":{"iqm":0.125,"mean":0.125,"median":0.125,"min":0,"max":0.250},)"
        R"("jitter":0.250,"count":3,"elapsed":500,"timestamp":2000}}},)"
        R"("upload":{"latency":{"tcp":{"graphSamples":[{"rtt":{"iqm":1.500,"mean":1.500,)"
        R"("median":1.500,"min":1.000,"max":2.000},"jitter":1.000,"count":2,"elapsed":500,)"
        R"("timestamp":9000}]}}}})"
        "\n";
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST_F(SuiteStatsTest, StageRecordsWithoutContentAreLeftOut)
{
    m_suite.createLatencyStats(kLatencyStage);
    auto download = m_suite.createThroughputStats(kDownloadStage);
    download->setDetails(TcpDownload, AggregatedMeasurement());  // not valid
    auto open = download->createConnection();
    open->addBytes(1, 100, true);  // still open: not counted
    auto empty = download->createConnection();
    empty->setClosedAt(5);  // closed without bytes: not counted

    // Neither the empty latency record, the invalid measurement, the connection still open nor the
    // one closed without bytes gives the suite anything to write, so the whole tree stays empty.
    EXPECT_TRUE(m_suite.toJson().empty());
}

TEST_F(SuiteStatsTest, FirstRecordOfAStageTypeStays)
{
    auto first = m_suite.createThroughputStats(kDownloadStage);
    auto second = m_suite.createThroughputStats(kDownloadStage);
    // A second create for the same stage type returns a new record, but the suite keeps pointing
    // at the first.
    EXPECT_NE(first, second);
    EXPECT_EQ(m_suite.stats(kDownloadStage), first);
    EXPECT_EQ(m_suite.stats(kUploadStage), nullptr);
    EXPECT_EQ(m_suite.stats(kUploadStage), nullptr) << "a lookup adds no entry";

    second->setDetails(TcpDownload, window(2, 0, 1, 2));
    EXPECT_TRUE(m_suite.toJson().empty()) << "the second record is not in the suite";
    first->setDetails(TcpDownload, window(2, 0, 1, 2));
    // Once the first record has details, the suite writes them; here they are read through a
    // dotted property-tree path.
    EXPECT_EQ(m_suite.toJson().get<int>("download.latency.tcp.count"), 2);
}

TEST_F(SuiteStatsTest, LatencyDetailsKeepTheLastKindOfEachProtocol)
{
    auto latency = m_suite.createLatencyStats(kLatencyStage);
    // UdpStandalone and UdpParallel both land under the single udp key, so the later set, with
    // count 5, is the one written.
    latency->setDetails(UdpStandalone, window(2, 0, 1, 2));
    latency->setDetails(UdpParallel, window(5, 0, 1, 2));
    latency->setDetails(TcpStandalone, AggregatedMeasurement());  // invalid: skipped
    const json j = json::parse(fixedJsonText(latency->toJson()));
    EXPECT_EQ(j.size(), 1u);
    EXPECT_EQ(j.at("udp").at("count"), 5);

    latency->setDetails(UdpParallel, window(7, 0, 1, 2));  // replaces the stored one
    EXPECT_EQ(latency->toJson().get<int>("udp.count"), 7);
    // A latency record has no servers of its own, so its new-servers flag stays false.
    EXPECT_FALSE(latency->hasNewServers());
    EXPECT_TRUE(latency->servers().empty());
}

TEST_F(SuiteStatsTest, GraphSamplesByKindName)
{
    // Before any graph samples are set, the separate graph-samples tree is empty.
    EXPECT_TRUE(m_suite.graphSamplesJson().empty());
    m_suite.setGraphSamples(UdpUpload, {window(2, 0, 1, 2)});
    m_suite.setGraphSamples(UdpParallel, {window(3, 0, 1, 2)});
    // Samples are keyed by the kind's name, each key holding an array of the windows given.
    const json j = json::parse(fixedJsonText(m_suite.graphSamplesJson()));
    EXPECT_EQ(j.at("udpParallel")[0].at("count"), 3);
    EXPECT_EQ(j.at("udpUpload")[0].at("count"), 2);
    EXPECT_EQ(j.begin().key(), "udpParallel");
}

TEST_F(SuiteStatsTest, ThroughputStatsForwardServersAndTheirFlag)
{
    auto download = m_suite.createThroughputStats(kDownloadStage);
    auto connection = download->createConnection();
    Server server;
    server.id = 11;
    connection->setServer(server);
    // Setting the server alone does not raise the flag; an addBytes call with a true final
    // argument does, and setNewServers(false) clears it again.
    EXPECT_FALSE(download->hasNewServers());
    connection->addBytes(0, 1, true);
    EXPECT_TRUE(download->hasNewServers());
    ASSERT_EQ(download->servers().size(), 1u);
    EXPECT_EQ(download->servers()[0].id, 11);
    download->setNewServers(false);
    EXPECT_FALSE(download->hasNewServers());
    // Without CPU samples, the stage writes no cpuMetrics member.
    EXPECT_EQ(download->toJson().count("cpuMetrics"), 0u);
}

TEST_F(SuiteStatsTest, CpuSamplesBesideTheConnections)
{
    auto upload = m_suite.createThroughputStats(kUploadStage);
    Performance::CpuUsage first;
    first.timestamp = "2023-11-14 22:13:20.007";
    first.total.total = 75;
    first.total.idle = 25;
    first.cores.push_back(first.total);
    Performance::CpuUsage second;
    second.timestamp = "2023-11-14 22:13:21.007";
    // Two samples go in, the second with only a timestamp, so its totals are written as 0.
    upload->addCpuUsage(first);
    upload->addCpuUsage(second);
    upload->setDetails(TcpUpload, window(2, 0, 1, 2));

    const std::string text = fixedJsonText(m_suite.toJson());
    ASSERT_TRUE(json::accept(text)) << text;
    const json j = json::parse(text).at("upload");
    ASSERT_EQ(j.at("cpuMetrics").size(), 2u);
    EXPECT_EQ(j.at("cpuMetrics")[0].at("total").at("total"), 75.0);
    EXPECT_EQ(j.at("cpuMetrics")[0].at("timestamp"), "2023-11-14 22:13:20.007");
    EXPECT_EQ(j.at("cpuMetrics")[0].at("cores").size(), 1u);
    EXPECT_EQ(j.at("cpuMetrics")[1].at("total").at("idle"), 0);
    // "cpuMetrics" stands between the connections and the latency details.
    EXPECT_LT(text.find("\"cpuMetrics\""), text.find("\"latency\""));
}

TEST_F(SuiteStatsTest, StagesWriteWhileTheSuiteJsonIsRead)
{
    // The latency stage, a transfer connection, its companions and a reader of the suite JSON
    // run at once; every figure written must be in the final JSON. Each writer waits halfway
    // until the reader has been through the records, so reads and writes really interleave.
    constexpr int kRounds = 1000;
    // Both records and the one connection exist before any thread starts, so the threads only
    // write to objects already in the suite.
    auto latency = m_suite.createLatencyStats(kLatencyStage);
    auto download = m_suite.createThroughputStats(kDownloadStage);
    auto connection = download->createConnection();
    Server server;
    server.id = 3;
    connection->setServer(server);

    std::atomic<int> reads{0};
    std::atomic<int> running{4};
    // At the middle round, each writer spins until the reader has produced the suite JSON twice,
    // so at least two reads overlap writes still to come.
    auto halfway = [&](int i) {
        if (i == kRounds / 2) {
            while (reads.load() < 2) {
                std::this_thread::yield();
            }
        }
    };
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            halfway(i);
            latency->addPing(10.0 + i);
        }
        --running;
    });
    writers.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            halfway(i);
            // Each call adds one byte, so after kRounds calls the server total is kRounds; the
            // final call's true flag and the close after the loop let the connection count in the
            // output, while setNewServers(false) keeps clearing the flag that addBytes raises.
            connection->addBytes(int64_t{i} * 1000, 1, i == kRounds);
            download->setNewServers(false);
        }
        connection->setClosedAt(1);
        --running;
    });
    writers.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            halfway(i);
            // The count rises with i, so a final count of kRounds shows that the last set of each
            // writer survived.
            download->setDetails(TcpDownload, window(i, 0, 1, 2));
            latency->setDetails(UdpStandalone, window(i, 0, 1, 2));
        }
        --running;
    });
    writers.emplace_back([&] {
        for (int i = 1; i <= kRounds; ++i) {
            halfway(i);
            m_suite.setGraphSamples(TcpDownload, {window(i, 0, 1, 2)});
            (void)m_suite.stats(kDownloadStage);
        }
        --running;
    });
    // The reader keeps reading until all four writers have decremented running, and every read
    // taken mid-write must still be valid JSON.
    while (running > 0) {
        EXPECT_TRUE(json::accept(fixedJsonText(m_suite.toJson())));
        ++reads;
    }
    for (auto& writer : writers) {
        writer.join();
    }

    // After the joins, every ping, every byte and the last details and graph samples must be
    // present.
    const json j = json::parse(fixedJsonText(m_suite.toJson()));
    EXPECT_EQ(j.at("latency").at("pings").size(), size_t{kRounds});
    EXPECT_EQ(j.at("latency").at("udp").at("count"), kRounds);
    EXPECT_EQ(j.at("download").at("servers")[0].at("bytes"), kRounds);
    EXPECT_EQ(j.at("download").at("latency").at("tcp").at("count"), kRounds);
    EXPECT_EQ(j.at("download").at("latency").at("tcp").at("graphSamples")[0].at("count"), kRounds);
}

}  // namespace
}  // namespace Tavro::EngineStats
