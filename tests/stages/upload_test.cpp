#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TransferTestSupport.h"
#include "engine/Suite.h"
#include "engine/protocol/CommandEncryptor.h"
#include "peer/Peer.h"
#include "peer/PeerTestClient.h"
#include "platform/net/TransferFlag.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stages/StageMetadata.h"
#include "stages/StageUploadTCP.h"
#include "stats/AggregateConnectionStats.h"
#include "stats/ConnectionStats.h"
#include "stats/StageStats.h"
#include "stats/SuiteStats.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"
#include "support/LoopbackListener.h"

namespace Tavro {
namespace {

using Testing::RecordingListener;

class UploadTest : public Testing::CapturingLoggerTest {
protected:
    // An upload stage of the suite with a recording calculator and listener.
    struct Upload {
        std::shared_ptr<Testing::RecordingCalculator> calculator;
        std::shared_ptr<RecordingListener> listener;
        std::shared_ptr<StageUploadTCP> stage;
    };
    static Upload makeUpload(const std::shared_ptr<Suite>& suite, const Config::Stage& config)
    {
        Upload upload;
        upload.calculator = std::make_shared<Testing::RecordingCalculator>(suite, 15, StageType::Upload);
        upload.listener = std::make_shared<RecordingListener>();
        auto resolver = suite->createConnectionResolver(suite->config().servers(), config,
                                                        Config::ConnectionScope::Initial);
        upload.stage = std::make_shared<StageUploadTCP>(
            suite, config, resolver, upload.calculator,
            std::make_shared<EngineStats::ThroughputStats>(suite->threadFactory()), upload.listener,
            StageStartTime());
        return upload;
    }
};

TEST_F(UploadTest, UploadsToThePeerThroughTheSuite)
{
    struct Case {
        const char* what;
        bool encrypted;
        bool refuseEncryption;
        std::uint8_t connections;
    };
    const std::vector<Case> cases = {
        {"plain, one connection", false, false, 1},
        {"encrypted, one connection", true, false, 1},
        {"encryption refused: plain after the first greeting", true, true, 2},
        {"plain, four connections", false, false, 4},
        {"encrypted, four connections", true, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer::PeerOptions options;
        options.refuseEncryption = c.refuseEncryption;
        auto peer = Testing::startLocalPeer(options);
        const Config::Stage stage = Testing::transferStage(StageType::Upload, c.connections);
        Testing::SuiteRun run =
            Testing::startSuite(Testing::localSuiteConfig(peer->port(), {stage}), c.encrypted);
        ASSERT_TRUE(run.waitForEnd(1));
        EXPECT_TRUE(run.listener->errors().empty()) << run.listener->errors().front().message;
        ASSERT_EQ(run.listener->completions().size(), 1u);
        const Reading reading = run.listener->completions().front();
        EXPECT_EQ(reading.m_stageType, static_cast<std::int32_t>(StageType::Upload));
        EXPECT_EQ(reading.m_side, static_cast<std::int32_t>(ReadingSide::Client));
        EXPECT_EQ(reading.m_progress, 1.0);
        EXPECT_GT(reading.m_bytes, 0);
        EXPECT_EQ(reading.m_failedConnections, 0);

        auto stats = std::dynamic_pointer_cast<EngineStats::ThroughputStats>(
            run.suite->suiteStats()->stats(static_cast<int>(StageType::Upload)));
        ASSERT_TRUE(stats);
        const auto connections = stats->connectionStats()->connections();
        EXPECT_EQ(connections.size(), c.connections);
        for (const auto& connection : connections) {
            EXPECT_GT(connection->totalBytes(), 0);
        }
        EXPECT_TRUE(Testing::releaseAndWait(run.suite));
    }
}

// The peer's own count of what a test id uploaded, once it stopped growing.
std::int64_t bytesTheServerReceived(std::uint16_t port, const std::string& testId)
{
    PeerTest::TestClient client(port, false);
    EXPECT_EQ(client.request("HI " + testId + "\n").rfind("HELLO", 0), 0u);
    EXPECT_EQ(client.request("UPLOAD_STATS 60000 16 0\n"), "OK");
    std::int64_t last = -1;
    for (int same = 0; same < 5;) {
        const std::optional<UploadStatsSample> sample = parseUploadStatsLine(client.readReply());
        if (!sample) {
            ADD_FAILURE() << "no statistics line";
            return -1;
        }
        same = sample->bytes == last ? same + 1 : 0;
        last = sample->bytes;
    }
    return last;
}

TEST_F(UploadTest, CountedBytesAreThePayloadOnTheWireAndTheFirstRequestLine)
{
    EXPECT_EQ(StageUploadTCP::requestLine(Testing::transferStage(StageType::Upload, 1, 15), 16666),
              "UPLOAD 4194304 15000 16\n");

    // Small transfers, so that request lines are a large share of the bytes: only the first line
    // counts, so the server received about one line per transfer more than was counted. A count
    // of every line, or of no payload, is far off.
    constexpr std::int64_t kTransferBytes = 4096;
    // An encrypted line: an IV, the text with up to 20 padding bytes, each byte stuffed at most
    // into two, and the line end.
    constexpr std::int64_t kMaxLineWireBytes = 128;
    struct Case {
        const char* what;
        bool encrypted;
        std::int64_t blockSize;
        std::size_t lowestWrite;  // the write size at the end, at least and at most
        std::size_t highestWrite;
    };
    // The write size starts at 4096 and adapts only after 2 s, which a loaded machine may reach.
    const std::vector<Case> cases = {
        {"plain", false, 0, 1480, 327680},
        {"encrypted", true, 0, 1480, 327680},
        {"plain, 2000-byte blocks", false, 2000, 1480, 2000},
        {"encrypted, blocks below the minimum", true, 1000, 1480, 1480},
    };
    auto peer = Testing::startLocalPeer();
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string testId = "UPLOAD-COUNT-" + std::to_string(++run);
        Config::Stage config = Testing::transferStage(StageType::Upload, 1, 15);
        config.packetSizeBytes = kTransferBytes;
        config.blockSize = c.blockSize;
        config.transferFlags = Config::NoDelay;  // small transfers: no waiting for delayed ACKs
        auto suite = Testing::makeSuite(Testing::localSuiteConfig(peer->port(), {config}, testId));
        if (c.encrypted) {
            suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
        const Upload upload = makeUpload(suite, config);
        const auto& calculator = upload.calculator;
        const auto& listener = upload.listener;
        const auto& stage = upload.stage;
        std::thread thread([stage] { stage->run(); });
        EXPECT_TRUE(Testing::waitUntil([&] { return calculator->handed() > 1000 * kTransferBytes; }));
        stage->cancel();
        thread.join();

        EXPECT_TRUE(listener->errors().empty());
        EXPECT_EQ(listener->completions().size(), 1u);
        EXPECT_GE(stage->writeSize(), c.lowestWrite);
        EXPECT_LE(stage->writeSize(), c.highestWrite);
        // The server also received every request line after the first and the payload of the
        // first transfer, which fell into the start-up and was not counted, less what was still
        // on its way when the connection closed (at most one transfer: each waits for the reply
        // to the one before).
        const std::int64_t counted = calculator->handed();
        const std::int64_t received = bytesTheServerReceived(peer->port(), testId);
        const std::int64_t transfers = received / kTransferBytes;
        const auto lineBytes = static_cast<std::int64_t>(StageUploadTCP::requestLine(config, 16666).size());
        EXPECT_GT(received - counted, (transfers - 1) * lineBytes - 200);
        EXPECT_LE(received - counted, kTransferBytes + (transfers + 1) * kMaxLineWireBytes);
    }
}

// Counts its readings: the upload reads the clock once per write, so many readings mean that the
// stage took its start time and is writing.
class CountingClock : public Testing::FakeSystemClock {
public:
    std::int64_t readMonotonicMicros(std::shared_ptr<std::string> source) override
    {
        m_reads.fetch_add(1);
        return FakeSystemClock::readMonotonicMicros(std::move(source));
    }
    std::int64_t reads() const { return m_reads.load(); }

private:
    std::atomic<std::int64_t> m_reads{0};
};

TEST_F(UploadTest, TheStartUpIsNotCountedAndWritesStayAt4096UntilTheStageHasRunTwoSeconds)
{
    // The suite clock stands still unless the test moves it: every write at one reading takes
    // "no time", which would grow the write size at each, and the write that spans a step took
    // longer than a progress interval, which would shrink it.
    struct Step {
        std::int64_t micros;  // how far the clock moves
        bool handed;          // whether the writes after the move reach the calculator
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;  // taken once the first transfer is under way
        bool adapted;
        std::uint8_t updatesPerSecond = 60;  // a progress interval of 16666 us
    };
    // Each start-up write restarts the progress interval: the first counted write is handed on
    // only once a whole interval has passed since the last start-up write.
    const std::vector<Case> cases = {
        {"250 ms in: still the start-up; 300 ms in: counted", {{250000, false}, {50000, true}}, false},
        {"a start-up write 299.999 ms in; counted, but an interval after it only",
         {{299999, false}, {16665, false}, {1, true}},
         false},
        {"at one update a second, the first report comes a second after the start-up",
         {{299999, false}, {999999, false}, {1, true}},
         false,
         1},
        {"1.5 s in: counted, not adapted", {{1500000, true}}, false},
        {"2 s in: not adapted yet", {{2000000, true}}, false},
        {"2.5 s in: adapted", {{2500000, true}}, true},
    };
    auto peer = Testing::startLocalPeer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto systemClock = std::make_shared<CountingClock>();
        systemClock->setMonotonicMicros(5000000);
        systemClock->setWallClockMicros(1700000000000000);
        Config::Stage config = Testing::transferStage(StageType::Upload, 1, 15);
        config.packetSizeBytes = std::int64_t{1} << 40;  // one transfer, never complete
        Config::Suite suiteConfig = Testing::localSuiteConfig(peer->port(), {config});
        suiteConfig.setUpdatesPerSecond(c.updatesPerSecond);
        auto suite =
            Testing::makeSuite(suiteConfig, std::make_shared<SuiteClock>(SuiteClock::Monotonic, systemClock));
        const Upload upload = makeUpload(suite, config);
        const auto& calculator = upload.calculator;
        const auto& listener = upload.listener;
        const auto& stage = upload.stage;
        std::thread thread([stage] { stage->run(); });
        // Nothing is counted while the clock stands within the start-up; once a step leaves it,
        // the writes after the step are counted, and handed on once an interval has passed.
        ASSERT_TRUE(Testing::waitUntil([&] { return systemClock->reads() > 1000; }));
        EXPECT_EQ(calculator->calls(), 0);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.micros);
            const std::int64_t readsBefore = systemClock->reads();
            systemClock->advanceMicros(step.micros);
            if (step.handed) {
                EXPECT_TRUE(Testing::waitUntil([&] { return calculator->calls() > 0; }));
            } else {
                ASSERT_TRUE(Testing::waitUntil([&] { return systemClock->reads() > readsBefore + 1000; }));
                EXPECT_EQ(calculator->calls(), 0);
            }
        }
        stage->cancel();
        thread.join();

