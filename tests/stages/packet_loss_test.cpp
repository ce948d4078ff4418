#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "LossTestSupport.h"
#include "engine/StableStop.h"
#include "engine/ThroughputCalculator.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/net/SocketApi.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stages/StagePacketLoss.h"
#include "stages/StagePacketLossReceive.h"
#include "stages/UDPLatencyReceiver.h"
#include "stages/framework/StageFactory.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"
#include "support/HeldClock.h"

namespace Tavro {
namespace {

using Testing::LatencyEvent;
using Testing::LatencyRecorder;

class PacketLossTest : public Testing::CapturingLoggerTest {
protected:
    void TearDown() override
    {
        Testing::cancelAndRelease(m_suite);
        CapturingLoggerTest::TearDown();
    }

    // Runs the suite's first stage to its one end report. Given `counted`, the stage's time stands
    // still until it holds: on a busy machine the stage could otherwise end before the datagrams it
    // counts have arrived.
    void run(const Config::Suite& config, bool encrypted, std::shared_ptr<IStageFactory> factory = nullptr,
             const std::function<bool()>& counted = nullptr)
    {
        m_recorder = std::make_shared<LatencyRecorder>();
        auto clock = std::make_shared<Testing::HeldClock>(static_cast<bool>(counted));
        m_suite = Testing::makeSuite(config, std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock));
        if (encrypted) {
            m_suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
        m_suite->setProgressListener(m_recorder);
        m_suite->setStageFactory(std::move(factory));
        m_suite->startNextStage();
        if (counted) {
            EXPECT_TRUE(Testing::waitUntil(counted, std::chrono::seconds(30))) << "not counted";
            clock->release();
        }
        ASSERT_TRUE(m_recorder->waitForEndReports(1));
    }

    // Runs a transfer far longer than the test, its clock at the real pace, and moves the clock past
    // the transfer's end once `measured` holds: the transfer lasts until the test has seen what it
    // needs, however busy the machine.
    void runUntil(Config::Suite config, const std::function<bool()>& measured)
    {
        constexpr std::uint16_t kSeconds = 600;
        std::vector<Config::Stage> stages = config.stages();
        stages.front().testDurationSeconds = kSeconds;
        config.setStages(stages);
        m_recorder = std::make_shared<LatencyRecorder>();
        auto clock = std::make_shared<Testing::HeldClock>();
        m_suite = Testing::makeSuite(config, std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock));
        m_suite->setProgressListener(m_recorder);
        m_suite->setStageFactory(std::make_shared<Testing::PacedTransferFactory>());
        m_suite->startNextStage();
        EXPECT_TRUE(Testing::waitUntil(measured, std::chrono::seconds(60))) << "not measured";
        clock->advance((kSeconds + 1) * 1'000'000LL);
        ASSERT_TRUE(m_recorder->waitForEndReports(1));
    }

    // True once a progress reading carried the server's counts.
    std::function<bool()> serverCounted(std::int32_t received, std::int32_t duplicates) const
    {
        return [this, received, duplicates] {
            for (const Reading& reading : m_recorder->progress()) {
                if (reading.m_packetsReceived == received && reading.m_packetsDuplicated == duplicates) {
                    return true;
                }
            }
            return false;
        };
    }

