#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TransferTestSupport.h"
#include "config/ConnectionStrategy.h"
#include "engine/Suite.h"
#include "peer/Peer.h"
#include "stages/StageDownloadTCP.h"
#include "stages/StagePrimerTCP.h"
#include "stages/framework/ScriptedServer.h"
#include "stats/AggregateConnectionStats.h"
#include "stats/ConnectionStats.h"
#include "stats/StageStats.h"
#include "stats/SuiteStats.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"
#include "support/HeldClock.h"

namespace Tavro {
namespace {

using Testing::RecordingListener;

class CpuCountingListener : public RecordingListener {
public:
    void onCpuMetrics(const Performance::CpuUsage&) override { ++samples; }
    std::atomic<int> samples{0};
};

class DownloadTest : public Testing::CapturingLoggerTest {};

TEST_F(DownloadTest, DownloadsFromThePeerThroughTheSuite)
{
    struct Case {
        const char* what;
        bool encrypted;
        bool refuseEncryption;
        std::uint8_t connections;
        bool cpuMetrics;
    };
    const std::vector<Case> cases = {
        {"plain, one connection", false, false, 1, false},
        {"encrypted, one connection", true, false, 1, false},
        {"encryption refused: plain after the first greeting", true, true, 2, false},
        {"plain, eight connections", false, false, 8, false},
        {"encrypted, eight connections", true, false, 8, false},
        {"with a CPU-metrics companion", false, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer::PeerOptions options;
        options.refuseEncryption = c.refuseEncryption;
        auto peer = Testing::startLocalPeer(options);
        Config::Stage stage =
            Testing::transferStage(StageType::Download, c.connections, c.cpuMetrics ? 2 : 1);
        stage.isCpuMetricsEnabled = c.cpuMetrics;
        auto listener = std::make_shared<CpuCountingListener>();
        // The stage's time stands still until every connection has counted bytes: on a busy
        // machine the last of eight may otherwise get its first read in after the stage ended.
        auto clock = std::make_shared<Testing::HeldClock>(true);
        Testing::SuiteRun run =
            Testing::startSuite(Testing::localSuiteConfig(peer->port(), {stage}), c.encrypted, listener,
                                std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock));
        EXPECT_TRUE(Testing::waitUntil(
            [&] {
                auto stats = std::dynamic_pointer_cast<EngineStats::ThroughputStats>(
                    run.suite->suiteStats()->stats(static_cast<int>(StageType::Download)));
                if (!stats || !listener->errors().empty()) {
                    return !listener->errors().empty();
                }
                const auto connections = stats->connectionStats()->connections();
                return connections.size() == c.connections &&
                       std::all_of(connections.begin(), connections.end(),
                                   [](const auto& connection) { return connection->totalBytes() > 0; });
            },
            std::chrono::seconds(30)));
        clock->release();
        ASSERT_TRUE(run.waitForEnd(1));
        EXPECT_TRUE(listener->errors().empty()) << listener->errors().front().message;
        ASSERT_EQ(listener->completions().size(), 1u);
        const Reading reading = listener->completions().front();
        EXPECT_EQ(reading.m_stageType, static_cast<std::int32_t>(StageType::Download));
        EXPECT_EQ(reading.m_progress, 1.0);
        EXPECT_GT(reading.m_bytes, 0);
        EXPECT_GT(reading.m_speed, 0);
        EXPECT_EQ(reading.m_failedConnections, 0);
        EXPECT_EQ(reading.m_connectionCount, c.connections);

        // Each connection counted its own bytes into its statistics.
        auto stats = std::dynamic_pointer_cast<EngineStats::ThroughputStats>(
            run.suite->suiteStats()->stats(static_cast<int>(StageType::Download)));
        ASSERT_TRUE(stats);
        const auto connections = stats->connectionStats()->connections();
        EXPECT_EQ(connections.size(), c.connections);
        for (const auto& connection : connections) {
            EXPECT_GT(connection->totalBytes(), 0);
            EXPECT_GT(connection->closedAt(), 0);
        }
        if (c.cpuMetrics) {
            EXPECT_GE(listener->samples.load(), 1);
        }
        EXPECT_TRUE(Testing::releaseAndWait(run.suite));
    }
}

// One connection on its own: its calculator ends it in the middle of a block it never finishes.
class OneConnection {
public:
    // On the real clock unless given another.
    OneConnection(std::uint16_t port, const Config::Stage& config,
                  std::shared_ptr<SuiteClock> clock = nullptr)
        : suite(Testing::makeSuite(Testing::localSuiteConfig(port, {config}), std::move(clock))),
          calculator(std::make_shared<Testing::RecordingCalculator>(suite, config.testDurationSeconds,
                                                                    StageType::Download)),
          stats(std::make_shared<EngineStats::ThroughputStats>(suite->threadFactory())),
          listener(std::make_shared<RecordingListener>())
    {
        auto resolver = suite->createConnectionResolver(suite->config().servers(), config,
                                                        Config::ConnectionScope::Initial);
        stage = std::make_shared<StageDownloadTCP>(suite, config, resolver, calculator, stats, listener,
                                                   StageStartTime());
    }