        EXPECT_TRUE(listener->errors().empty());
        if (c.adapted) {
            EXPECT_NE(stage->writeSize(), StageUploadTCP::kInitialWriteBytes);
            EXPECT_GE(stage->writeSize(), StageUploadTCP::kMinBufferBytes);
            EXPECT_LE(stage->writeSize(), StageUploadTCP::kDefaultBufferBytes);
        } else {
            EXPECT_EQ(stage->writeSize(), StageUploadTCP::kInitialWriteBytes);
        }
    }
}

// An upload server, plain or encrypted: it greets a connection, takes each transfer whole and
// answers it only when the test says so, so that the client waits between transfers while the
// test moves the clock. It keeps the wire length of each request line. Connections that send no
// greeting (the resolver's address check) are closed.
class CuedUploadServer {
public:
    explicit CuedUploadServer(bool encrypted = false) : m_encrypted(encrypted)
    {
        m_thread = std::thread([this] { serve(); });
    }

    ~CuedUploadServer()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    CuedUploadServer(const CuedUploadServer&) = delete;
    CuedUploadServer& operator=(const CuedUploadServer&) = delete;

    std::uint16_t port() const { return m_listener.port(); }

    // True once `count` transfers arrived whole; false only on a hang.
    bool waitForTransfers(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_transfers >= count; });
    }

    // The bytes each transfer's request line took on the wire, in order.
    std::vector<std::int64_t> lineWireBytes()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lineWireBytes;
    }

    // Lets the server answer the transfer it holds.
    void answer()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++m_answers;
        }
        m_changed.notify_all();
    }

