#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "LossTestSupport.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/net/SocketApi.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/CapturingLogger.h"
#include "support/HeldClock.h"

namespace Tavro {
namespace {

// A suite of transfers (paced, without network) with the suite-wide packet loss against the peer.
class PacketLossSuiteOperationTest : public Testing::CapturingLoggerTest {
protected:
    void TearDown() override
    {
        Testing::cancelAndRelease(m_suite);
        CapturingLoggerTest::TearDown();
    }

    // Starts the stages, each started when the one before it completes, on the given clock (the
    // real one when empty) and socket layer.
    void startSuite(std::uint16_t port, const std::vector<StageType>& transfers, std::int64_t pingCount,
                    bool encrypted = false, const Config::LoadedLatencySettings& loadedLatency = {},
                    std::shared_ptr<Testing::HeldClock> clock = nullptr,
                    std::shared_ptr<Posix::SocketApi> api = nullptr, std::uint16_t seconds = 1)
    {
        std::vector<Config::Stage> stages;
        for (StageType type : transfers) {
            stages.push_back(Testing::timedTransferStage(type, seconds));
        }
        Config::Suite config = Testing::localSuiteConfig(port, stages);
        config.setPacketLoss(Config::PacketLoss(pingCount, 10000, 15, 0.5));
        config.setLoadedLatency(loadedLatency);
        m_recorder = std::make_shared<Testing::RecordingListener>();
        m_recorder->setOnCompleted([](const std::shared_ptr<Suite>& suite) { suite->startNextStage(); });
        m_suite = std::make_shared<Suite>(
            config, std::make_shared<SocketFactory>(api ? api : std::make_shared<Posix::SocketApi>()),
            clock ? std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock) : Testing::realSuiteClock(),
            std::make_shared<Posix::ThreadFactory>(), nullptr);
        if (encrypted) {
            m_suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
        m_suite->setProgressListener(m_recorder);
        m_suite->setStageFactory(std::make_shared<Testing::PacedTransferFactory>());
        m_suite->startNextStage();
    }

    // Runs every stage, one after the other, and returns their completions.
    std::vector<Reading> runSuite(std::uint16_t port, const std::vector<StageType>& transfers,
                                  std::int64_t pingCount, bool encrypted = false,
                                  const Config::LoadedLatencySettings& loadedLatency = {})
    {
        startSuite(port, transfers, pingCount, encrypted, loadedLatency);
        EXPECT_TRUE(m_recorder->waitForEndReports(transfers.size()));
        EXPECT_TRUE(m_recorder->errors().empty());
        return m_recorder->completions();
    }

