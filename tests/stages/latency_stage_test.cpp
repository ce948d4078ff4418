/*
 * Tests StageLatency as a one-stage Suite runs it. It is run against a local peer (plain,
 * encrypted, refusing encryption, delaying pings or answering chosen commands with ERROR), against
 * a scripted server with canned replies, and against a port that refuses connections. When the
 * control connection fails, the stage falls back to timing HTTP requests for latency.txt. The
 * fixture gives each suite an HTTP factory that records each request's time limit. run() starts
 * the stage, waits for one end report, copies what the listener and the suite statistics hold, and
 * installs a fresh listener. Two static helpers are tested on their own: the mean successive ping
 * difference and the latency URL built from a server URL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/InterfaceInfo.h"
#include "engine/Suite.h"
#include "framework/ScriptedServer.h"
#include "http/IFactory.h"
#include "http/IRequest.h"
#include "peer/Peer.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stages/StageLatency.h"
#include "stats/StageStats.h"
#include "stats/SuiteStats.h"
#include "support/FakeSystemClock.h"
#include "support/HttpClientFixture.h"
#include "support/HttpTestSupport.h"
#include "support/LocalPeer.h"
#include "support/StageTestSupport.h"

namespace Tavro {
namespace {

using Tavro::Peer::Http::HttpReply;
using Testing::ScriptedServer;
using Testing::startLocalPeer;

// Also keeps the connection facts, which the latency stage reports after "GETIP".
class LatencyListener : public Testing::RecordingListener {
public:
    // One reported connection: the remote address and the local interface facts.
    struct ConnectionInfo {
        std::string remoteIp;
        InterfaceInfo interfaceInfo;
    };

    void onConnectionInfo(std::shared_ptr<Suite>, const std::string& remoteIp,
                          const InterfaceInfo& interfaceInfo) override
    {
        // Reports arrive on the stage's thread while the test thread reads them, so both sides
        // take the mutex.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_connections.push_back({remoteIp, interfaceInfo});
    }

    std::vector<ConnectionInfo> connections() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_connections;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<ConnectionInfo> m_connections;
};

// The stage config used throughout: a latency stage with a ping count and an aggregation method.
Config::Stage latencyConfig(std::int64_t pingCount, LatencyMethod method = LatencyMethod::Min)
{
    Config::Stage config = Testing::stageConfig(StageType::Latency);
    config.pingCount = pingCount;
    config.method = method;
    // Long enough for a reply from a peer on a busy machine; the tests of silence set their own.
    config.networkTimeout = 20;
    return config;
}

// Counts the entries under "pings" in the latency stage's JSON statistics. The result is 0 when
// the suite holds no latency stats or the tree has no such child.
std::size_t pingsInStats(const std::shared_ptr<Suite>& suite)
{
    std::shared_ptr<EngineStats::StageStats> stats =
        suite->suiteStats()->stats(static_cast<int>(StageType::Latency));
    if (!stats) {
        return 0;
    }
    const boost::property_tree::ptree tree = stats->toJson();
    const auto pings = tree.get_child_optional("pings");
    return pings ? pings->size() : 0;
}

// Collects only the first level of causes; nested causes are checked by hand where they matter.
std::vector<std::string> causeMessages(const Error& error)
{
    std::vector<std::string> messages;
    for (const std::shared_ptr<Error>& cause : error.causes) {
        messages.push_back(cause->message);
    }
    return messages;
}

// The HTTP client's requests, each with the time limit it was made with.
class TimeoutRecordingFactory : public Http::IFactory {
public:
    explicit TimeoutRecordingFactory(std::shared_ptr<Http::IFactory> real) : m_real(std::move(real)) {}

    std::shared_ptr<Http::IRequest> createRequest(std::shared_ptr<Http::IEventHandler> handler,
                                                  std::int64_t timeoutMs) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_timeouts.push_back(timeoutMs);
        }
        return m_real->createRequest(std::move(handler), timeoutMs);
    }

    std::vector<std::int64_t> timeouts() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_timeouts;
    }

private:
    std::shared_ptr<Http::IFactory> m_real;
    mutable std::mutex m_mutex;
    std::vector<std::int64_t> m_timeouts;
};

// The latency stage run by a one-stage suite, as the application and server selection run it.
class LatencyStageTest : public Linkgauge::Test::HttpClientTest {
protected:
    // A copy of everything one run produced, taken before the listener is replaced.
    struct Run {
        std::vector<Reading> completions;
        std::vector<Error> errors;
        std::vector<Reading> progress;
        std::vector<LatencyListener::ConnectionInfo> connections;
        std::vector<std::string> versions;
        std::size_t statsPings = 0;
    };

    // An empty url leaves the server with no HTTP URL, so no fallback is possible. withHttp=false
    // gives the suite no HTTP factory. A new recording factory is made on each call, so
    // m_httpFactory always belongs to the latest suite. The cipher is set before the listener and
    // before any stage starts.
    std::shared_ptr<Suite> makeSuite(std::uint16_t port, const Config::Stage& stage, bool encrypted = false,
                                     const std::string& url = std::string(), bool withHttp = true,
                                     std::shared_ptr<SuiteClock> clock = nullptr)
    {
        Config::Suite config = Testing::localSuiteConfig(port, {stage});
        Server server = config.server();
        server.url = url;
        config.setServer(server);
        m_httpFactory = std::make_shared<TimeoutRecordingFactory>(factory());
        auto suite = std::make_shared<Suite>(
            config, std::make_shared<SocketFactory>(), clock ? std::move(clock) : Testing::realSuiteClock(),
            std::make_shared<Posix::ThreadFactory>(), withHttp ? m_httpFactory : nullptr);
        if (encrypted) {
            suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
        suite->setProgressListener(m_listener);
        return suite;
    }

    // Runs the suite's one stage to its end report and waits until its threads are gone.
    Run run(std::shared_ptr<Suite> suite)
    {
        // Starts the single configured stage on its own thread.
        suite->startNextStage();
        EXPECT_TRUE(m_listener->waitForEndReports(1)) << "no end report";
        Run result;
        // The statistics are read after the end report and before the suite is released.
        result.statsPings = pingsInStats(suite);
        EXPECT_TRUE(Testing::releaseAndWait(suite));
        result.completions = m_listener->completions();
        result.errors = m_listener->errors();
        result.progress = m_listener->progress();
        result.connections = m_listener->connections();
        result.versions = m_listener->serverVersions();
        // The suite keeps the old listener. The fixture moves to a fresh one so the next run
        // starts with empty records.
        m_listener = std::make_shared<LatencyListener>();
        return result;
    }

    std::shared_ptr<LatencyListener> m_listener = std::make_shared<LatencyListener>();
    std::shared_ptr<TimeoutRecordingFactory> m_httpFactory;  // the latest suite's
};

// Each case uses a new peer. The encrypted suite sets an AES cipher, and the third case shows that
// the stage still measures when the peer refuses encryption.
TEST_F(LatencyStageTest, MeasuresThePeerPlainEncryptedAndAfterRefusedEncryption)
{
    struct Case {
        const char* name;
        bool encrypted;
        bool refuseEncryption;
    };
    const std::vector<Case> cases = {
        {"plain", false, false},
        {"encrypted", true, false},
        {"refused encryption falls back to plain", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer::PeerOptions options;
        options.refuseEncryption = c.refuseEncryption;
        auto peer = startLocalPeer(options);
        const Run result = run(makeSuite(peer->port(), latencyConfig(4), c.encrypted));

        EXPECT_TRUE(result.errors.empty()) << (result.errors.empty() ? "" : result.errors[0].message);
        ASSERT_EQ(result.completions.size(), 1u);
        const Reading& done = result.completions[0];
        EXPECT_EQ(done.m_stageType, static_cast<int32_t>(StageType::Latency));
        EXPECT_EQ(done.m_transport, StageLatency::kTransportTcp);
        EXPECT_DOUBLE_EQ(done.m_progress, 1.0);
        EXPECT_FALSE(done.m_error.isError());
        EXPECT_TRUE(done.m_latency.valid);
        // The latency count matches the configured four pings.
        EXPECT_EQ(done.m_latency.count, 4);
        EXPECT_LE(done.m_latency.start, done.m_latency.end);
        // Method min: the figure is the smallest ping, and no ping is below it.
        EXPECT_EQ(done.m_latencyMicros, static_cast<std::int64_t>(done.m_latency.min * 1000.0));

        ASSERT_EQ(result.progress.size(), 4u);
        for (std::size_t i = 0; i < result.progress.size(); ++i) {
            // Progress i (from 0) is (i + 1) / 4: 0.25, 0.5, 0.75, 1.0.
            EXPECT_DOUBLE_EQ(result.progress[i].m_progress, static_cast<double>(i + 1) / 4.0);
            EXPECT_GE(result.progress[i].m_lastPingMicros, done.m_latencyMicros);
        }
        EXPECT_EQ(result.statsPings, 4u);
        EXPECT_EQ(result.versions, std::vector<std::string>{"1.0.0 linkgauge-peer"});

        ASSERT_EQ(result.connections.size(), 1u);
        EXPECT_EQ(result.connections[0].remoteIp, "127.0.0.1");
        EXPECT_EQ(result.connections[0].interfaceInfo.externalIp, "127.0.0.1");
        EXPECT_EQ(result.connections[0].interfaceInfo.internalIp, "127.0.0.1");
        EXPECT_EQ(result.connections[0].interfaceInfo.name, "lo");
    }
}

// The peer holds each ping reply for 150 ms, so the smallest ping and every progress reading are
// at least 150,000 µs.
TEST_F(LatencyStageTest, PingDelayOfThePeerRaisesEveryPing)
{
    constexpr std::int64_t kDelayMs = 150;
    Peer::PeerOptions options;
    options.pingDelayMs = kDelayMs;
    auto peer = startLocalPeer(options);
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const Run result = run(makeSuite(peer->port(), latencyConfig(3, LatencyMethod::Min), encrypted));
        ASSERT_EQ(result.completions.size(), 1u);
        EXPECT_GE(result.completions[0].m_latencyMicros, kDelayMs * 1000);
        EXPECT_GE(result.completions[0].m_latency.min, static_cast<double>(kDelayMs));
        ASSERT_EQ(result.progress.size(), 3u);
        for (const Reading& reading : result.progress) {
            EXPECT_GE(reading.m_lastPingMicros, kDelayMs * 1000);
        }
    }
}

// Every failure ends in one error with code 0 and exactly two causes: first the control-connection
// failure with kTcpErrorCode, then the HTTP cause with kHttpErrorCode. The HTTP cause is "No HTTP
// URL available" because makeSuite is given no URL here.
TEST_F(LatencyStageTest, FailuresOnTheControlConnectionEndInOneErrorWithTheirCauses)
{
    struct Case {
        const char* name;
        std::set<std::string> errorCommands;
        bool silent;
        bool refused;  // nothing listens on the port
        bool encrypted;
        std::string tcpFailure;
        std::string tcpCause;  // empty: not checked
    };
    const std::vector<Case> cases = {
        {"PING answered with ERROR", {"PING"}, false, false, false, "Protocol error", "Protocol error"},
        {"PING answered with ERROR, encrypted",
         {"PING"},
         false,
         false,
         true,
         "Protocol error",
         "Protocol error"},
        {"greeting answered with ERROR",
         {"HI"},
         false,
         false,
         false,
         "Hello handshake failed with the server",
         "Hello handshake failed with the server"},
        {"a silent server: the greeting times out",
         {},
         true,
         false,
         true,
         "Hello handshake failed with the server",
         ""},
        {"nothing listens", {}, false, true, false, "Socket could not be initialized", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer::PeerOptions options;
        options.errorCommands = c.errorCommands;
        options.silent = c.silent;
        auto peer = startLocalPeer(options);
        std::optional<Linkgauge::Test::RefusingPort> refusing;
        if (c.refused) {
            refusing.emplace();
        }
        Config::Stage config = latencyConfig(3);
        if (c.silent) {
            // A one-unit network timeout keeps the silent case short; the greeting then times out.
            config.networkTimeout = 1;
        }
        const Run result = run(makeSuite(c.refused ? refusing->port() : peer->port(), config, c.encrypted));

        EXPECT_TRUE(result.completions.empty());
        ASSERT_EQ(result.errors.size(), 1u);
        const Error& failure = result.errors[0];
        EXPECT_EQ(failure.code, 0);
        EXPECT_EQ(failure.message, "Latency test failed");
        // The second cause is the same in every case, because no URL means the fallback never
        // tries a request.
        EXPECT_EQ(causeMessages(failure), (std::vector<std::string>{c.tcpFailure, "No HTTP URL available"}));
        ASSERT_EQ(failure.causes.size(), 2u);
        EXPECT_EQ(failure.causes[0]->code, StageLatency::kTcpErrorCode);
        EXPECT_EQ(failure.causes[1]->code, StageLatency::kHttpErrorCode);
        if (!c.tcpCause.empty()) {
            ASSERT_TRUE(failure.causes[0]->cause);
            EXPECT_EQ(failure.causes[0]->cause->code, ErrorCode::ProtocolError);
            EXPECT_EQ(failure.causes[0]->cause->message, c.tcpCause);
        }
        EXPECT_EQ(result.statsPings, 0u);
    }
}

// ERROR to GETIP is logged as a warning with the reply text. The connection is still reported with
// an empty external address, and both pings run.
TEST_F(LatencyStageTest, AFailedGetIpLeavesTheExternalAddressEmptyAndThePingsGoOn)
{
    Peer::PeerOptions options;
    options.errorCommands = {"GETIP"};
    auto peer = startLocalPeer(options);
    const Run result = run(makeSuite(peer->port(), latencyConfig(2)));
    EXPECT_TRUE(result.errors.empty());
    ASSERT_EQ(result.completions.size(), 1u);
    EXPECT_EQ(result.progress.size(), 2u);
    ASSERT_EQ(result.connections.size(), 1u);
    EXPECT_EQ(result.connections[0].remoteIp, "127.0.0.1");
    EXPECT_TRUE(result.connections[0].interfaceInfo.externalIp.empty());
    EXPECT_EQ(result.connections[0].interfaceInfo.internalIp, "127.0.0.1");
    EXPECT_TRUE(m_log->contains("Failed parse ip response: ERROR GETIP refused", LogLevel::Warning));
}

// The scripted server answers the greeting, GETIP and up to eight pings. Its recorded lines show
// the exact command sequence. A ping count of 0 still sends 5 pings.
TEST_F(LatencyStageTest, SendsTheConfiguredNumberOfPingsEachWithTheSuiteClock)
{
    struct Case {
        std::int64_t pingCount;
        LatencyMethod method;
        std::size_t expectedPings;
        bool figureReported;
    };
    const std::vector<Case> cases = {
        {0, LatencyMethod::Median, 5, true},
        {2, LatencyMethod::Mean, 2, true},
        // An unknown method reports no figure; the aggregated statistics are still there.
        {3, static_cast<LatencyMethod>(9), 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pingCount);
        std::vector<std::string> replies = {"HELLO 1.0 (1.0.0) scripted\n", "YOURIP 192.0.2.44\n"};
        // Eight replies cover the largest number of pings any case sends, which is five.
        replies.insert(replies.end(), 8, "PONG\n");
        ScriptedServer server(replies);
        const Run result = run(makeSuite(server.port(), latencyConfig(c.pingCount, c.method)));
        ASSERT_EQ(result.completions.size(), 1u);
        const Reading& done = result.completions[0];
        EXPECT_EQ(done.m_latency.count, static_cast<std::int64_t>(c.expectedPings));
        EXPECT_TRUE(done.m_latency.valid);
        if (!c.figureReported) {
            EXPECT_EQ(done.m_latencyMicros, 0);
        }
        ASSERT_EQ(result.connections.size(), 1u);
        EXPECT_EQ(result.connections[0].interfaceInfo.externalIp, "192.0.2.44");

        const std::vector<std::string> lines = server.lines();
        ASSERT_EQ(lines.size(), 2 + c.expectedPings);
        EXPECT_EQ(lines[0], "HI TEST-RUN-ID\n");
        EXPECT_EQ(lines[1], "GETIP\n");
        std::int64_t previous = -1;
        for (std::size_t i = 2; i < lines.size(); ++i) {
            ASSERT_EQ(lines[i].rfind("PING ", 0), 0u) << lines[i];
            ASSERT_EQ(lines[i].back(), '\n');
            // The stamp is everything after the five characters of "PING ", parsed as a signed
            // 64-bit number.
            const std::int64_t stamp = std::stoll(lines[i].substr(5));
            EXPECT_GT(stamp, previous);  // suite-clock microseconds, taken anew for each ping
            previous = stamp;
        }
    }
}

// The peer answers HI with ERROR, so every case falls back to HTTP. The HTTP time limit follows
// the network timeout: 20 gives 20,000 ms, 7 gives 7,000 ms, and 0 gives 3,000 ms. Three pings
// take four requests because the first is not timed.
TEST_F(LatencyStageTest, HttpFallbackWhenTheControlConnectionFails)
{
    m_server->route("/speedtest/latency.txt", HttpReply::text(200, "test=test"));
    struct Case {
        const char* name;
        bool withUrl;
        bool httpUp;
        bool withFactory;
        std::string httpFailure;  // empty: the fallback succeeds
        std::size_t requests;
        std::uint8_t networkTimeout = 20;
        std::int64_t requestTimeoutMs = 20000;  // what each request made is given
    };
    const std::vector<Case> cases = {
        {"measured over HTTP", true, true, true, "", 4},
        {"measured over HTTP, 7 s network time-out", true, true, true, "", 4, 7, 7000},
        {"measured over HTTP, no network time-out: 3 s", true, true, true, "", 4, 0, 3000},
        {"the HTTP server is gone", true, false, true, "Latency test failed for HTTP", 0},
        {"a server without URL", false, true, true, "No HTTP URL available", 0},
        {"no HTTP client", true, true, false, "No HTTP factory available", 0},
    };
    Peer::PeerOptions options;
    options.errorCommands = {"HI"};
    auto peer = startLocalPeer(options);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server->clearRequests();
        m_log->clear();
        std::optional<Linkgauge::Test::RefusingPort> gone;
        // The fallback replaces the last path part of this URL with latency.txt, which is the
        // route set above.
        std::string url = m_server->url("/speedtest/upload.php");
        if (!c.httpUp) {
            // The refusing port stands in for a stopped HTTP server: requests to its URL fail to
            // connect.
            gone.emplace();
            url = gone->url("/speedtest/upload.php");
        }
        Config::Stage config = latencyConfig(3);
        config.networkTimeout = c.networkTimeout;
        const Run result =
            run(makeSuite(peer->port(), config, false, c.withUrl ? url : std::string(), c.withFactory));

        EXPECT_EQ(m_server->requestCount(), c.requests);
        const std::vector<std::int64_t> timeouts = m_httpFactory->timeouts();
        // With a factory and a URL, one request is made for each request the server counts. When
        // the server is gone, the server counts none but one request was still made. Without a URL
        // or a factory, none is made.
        EXPECT_EQ(timeouts, std::vector<std::int64_t>(
                                c.withFactory && c.withUrl ? std::max<std::size_t>(c.requests, 1) : 0,
                                c.requestTimeoutMs));
        for (const auto& request : m_server->requests()) {
            EXPECT_EQ(request.path(), "/speedtest/latency.txt");
        }
        bool eventLogged = false;
        for (const auto& event : m_log->events()) {
            if (event.name == "serverHTTPFallback") {
                eventLogged = true;
                EXPECT_EQ(event.attributes, (LogAttributes{{"serverId", "1"}}));
            }
        }
        // The fallback event is logged whenever a URL exists, even when there is no factory to
        // make the request.
        EXPECT_EQ(eventLogged, c.withUrl);

        if (c.httpFailure.empty()) {
            EXPECT_TRUE(result.errors.empty());
            ASSERT_EQ(result.completions.size(), 1u);
            const Reading& done = result.completions[0];
            EXPECT_EQ(done.m_transport, StageLatency::kTransportHttp);
            EXPECT_DOUBLE_EQ(done.m_progress, 1.0);
            EXPECT_EQ(done.m_latency.count, 3);
            // The reading carries why the control connection was not used.
            EXPECT_EQ(done.m_error.message, "Hello handshake failed with the server");
            ASSERT_EQ(result.progress.size(), 3u);  // the first request is not timed
            for (const Reading& reading : result.progress) {
                EXPECT_EQ(reading.m_transport, StageLatency::kTransportHttp);
            }
            EXPECT_EQ(result.statsPings, 0u);  // HTTP pings stay out of the TCP statistics
        } else {
            EXPECT_TRUE(result.completions.empty());
            ASSERT_EQ(result.errors.size(), 1u);
            EXPECT_EQ(causeMessages(result.errors[0]),
                      (std::vector<std::string>{"Hello handshake failed with the server", c.httpFailure}));
            if (!c.httpUp) {
                ASSERT_TRUE(result.errors[0].causes[1]->cause);
                // When the HTTP server cannot be reached, the HTTP cause carries a nested
                // HttpFailure cause.
                EXPECT_EQ(result.errors[0].causes[1]->cause->code, ErrorCode::HttpFailure);
            }
        }
    }
}

// The third ping gets ERROR. The fallback then measures three HTTP pings on top of the two TCP
// ones, so the count is 5 and the progress is 5/3. Only the two TCP pings reach the statistics,
// and the HTTP side makes four requests.
TEST_F(LatencyStageTest, PingsBeforeAControlConnectionFailureAreKeptBesideTheHttpOnes)
{
    ScriptedServer server(
        {"HELLO 1.0 (1.0.0) scripted\n", "YOURIP 192.0.2.1\n", "PONG\n", "PONG\n", "ERROR busy\r\n"});
    const Run result =
        run(makeSuite(server.port(), latencyConfig(3), false, m_server->url("/speedtest/upload.php")));
    ASSERT_EQ(result.completions.size(), 1u);
    const Reading& done = result.completions[0];
    EXPECT_EQ(done.m_transport, StageLatency::kTransportHttp);
    EXPECT_EQ(done.m_latency.count, 5);
    EXPECT_DOUBLE_EQ(done.m_progress, 5.0 / 3.0);
    EXPECT_EQ(done.m_error.message, "Protocol error");
    std::vector<int32_t> transports;
    for (const Reading& reading : result.progress) {
        transports.push_back(reading.m_transport);
    }
    // Two progress reports over the control connection, then three over HTTP.
    EXPECT_EQ(transports, (std::vector<int32_t>{0, 0, 1, 1, 1}));
    EXPECT_EQ(result.statsPings, 2u);
    EXPECT_EQ(m_server->requestCount(), 4u);
}

// Cancelling during a blocked read ends the stage without an end report and without starting the
// HTTP fallback, even though a URL is configured.
TEST_F(LatencyStageTest, AStoppedStageEndsWithoutAReportAndWithoutTheFallback)
{
    // The second PING is never answered: the stage is blocked reading its reply when it is stopped,
    // however long the stop takes to come.
    ScriptedServer server(
        {"HELLO 1.0 (1.0.0) scripted\n", "YOURIP 192.0.2.1\n", "PONG\n", ScriptedServer::kSilent});
    auto suite = makeSuite(server.port(), latencyConfig(5), false, m_server->url("/speedtest/upload.php"));
    suite->startNextStage();
    ASSERT_TRUE(Testing::waitUntil([&] { return server.lines().size() == 4; }));  // HI, GETIP, 2 PINGs
    suite->cancelCurrentStage();  // shuts the socket under the blocked read
    EXPECT_TRUE(Testing::releaseAndWait(suite));
    EXPECT_EQ(m_listener->endReports(), 0u);
    // Only the first ping was answered before the stop.
    EXPECT_EQ(m_listener->progress().size(), 1u);
    EXPECT_EQ(m_server->requestCount(), 0u);
}

// Moves the suite clock past the stage's duration when the given ping was reported. Reports
// arrive on the stage's thread, so the next ping sees the moved clock.
class ClockMovingListener : public LatencyListener {
public:
    ClockMovingListener(std::shared_ptr<Testing::FakeSystemClock> clock, std::size_t afterPing,
                        std::int64_t stepMicros)
        : m_clock(std::move(clock)), m_afterPing(afterPing), m_stepMicros(stepMicros)
    {
    }

    void onProgress(std::shared_ptr<Suite> suite, const Reading& reading) override
    {
        LatencyListener::onProgress(std::move(suite), reading);
        // The counter is atomic, but the increment and the clock step run on the reporting thread.
        if (++m_pings == m_afterPing) {
            m_clock->advanceMicros(m_stepMicros);
        }
    }

private:
    std::shared_ptr<Testing::FakeSystemClock> m_clock;
    std::size_t m_afterPing;
    std::int64_t m_stepMicros;
    std::atomic<std::size_t> m_pings{0};
};

// The ping count is far larger than can ever be sent, so only the two-second duration ends the
// stage. The listener moves the clock 2,000,000 µs after the third ping, and the stage ends with
// exactly three pings and progress 3 / 100,000,000. Over HTTP, the untimed first request makes
// four.
TEST_F(LatencyStageTest, TheStageEndsAtItsDurationWithWhatItMeasuredWhateverThePingCount)
{
    m_server->route("/speedtest/latency.txt", HttpReply::text(200, "test=test"));
    struct Case {
        const char* name;
        bool refuseGreeting;  // the control connection fails: the HTTP fallback measures
        std::int32_t transport;
        std::size_t httpRequests;
    };
    const std::vector<Case> cases = {
        {"over the control connection", false, StageLatency::kTransportTcp, 0},
        {"over HTTP", true, StageLatency::kTransportHttp, 4},  // the first request is not timed
    };
    constexpr std::int64_t kPingCount = 100000000;
    constexpr std::size_t kPingsInTime = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server->clearRequests();
        Peer::PeerOptions options;
        if (c.refuseGreeting) {
            options.errorCommands = {"HI"};
        }
        auto peer = startLocalPeer(options);
        auto systemClock = std::make_shared<Testing::FakeSystemClock>();
        // The fake clocks start from fixed, nonzero readings. The test depends only on the step
        // the listener makes.
        systemClock->setMonotonicMicros(1000000);
        systemClock->setWallClockMicros(1700000000000000);
        Config::Stage config = latencyConfig(kPingCount);
        config.testDurationSeconds = 2;
        m_listener = std::make_shared<ClockMovingListener>(systemClock, kPingsInTime, 2000000);
        const Run result =
            run(makeSuite(peer->port(), config, false, m_server->url("/speedtest/upload.php"), true,
                          std::make_shared<SuiteClock>(SuiteClock::Monotonic, systemClock)));

        EXPECT_TRUE(result.errors.empty());
        ASSERT_EQ(result.completions.size(), 1u);
        const Reading& done = result.completions[0];
        EXPECT_EQ(done.m_transport, c.transport);
        EXPECT_EQ(done.m_latency.count, static_cast<std::int64_t>(kPingsInTime));
        EXPECT_DOUBLE_EQ(done.m_progress, static_cast<double>(kPingsInTime) / kPingCount);
        EXPECT_EQ(result.progress.size(), kPingsInTime);
        EXPECT_EQ(m_server->requestCount(), c.httpRequests);
    }
}

// Each absolute difference between neighbouring pings is truncated to whole milliseconds, and the
// mean is taken with integer division over the count of differences. With fewer than two pings the
// result is 0.
TEST(LatencyPingDifference, MeanOfTheTruncatedDifferencesOfSuccessivePings)
{
    const std::vector<std::pair<std::vector<double>, std::int64_t>> cases = {
        {{}, 0},
        {{42.9}, 0},                // fewer than two pings
        {{10.0, 12.9}, 2},          // each difference truncated: 2.9 -> 2
        {{12.9, 10.0}, 2},          // absolute
        {{1.0, 2.9, 1.0, 4.5}, 1},  // (1 + 1 + 3) / 3, whole milliseconds
        {{5.0, 5.0, 5.0}, 0},
        {{0.4, 0.9, 0.2, 0.8}, 0},  // every difference below a millisecond
    };
    for (const auto& [pings, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(pings));
        EXPECT_EQ(StageLatency::meanSuccessiveDifferenceMillis(pings), expected);
    }
}

// The last path part is replaced by latency.txt, and the query is dropped. A URL without a scheme,
// or with a space in the host, gives an empty result, which later means no fallback URL.
TEST(LatencyUrl, LatencyTextTakesThePlaceOfTheLastPathPart)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://speed.example.net:8080/speedtest/upload.php",
         "http://speed.example.net:8080/speedtest/latency.txt"},
        {"http://speed.example.net/speedtest/upload.php?x=1",
         "http://speed.example.net/speedtest/latency.txt"},
        {"https://speed.example.net/", "https://speed.example.net/latency.txt"},
        {"http://speed.example.net/a/b/", "http://speed.example.net/a/b/latency.txt"},
        {"", ""},
        {"speed.example.net/upload.php", ""},  // no scheme: not a URL the fallback can use
        {"http://speed example.net/upload.php", ""},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        // Only the URL is under test; the other server fields are fixed.
        Server server(1, url, "speed.example.net", 8080);
        EXPECT_EQ(StageLatency::makeLatencyUrl(server), expected);
    }
}

}  // namespace
}  // namespace Tavro