private:
    bool stopping()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_stop;
    }

    void serve()
    {
        while (!stopping()) {
            const Testing::Fd connection = m_listener.accept(20);
            if (connection.get() >= 0) {
                handle(connection.get());
            }
        }
    }

    // Up to `limit` bytes that have arrived; 0 when the connection ended or the server stops.
    std::size_t receive(int fd, char* buffer, std::size_t limit)
    {
        while (!stopping()) {
            if (!Testing::waitReadable(fd, 20)) {
                continue;
            }
            const ssize_t n = ::recv(fd, buffer, limit, 0);
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return 0;
    }

    std::string readLine(int fd)
    {
        return Testing::readLineUnless(fd, [this] { return stopping(); });
    }

    void send(int fd, CommandEncryptor& encryptor, const std::string& text)
    {
        const std::vector<std::uint8_t> wire = encryptor.encode(text.data(), text.size(), true);
        ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    }

    void handle(int fd)
    {
        // A session key of its own for each connection, from the client's first line.
        CommandEncryptor encryptor(std::make_shared<AESEncryptor>(), std::make_shared<Posix::ThreadFactory>(),
                                   7);
        encryptor.setMode(m_encrypted, 0);
        if (encryptor.decode(readLine(fd), true).rfind("HI", 0) != 0) {
            return;
        }
        send(fd, encryptor, "HELLO 1.0 (1.0.0) cued\n");
        for (;;) {
            // "UPLOAD <bytes> <duration> <interval>": the bytes include the line's own on the wire.
            const std::string wire = readLine(fd);
            const std::string line = encryptor.decode(wire, true);
            std::int64_t bytes = 0;
            const char* first = line.data() + std::min<std::size_t>(line.size(), 7);
            if (line.rfind("UPLOAD ", 0) != 0 ||
                std::from_chars(first, line.data() + line.size(), bytes).ec != std::errc()) {
                return;
            }
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_lineWireBytes.push_back(static_cast<std::int64_t>(wire.size()));
            }
            char buffer[4096];
            for (auto payload = bytes - static_cast<std::int64_t>(wire.size()); payload > 0;) {
                const std::size_t n = receive(
                    fd, buffer, static_cast<std::size_t>(std::min<std::int64_t>(payload, sizeof buffer)));
                if (n == 0) {
                    return;
                }
                payload -= static_cast<std::int64_t>(n);
            }
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_transfers;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_stop || m_answers >= m_transfers; });
            if (m_stop) {
                return;
            }
            lock.unlock();
            send(fd, encryptor, "OK " + std::to_string(bytes) + "\n");
        }
    }

    const bool m_encrypted;
    Testing::Listener m_listener;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_transfers = 0;
    int m_answers = 0;
    std::vector<std::int64_t> m_lineWireBytes;
    bool m_stop = false;
    std::thread m_thread;
};