    void run()
    {
        std::thread thread([this] { stage->run(); });
        thread.join();
    }

    std::shared_ptr<Suite> suite;
    std::shared_ptr<Testing::RecordingCalculator> calculator;
    std::shared_ptr<EngineStats::ThroughputStats> stats;
    std::shared_ptr<RecordingListener> listener;
    std::shared_ptr<StageDownloadTCP> stage;
};

TEST_F(DownloadTest, ReadSizeStaysWithinTheBlockSizeAndAStopMidBlockStillFinishes)
{
    EXPECT_EQ(StageDownloadTCP::bufferSizeFor(0), 32768u);
    EXPECT_EQ(StageDownloadTCP::bufferSizeFor(1000), 1480u);
    EXPECT_EQ(StageDownloadTCP::bufferSizeFor(2000), 2000u);
    EXPECT_EQ(StageDownloadTCP::bufferSizeFor(2000000), 1048576u);

    struct Case {
        std::int64_t blockSize;
        std::uint64_t lowest;  // the read size at the end, at least and at most
        std::uint64_t highest;
    };
    // Loopback data is always there: the read size grows from 4096 towards the buffer.
    const std::vector<Case> cases = {
        {0, 4097, 32768},
        {1000, 1480, 1480},
        {2000000, 4097, 1048576},
    };
    auto peer = Testing::startLocalPeer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockSize);
        Config::Stage config = Testing::transferStage(StageType::Download);
        config.blockSize = c.blockSize;
        config.packetSizeBytes = std::int64_t{1} << 40;  // one block, never complete
        OneConnection connection(peer->port(), config);
        connection.run();

        EXPECT_GE(connection.stage->receiveChunk(), c.lowest);
        EXPECT_LE(connection.stage->receiveChunk(), c.highest);
        EXPECT_TRUE(connection.listener->errors().empty());
        ASSERT_EQ(connection.listener->completions().size(), 1u);
        const Reading reading = connection.listener->completions().front();
        EXPECT_EQ(reading.m_progress, 1.0);
        EXPECT_GT(reading.m_bytes, 0);
        // The connection's statistics hold what the calculator counted, and its close time.
        EXPECT_EQ(connection.stage->connectionStats()->totalBytes(), reading.m_bytes);
        EXPECT_GT(connection.stage->connectionStats()->closedAt(), 0);
    }
}

