#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LossTestSupport.h"
#include "engine/StableStop.h"
#include "engine/ThroughputCalculator.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/net/SocketApi.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stages/StageLoadedLatency.h"
#include "stages/framework/ScriptedServer.h"
#include "stats/SuiteStats.h"
#include "support/CapturingLogger.h"
#include "support/HeldClock.h"

namespace Tavro {
namespace {

using namespace std::chrono_literals;
using Testing::LatencyEvent;
using Testing::LatencyRecorder;
using Testing::ScriptedServer;

Config::LoadedLatencySettings tcpBursts(int burst, std::int64_t delayMicros)
{
    Config::LoadedLatencySettings settings;
    settings.enableTcp = true;
    settings.minBurstCount = burst;
    settings.maxBurstCount = burst;
    settings.minDelayMicros = delayMicros;
    settings.maxDelayMicros = delayMicros;
    settings.reportSamples = true;
    return settings;
}

// A whole transfer stage with its loaded-latency companion, run by a suite against a server.
class LoadedLatencySuiteTest : public Testing::CapturingLoggerTest {
protected:
    void TearDown() override
    {
        Testing::cancelAndRelease(m_suite);
        CapturingLoggerTest::TearDown();
    }

    // Runs one transfer and returns its completion. The transfer is far longer than any test and
    // its clock runs at the real pace; once `measured` holds, the clock is moved past the transfer's
    // end. So the transfer lasts until the test has seen what it needs, however busy the machine.
    Reading runTransfer(std::uint16_t port, StageType type, const Config::LoadedLatencySettings& settings,
                        bool encrypted, const std::function<bool()>& measured)
    {
        constexpr std::uint16_t kSeconds = 600;
        Config::Suite config = Testing::localSuiteConfig(port, {Testing::timedTransferStage(type, kSeconds)});
        config.setLoadedLatency(settings);
        m_recorder = std::make_shared<LatencyRecorder>();
        auto clock = std::make_shared<Testing::HeldClock>();
        m_suite = Testing::makeSuite(config, std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock));
        if (encrypted) {
            m_suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
        m_suite->setProgressListener(m_recorder);
        m_suite->setStageFactory(std::make_shared<Testing::PacedTransferFactory>());
        m_suite->startNextStage();
        EXPECT_TRUE(Testing::waitUntil(measured, 60s)) << "not measured";
        clock->advance((kSeconds + 1) * 1'000'000LL);
        EXPECT_TRUE(m_recorder->waitForEndReports(1));
        const std::vector<Reading> completions = m_recorder->completions();
        EXPECT_EQ(completions.size(), 1u);
        EXPECT_TRUE(m_recorder->errors().empty());
        return completions.empty() ? Reading() : completions[0];
    }

    // True once windows of the kind were reported, with this many measurements in all.
    // The transfer's recorder is read when the condition is checked.
    std::function<bool()> windowsMeasured(int kind, std::size_t windows, std::int64_t measurements) const
    {
        return [this, kind, windows, measurements] {
            const std::vector<LatencyEvent> seen = Testing::ofKind(m_recorder->windows(), kind);
            std::int64_t count = 0;
            for (const LatencyEvent& window : seen) {
                count += window.aggregate.count;
            }
            return seen.size() >= windows && count >= measurements;
        };
    }