TEST_F(UploadTest, TheRequestLineCountsOnceAtItsLengthAndThePayloadAfterTheStartUpCountsWhole)
{
    // Transfers of one write each, each answered when the test says so. The clock creeps, so the
    // first transfer falls into the start-up, and every transfer ends with a report. What reaches
    // the calculator is the request line once, at its length, and the payload of every transfer
    // after the first: the announced bytes less the line's bytes on the wire (an encrypted line is
    // longer than its text, by a random padding).
    constexpr std::int64_t kTransferBytes = 4096;
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        CuedUploadServer server(encrypted);
        auto systemClock = std::make_shared<Testing::CreepingClock>();
        systemClock->setMonotonicMicros(5000000);
        systemClock->setWallClockMicros(1700000000000000);
        Config::Stage config = Testing::transferStage(StageType::Upload, 1, 15);
        config.packetSizeBytes = kTransferBytes;
        config.networkTimeout = 60;  // nothing times out while the server holds its answer
        auto suite = Testing::makeSuite(Testing::localSuiteConfig(server.port(), {config}),
                                        std::make_shared<SuiteClock>(SuiteClock::Monotonic, systemClock));
        if (encrypted) {
            suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
        const Upload upload = makeUpload(suite, config);
        std::thread thread([stage = upload.stage] { stage->run(); });

        constexpr int kTransfers = 4;
        bool arrived = server.waitForTransfers(1);
        for (int transfers = 1; arrived && transfers < kTransfers;) {
            server.answer();
            arrived = server.waitForTransfers(++transfers);
        }
        EXPECT_TRUE(arrived) << "a transfer did not arrive";
        const std::vector<std::int64_t> lines = server.lineWireBytes();
        const std::int64_t lineBytes =
            static_cast<std::int64_t>(StageUploadTCP::requestLine(config, 16666).size());
        std::int64_t expected = lineBytes;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            expected += kTransferBytes - lines[i];
        }
        // The server may have the last payload before the stage reported it.
        EXPECT_TRUE(Testing::waitUntil([&] { return upload.calculator->handed() >= expected; }))
            << upload.calculator->handed() << " of " << expected;
        // Wakes the stage from its wait for the answer to the last transfer.
        upload.stage->close();
        thread.join();

        EXPECT_TRUE(upload.listener->errors().empty());
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(kTransfers));
        EXPECT_EQ(upload.calculator->handed(), expected);
        if (encrypted && !lines.empty()) {
            EXPECT_GT(lines.front(), lineBytes);
        }
    }
}

