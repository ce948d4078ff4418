// A whole default suite against the local peer, run by the program's TCP test driver: the
// configuration document as the service sends it, with only the durations changed and both
// loaded-latency companions switched on; then the test result and its documents.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LossTestSupport.h"
#include "cli/runner/TCPTest.h"
#include "cli/support/RecordingOutputter.h"
#include "config/ServerSelectionResult.h"
#include "config/SuiteContext.h"
#include "result/ResultDocument.h"
#include "result/TestResult.h"
#include "stats/LatencyKind.h"
#include "support/CapturingLogger.h"
#include "support/HeldClock.h"

namespace Tavro {
namespace {

// The transfers last far longer than the test; the test moves the clock past each one's end once
// it has measured what the checks below need.
constexpr std::int64_t kTransferSeconds = 600;

std::string defaultDocument(std::uint16_t port)
{
    nlohmann::json document = {
        {"suite",
         {{"global",
           {{"loadedLatency",
             {{"enableTcp", true},
              {"enableUdp", true},
              {"minDelayMicros", 50000},
              {"maxDelayMicros", 50000},
              {"minBurstCount", 1},
              {"maxBurstCount", 1},
              {"reportSamples", true}}}}},
          {"testStage",
           {{"latency", {{"testDurationSeconds", 2}}},
            {"download",
             {{"testDurationSeconds", kTransferSeconds}, {"minTestDurationSeconds", kTransferSeconds}}},
            {"upload",
             {{"testDurationSeconds", kTransferSeconds}, {"minTestDurationSeconds", kTransferSeconds}}}}}}},
        {"servers", {{{"id", 1}, {"host", "127.0.0.1:" + std::to_string(port)}, {"name", "local peer"}}}},
    };
    return document.dump();
}

// Also records what each transfer has measured so far, so that the test knows when to end it.
class MeasuringOutputter : public ::Linkgauge::CliTest::RecordingOutputter {
public:
    void onProgress(const Reading& reading) override
    {
        RecordingOutputter::onProgress(reading);
        std::lock_guard<std::mutex> guard(m_mutex);
        Measured& measured = m_measured[reading.m_stageType];
        measured.sent = std::max(measured.sent, reading.m_packetsSent);
        if (reading.m_packetsSent > 0 && reading.m_packetsReceived == reading.m_packetsSent) {
            measured.allReceived = true;
        }
        for (const Reading* side : {&reading, reading.m_snapshot.get()}) {
            if (side != nullptr && side->m_bytes > 0) {
                (side->m_side == static_cast<std::int32_t>(ReadingSide::Server) ? measured.server
                                                                                : measured.client) = true;
            }
        }
    }
    void onLatencyProgress(int kind, const EngineStats::LoadedLatency::AggregatedMeasurement& window) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_windows[kind] += 1;
        m_measurements[kind] += window.count;
    }

    // The download: ten TCP latency measurements and windows of both kinds, more than ten
    // datagrams sent. The upload: the same latency, both sides' counts, and the server's count of
    // every datagram.
    bool measuredEnough(std::int32_t stageType) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const bool download = stageType == 3;
        const int tcp = download ? EngineStats::TcpDownload : EngineStats::TcpUpload;
        const int udp = download ? EngineStats::UdpDownload : EngineStats::UdpUpload;
        const auto count = [](const std::map<int, std::int64_t>& counts, int kind) {
            const auto found = counts.find(kind);
            return found == counts.end() ? 0 : found->second;
        };
        const auto found = m_measured.find(stageType);
        if (found == m_measured.end() || count(m_measurements, tcp) < 10 || count(m_windows, udp) < 1 ||
            !found->second.client) {
            return false;
        }
        return download ? found->second.sent > 10 : found->second.server && found->second.allReceived;
    }

private:
    struct Measured {
        std::int32_t sent = 0;
        bool allReceived = false;
        bool client = false;
        bool server = false;
    };
    mutable std::mutex m_mutex;
    std::map<std::int32_t, Measured> m_measured;
    std::map<int, std::int64_t> m_windows;
    std::map<int, std::int64_t> m_measurements;
};

void expectTransferRecord(const Result::StageResult& stage)
{
    EXPECT_GT(stage.speed, 0);
    EXPECT_GT(stage.bytes, 0);
    EXPECT_GT(stage.elapsedMicros, 0);
    EXPECT_GE(stage.connections, 1);
    EXPECT_FALSE(stage.startTime.empty());
    EXPECT_FALSE(stage.endTime.empty());
}

