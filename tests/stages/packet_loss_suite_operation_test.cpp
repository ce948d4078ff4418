#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LossTestSupport.h"
#include "platform/crypto/AESEncryptor.h"
#include "support/CapturingLogger.h"

namespace Tavro {
namespace {

// A suite of transfers (paced, without network) with the suite-wide packet loss against the peer.
class PacketLossSuiteOperationTest : public Testing::CapturingLoggerTest {
protected:
    void TearDown() override
    {
        if (m_suite) {
            m_suite->cancelCurrentStage();
            EXPECT_TRUE(Testing::releaseAndWait(m_suite)) << "engine threads still hold the suite";
        }
        CapturingLoggerTest::TearDown();
    }

    // Runs every stage, one after the other, and returns their completions.
    std::vector<Reading> runSuite(std::uint16_t port, const std::vector<StageType>& transfers,
                                  std::int64_t pingCount, bool encrypted = false,
                                  const Config::LoadedLatencySettings& loadedLatency = {})
    {
        std::vector<Config::Stage> stages;
        for (StageType type : transfers) {
            stages.push_back(Testing::transferStage(type, 1));
        }
        Config::Suite config = Testing::localSuiteConfig(port, stages);
        config.setPacketLoss(Config::PacketLoss(pingCount, 10000, 15, 0.5));
        config.setLoadedLatency(loadedLatency);
        m_recorder = std::make_shared<Testing::RecordingListener>();
        m_recorder->setOnCompleted([](const std::shared_ptr<Suite>& suite) { suite->startNextStage(); });
        m_suite = Testing::makeSuite(config);
        if (encrypted) {
            m_suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
        m_suite->setProgressListener(m_recorder);
        m_suite->setStageFactory(std::make_shared<Testing::PacedTransferFactory>());
        m_suite->startNextStage();
        EXPECT_TRUE(m_recorder->waitForEndReports(transfers.size()));
        EXPECT_TRUE(m_recorder->errors().empty());
        return m_recorder->completions();
    }

    bool loggedReport() const { return m_log->contains("Packet loss sent=", LogLevel::Info); }

    std::shared_ptr<Testing::RecordingListener> m_recorder;
    std::shared_ptr<Suite> m_suite;
};

TEST_F(PacketLossSuiteOperationTest, TheSecondTransferCarriesWhatTheServerReceivedOfTheFirstsDatagrams)
{
    struct Case {
        double dropRate;
        double duplicateRate;
        bool encrypted;
        bool udpLatency;  // the transfers' own echoed datagrams must not count here
    };
    const std::vector<Case> cases = {
        {0.0, 0.0, false, false}, {0.0, 0.0, true, false},  {0.25, 0.0, false, false},
        {0.0, 0.5, false, false}, {0.25, 0.5, true, false}, {0.25, 0.0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "drop " << c.dropRate << " duplicates " << c.duplicateRate
                     << (c.encrypted ? " encrypted" : "") << (c.udpLatency ? " udp latency" : ""));
        m_log->clear();
        Peer::PeerOptions options;
        options.udpDropRate = c.dropRate;
        options.udpDuplicateRate = c.duplicateRate;
        auto peer = Testing::startLocalPeer(options);
        Config::LoadedLatencySettings loadedLatency;
        loadedLatency.enableUdp = c.udpLatency;
        loadedLatency.minDelayMicros = loadedLatency.maxDelayMicros = 7000;  // faster than the 10 ms here
        const std::vector<Reading> completions =
            runSuite(peer->port(), {StageType::Download, StageType::Upload}, 0, c.encrypted, loadedLatency);
        ASSERT_EQ(completions.size(), 2u);

        // The first transfer counts what was sent: a datagram every 10 ms for its whole second
        // (fewer when a busy machine wakes the sender late).
        const Reading& first = completions[0];
        EXPECT_EQ(first.m_stageType, 3);
        EXPECT_GE(first.m_packetsSent, 10);
        EXPECT_EQ(first.m_packetsReceived, -1);
        // The second takes that count over and adds the server's: every 4th dropped exactly,
        // every 2nd of the rest taken twice (and the duplicates taken off again).
        const Reading& second = completions[1];
        EXPECT_EQ(second.m_stageType, 4);
        const std::int32_t sent = first.m_packetsSent;
        const std::int32_t kept = c.dropRate > 0 ? sent - sent / 4 : sent;
        EXPECT_EQ(second.m_packetsSent, sent);
        EXPECT_EQ(second.m_packetsReceived, kept);
        EXPECT_EQ(second.m_packetsDuplicated, c.duplicateRate > 0 ? kept / 2 : 0);
        EXPECT_TRUE(loggedReport());
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

TEST_F(PacketLossSuiteOperationTest, AConfiguredCountIsSentOnce)
{
    auto peer = Testing::startLocalPeer();
    const std::vector<Reading> completions =
        runSuite(peer->port(), {StageType::Upload, StageType::Download}, 12);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].m_packetsSent, 12);
    EXPECT_EQ(completions[1].m_packetsSent, 12);
    EXPECT_EQ(completions[1].m_packetsReceived, 12);
}

TEST_F(PacketLossSuiteOperationTest, WithoutAReportTheTransfersStillComplete)
{
    struct Case {
        std::string name;
        std::vector<StageType> transfers;
        Peer::PeerOptions options;
    };
    Peer::PeerOptions refusesPloss;
    refusesPloss.errorCommands = {"PLOSS"};
    Peer::PeerOptions silent;
    silent.silent = true;
    const std::vector<Case> cases = {
        // Nothing to report on: the sender stops with the one transfer it accompanies.
        {"one transfer", {StageType::Download}, {}},
        {"PLOSS refused", {StageType::Download, StageType::Upload}, refusesPloss},
        {"silent server", {StageType::Download, StageType::Upload}, silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        auto peer = Testing::startLocalPeer(c.options);
        const std::vector<Reading> completions = runSuite(peer->port(), c.transfers, 0);
        ASSERT_EQ(completions.size(), c.transfers.size());
        EXPECT_EQ(completions.back().m_packetsReceived, -1);
        EXPECT_FALSE(loggedReport());
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

}  // namespace
}  // namespace Tavro