    // True once a progress reading of the stage type satisfies the condition.
    std::function<bool()> progressed(StageType type,
                                     const std::function<bool(const Reading&)>& condition) const
    {
        return [this, type, condition] {
            for (const Reading& reading : m_recorder->progress()) {
                if (reading.m_stageType == static_cast<std::int32_t>(type) && condition(reading)) {
                    return true;
                }
            }
            return false;
        };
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
    constexpr std::int32_t kAtLeastSent = 10;
    constexpr std::uint16_t kSeconds = 600;
    constexpr std::int64_t kPastTheEnd = (kSeconds + 1) * 1'000'000LL;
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
        // Transfers far longer than the test, their clock at the real pace, moved past the end of
        // the first once it has sent enough datagrams and of the second once the server's counts
        // of them arrived, however busy the machine.
        auto clock = std::make_shared<Testing::HeldClock>();
        startSuite(peer->port(), {StageType::Download, StageType::Upload}, 0, c.encrypted, loadedLatency,
                   clock, nullptr, kSeconds);
        EXPECT_TRUE(Testing::waitUntil(
            progressed(StageType::Download, [](const Reading& r) { return r.m_packetsSent >= kAtLeastSent; }),
            std::chrono::seconds(30)));
        clock->advance(kPastTheEnd);
        ASSERT_TRUE(m_recorder->waitForEndReports(1));
        ASSERT_EQ(m_recorder->completions().size(), 1u);

        // The first transfer counts what was sent.
        const Reading first = m_recorder->completions()[0];
        EXPECT_EQ(first.m_stageType, 3);
        EXPECT_GE(first.m_packetsSent, kAtLeastSent);
        EXPECT_EQ(first.m_packetsReceived, -1);
        // The second takes that count over and adds the server's: every 4th dropped exactly,
        // every 2nd of the rest taken twice (and the duplicates taken off again).
        const std::int32_t sent = first.m_packetsSent;
        const std::int32_t kept = c.dropRate > 0 ? sent - sent / 4 : sent;
        const std::int32_t duplicates = c.duplicateRate > 0 ? kept / 2 : 0;
        EXPECT_TRUE(Testing::waitUntil(progressed(StageType::Upload,
                                                  [&](const Reading& r) {
                                                      return r.m_packetsReceived == kept &&
                                                             r.m_packetsDuplicated == duplicates;
                                                  }),
                                       std::chrono::seconds(30)))
            << "the server's counts never arrived";
        clock->advance(kPastTheEnd);
        ASSERT_TRUE(m_recorder->waitForEndReports(2));
        EXPECT_TRUE(m_recorder->errors().empty());
        const std::vector<Reading> completions = m_recorder->completions();
        ASSERT_EQ(completions.size(), 2u);
        const Reading& second = completions[1];
        EXPECT_EQ(second.m_stageType, 4);
        EXPECT_EQ(second.m_packetsSent, sent);
        EXPECT_EQ(second.m_packetsReceived, kept);
        EXPECT_EQ(second.m_packetsDuplicated, duplicates);
        EXPECT_TRUE(loggedReport());
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

// A socket layer that keeps the first "LOSS" datagram after arm() in sendto until the test lets
// it go: the sender is caught between deciding to send it and counting it.
class HeldLossWrite : public Posix::SocketApi {
public:
    ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
                   socklen_t addressLength) override
    {
        const std::string_view datagram(static_cast<const char*>(buffer), length);
        if (datagram.substr(0, 5) == "LOSS " && m_armed.exchange(false)) {
            // "LOSS <client id> <sequence> <token>"
            std::istringstream words{std::string(datagram)};
            std::string command;
            std::string client;
            int sequence = -1;
            words >> command >> client >> sequence;
            std::unique_lock<std::mutex> lock(m_mutex);
            m_sequence = sequence;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        }
        return Posix::SocketApi::sendto(fd, buffer, length, flags, address, addressLength);
    }

    void arm() { m_armed = true; }

    // The sequence number of the datagram held, or -1 when none came.
    int waitUntilHolding()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_sequence >= 0; });
        return m_sequence;
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::atomic<bool> m_armed{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_sequence = -1;
    bool m_released = false;
};

TEST_F(PacketLossSuiteOperationTest, ADatagramOnItsWayWhenTheFirstTransferEndsIsInItsReading)
{
    auto peer = Testing::startLocalPeer();
    auto api = std::make_shared<HeldLossWrite>();
    // Transfers far longer than the test, their clock at the real pace: the test moves it past
    // each one's end.
    constexpr std::uint16_t kSeconds = 600;
    constexpr std::int64_t kPastTheEnd = (kSeconds + 1) * 1'000'000LL;
    auto clock = std::make_shared<Testing::HeldClock>();
    startSuite(peer->port(), {StageType::Download, StageType::Upload}, 0, false, {}, clock, api, kSeconds);
    // Once the transfer has bytes (a transfer without them fails), the next datagram is held.
    EXPECT_TRUE(
        Testing::waitUntil(progressed(StageType::Download, [](const Reading& r) { return r.m_bytes > 0; }),
                           std::chrono::seconds(30)));
    api->arm();
    const int held = api->waitUntilHolding();
    ASSERT_GE(held, 0) << "no datagram was held";
    // The first transfer's time runs out while that datagram is in sendto. Had its final reading
    // been built now, it would not count the datagram while the report later compares with a
    // count that does. The reading waits for the datagram instead: the wait for it here ends
    // without it.
    clock->advance(kPastTheEnd);
    m_recorder->waitForEndReports(1, std::chrono::seconds(1));
    api->release();
    ASSERT_TRUE(m_recorder->waitForEndReports(1));
    EXPECT_TRUE(Testing::waitUntil(
        progressed(StageType::Upload, [](const Reading& r) { return r.m_packetsReceived >= 0; }),
        std::chrono::seconds(30)))
        << "the server's counts never arrived";
    clock->advance(kPastTheEnd);
    ASSERT_TRUE(m_recorder->waitForEndReports(2));

    EXPECT_TRUE(m_recorder->errors().empty());
    const std::vector<Reading> completions = m_recorder->completions();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].m_packetsSent, held + 1);
    EXPECT_EQ(completions[1].m_packetsSent, held + 1);
    EXPECT_EQ(completions[1].m_packetsReceived, held + 1);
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
