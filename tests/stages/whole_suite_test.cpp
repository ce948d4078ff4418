// A whole default suite against the local peer: the configuration document as the service sends
// it, with only the durations shortened, and both loaded-latency companions switched on.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "LossTestSupport.h"
#include "config/SuiteContext.h"
#include "platform/crypto/AESEncryptor.h"
#include "support/CapturingLogger.h"

namespace Tavro {
namespace {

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
            {"download", {{"testDurationSeconds", 2}, {"minTestDurationSeconds", 1}}},
            {"upload", {{"testDurationSeconds", 2}, {"minTestDurationSeconds", 1}}}}}}},
        {"servers", {{{"id", 1}, {"host", "127.0.0.1:" + std::to_string(port)}, {"name", "local peer"}}}},
    };
    return document.dump();
}

class WholeSuiteTest : public Testing::CapturingLoggerTest {
protected:
    void TearDown() override
    {
        if (m_suite) {
            m_suite->cancelCurrentStage();
            EXPECT_TRUE(Testing::releaseAndWait(m_suite)) << "engine threads still hold the suite";
        }
        CapturingLoggerTest::TearDown();
    }

    std::shared_ptr<Suite> m_suite;
};

TEST_F(WholeSuiteTest, EveryStageCompletesOnceWithCompleteRecords)
{
    for (bool refuseEncryption : {false, true}) {
        SCOPED_TRACE(refuseEncryption ? "server refuses encryption" : "encrypted");
        Peer::PeerOptions options;
        options.refuseEncryption = refuseEncryption;
        auto peer = Testing::startLocalPeer(options);
        SuiteContext context(nullptr, "");
        ASSERT_TRUE(context.loadEngineConfig(defaultDocument(peer->port())));
        // As the application does: the context's servers, a cipher, a driver that chains stages.
        Config::Suite config = context.getSuite();
        config.setServers(context.servers());
        m_suite = Suite::create(context, config);
        m_suite->resetCommandCipher();
        auto recorder = std::make_shared<Testing::LatencyRecorder>();
        recorder->setOnCompleted([](const std::shared_ptr<Suite>& suite) { suite->startNextStage(); });
        m_suite->setProgressListener(recorder);
        m_suite->startNextStage();
        ASSERT_TRUE(recorder->waitForEndReports(3));

        ASSERT_TRUE(recorder->errors().empty()) << recorder->errors()[0].message;
        const std::vector<Reading> completions = recorder->completions();
        ASSERT_EQ(completions.size(), 3u);
        const Reading& latency = completions[0];
        const Reading& download = completions[1];
        const Reading& upload = completions[2];
        EXPECT_EQ(latency.m_stageType, 2);
        EXPECT_GT(latency.m_latencyMicros, 0);
        for (const Reading* transfer : {&download, &upload}) {
            EXPECT_EQ(transfer->m_progress, 1.0);
            EXPECT_GT(transfer->m_bytes, 0);
            EXPECT_GT(transfer->m_speed, 0);
            EXPECT_TRUE(transfer->isComplete());
            // The loaded latency over TCP of this transfer.
            EXPECT_TRUE(transfer->m_latency.valid);
            EXPECT_GE(transfer->m_latency.count, 10);
        }
        EXPECT_EQ(download.m_stageType, 3);
        EXPECT_EQ(upload.m_stageType, 4);
        // The datagrams sent during the download all arrived, as the upload reports.
        EXPECT_GT(upload.m_packetsSent, 10);
        EXPECT_EQ(upload.m_packetsReceived, upload.m_packetsSent);
        EXPECT_EQ(upload.m_packetsDuplicated, 0);

        // The suite keeps each stage's final reading.
        for (const Reading& completion : completions) {
            const std::optional<Reading> kept =
                m_suite->latestLatencyReading(static_cast<StageType>(completion.m_stageType));
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(kept->m_bytes, completion.m_bytes);
            EXPECT_EQ(kept->m_packetsReceived, completion.m_packetsReceived);
        }

        // Every latency series of the transfers is in the statistics, which are strict JSON.
        const nlohmann::json stats = Testing::suiteStatsJson(*m_suite);
        for (const char* stage : {"download", "upload"}) {
            SCOPED_TRACE(stage);
            EXPECT_FALSE(stats.at(stage).at("latency").at("tcp").at("graphSamples").empty());
            EXPECT_FALSE(stats.at(stage).at("latency").at("udp").at("graphSamples").empty());
        }
        EXPECT_TRUE(stats.contains("latency"));
        for (int kind : {2, 3, 5, 6}) {
            EXPECT_FALSE(Testing::ofKind(recorder->windows(), kind).empty()) << "kind " << kind;
        }
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

}  // namespace
}  // namespace Tavro