TEST(WholeSuiteTest, EveryStageCompletesOnceWithCompleteRecords)
{
    Testing::ScopedCapturingLogger log;
    for (bool refuseEncryption : {false, true}) {
        SCOPED_TRACE(refuseEncryption ? "server refuses encryption" : "encrypted");
        Peer::PeerOptions options;
        options.refuseEncryption = refuseEncryption;
        auto peer = Testing::startLocalPeer(options);
        SuiteContext context(nullptr, "");
        ASSERT_TRUE(context.loadEngineConfig(defaultDocument(peer->port())));
        ServerSelectionResult selection;
        selection.servers = context.servers();
        context.setServerSelectionResult(selection);
        auto clock = std::make_shared<Testing::HeldClock>();
        context.setClock(std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock));

        auto outputter = std::make_shared<MeasuringOutputter>();
        Result::TestResult result;
        auto run = std::async(std::launch::async, [&] {
            return Linkgauge::TCPTest::run(outputter, context, &result, "RUN-ID", nullptr);
        });
        for (const std::int32_t transfer : {3, 4}) {
            EXPECT_TRUE(Testing::waitUntil([&] { return outputter->measuredEnough(transfer); },
                                           std::chrono::seconds(60)))
                << "stage " << transfer << " did not measure enough";
            clock->advance((kTransferSeconds + 1) * 1'000'000);
        }
        ASSERT_EQ(run.get(), 0);

        // Each stage once, in order, and nothing went wrong on the way.
        std::vector<std::int32_t> types;
        for (const Reading& reading : outputter->completed) {
            types.push_back(reading.m_stageType);
        }
        EXPECT_EQ(types, (std::vector<std::int32_t>{2, 3, 4}));
        EXPECT_TRUE(outputter->errors.empty());
        EXPECT_FALSE(log->contains("", LogLevel::Error));

        EXPECT_GT(result.latency.latency, 0.0);
        EXPECT_FALSE(result.latency.startTime.empty());
        {
            SCOPED_TRACE("download");
            expectTransferRecord(result.download);
            EXPECT_FALSE(result.download.samples.empty());
        }
        {
            // The server's count measures the upload when it offers one; the client's rides along.
            SCOPED_TRACE("upload");
            const bool client = result.uploadMeasureMethod == 1;
            // (Its samples are not checked: they come only with a server reading that was
            // complete when the client's ended, which a loaded machine does not always give.)
            expectTransferRecord(client ? result.clientUpload : result.serverUpload);
            const Result::StageResult& other = client ? result.serverUpload : result.clientUpload;
            EXPECT_GT(other.bytes, 0);
            EXPECT_GT(other.speed, 0);
        }
        // The datagrams sent during the download all arrived, as the upload reports.
        EXPECT_GT(result.packetLoss.sent, 10);
        EXPECT_EQ(result.packetLoss.received, result.packetLoss.sent);
        EXPECT_EQ(result.packetLoss.duplicates, 0);
        EXPECT_EQ(result.packetLoss.maxId, result.packetLoss.sent - 1);
        EXPECT_DOUBLE_EQ(result.packetLoss.lossPercent, 0.0);
        // The loaded latency of each transfer, over TCP in its reading and both ways in the
        // statistics.
        for (std::size_t i : {1u, 2u}) {
            EXPECT_TRUE(outputter->completed.at(i).m_latency.valid);
            EXPECT_GE(outputter->completed.at(i).m_latency.count, 10);
        }
        ASSERT_NE(result.suiteStats, nullptr);
        const nlohmann::json stats = nlohmann::json::parse(writeJsonText(result.suiteStats->toJson(), false));
        for (const char* stage : {"download", "upload"}) {
            SCOPED_TRACE(stage);
            EXPECT_FALSE(stats.at(stage).at("latency").at("tcp").at("graphSamples").empty());
            EXPECT_FALSE(stats.at(stage).at("latency").at("udp").at("graphSamples").empty());
        }

        // The document the result upload sends is strict JSON and carries the packet loss.
        const nlohmann::json document = nlohmann::json::parse(Result::ResultDocument(&result).toJson());
        EXPECT_EQ(document.at("packetLoss").at("sent"), result.packetLoss.sent);
        EXPECT_EQ(document.at("packetLoss").at("received"), result.packetLoss.received);
    }
}

}  // namespace
}  // namespace Tavro