    std::shared_ptr<LatencyRecorder> m_recorder;
    std::shared_ptr<Suite> m_suite;
};

TEST_F(LoadedLatencySuiteTest, SendsBurstsForTheWholeTransferPlainAndEncrypted)
{
    auto peer = Testing::startLocalPeer();
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        // Bursts of two every 100 ms until two windows of 500 ms closed: well over one burst,
        // measured all along. The transfer's reading carries the whole series; the listener saw
        // its windows.
        const Reading reading = runTransfer(peer->port(), StageType::Download, tcpBursts(2, 100000),
                                            encrypted, windowsMeasured(2, 2, 8));
        EXPECT_TRUE(reading.m_latency.valid);
        EXPECT_GE(reading.m_latency.count, 8);
        EXPECT_GT(reading.m_latency.end - reading.m_latency.start, 1000);
        const std::vector<LatencyEvent> windows = Testing::ofKind(m_recorder->windows(), 2);
        EXPECT_GE(windows.size(), 2u);

        // The windows are the suite's graph samples of the kind, and the statistics are JSON.
        const nlohmann::json stats = Testing::suiteStatsJson(*m_suite);
        const nlohmann::json& samples = stats.at("download").at("latency").at("tcp").at("graphSamples");
        EXPECT_EQ(samples.size(), windows.size());

        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

TEST_F(LoadedLatencySuiteTest, ThePingDelayOfTheServerShowsInTheLoadedLatency)
{
    struct Case {
        std::int64_t delayMs;
        bool encrypted;
    };
    for (const Case& c : std::vector<Case>{{0, false}, {150, false}, {150, true}}) {
        SCOPED_TRACE(testing::Message() << "delay " << c.delayMs << (c.encrypted ? " encrypted" : ""));
        Peer::PeerOptions options;
        options.pingDelayMs = c.delayMs;
        auto peer = Testing::startLocalPeer(options);
        const Reading reading = runTransfer(peer->port(), StageType::Upload, tcpBursts(1, 50000), c.encrypted,
                                            windowsMeasured(3, 1, 2));
        ASSERT_TRUE(reading.m_latency.valid);
        EXPECT_GE(reading.m_latency.count, 2);
        if (c.delayMs > 0) {
            EXPECT_GE(reading.m_latency.min, static_cast<double>(c.delayMs));
        } else {
            EXPECT_LT(reading.m_latency.min, 150.0);
        }
        EXPECT_FALSE(Testing::ofKind(m_recorder->windows(), 3).empty());
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

TEST_F(LoadedLatencySuiteTest, AServerThatRefusesEncryptionIsMeasuredInPlainText)
{
    Peer::PeerOptions options;
    options.refuseEncryption = true;
    auto peer = Testing::startLocalPeer(options);
    const Reading reading =
        runTransfer(peer->port(), StageType::Download, tcpBursts(1, 50000), true, windowsMeasured(2, 1, 4));
    EXPECT_GE(reading.m_latency.count, 4);
    EXPECT_FALSE(m_log->contains("Loaded latency:", LogLevel::Warning));
}

TEST_F(LoadedLatencySuiteTest, ASilentServerCostsTheCompanionNotTheTransfer)
{
    Peer::PeerOptions options;
    options.silent = true;
    auto peer = Testing::startLocalPeer(options);
    const Reading reading =
        runTransfer(peer->port(), StageType::Download, tcpBursts(1, 50000), false, [this] {
            return m_log->contains("Loaded latency: Hello handshake failed with the server",
                                   LogLevel::Warning);
        });
    EXPECT_EQ(reading.m_progress, 1.0);
    EXPECT_FALSE(reading.m_latency.valid);
    EXPECT_TRUE(m_log->contains("Loaded latency: Hello handshake failed with the server", LogLevel::Warning));
    EXPECT_TRUE(m_recorder->windows().empty());
    // Nothing of the companion is left running once the stage is over.
    EXPECT_TRUE(Testing::releaseAndWait(m_suite));
}

// The socket calls of the stage's connection, passed through, with a count of the lines it has
// received. Only the reply receiver reads once the greeting is done, and it handles every line
// of a read before it reads again: the lines received before its latest read began are handled.
class LineCountingSocketApi : public Posix::SocketApi {
public:
    ssize_t recv(int fd, void* buffer, size_t length, int flags) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_handledLines = m_receivedLines;
        }
        const ssize_t received = SocketApi::recv(fd, buffer, length, flags);
        if (received > 0) {
            const char* bytes = static_cast<const char*>(buffer);
            std::lock_guard<std::mutex> guard(m_mutex);
            m_receivedLines += std::count(bytes, bytes + received, '\n');
        }
        return received;
    }

    // Lines (the greeting's included) received before the latest read began.
    std::int64_t handledLines() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_handledLines;
    }

private:
    mutable std::mutex m_mutex;
    std::int64_t m_receivedLines = 0;
    std::int64_t m_handledLines = 0;
};

// The stage alone against a scripted server: how reply lines are matched to PINGs, and how the
// receiver ends.
class LoadedLatencyStageTest : public Testing::CapturingLoggerTest {
protected:
    void start(std::uint16_t port, const Config::LoadedLatencySettings& settings,
               std::uint8_t networkTimeout = 3)
    {
        Config::Suite config = Testing::localSuiteConfig(port);
        config.setLoadedLatency(settings);
        m_suite = std::make_shared<Suite>(config, std::make_shared<SocketFactory>(m_socketApi),
                                          Testing::realSuiteClock(), std::make_shared<Posix::ThreadFactory>(),
                                          nullptr);
        Config::Stage stageConfig = Testing::stageConfig(StageType::LoadedLatencyTcp);
        stageConfig.networkTimeout = networkTimeout;
        auto resolver = m_suite->createConnectionResolver(m_suite->config().servers(), stageConfig,
                                                          Config::ConnectionScope::Initial);
        m_calculator = std::make_shared<ThroughputCalculator>(
            m_suite->threadFactory(), m_suite->clock(),
            std::make_shared<StableStop>(Config::StableStopSettings()), 0, 15, 5, 1,
            static_cast<std::int32_t>(StageType::Download), false, 100, 1);
        m_stage =
            std::make_shared<StageLoadedLatency>(m_suite, stageConfig, static_cast<int>(StageType::Download),
                                                 resolver, m_calculator, m_recorder, StageStartTime());
        m_run = std::async(std::launch::async, [stage = m_stage] { stage->run(); });
    }