    std::shared_ptr<LatencyRecorder> m_recorder;
    std::shared_ptr<Suite> m_suite;
};

Config::Stage standAloneStage(std::int64_t pingCount)
{
    Config::Stage stage = Testing::stageConfig(StageType::PacketLoss);
    stage.pingCount = pingCount;
    stage.packetLossDelayMicroseconds = 5000;
    stage.testDurationSeconds = 2;
    stage.networkTimeout = 1;
    return stage;
}

TEST_F(PacketLossTest, TheStandAloneStageReportsWhatTheServerCounted)
{
    struct Case {
        double dropRate;
        double duplicateRate;
        bool encrypted;
        bool refuseEncryption;
        std::int32_t received;  // of 40 sent, duplicates taken off
        std::int32_t duplicates;
    };
    const std::vector<Case> cases = {
        {0.0, 0.0, false, false, 40, 0},
        {0.0, 0.0, true, false, 40, 0},
        // The greeting falls back to plain text; the token it announced stays the same.
        {0.0, 0.0, true, true, 40, 0},
        {0.25, 0.0, false, false, 30, 0},
        {0.25, 0.0, true, false, 30, 0},
        {0.0, 0.5, false, false, 40, 20},
        {0.25, 0.5, false, false, 30, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "drop " << c.dropRate << " duplicates " << c.duplicateRate
                     << (c.encrypted ? " encrypted" : "") << (c.refuseEncryption ? " refused" : ""));
        Peer::PeerOptions options;
        options.udpDropRate = c.dropRate;
        options.udpDuplicateRate = c.duplicateRate;
        options.refuseEncryption = c.refuseEncryption;
        auto peer = Testing::startLocalPeer(options);
        run(Testing::localSuiteConfig(peer->port(), {standAloneStage(40)}), c.encrypted, nullptr,
            serverCounted(c.received, c.duplicates));

        ASSERT_TRUE(m_recorder->errors().empty()) << m_recorder->errors()[0].message;
        const std::vector<Reading> completions = m_recorder->completions();
        ASSERT_EQ(completions.size(), 1u);
        const Reading& reading = completions[0];
        EXPECT_EQ(reading.m_stageType, 7);
        EXPECT_EQ(reading.m_packetsSent, 40);
        EXPECT_EQ(reading.m_packetsReceived, c.received);
        EXPECT_EQ(reading.m_packetsDuplicated, c.duplicates);
        EXPECT_EQ(reading.m_packetMaxId, c.dropRate > 0 ? 38 : 39);  // every 4th dropped: 39 too
        EXPECT_FALSE(m_recorder->progress().empty());
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

TEST_F(PacketLossTest, TheStandAloneStageEndsWithAnErrorWhenItCannotAnnounceItself)
{
    struct Case {
        std::set<std::string> refused;
        bool silent;
        bool completes;
    };
    const std::vector<Case> cases = {
        // "ME" takes the place of a refused "INITPLOSS".
        {{"INITPLOSS"}, false, true},
        {{"INITPLOSS", "ME"}, false, false},
        {{"HI"}, false, false},
        // A server that never answers fails the greeting within the time-out.
        {{}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.silent ? "silent" : *c.refused.begin()) << " " << c.refused.size());
        Peer::PeerOptions options;
        options.errorCommands = c.refused;
        options.silent = c.silent;
        auto peer = Testing::startLocalPeer(options);
        run(Testing::localSuiteConfig(peer->port(), {standAloneStage(20)}), false);

        EXPECT_EQ(m_recorder->completions().size(), c.completes ? 1u : 0u);
        const std::vector<Error> errors = m_recorder->errors();
        ASSERT_EQ(errors.size(), c.completes ? 0u : 1u);
        if (c.completes) {
            EXPECT_EQ(m_recorder->completions()[0].m_packetsReceived, 20);
        } else {
            EXPECT_EQ(errors[0].code, 5);
        }
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

// The engine's stages; keeps sight of the packet-loss stage it made (weakly: the stage holds the
// suite, which holds this factory).
class KeepingFactory : public IStageFactory {
public:
    std::shared_ptr<BaseStage> createStage(const StageRequest& request) override
    {
        std::shared_ptr<BaseStage> stage = m_engine.createStage(request);
        if (auto loss = std::dynamic_pointer_cast<StagePacketLoss>(stage)) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_loss = loss;
        }
        return stage;
    }
    std::shared_ptr<StagePacketLoss> lossStage() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_loss.lock();
    }

private:
    StageFactory m_engine;
    mutable std::mutex m_mutex;
    std::weak_ptr<StagePacketLoss> m_loss;
};

TEST_F(PacketLossTest, WithUdpLatencyTheStandAloneStageSendsUntilTheCutoff)
{
    for (double dropRate : {0.0, 0.25}) {
        SCOPED_TRACE(testing::Message() << "drop " << dropRate);
        Peer::PeerOptions options;
        options.udpDropRate = dropRate;
        auto peer = Testing::startLocalPeer(options);
        Config::Suite config = Testing::localSuiteConfig(peer->port(), {standAloneStage(20)});
        Config::LoadedLatencySettings settings;
        settings.enableUdp = true;
        settings.minDelayMicros = settings.maxDelayMicros = 10000;
        settings.reportSamples = true;
        config.setLoadedLatency(settings);
        const auto kept = [dropRate](std::int64_t sent) { return sent - (dropRate > 0 ? sent / 4 : 0); };

        // The stage lasts far longer than the test, its clock at the real pace, and its clock is
        // moved past the cutoff at half the stage once it has sent more than the count of 20 and
        // closed a latency window, then to the end once the server has counted everything sent:
        // a busy machine neither cuts the sending short nor delays the count past the end.
        constexpr std::int64_t kHalfMicros = 300'000'000;
        std::vector<Config::Stage> stages = config.stages();
        stages.front().testDurationSeconds = 2 * kHalfMicros / 1'000'000;
        config.setStages(stages);
        m_recorder = std::make_shared<LatencyRecorder>();
        auto clock = std::make_shared<Testing::HeldClock>();
        auto factory = std::make_shared<KeepingFactory>();
        m_suite = Testing::makeSuite(config, std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock));
        m_suite->setProgressListener(m_recorder);
        m_suite->setStageFactory(factory);
        m_suite->startNextStage();
        const auto sending = [this] {
            if (Testing::ofKind(m_recorder->windows(), 0).empty()) {
                return false;
            }
            for (const Reading& reading : m_recorder->progress()) {
                if (reading.m_packetsSent > 20) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(Testing::waitUntil(sending, std::chrono::seconds(60))) << "not sending";
        clock->advance(kHalfMicros + 1'000'000);
        const auto allCounted = [&] {
            if (m_recorder->endReports() > 0) {
                return true;  // ended on its own: the server had everything the sender sent
            }
            std::shared_ptr<StagePacketLoss> stage = factory->lossStage();
            const std::int64_t sent = stage ? stage->receiveStage()->sentCount() : -1;
            if (sent < 0) {
                return false;  // still sending
            }
            for (const Reading& reading : m_recorder->progress()) {
                if (reading.m_packetsSent == sent && reading.m_packetsReceived == kept(sent)) {
                    return true;
                }
            }
            return false;
        };
        if (!Testing::waitUntil(allCounted, std::chrono::seconds(60))) {
            std::shared_ptr<StagePacketLoss> stage = factory->lossStage();
            std::string seen;
            for (const Reading& reading : m_recorder->progress()) {
                seen += " " + std::to_string(reading.m_packetsSent) + "/" +
                        std::to_string(reading.m_packetsReceived);
            }
            ADD_FAILURE() << "not counted: sender's count "
                          << (stage ? std::to_string(stage->receiveStage()->sentCount()) : "(no stage)")
                          << ", readings sent/received" << seen;
        }
        clock->advance(kHalfMicros);
        ASSERT_TRUE(m_recorder->waitForEndReports(1));

        // The count of 20 does not hold: datagrams flow until half the stage has passed. The
        // echoes and the server's count are of the same datagrams and agree.
        ASSERT_EQ(m_recorder->completions().size(), 1u);
        const Reading reading = m_recorder->completions()[0];
        EXPECT_GT(reading.m_packetsSent, 20);
        EXPECT_EQ(reading.m_packetsReceived, kept(reading.m_packetsSent));
        EXPECT_FALSE(Testing::ofKind(m_recorder->windows(), 0).empty());
        EXPECT_TRUE(Testing::suiteStatsJson(*m_suite).at("latency").at("udp").contains("graphSamples"));
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

TEST_F(PacketLossTest, TheUdpCompanionMeasuresLatencyBesideATransfer)
{
    struct Case {
        StageType transfer;
        int kind;
        double dropRate;
        std::string samplesAt;
    };
    const std::vector<Case> cases = {
        {StageType::Download, 5, 0.0, "download"},
        {StageType::Upload, 6, 0.25, "upload"},
        // Nothing comes back: the transfer still ends on time and the receiver lets go.
        {StageType::Download, 5, 1.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.transfer) << " drop " << c.dropRate);
        Peer::PeerOptions options;
        options.udpDropRate = c.dropRate;
        auto peer = Testing::startLocalPeer(options);
        Config::Suite config =
            Testing::localSuiteConfig(peer->port(), {Testing::timedTransferStage(c.transfer, 2)});
        Config::LoadedLatencySettings settings;
        settings.enableUdp = true;
        settings.minBurstCount = 1;
        settings.maxBurstCount = 3;
        settings.minDelayMicros = 30000;
        settings.maxDelayMicros = 10000;  // reversed bounds are taken in order
        settings.reportSamples = true;
        config.setLoadedLatency(settings);
        // Echoes that come back are measured until two windows closed; the windows seen by then
        // are at the real pace (the clock is moved on after them).
        std::vector<LatencyEvent> atThePace;
        const auto started = std::chrono::steady_clock::now();
        if (c.dropRate >= 1.0) {
            run(config, false, std::make_shared<Testing::PacedTransferFactory>());
        } else {
            runUntil(config, [&] {
                atThePace = Testing::ofKind(m_recorder->windows(), c.kind);
                return atThePace.size() >= 2;
            });
        }

        ASSERT_EQ(m_recorder->completions().size(), 1u);
        const Reading reading = m_recorder->completions()[0];
        EXPECT_EQ(reading.m_progress, 1.0);
        const std::vector<LatencyEvent> windows = Testing::ofKind(m_recorder->windows(), c.kind);
        // The transfer's packet counts are the suite-wide measurement's (no report with one
        // transfer), never the echoes'.
        EXPECT_EQ(reading.m_packetsReceived, -1);
        EXPECT_EQ(reading.m_packetMaxId, -1);
        if (c.dropRate >= 1.0) {
            EXPECT_TRUE(windows.empty());
            ASSERT_TRUE(Testing::releaseAndWait(m_suite));
            continue;
        }
        // Windows all through the transfer, and the latency of a loopback echo: in milliseconds,
        // and no longer than the run took (a busy machine may slow an echo that far, not further).
        const double runMillis =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        EXPECT_GE(windows.size(), 2u);
        for (const LatencyEvent& window : atThePace) {
            EXPECT_GE(window.aggregate.min, 0.0);
            EXPECT_LE(window.aggregate.max, runMillis);
        }
        const nlohmann::json stats = Testing::suiteStatsJson(*m_suite);
        EXPECT_EQ(stats.at(c.samplesAt).at("latency").at("udp").at("graphSamples").size(), windows.size());
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

// An echo as the receiver sees it, on a suite clock the test sets.
TEST(UdpLatencyReceiverTest, AnEchoBecomesAMeasurementAndTheServersCounts)
{
    auto system = std::make_shared<Testing::FakeSystemClock>();
    system->setMonotonicMicros(1000000);
    system->setWallClockMicros(1700000000000000);
    Config::Suite config = Testing::localSuiteConfig(9);
    auto suite = Testing::makeSuite(config, std::make_shared<SuiteClock>(SuiteClock::Monotonic, system));
    auto calculator = std::make_shared<ThroughputCalculator>(
        suite->threadFactory(), suite->clock(), std::make_shared<StableStop>(Config::StableStopSettings()), 0,
        15, 5, 1, static_cast<std::int32_t>(StageType::Download), false, 100, 1);
    auto recorder = std::make_shared<LatencyRecorder>();
    UDPLatencyReceiver receiver(suite, 0, nullptr, calculator, recorder, true);

    const std::string first = "RECV 3 1200000 [9 11 1]\n";
    const std::string second = "RECV 4 1210000 [10 12 1]\n";
    EXPECT_TRUE(receiver.handleEcho(first.data(), first.size(), 1250000));
    EXPECT_TRUE(receiver.handleEcho(second.data(), second.size(), 1290000));
    // Stamps this receiver cannot have sent: before it started, or later than now.
    for (const std::string& stray :
         {std::string("RECV 1 999999 [50 50 0]"), std::string("RECV 5 1300001 [50 50 0]"),
          std::string("RECV 5 [50 50 0]")}) {
        EXPECT_FALSE(receiver.handleEcho(stray.data(), stray.size(), 1300000)) << stray;
    }

    const EngineStats::LoadedLatency::AggregatedMeasurement all = receiver.series().aggregateAll();
    ASSERT_TRUE(all.valid);
    EXPECT_EQ(all.count, 2);
    EXPECT_DOUBLE_EQ(all.min, 50.0);
    EXPECT_DOUBLE_EQ(all.max, 80.0);
    EXPECT_EQ(all.start, 1700000000000000 / 1000 + 200);  // the first stamp on the wall clock
    // Received counts duplicates; the reading takes them off. Sent follows from the highest id.
    const Reading reading = calculator->snapshot();
    EXPECT_EQ(reading.m_packetsSent, 13);
    EXPECT_EQ(reading.m_packetsReceived, 9);
    EXPECT_EQ(reading.m_packetsDuplicated, 1);
    EXPECT_EQ(reading.m_packetMaxId, 12);
}

// Datagrams the kernel did not take whole: the third LOSS datagram comes back short, the fifth
// fails. Nothing else changes.
class FailingLossWrites : public Posix::SocketApi {
public:
    ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
                   socklen_t addressLength) override
    {
        if (std::string_view(static_cast<const char*>(buffer), length).substr(0, 5) == "LOSS ") {
            const int number = ++m_lossWrites;
            if (number == 3) {
                return static_cast<ssize_t>(length) - 1;
            }
            if (number == 5) {
                errno = ENOBUFS;
                return -1;
            }
        }
        return Posix::SocketApi::sendto(fd, buffer, length, flags, address, addressLength);
    }

private:
    std::atomic<int> m_lossWrites{0};
};

TEST_F(PacketLossTest, ADatagramNotWrittenWholeIsSentAgainUnderItsNumber)
{
    auto peer = Testing::startLocalPeer();
    m_recorder = std::make_shared<LatencyRecorder>();
    m_suite =
        std::make_shared<Suite>(Testing::localSuiteConfig(peer->port(), {standAloneStage(20)}),
                                std::make_shared<SocketFactory>(std::make_shared<FailingLossWrites>()),
                                Testing::realSuiteClock(), std::make_shared<Posix::ThreadFactory>(), nullptr);
    m_suite->setProgressListener(m_recorder);
    m_suite->startNextStage();
    ASSERT_TRUE(m_recorder->waitForEndReports(1));

    // Twenty numbers, 0 to 19, each arrived once: no gap where the failed writes were.
    ASSERT_EQ(m_recorder->completions().size(), 1u);
    const Reading reading = m_recorder->completions()[0];
    EXPECT_EQ(reading.m_packetsSent, 20);
    EXPECT_EQ(reading.m_packetsReceived, 20);
    EXPECT_EQ(reading.m_packetsDuplicated, 0);
    EXPECT_EQ(reading.m_packetMaxId, 19);
}

}  // namespace
}  // namespace Tavro