TEST_F(DownloadTest, AQuickReadGrowsTheReadSizeByAFifth)
{
    // One block that one read takes whole, on a clock that stands still: the read took no time,
    // and the read size grows once, by 1.2. The server closes the connection when the next block
    // is asked for, so no second read adapts it again.
    constexpr std::int64_t kBlockBytes = 1000;
    Testing::ScriptedServer server({"HELLO 1.0 (1.0.0) scripted\n", std::string(kBlockBytes, 'x'),
                                    Testing::ScriptedServer::kSilent, Testing::ScriptedServer::kClose});
    auto systemClock = std::make_shared<Testing::FakeSystemClock>();
    systemClock->setMonotonicMicros(5000000);
    systemClock->setWallClockMicros(1700000000000000);
    Config::Stage config = Testing::transferStage(StageType::Download, 1, 15);
    config.packetSizeBytes = kBlockBytes;
    config.networkTimeout = 30;  // nothing times out on a busy machine
    OneConnection connection(server.port(), config,
                             std::make_shared<SuiteClock>(SuiteClock::Monotonic, systemClock));
    connection.run();

    EXPECT_EQ(connection.calculator->handed(), kBlockBytes);
    EXPECT_EQ(connection.stage->receiveChunk(), 4915u);
    ASSERT_EQ(connection.listener->errors().size(), 1u);
    EXPECT_EQ(connection.listener->errors().front().message, "Cannot read: Connection closed by the server");
}

TEST_F(DownloadTest, ReadsStopAtTheEndOfEachResponseSoAnErrorReplyIsSeenWhereverItComes)
{
    // Twenty responses of a little over 1 MiB and then an error reply, all sent at once
    // on the first request, so the next response is always there when a block ends. A read that
    // ran past the end of a block would take bytes of the next one: every block would start
    // inside a response (the error reply unseen), and the request ahead of the block being read
    // would no longer be a whole request ahead.
    constexpr std::int64_t kResponseBytes = (std::int64_t{1} << 20) + 7;
    constexpr int kResponses = 20;
    std::string stream;
    for (int i = 0; i < kResponses; ++i) {
        stream += std::string(kResponseBytes, static_cast<char>('a' + i));
    }
    stream += "ERROR no more\r\n";
    Testing::ScriptedServer server({"HELLO 1.0 (1.0.0) scripted\n", stream});
    Config::Stage config = Testing::transferStage(StageType::Download, 1, 15);
    config.packetSizeBytes = kResponseBytes;
    // The server copies 21 MB into its socket; under a sanitizer on a busy machine the first
    // bytes can take longer than the default receive time-out.
    config.networkTimeout = 30;
    OneConnection connection(server.port(), config);
    connection.run();
    ASSERT_EQ(connection.listener->errors().size(), 1u);
    EXPECT_EQ(connection.listener->errors().front().code, 3);
    EXPECT_EQ(connection.listener->errors().front().message, "Protocol error");
    EXPECT_EQ(connection.calculator->handed(), kResponses * kResponseBytes);
}

TEST_F(DownloadTest, PrimerReadsFiveHundredBytesAPauseApart)
{
    auto peer = Testing::startLocalPeer();
    Config::Stage stage = Testing::transferStage(StageType::Primer);
    stage.blockSize = 65536;  // no bearing on the primer
    Testing::SuiteRun run = Testing::startSuite(Testing::localSuiteConfig(peer->port(), {stage}), false);
    ASSERT_TRUE(run.waitForEnd(1));
    EXPECT_TRUE(run.listener->errors().empty());
    ASSERT_EQ(run.listener->completions().size(), 1u);
    const Reading reading = run.listener->completions().front();
    EXPECT_EQ(reading.m_stageType, static_cast<std::int32_t>(StageType::Primer));
    EXPECT_GT(reading.m_bytes, 0);
    // At most one read of 500 bytes per pause of 100 ms over the stage's time; an unpaced
    // download would move gigabytes.
    const std::int64_t pauses = reading.m_elapsedMicros / StagePrimerTCP::kPauseMicros + 2;
    EXPECT_LE(reading.m_bytes, pauses * static_cast<std::int64_t>(StagePrimerTCP::kReceiveChunk));
    // The primer reports its own progress (there is no tick thread for it).
    EXPECT_FALSE(run.listener->progress().empty());
    EXPECT_TRUE(Testing::releaseAndWait(run.suite));
}