    bool runEnds(std::chrono::milliseconds within = 5s)
    {
        return m_run.wait_for(within) == std::future_status::ready;
    }

    void TearDown() override
    {
        if (m_stage) {
            m_stage->close();
            EXPECT_TRUE(runEnds());
        }
        m_run = std::future<void>();  // its state holds the stage
        m_stage.reset();
        if (m_suite) {
            EXPECT_TRUE(Testing::releaseAndWait(m_suite));
        }
        CapturingLoggerTest::TearDown();
    }

    // Until the receiver has handled this many lines (the greeting's included).
    bool waitForHandledLines(std::int64_t lines)
    {
        return Testing::waitUntil([&] { return m_socketApi->handledLines() >= lines; }, 30s);
    }

    std::shared_ptr<LineCountingSocketApi> m_socketApi = std::make_shared<LineCountingSocketApi>();
    std::shared_ptr<LatencyRecorder> m_recorder = std::make_shared<LatencyRecorder>();
    std::shared_ptr<Suite> m_suite;
    std::shared_ptr<ThroughputCalculator> m_calculator;
    std::shared_ptr<StageLoadedLatency> m_stage;
    std::future<void> m_run;
};

const std::string kHello = "HELLO 2.5 (2.5.17) scripted\n";

TEST_F(LoadedLatencyStageTest, EachReplyLineAnswersTheNextPingWhateverTheReads)
{
    // One burst of three: the replies come split, two in one piece, and with two lines too many.
    // The next burst would come after the test: no later PING can take the extra lines.
    ScriptedServer server({kHello, "PO", "NG 1\nPONG 2\n", "PONG 3\nPONG 4\nPONG 5\n"});
    start(server.port(), tcpBursts(3, 60'000'000));
    ASSERT_TRUE(waitForHandledLines(1 + 5));
    m_stage->close();

    const std::vector<std::string> lines = server.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "HI TEST-RUN-ID\n");
    EXPECT_EQ(lines[1].rfind("PING ", 0), 0u);
    const std::vector<LatencyEvent> results = m_recorder->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].kind, 2);
    EXPECT_EQ(results[0].aggregate.count, 3);
    EXPECT_GE(results[0].aggregate.min, 0.0);
}

