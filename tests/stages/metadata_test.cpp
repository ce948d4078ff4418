/*
 * Tests the upload statistics side channel from single JSON sample lines up to whole stages. The
 * parser and the line-assembling stream are tested directly, plain and encrypted, for split input,
 * overlong lines and out-of-range numbers. The metadata and upload stages are then run against a
 * local peer, a scripted statistics server, or a proxy that answers the statistics request itself.
 * The scripted server and the proxy each serve on their own thread from a loopback listener and
 * expose atomic counters. Each test waits on those counters or on calculator snapshots before it
 * stops, or joins, the stage thread. A held clock freezes suite time so that an upload cannot
 * finish before the statistics stream has been read.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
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
#include "platform/crypto/AESEncryptor.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stages/StageMetadata.h"
#include "support/CapturingLogger.h"
#include "support/HeldClock.h"
#include "support/LoopbackListener.h"

namespace Tavro {
namespace {

using Testing::RecordingListener;

// A line is accepted only as a JSON object with "t" equal to "u" and non-negative integers "b",
// "e" and "i". Extra keys, other key orders and surrounding whitespace are allowed. A wrong type,
// a missing key, a fraction, a nested value or a line that is cut off gives no sample.
TEST(UploadStatsLineTest, OnlyWholeUploadSamplesAreRead)
{
    struct Case {
        const char* line;
        std::optional<UploadStatsSample> expected;
    };
    // 9223372036854775807 / 1000 = 9223372036854775 is the largest millisecond count whose
    // microseconds still fit in int64. The overflow case below, 9223372036854776, is one more than
    // that.
    const std::int64_t largestMillis = std::numeric_limits<std::int64_t>::max() / 1000;
    const std::vector<Case> cases = {
        {R"({"t":"u","b":1200,"e":350,"i":7})", UploadStatsSample{1200, 350, 7}},
        {" {\"i\":0, \"e\":0, \"t\":\"u\", \"b\":0, \"x\":[1,2]}\n", UploadStatsSample{0, 0, 0}},
        {R"({"t":"u","b":9223372036854775807,"e":9223372036854775,"i":18446744073709551615})",
         UploadStatsSample{std::numeric_limits<std::int64_t>::max(), largestMillis,
                           std::numeric_limits<std::uint64_t>::max()}},
        {R"({"t":"d","b":1,"e":1,"i":1})", std::nullopt},                 // not an upload sample
        {R"({"b":1,"e":1,"i":1})", std::nullopt},                         // no type
        {R"({"t":"u","e":1,"i":1})", std::nullopt},                       // no byte count
        {R"({"t":"u","b":1,"e":1})", std::nullopt},                       // no index
        {R"({"t":"u","b":-5,"e":1,"i":1})", std::nullopt},                // negative bytes
        {R"({"t":"u","b":5,"e":-1,"i":1})", std::nullopt},                // negative time
        {R"({"t":"u","b":5,"e":1,"i":-1})", std::nullopt},                // negative index
        {R"({"t":"u","b":5,"e":9223372036854776,"i":1})", std::nullopt},  // microseconds overflow
        {R"({"t":"u","b":9223372036854775808,"e":1,"i":1})", std::nullopt},
        {R"({"t":"u","b":1.5,"e":1,"i":1})", std::nullopt},
        {R"({"t":"u","b":"many","e":1,"i":1})", std::nullopt},
        {R"({"t":"u","b":{"n":1},"e":1,"i":1})", std::nullopt},
        {R"({"t":{"u":1},"b":1,"e":1,"i":1})", std::nullopt},
        {R"([{"t":"u","b":1,"e":1,"i":1}])", std::nullopt},
        {R"({"t":"u","b":1,"e":1,"i":1)", std::nullopt},  // cut off
        {"OK", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<UploadStatsSample> sample = parseUploadStatsLine(c.line);
        // Presence is asserted first, so c.expected is dereferenced below only when both sides
        // hold a value.
        ASSERT_EQ(sample.has_value(), c.expected.has_value());
        if (sample) {
            EXPECT_EQ(sample->bytes, c.expected->bytes);
            EXPECT_EQ(sample->elapsedMillis, c.expected->elapsedMillis);
            EXPECT_EQ(sample->index, c.expected->index);
        }
    }
}

// Builds one newline-terminated upload sample in the key order of the table's first case, for use
// as stream and server input.
std::string sampleLine(std::int64_t bytes, std::int64_t millis, std::uint64_t index)
{
    return R"({"t":"u","b":)" + std::to_string(bytes) + R"(,"e":)" + std::to_string(millis) + R"(,"i":)" +
           std::to_string(index) + "}\n";
}

// The same four lines are fed through an encryptor once in plain mode and once in encrypted mode.
// The stream must give the same samples either way, however the bytes are split.
TEST(UploadStatsStreamTest, LinesInAnyPiecesPlainAndEncryptedAndAnOverlongLineSpoilsTheStream)
{
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        auto encryptor = std::make_shared<CommandEncryptor>(std::make_shared<AESEncryptor>(),
                                                            std::make_shared<Posix::ThreadFactory>(), 11);
        encryptor->setMode(encrypted, 0);
        // The stream hands each complete wire line to this decoder before parsing, so it sees
        // encoded lines and yields parsed samples.
        UploadStatsStream stream([&](const std::string& line) { return encryptor->decode(line, true); });
        std::vector<std::uint8_t> wire;
        // The second line has type "x", so it is read and dropped, and only three of the four
        // lines become samples.
        for (const std::string& text : {sampleLine(100, 10, 1), std::string("{\"t\":\"x\"}\n"),
                                        sampleLine(250, 20, 2), sampleLine(400, 30, 3)}) {
            const std::vector<std::uint8_t> line = encryptor->encode(text.data(), text.size(), true);
            wire.insert(wire.end(), line.begin(), line.end());
        }
        // Three pieces: the first sample and half of the skipped line, the rest up to the middle
        // of the third sample, the remainder.
        std::vector<UploadStatsSample> samples;
        // The last cut keeps the final five bytes, including the closing line end, for the third
        // piece. This makes the last sample depend on the arrival of that piece.
        const std::size_t cuts[] = {0, wire.size() / 3, wire.size() - 5, wire.size()};
        std::vector<std::size_t> counts;
        for (int piece = 0; piece < 3; ++piece) {
            const auto got = stream.append(wire.data() + cuts[piece], cuts[piece + 1] - cuts[piece]);
            counts.push_back(got.size());
            samples.insert(samples.end(), got.begin(), got.end());
        }
        ASSERT_EQ(samples.size(), 3u);
        EXPECT_EQ(counts.back(), 1u);  // the last sample only once its line end arrived
        EXPECT_EQ(samples[1].bytes, 250);
        EXPECT_EQ(samples[2].index, 3u);
        EXPECT_FALSE(stream.overflowed());

        // One byte more than the limit and no line end: the stream returns nothing and sets its
        // overflow flag, which stays set until reset() is called.
        const std::string overlong(UploadStatsStream::kMaxLineBytes + 1, 'x');
        EXPECT_TRUE(
            stream.append(reinterpret_cast<const std::uint8_t*>(overlong.data()), overlong.size()).empty());
        EXPECT_TRUE(stream.overflowed());
        stream.reset();
        EXPECT_FALSE(stream.overflowed());
    }
}

// Only the first case sits exactly at the upper bounds for bytes and milliseconds. Each other case
// exceeds one of them, so its sample is dropped even though it parses.
TEST(UploadStatsStreamTest, SamplesNoTransferCanReachAreSkipped)
{
    struct Case {
        const char* line;
        bool kept;
    };
    const std::vector<Case> cases = {
        {R"({"t":"u","b":9007199254740992,"e":86400000,"i":1})", true},  // the bounds themselves
        {R"({"t":"u","b":9007199254740993,"e":1000,"i":2})", false},
        {R"({"t":"u","b":9223372036854775807,"e":1000,"i":3})", false},
        {R"({"t":"u","b":1000,"e":86400001,"i":4})", false},
        {R"({"t":"u","b":1000,"e":9223372036854775,"i":5})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // An identity decoder is enough here because these lines are plain text.
        UploadStatsStream stream([](const std::string& line) { return line; });
        const std::string wire = std::string(c.line) + "\n";
        const auto samples = stream.append(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
        EXPECT_EQ(samples.size(), c.kept ? 1u : 0u);
        // A dropped sample is not an overflow: the flag stays clear.
        EXPECT_FALSE(stream.overflowed());
    }
}

class MetadataTest : public Testing::CapturingLoggerTest {};

// Holds the stage's time from its first reading until readings carried a count from both sides:
// the upload cannot end before the statistics stream's first sample has arrived.
class BothCountsListener : public RecordingListener {
public:
    // The clock is shared with the suite under test, so hold and release here freeze and restart
    // the suite's time.
    explicit BothCountsListener(std::shared_ptr<Testing::HeldClock> clock) : m_clock(std::move(clock)) {}

    // Records the reading first, then notes which sides have reported bytes, looking at both the
    // reading and its attached snapshot. The first call holds the clock. The call that sees both
    // sides releases it.
    void onProgress(std::shared_ptr<Suite> suite, const Reading& reading) override
    {
        RecordingListener::onProgress(std::move(suite), reading);
        // The snapshot pointer may be null; the loop skips it then.
        for (const Reading* side : {&reading, reading.m_snapshot.get()}) {
            if (side != nullptr && side->m_bytes > 0) {
                (side->m_side == static_cast<std::int32_t>(ReadingSide::Server) ? m_server : m_client) = true;
            }
        }
        // exchange makes the hold and the release happen at most once each, even when progress
        // arrives on several threads.
        if (!m_held.exchange(true)) {
            m_clock->hold();
        }
        if (m_server && m_client && !m_released.exchange(true)) {
            m_clock->release();
        }
    }

private:
    std::shared_ptr<Testing::HeldClock> m_clock;
    // Set once a reading from that side shows a positive byte count.
    std::atomic<bool> m_server{false};
    std::atomic<bool> m_client{false};
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_released{false};
};

// For each case, checks which side's figure the completed upload carries and whether the other
// side's figure is attached as its snapshot.
TEST_F(MetadataTest, TheServersCountOfAnUploadTravelsWithTheClients)
{
    struct Case {
        const char* what;
        bool encrypted;
        bool refuseEncryption;
        bool noUploadStats;
        bool serverPrimary;
        std::uint8_t connections;
    };
    const std::vector<Case> cases = {
        {"plain, the server's figure first", false, false, false, true, 2},
        {"encrypted, the server's figure first", true, false, false, true, 2},
        {"encryption refused", true, true, false, true, 1},
        {"the client's figure first", false, false, false, false, 1},
        {"a server without UPLOAD_STATS", false, false, true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer::PeerOptions options;
        options.refuseEncryption = c.refuseEncryption;
        options.noUploadStats = c.noUploadStats;
        auto peer = Testing::startLocalPeer(options);
        Config::Stage stage = Testing::transferStage(StageType::Upload, c.connections);
        stage.isServerUploadEnabled = true;
        // Zero makes the server's figure the primary one, and one makes the client's figure
        // primary.
        stage.isClientPrimaryMeasureMethod = c.serverPrimary ? 0 : 1;
        auto clock = std::make_shared<Testing::HeldClock>();
        std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
        // Without the capability, no server count ever arrives. BothCountsListener would then hold
        // the clock and never release it, so a plain recorder is used.
        if (!c.noUploadStats) {
            listener = std::make_shared<BothCountsListener>(clock);
        }
        Testing::SuiteRun run =
            Testing::startSuite(Testing::localSuiteConfig(peer->port(), {stage}), c.encrypted, listener,
                                std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock));
        ASSERT_TRUE(run.waitForEnd(1));
        EXPECT_TRUE(run.listener->errors().empty());
        ASSERT_EQ(run.listener->completions().size(), 1u);
        const Reading reading = run.listener->completions().front();
        EXPECT_EQ(reading.m_stageType, static_cast<std::int32_t>(StageType::Upload));
        EXPECT_GT(reading.m_bytes, 0);
        // With no statistics, the completion is the client's own figure and carries no snapshot.
        if (c.noUploadStats) {
            EXPECT_EQ(reading.m_side, static_cast<std::int32_t>(ReadingSide::Client));
            EXPECT_FALSE(reading.m_snapshot);
        } else {
            // One side is the figure, the other travels with it; both saw the bytes.
            const auto primary = c.serverPrimary ? ReadingSide::Server : ReadingSide::Client;
            const auto other = c.serverPrimary ? ReadingSide::Client : ReadingSide::Server;
            EXPECT_EQ(reading.m_side, static_cast<std::int32_t>(primary));
            ASSERT_TRUE(reading.m_snapshot);
            EXPECT_EQ(reading.m_snapshot->m_side, static_cast<std::int32_t>(other));
            EXPECT_GT(reading.m_snapshot->m_bytes, 0);
        }
        EXPECT_TRUE(Testing::releaseAndWait(run.suite));
    }
}

// A statistics server for the stream's breaks: each connection that asks for the stream gets the
// next script; later requests are refused with "ERROR". Plain or encrypted like the peer: the
// first line of a connection decides.
class StatsServer {
public:
    // Samples are sent after "OK". The pause comes only before the last sample, and closeAfter
    // decides whether the connection closes after that.
    struct Script {
        std::vector<std::string> samples;
        int quietMillisBeforeLast = 0;
        bool closeAfter = true;  // else the connection stays until the client goes
    };

    // The thread starts in the constructor body, after every member, the listener included, has
    // been constructed.
    explicit StatsServer(std::vector<Script> scripts, bool offerStats = true)
        : m_scripts(std::move(scripts)), m_offerStats(offerStats)
    {
        m_thread = std::thread([this] { serve(); });
    }

    // The serving loops wait in 20 ms slices, so they see the stop flag soon and join can return.
    ~StatsServer()
    {
        m_stop = true;
        m_thread.join();
    }

    std::uint16_t port() const { return m_listener.port(); }

    // The decoded "UPLOAD_STATS" lines, line ends removed.
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_requests;
    }

    // Counts lines beginning with "HI", one per connection that greeted.
    int greetings() const { return m_greetings.load(); }

private:
    // Strips any mix of trailing CR and LF, so replies and requests compare as bare text.
    static std::string withoutLineEnd(std::string text)
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    // Connections are served one after another: a second client waits until the current connection
    // ends.
    void serve()
    {
        while (!m_stop) {
            const Testing::Fd connection = m_listener.accept(20);
            if (connection.get() >= 0) {
                serveConnection(connection.get());
            }
        }
    }

    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of SIGPIPE, and the
    // result is ignored.
    void send(int fd, CommandEncryptor& encryptor, const std::string& text)
    {
        const std::vector<std::uint8_t> wire = encryptor.encode(text.data(), text.size(), true);
        ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    }

    void serveConnection(int fd)
    {
        // A fresh encryptor per connection, because each connection settles its own plain or
        // encrypted mode from its first line.
        CommandEncryptor encryptor(std::make_shared<AESEncryptor>(), std::make_shared<Posix::ThreadFactory>(),
                                   5);
        std::string pending;
        bool first = true;
        while (!m_stop) {
            // Bytes are gathered until a whole line is present. Each wait lasts at most 20 ms, so
            // the stop flag is checked between waits.
            const auto end = pending.find('\n');
            if (end == std::string::npos) {
                if (!Testing::waitReadable(fd, 20)) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                // Zero means the client closed and a negative value means an error; either one
                // ends this connection.
                if (n <= 0) {
                    return;
                }
                pending.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            const std::string wire = pending.substr(0, end + 1);
            pending.erase(0, end + 1);
            if (first) {
                // The mode is detected from the first line without its trailing newline, hence
                // size - 1.
                encryptor.detectPeerMode(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size() - 1);
                first = false;
            }
            const std::string text = withoutLineEnd(encryptor.decode(wire, true));
            // rfind with position 0 is a prefix test.
            if (text.rfind("HI", 0) == 0) {
                ++m_greetings;
                send(fd, encryptor, "HELLO 1.0 (1.0.0) stats\n");
            } else if (text == "CAPABILITIES") {
                send(fd, encryptor, m_offerStats ? "CAPABILITIES UPLOAD_STATS\n" : "CAPABILITIES PLOSS\n");
            } else if (text.rfind("UPLOAD_STATS", 0) == 0) {
                // The request's position across all connections picks the script, so the first
                // request gets script 0 and the renewal gets script 1. Every request is recorded,
                // even one that is refused.
                std::size_t index = 0;
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    m_requests.push_back(text);
                    index = m_requests.size() - 1;
                }
                if (index >= m_scripts.size()) {
                    send(fd, encryptor, "ERROR no stream\r\n");
                    continue;
                }
                // A script with closeAfter ends the connection here. Otherwise the loop keeps
                // reading until the client leaves.
                if (!stream(fd, encryptor, m_scripts[index])) {
                    return;
                }
            }
        }
    }

    // False when the connection is to close.
    bool stream(int fd, CommandEncryptor& encryptor, const Script& script)
    {
        // For a script of two samples and 1500 quiet milliseconds, the client gets "OK", the first
        // sample, a 1.5 s pause, then the second.
        send(fd, encryptor, "OK\n");
        for (std::size_t i = 0; i < script.samples.size(); ++i) {
            if (i + 1 == script.samples.size() && script.quietMillisBeforeLast > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(script.quietMillisBeforeLast));
            }
            send(fd, encryptor, script.samples[i]);
        }
        return !script.closeAfter;
    }

    // Read only by the server thread after construction.
    std::vector<Script> m_scripts;
    bool m_offerStats = true;
    Testing::Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_greetings{0};
    // Guards m_requests, which the server thread writes and the test thread reads through
    // requests().
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// One metadata stage on its own thread against a statistics server.
class StatsRun {
public:
    StatsRun(std::uint16_t port, bool encrypted)
    {
        // One connection and a 15-second stage, which matches the 15000 in the requests checked
        // below.
        Config::Stage config = Testing::transferStage(StageType::Metadata, 1, 15);
        config.networkTimeout = 1;  // the quiet stream outlasts it
        suite = Testing::makeSuite(Testing::localSuiteConfig(port, {config}));
        // Only the command cipher is set, so the stage's command lines to the statistics server
        // are encrypted.
        if (encrypted) {
            suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
        // The calculator is held here so that tests can read its snapshot while the stage runs.
        calculator = std::make_shared<ThroughputCalculator>(
            suite->threadFactory(), suite->clock(),
            std::make_shared<StableStop>(Config::StableStopSettings()), 0, 15, 1, 1,
            static_cast<std::int32_t>(StageType::Metadata), false, 100,
            static_cast<std::int32_t>(ReadingSide::Server));
        auto resolver = suite->createConnectionResolver(suite->config().servers(), config,
                                                        Config::ConnectionScope::Initial);
        stage = std::make_shared<StageMetadata>(suite, config, resolver, calculator, listener);
        // The thread starts last, once suite, calculator and stage all exist.
        thread = std::thread([this] { stage->run(); });
    }

    // A test that has not joined the thread gets the stage closed and joined here, before the
    // stage and suite are destroyed.
    ~StatsRun()
    {
        if (thread.joinable()) {
            stage->close();
            thread.join();
        }
    }

    // Declared first, so it exists before the constructor body passes it to the stage.
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<Suite> suite;
    std::shared_ptr<ThroughputCalculator> calculator;
    std::shared_ptr<StageMetadata> stage;
    std::thread thread;
};

// The first script sends samples 4 and 5 and then closes. The renewal gets sample 6 on a
// connection that stays open. The run is checked with both close and cancel, each plain and
// encrypted.
TEST_F(MetadataTest, ABrokenStreamIsAskedForAgainAfterTheLastSampleAndNotAfterTheStageStopped)
{
    for (bool encrypted : {false, true}) {
        for (bool close : {true, false}) {
            SCOPED_TRACE(std::string(encrypted ? "encrypted" : "plain") +
                         (close ? ", closed" : ", cancelled"));
            StatsServer server({{{sampleLine(1000, 100, 4), sampleLine(2000, 200, 5)}, 0, true},
                                {{sampleLine(5000, 500, 6)}, 0, false}});
            StatsRun run(server.port(), encrypted);
            // 5000 is the third sample's own count, not a sum of samples. The wait therefore ends
            // only after the renewed stream has delivered.
            ASSERT_TRUE(Testing::waitUntil([&] { return run.calculator->snapshot().m_bytes == 5000; }));
            if (close) {
                run.stage->close();
            } else {
                run.stage->cancel();
            }
            run.thread.join();

            const std::vector<std::string> requests = server.requests();
            ASSERT_EQ(requests.size(), 2u);
            // The last field goes from 0 on the first request to 5, the index of the last sample
            // read before the break.
            EXPECT_EQ(requests[0], "UPLOAD_STATS 15000 16 0");
            EXPECT_EQ(requests[1], "UPLOAD_STATS 15000 16 5");  // resumes after the last sample seen
            // One greeting per connection: no third connection after the stage was stopped.
            EXPECT_EQ(server.greetings(), 2);                   // nothing after the stop
            EXPECT_TRUE(run.listener->errors().empty());
            EXPECT_TRUE(run.listener->completions().empty());  // it never reports completion
        }
    }
}

// In both cases one sample arrives and the stream closes. The single renewal then fails, either by
// refusal or by an empty stream, and the stage ends without a third request.
TEST_F(MetadataTest, TheStreamEndsWhenItCannotBeRenewed)
{
    struct Case {
        const char* what;
        std::vector<StatsServer::Script> scripts;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"the renewal is refused", {{{sampleLine(1000, 100, 3)}, 0, true}}, 2},
        {"the renewed stream breaks before a sample",
         {{{sampleLine(1000, 100, 3)}, 0, true}, {{}, 0, true}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatsServer server(c.scripts);
        StatsRun run(server.port(), false);
        // It ends on its own: no close, no cancel.
        run.thread.join();
        EXPECT_EQ(server.requests().size(), c.requests);
        // The totals were reset.
        EXPECT_EQ(run.calculator->snapshot().m_bytes, 0);
    }
}

// The first sample's byte count and the second sample's elapsed time exceed the bounds, so only
// the third sample counts.
TEST_F(MetadataTest, AbsurdNumbersInTheStreamAreSkipped)
{
    StatsServer server({{{sampleLine(std::numeric_limits<std::int64_t>::max(), 1, 1),
                          sampleLine(1000, 9223372036854775, 2), sampleLine(5000, 500, 3)},
                         20,  // the clock moves on: an elapsed time near the top overflows then
                         false}});
    StatsRun run(server.port(), false);
    ASSERT_TRUE(Testing::waitUntil([&] { return run.calculator->snapshot().m_bytes == 5000; }));
    const Reading reading = run.calculator->snapshot();
    // 500 ms becomes 500000 µs, and 5000 bytes over 0.5 s gives the average of 10000 per second.
    EXPECT_EQ(reading.m_elapsedMicros, 500'000);
    EXPECT_EQ(reading.m_averageSpeed, 10'000);
    EXPECT_GE(reading.m_speed, 0);
    // Half a second of a 15-second stage: the skipped samples moved no start time.
    EXPECT_LT(reading.m_progress, 0.1);
    // Half a second of a 15-second stage is far from the end.
    EXPECT_FALSE(run.calculator->isDone());
}

// A quiet stream must survive a pause longer than the one-second network time-out. A server that
// does not offer the capability must never be sent the request.
TEST_F(MetadataTest, AQuietStreamIsKeptAndAServerWithoutTheCapabilityIsNeverAsked)
{
    {
        SCOPED_TRACE("quiet for longer than the receive time-out");
        // The 1500 ms pause before the second sample exceeds the stage's one-second network
        // time-out.
        StatsServer server({{{sampleLine(1000, 100, 1), sampleLine(3000, 1600, 2)}, 1500, false}});
        StatsRun run(server.port(), false);
        ASSERT_TRUE(Testing::waitUntil([&] { return run.calculator->snapshot().m_bytes == 3000; }));
        // One greeting and one request: the pause did not cause a reconnect.
        EXPECT_EQ(server.greetings(), 1);
        EXPECT_EQ(server.requests().size(), 1u);
    }
    {
        SCOPED_TRACE("no UPLOAD_STATS capability");
        StatsServer server({{{sampleLine(1000, 100, 1)}, 0, false}}, false);
        StatsRun run(server.port(), false);
        run.thread.join();  // ends at once
        EXPECT_EQ(server.greetings(), 1);
        EXPECT_TRUE(server.requests().empty());
        // The calculator never starts, and no error is reported either.
        EXPECT_FALSE(run.calculator->isStarted());
        EXPECT_TRUE(run.listener->errors().empty());
    }
}

// Stands between the client and the peer and relays every connection, except that one asking
// for "UPLOAD_STATS" gets "OK" and then, instead of samples, a close or a 10 MB line. Plain
// command text only: it looks for the request line.
class StatsHijackProxy {
public:
    // Close ends the connection right after "OK". OverlongLine then sends 10 << 20 = 10485760
    // bytes of 'x' with no line end.
    enum class After { Close, OverlongLine };

    StatsHijackProxy(std::uint16_t peerPort, After after) : m_peerPort(peerPort), m_after(after)
    {
        m_acceptor = std::thread([this] { serve(); });
    }

    // The acceptor is joined first, so m_relays stops growing before its threads are joined.
    ~StatsHijackProxy()
    {
        m_stop = true;
        m_acceptor.join();
        for (std::thread& relay : m_relays) {
            relay.join();
        }
    }

    std::uint16_t port() const { return m_listener.port(); }
    // Statistics requests answered with "OK" and no sample.
    int hijacked() const { return m_hijacked.load(); }
    // Of those, the ones whose connection is over: closed here, or left by the client.
    int hijacksEnded() const { return m_hijacksEnded.load(); }

private:
    // release() hands the descriptor over to the relay thread, which closes it.
    void serve()
    {
        while (!m_stop) {
            const int client = m_listener.accept(20).release();
            if (client >= 0) {
                m_relays.emplace_back([this, client] { relay(client); });
            }
        }
    }

    // Whole, unless the stop came or the other side went away.
    bool sendAll(int fd, const char* data, std::size_t size)
    {
        return Testing::sendAllUnlessStopped(fd, data, size, m_stop);
    }

    // Counts the hijack before sending anything. After a failed "OK" or in Close mode it returns
    // at once, and the relay then closes the client.
    void hijack(int client)
    {
        ++m_hijacked;
        const std::string ok = "OK\n";
        if (!sendAll(client, ok.data(), ok.size()) || m_after == After::Close) {
            return;
        }
        const std::string line(10 << 20, 'x');
        sendAll(client, line.data(), line.size());
    }

    // Relays bytes both ways with 20 ms polls. If the connect to the peer fails, the loop never
    // runs and both sockets are closed.
    void relay(int client)
    {
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in peer = Testing::loopback(m_peerPort);
        bool open = ::connect(upstream, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
        std::string seen;  // what the client sent, for the request line
        while (open && !m_stop) {
            pollfd watch[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(watch, 2, 20) <= 0) {
                continue;
            }
            char buffer[65536];
            if (watch[0].revents != 0) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                const std::size_t before = seen.size();
                // Only the first 4096 bytes or so are kept, so only a request near the start of
                // the connection is noticed.
                if (seen.size() < 4096) {
                    seen.append(buffer, static_cast<std::size_t>(n));
                }
                const std::size_t request = seen.find("UPLOAD_STATS ");
                // The match counts only at the start of a line, so "UPLOAD_STATS " inside other
                // text is relayed.
                if (request != std::string::npos && (request == 0 || seen[request - 1] == '\n')) {
                    // What came before the request line still reaches the peer.
                    if (request > before) {
                        // If the seen text had 10 bytes and the request starts at 25 in it, the
                        // first 15 bytes of this chunk are forwarded and the request line is not.
                        sendAll(upstream, buffer, request - before);
                    }
                    hijack(client);
                    // Counted after the hijack's sends have returned. The break that follows
                    // closes both sockets.
                    ++m_hijacksEnded;
                    break;
                }
                open = sendAll(upstream, buffer, static_cast<std::size_t>(n));
            }
            // open is checked again because the client side may have failed in this same round.
            if (open && watch[1].revents != 0) {
                const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
                open = n > 0 && sendAll(client, buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(upstream);
        ::close(client);
    }

    std::uint16_t m_peerPort;
    After m_after;
    Testing::Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_hijacked{0};
    std::atomic<int> m_hijacksEnded{0};
    std::thread m_acceptor;
    // Only the acceptor thread adds to it until the destructor joins that thread.
    std::vector<std::thread> m_relays;  // the acceptor's only
};

// The proxy answers both statistics requests itself with no samples. The upload must then end with
// the client's figure alone, and no reading may come from the server side.
TEST_F(MetadataTest, AServerThatNeverSendsASampleLeavesTheUploadTheClientsFigure)
{
    struct Case {
        const char* what;
        StatsHijackProxy::After after;
    };
    const std::vector<Case> cases = {
        {"OK, then the connection closes", StatsHijackProxy::After::Close},
        {"OK, then a 10 MB line", StatsHijackProxy::After::OverlongLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = Testing::startLocalPeer();
        StatsHijackProxy proxy(peer->port(), c.after);
        Config::Stage stage = Testing::transferStage(StageType::Upload, 1, 2);
        stage.isServerUploadEnabled = true;
        stage.isClientPrimaryMeasureMethod = 0;  // the server's figure first, if it has one
        // The upload's time stands still until the renewed stream is over too: on a busy machine
        // the upload could otherwise end before the first broken stream was even read through.
        auto clock = std::make_shared<Testing::HeldClock>(true);
        Testing::SuiteRun run =
            Testing::startSuite(Testing::localSuiteConfig(proxy.port(), {stage}), false, nullptr,
                                std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock));
        // Thirty seconds allows for the first stream and its renewal to finish on a slow machine
        // before time starts again.
        EXPECT_TRUE(Testing::waitUntil([&] { return proxy.hijacksEnded() >= 2; }, std::chrono::seconds(30)));
        clock->release();
        ASSERT_TRUE(run.waitForEnd(1));
        EXPECT_TRUE(run.listener->errors().empty());
        ASSERT_EQ(run.listener->completions().size(), 1u);
        // Exactly two statistics requests: the first one and a single renewal.
        EXPECT_EQ(proxy.hijacked(), 2);  // asked once more, then given up

        const Reading reading = run.listener->completions().front();
        EXPECT_EQ(reading.m_side, static_cast<std::int32_t>(ReadingSide::Client));
        EXPECT_FALSE(reading.m_snapshot);
        EXPECT_GT(reading.m_bytes, 0);
        EXPECT_GT(reading.m_speed, 0);
        // Counts progress readings from the server side; none may appear, since no sample ever
        // arrived.
        std::size_t serverSide = 0;
        for (const Reading& progress : run.listener->progress()) {
            serverSide += progress.m_side == static_cast<std::int32_t>(ReadingSide::Server) ? 1 : 0;
        }
        EXPECT_EQ(serverSide, 0u);
        EXPECT_TRUE(Testing::releaseAndWait(run.suite));
    }
}

}  // namespace
}  // namespace Tavro