TEST_F(DownloadTest, AConnectionTheServerClosesIsReplacedAndTheStageSucceeds)
{
    // New connections go to a peer that closes each one after 256 KiB; replacements go to a
    // second peer that does not.
    Peer::PeerOptions closing;
    closing.closeAfterDownloadBytes = 256 << 10;
    auto closingPeer = Testing::startLocalPeer(closing);
    auto healthyPeer = Testing::startLocalPeer();
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        Config::Stage stage = Testing::transferStage(StageType::Download);
        stage.connectionStrategies[Config::ConnectionScope::Initial] =
            std::make_shared<Config::RoundRobinConnectionStrategy>(1, 0);
        stage.connectionStrategies[Config::ConnectionScope::Scaled] =
            std::make_shared<Config::RoundRobinConnectionStrategy>(1, 1);
        Config::Suite config = Testing::localSuiteConfig(closingPeer->port(), {stage});
        config.setServers({Server(1, "", "127.0.0.1", closingPeer->port()),
                           Server(2, "", "127.0.0.1", healthyPeer->port())});
        Testing::SuiteRun run = Testing::startSuite(config, encrypted);
        ASSERT_TRUE(run.waitForEnd(1));
        EXPECT_TRUE(run.listener->errors().empty());
        ASSERT_EQ(run.listener->completions().size(), 1u);
        const Reading reading = run.listener->completions().front();
        EXPECT_EQ(reading.m_failedConnections, 1);
        EXPECT_GT(reading.m_bytes, 0);
        ASSERT_TRUE(reading.m_servers.has_value());
        // The bytes came from the replacement, on the second peer.
        ASSERT_FALSE(reading.m_servers->empty());
        EXPECT_EQ(reading.m_servers->back().id, 2);
        EXPECT_TRUE(m_log->contains("Connection 1 failed. Added connection and continuing test."));
        EXPECT_TRUE(Testing::releaseAndWait(run.suite));
    }
}

TEST_F(DownloadTest, ConnectionsThatTheServerKeepsClosingEndTheStageWithAReadError)
{
    Peer::PeerOptions closing;
    closing.closeAfterDownloadBytes = 64 << 10;
    auto peer = Testing::startLocalPeer(closing);
    Config::Stage stage = Testing::transferStage(StageType::Download, 2, 2);
    Testing::SuiteRun run = Testing::startSuite(Testing::localSuiteConfig(peer->port(), {stage}), false);
    ASSERT_TRUE(run.waitForEnd(1));
    EXPECT_TRUE(run.listener->completions().empty());
    ASSERT_EQ(run.listener->errors().size(), 1u);
    const Error error = run.listener->errors().front();
    EXPECT_EQ(error.code, 3);
    // A close, or a reset when the pipelined request was still unread on the server's side.
    EXPECT_EQ(error.message.rfind("Cannot read: ", 0), 0u) << error.message;
    // Two connections: two replacements, then the third failure ends the stage.
    EXPECT_TRUE(m_log->contains("Connection 2 failed. Added connection and continuing test."));
    EXPECT_FALSE(m_log->contains("Connection 3 failed. Added connection and continuing test."));
    EXPECT_TRUE(Testing::releaseAndWait(run.suite));
}

TEST_F(DownloadTest, ANonPositiveRequestSizeFailsInsteadOfFloodingTheServer)
{
    auto peer = Testing::startLocalPeer();
    Config::Stage config = Testing::transferStage(StageType::Download);
    config.packetSizeBytes = 0;
    OneConnection connection(peer->port(), config);
    connection.run();
    ASSERT_EQ(connection.listener->errors().size(), 1u);
    EXPECT_EQ(connection.listener->errors().front().code, 3);
    EXPECT_EQ(connection.listener->errors().front().message, "Invalid download size: 0");
    EXPECT_TRUE(connection.listener->completions().empty());
}

}  // namespace
}  // namespace Tavro