TEST_F(LoadedLatencyStageTest, AnErrorLineHoldsBackTheRestOfItsRead)
{
    ScriptedServer server({kHello, "ERROR busy\r\nPONG 1\n", "PONG 2\n", "PONG 3\n"});
    start(server.port(), tcpBursts(1, 300000));
    ASSERT_TRUE(waitForHandledLines(1 + 4));
    m_stage->close();

    // The error line answers no PING; the line behind it is matched at the next read.
    const std::vector<LatencyEvent> results = m_recorder->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].aggregate.count, 3);
    EXPECT_EQ(m_log->texts(LogLevel::Warning),
              std::vector<std::string>{"Loaded latency: Protocol error when reading response."});
}

TEST_F(LoadedLatencyStageTest, TheSenderStopsWhenTheReceiverEnds)
{
    struct Case {
        std::string name;
        std::vector<std::string> replies;
        std::int64_t pauseMicros;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"line without end",
         {kHello, "PONG " + std::string(5000, '7')},
         100000,
         "Loaded latency: Protocol error when reading response."},
        {"server closes",
         {kHello, "PONG 1\n", ScriptedServer::kClose},
         100000,
         "Loaded latency: Could not read bytes from result"},
        // A pause longer than the receive time-out leaves the receiver's read without data.
        {"read time-out", {kHello, "PONG 1\n"}, 1500000, "Loaded latency: cannot read response."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        m_recorder = std::make_shared<LatencyRecorder>();
        ScriptedServer server(c.replies);
        start(server.port(), tcpBursts(1, c.pauseMicros), 1);
        ASSERT_TRUE(runEnds()) << "the sender kept going";
        bool warned = false;
        for (const std::string& text : m_log->texts(LogLevel::Warning)) {
            warned = warned || text.find(c.warning) != std::string::npos;
        }
        EXPECT_TRUE(warned);
        // Run ended on its own: it publishes what it has (at most one measurement: no result).
        EXPECT_TRUE(m_recorder->results().empty());
        m_run = std::future<void>();
        m_stage.reset();
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

TEST_F(LoadedLatencyStageTest, ClosingPublishesOnceAndTheSenderAddsNothing)
{
    auto peer = Testing::startLocalPeer();
    start(peer->port(), tcpBursts(2, 20000));
    // Over 500 ms of PINGs: at least one window closes.
    ASSERT_TRUE(Testing::waitUntil([&] { return m_stage->pingsSent() >= 70; }));
    ASSERT_TRUE(waitForHandledLines(1 + 60));
    m_stage->close();
    ASSERT_TRUE(runEnds());
    m_stage->close();
    m_stage->cancel();

    const std::vector<LatencyEvent> results = m_recorder->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_GE(results[0].aggregate.count, 60);
    EXPECT_LE(results[0].aggregate.count, m_stage->pingsSent());
    const std::size_t windows = m_recorder->windows().size();
    EXPECT_GE(windows, 1u);
    const nlohmann::json stats = Testing::suiteStatsJson(*m_suite);
    EXPECT_EQ(stats.at("download").at("latency").at("tcp").at("graphSamples").size(), windows);
}

TEST_F(LoadedLatencyStageTest, RepliesAfterTheResultDoNotMakeASecondOne)
{
    // Closing publishes first and shuts the connection after: replies read in between, or
    // before a cancel that follows, must not become a second result.
    auto peer = Testing::startLocalPeer();
    start(peer->port(), tcpBursts(2, 20000));
    ASSERT_TRUE(waitForHandledLines(1 + 10));
    m_stage->publishResults();
    const std::int64_t handled = m_socketApi->handledLines();
    ASSERT_TRUE(waitForHandledLines(handled + 10));
    m_stage->close();
    m_stage->cancel();
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(m_recorder->results().size(), 1u);
}

TEST_F(LoadedLatencyStageTest, WithoutRepliesNothingIsPublished)
{
    ScriptedServer server({kHello});
    start(server.port(), tcpBursts(1, 20000));
    ASSERT_TRUE(Testing::waitUntil([&] { return m_stage->pingsSent() >= 3; }));
    m_stage->cancel();
    m_stage->close();
    EXPECT_TRUE(runEnds());
    EXPECT_TRUE(m_recorder->results().empty());
    EXPECT_TRUE(m_recorder->windows().empty());
    EXPECT_TRUE(m_suite->suiteStats()->graphSamplesJson().empty());
}

}  // namespace
}  // namespace Tavro