TEST_F(UploadTest, AQuickWriteOnceTheStageHasRunTwoSecondsGrowsTheWriteSizeByATenth)
{
    // Transfers of one write each, every one answered only after the test has moved the clock.
    // The first falls into the start-up. The steps stay within the progress interval (1 s here),
    // so no write is slow; the write that ends 2 s in is not yet past the hold, and the one that
    // ends 2.5 s in is the only one that adapts: 4096 grows once, by 1.1.
    CuedUploadServer server;
    auto systemClock = std::make_shared<Testing::FakeSystemClock>();
    systemClock->setMonotonicMicros(5000000);
    systemClock->setWallClockMicros(1700000000000000);
    Config::Stage config = Testing::transferStage(StageType::Upload, 1, 15);
    config.packetSizeBytes = 4096;  // the request line and less than one write of payload
    config.networkTimeout = 60;     // nothing times out while the server holds its answer
    Config::Suite suiteConfig = Testing::localSuiteConfig(server.port(), {config});
    suiteConfig.setUpdatesPerSecond(1);
    auto suite =
        Testing::makeSuite(suiteConfig, std::make_shared<SuiteClock>(SuiteClock::Monotonic, systemClock));
    const Upload upload = makeUpload(suite, config);
    std::thread thread([stage = upload.stage] { stage->run(); });

    bool arrived = server.waitForTransfers(1);
    int transfers = 1;
    for (const std::int64_t step : {1000000, 1000000, 500000}) {
        if (!arrived) {
            break;
        }
        systemClock->advanceMicros(step);
        server.answer();
        arrived = server.waitForTransfers(++transfers);
    }
    EXPECT_TRUE(arrived) << "transfer " << transfers << " did not arrive";
    // Wakes the stage from its wait for the answer to the last transfer.
    upload.stage->close();
    thread.join();

    EXPECT_TRUE(upload.listener->errors().empty());
    EXPECT_EQ(upload.stage->writeSize(), 4505u);
}

}  // namespace
}  // namespace Tavro
