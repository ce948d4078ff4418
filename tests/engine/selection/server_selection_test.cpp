/*
 * Tests ServerSelection against local peers and ports that refuse connections. The selection pings
 * candidates, reports each one to an IServerSelectionListener, stores a ranked
 * ServerSelectionResult on the SuiteContext and logs start and end or fail events.
 * RecordingSelectionListener captures every callback together with its thread id, so tests can
 * check order and that callbacks come on the calling thread. The fixture gives each test a fresh
 * context with two pings per candidate and at most two candidates at a time. The tests cover a
 * ranked outcome and its JSON, a selection no candidate answers, a per-candidate time-out, and
 * which servers become candidates.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/SuiteContext.h"
#include "engine/selection/ServerSelection.h"
#include "peer/Peer.h"
#include "support/CapturingLogger.h"
#include "support/HttpTestSupport.h"
#include "support/LocalPeer.h"

namespace Tavro {
namespace {

using Testing::startLocalPeer;

// Records every selection event with the thread it came on.
class RecordingSelectionListener : public IServerSelectionListener {
public:
    // One host callback. Start reports leave latencyMicros at 0 and error empty; only end reports
    // carry a latency, and only fail reports carry an error.
    struct Report {
        std::string kind;  // "start", "end", "fail"
        std::int32_t serverId = 0;
        std::int64_t latencyMicros = 0;
        Error error;
    };

    void onHostStart(const Server& server) override { add({"start", server.id, 0, Error()}); }
    void onHostEnd(const Server& server, int64_t latencyMicros) override
    {
        add({"end", server.id, latencyMicros, Error()});
    }
    void onHostFail(const Server& server, const Error& error) override { add({"fail", server.id, 0, error}); }
    // Selection-level callbacks store their data in their own members, not in m_reports, so
    // results() and started() see only host reports.
    void onSelectionStart(unsigned candidates) override
    {
        m_candidates.push_back(candidates);
        m_threads.push_back(std::this_thread::get_id());
    }
    void onSelectionEnd(SuiteContext&) override
    {
        ++m_ends;
        m_threads.push_back(std::this_thread::get_id());
    }
    void onSelectionFailed(const ServerSelectionResult& result) override
    {
        m_failures.push_back(result);
        m_threads.push_back(std::this_thread::get_id());
    }

    // The end reports (onHostEnd and onHostFail) in the order they came.
    std::vector<Report> results() const
    {
        std::vector<Report> ends;
        for (const Report& report : m_reports) {
            if (report.kind != "start") {
                ends.push_back(report);
            }
        }
        return ends;
    }
    std::vector<std::int32_t> started() const
    {
        std::vector<std::int32_t> ids;
        for (const Report& report : m_reports) {
            if (report.kind == "start") {
                ids.push_back(report.serverId);
            }
        }
        return ids;
    }

    // No lock guards these members. The tests check afterwards that every recorded callback came
    // on the test's thread.
    std::vector<Report> m_reports;
    std::vector<unsigned> m_candidates;
    int m_ends = 0;
    std::vector<ServerSelectionResult> m_failures;
    std::vector<std::thread::id> m_threads;

private:
    // Every host callback goes through add, which also records the thread it arrived on.
    void add(const Report& report)
    {
        m_reports.push_back(report);
        m_threads.push_back(std::this_thread::get_id());
    }
};

// Sponsored servers carry an adjustment. The first test shows that ranking adds this adjustment to
// the measured latency.
Server localServer(std::int32_t id, std::uint16_t port, bool sponsored = false, std::int64_t adjustment = 0)
{
    Server server(id, "", "127.0.0.1", port);
    server.isSponsored = sponsored;
    server.sponsorAdjustment = adjustment;
    return server;
}

std::vector<std::int32_t> idsOf(const std::vector<Server>& servers)
{
    std::vector<std::int32_t> ids;
    for (const Server& server : servers) {
        ids.push_back(server.id);
    }
    return ids;
}

class ServerSelectionTest : public Testing::CapturingLoggerTest {
protected:
    void SetUp() override
    {
        CapturingLoggerTest::SetUp();
        // pingCount 2 is why the slow candidate ends up with exactly two recorded pings.
        // maxConcurrency 2 lets two candidates be pinged at once.
        m_context = std::make_unique<SuiteContext>(nullptr, "");
        m_context->m_config.serverSelection().pingCount = 2;
        m_context->m_config.serverSelection().maxConcurrency = 2;
    }

    std::vector<std::string> events() const
    {
        std::vector<std::string> names;
        for (const auto& event : m_log->events()) {
            names.push_back(event.name);
        }
        return names;
    }

    // Although candidates may be pinged concurrently, run() must deliver every host and selection
    // callback on the caller's thread.
    void expectAllOnThisThread() const
    {
        for (const std::thread::id& id : m_listener->m_threads) {
            EXPECT_EQ(id, std::this_thread::get_id());
        }
    }

    std::unique_ptr<SuiteContext> m_context;
    std::shared_ptr<RecordingSelectionListener> m_listener = std::make_shared<RecordingSelectionListener>();
};

TEST_F(ServerSelectionTest, TheFastestWinsAndEveryCandidateReportsOnce)
{
    Peer::PeerOptions slowOptions;
    slowOptions.pingDelayMs = 150;
    Peer::PeerOptions silentOptions;
    silentOptions.silent = true;
    // Candidate 1 answers after a 150 ms delay, 2 is refused and 3 never answers. Candidates 4 and
    // 5 share the fast peer, but 5 is sponsored with an adjustment of 500.
    auto slow = startLocalPeer(slowOptions);
    auto silent = startLocalPeer(silentOptions);
    auto fast = startLocalPeer();
    Linkgauge::Test::RefusingPort refusing;
    // The slow one starts first and ends last: the reports still come in candidate order.
    m_context->setServers({localServer(1, slow->port()), localServer(2, refusing.port()),
                           localServer(3, silent->port()), localServer(4, fast->port()),
                           localServer(5, fast->port(), true, 500)});

    ServerSelection selection(m_context.get(), m_listener);
    selection.run();

    // One selection start, with all five servers as candidates.
    EXPECT_EQ(m_listener->m_candidates, std::vector<unsigned>{5});
    EXPECT_EQ(m_listener->started(), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
    const auto results = m_listener->results();
    ASSERT_EQ(results.size(), 5u);
    // Only candidates 2 and 3 fail, and both give the same message, so the text does not tell a
    // refusal from silence.
    const std::vector<std::string> kinds = {"end", "fail", "fail", "end", "end"};
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].serverId, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(results[i].kind, kinds[i]);
    }
    EXPECT_GE(results[0].latencyMicros, 150'000);  // as measured
    EXPECT_EQ(results[1].error.message, "Latency test failed");
    EXPECT_EQ(results[2].error.message, "Latency test failed");
    EXPECT_EQ(m_listener->m_ends, 1);
    EXPECT_TRUE(m_listener->m_failures.empty());
    expectAllOnThisThread();
    EXPECT_EQ(events(), (std::vector<std::string>{"serverSelectionStart", "serverSelectionEnd"}));

    const ServerSelectionResult& result = m_context->serverSelectionResult();
    // Only answering servers are kept, best first. Server 4 leads. Server 5, though on the same
    // fast peer, ranks behind the 150 ms server 1 because 500 is added to its latency.
    EXPECT_EQ(idsOf(result.servers), (std::vector<std::int32_t>{4, 1, 5}));
    std::vector<std::int32_t> ranked;
    for (const PingDetails& details : result.pings) {
        ranked.push_back(details.server.id);
    }
    // pings holds every candidate: the successes in rank order, then the failures in candidate
    // order.
    EXPECT_EQ(ranked, (std::vector<std::int32_t>{4, 1, 5, 2, 3}));
    // After ranking, index 1 is candidate 1, the slow peer.
    const PingDetails& slowDetails = result.pings[1];
    EXPECT_TRUE(slowDetails.success);
    ASSERT_EQ(slowDetails.pings.size(), 2u);
    for (double ping : slowDetails.pings) {
        EXPECT_GE(ping, 150.0);
    }
    EXPECT_GE(slowDetails.latency, 150.0);
    EXPECT_EQ(slowDetails.remoteIp, "127.0.0.1");
    EXPECT_EQ(slowDetails.interfaceInfo.externalIp, "127.0.0.1");
    EXPECT_EQ(slowDetails.major, 1);
    EXPECT_EQ(slowDetails.build, "linkgauge-peer");
    EXPECT_EQ(slowDetails.transport, 0);
    // Ranked with its adjustment, which the measured latency it reports does not carry.
    EXPECT_GE(result.pings[2].latency, 500.0);
    // results[4] is candidate 5's end report. Its latencyMicros divided by 1000, plus 500, must
    // equal the ranked latency exactly.
    EXPECT_DOUBLE_EQ(result.pings[2].latency, static_cast<double>(results[4].latencyMicros) / 1000.0 + 500.0);
    EXPECT_FALSE(result.pings[3].success);
    EXPECT_FALSE(result.pings[4].success);
    EXPECT_EQ(selection.result().servers.size(), 3u);

    const std::string text = result.toJsonText();
    const nlohmann::json parsed = nlohmann::json::parse(text);  // strict: throws on any fault
    const nlohmann::json& document = parsed.at("serverSelection");
    // closestServerId is the top-ranked server. closestPingDetails lists all five entries in
    // ranked order, hence three successes and then two failures.
    EXPECT_EQ(document.at("closestServerId"), 4);
    ASSERT_EQ(document.at("closestPingDetails").size(), 5u);
    std::vector<bool> successes;
    for (const nlohmann::json& details : document.at("closestPingDetails")) {
        successes.push_back(details.at("success").get<bool>());
    }
    EXPECT_EQ(successes, (std::vector<bool>{true, true, true, false, false}));
    // elapsed must be an integer no smaller than the slow peer's 150 ms ping delay.
    EXPECT_TRUE(document.at("elapsed").is_number_integer());
    EXPECT_GE(document.at("elapsed").get<std::int64_t>(), 150);
    // Only the timestamp's length is compared against a fixed-width sample, because its value
    // depends on when the test runs.
    EXPECT_EQ(document.at("timestamp").get<std::string>().size(), std::string("2024-01-02T03:04:05Z").size());
}

TEST_F(ServerSelectionTest, WithoutAnAnsweringCandidateTheSelectionFails)
{
    struct Case {
        const char* name;
        std::uint8_t serverCount;
        unsigned candidates;
    };
    // With serverCount 10, both refusing servers become candidates and both fail. With 0, there
    // are no candidates, yet selection still starts, reporting 0 candidates, and still fails.
    const std::vector<Case> cases = {
        {"every candidate refuses", 10, 2},
        {"no candidate at all", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log and listener are renewed for each case; setServers and the serverCount
        // assignment renew the context's inputs.
        m_log->clear();
        m_listener = std::make_shared<RecordingSelectionListener>();
        Linkgauge::Test::RefusingPort first;
        Linkgauge::Test::RefusingPort second;
        m_context->setServers({localServer(7, first.port()), localServer(8, second.port(), true)});
        m_context->m_config.serverSelection().serverCount = c.serverCount;

        ServerSelection selection(m_context.get(), m_listener);
        selection.run();

        EXPECT_EQ(m_listener->m_candidates, std::vector<unsigned>{c.candidates});
        EXPECT_EQ(m_listener->results().size(), c.candidates);
        for (const auto& report : m_listener->results()) {
            EXPECT_EQ(report.kind, "fail");
        }
        EXPECT_EQ(m_listener->m_ends, 0);
        ASSERT_EQ(m_listener->m_failures.size(), 1u);
        // The failure is reported exactly once, with a result that holds no servers, and
        // onSelectionEnd is never called.
        EXPECT_FALSE(m_listener->m_failures[0].hasServers());
        EXPECT_EQ(events(), (std::vector<std::string>{"serverSelectionStart", "serverSelectionFail"}));
        expectAllOnThisThread();

        const ServerSelectionResult& result = m_context->serverSelectionResult();
        EXPECT_TRUE(result.servers.empty());
        ASSERT_EQ(result.pings.size(), c.candidates);
        for (std::size_t i = 0; i < result.pings.size(); ++i) {
            EXPECT_FALSE(result.pings[i].success);
            EXPECT_EQ(result.pings[i].server.id, static_cast<std::int32_t>(7 + i));  // candidate order
        }
        const nlohmann::json parsed = nlohmann::json::parse(result.toJsonText());
        // Without a winner, the JSON omits closestServerId entirely.
        EXPECT_FALSE(parsed.at("serverSelection").contains("closestServerId"));
    }
}

TEST_F(ServerSelectionTest, ACandidateThatHangsIsStoppedAtItsTimeOutAndTheOthersStillRun)
{
    Peer::PeerOptions silentOptions;
    silentOptions.silent = true;
    auto silent = startLocalPeer(silentOptions);
    auto fast = startLocalPeer();
    // One slot: the fast candidate can only start once the silent one gave its slot back.
    m_context->m_config.serverSelection().maxConcurrency = 1;
    m_context->setServers({localServer(1, silent->port()), localServer(2, fast->port())});

    ServerSelection selection(m_context.get(), m_listener);
    // Below the stage's own 3-second time-outs, so the silent candidate is stopped by this one;
    // and long enough for the fast one on a busy machine (300 ms was not, under ThreadSanitizer).
    selection.setCandidateTimeout(std::chrono::milliseconds(2000));
    // With one slot, the silent candidate must be stopped by the 2 s candidate time-out before the
    // fast one can run. Its failure message differs from the one a refused candidate gives.
    selection.run();

    const auto results = m_listener->results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].kind, "fail");
    EXPECT_EQ(results[0].error.message, "Latency test timed out");
    EXPECT_EQ(results[1].kind, "end");
    // Only the fast server survives, and the selection still ends normally.
    EXPECT_EQ(idsOf(m_context->serverSelectionResult().servers), std::vector<std::int32_t>{2});
    EXPECT_EQ(m_listener->m_ends, 1);
}

TEST_F(ServerSelectionTest, CandidatesAreTheFirstSponsoredAndTheFirstOtherServers)
{
    struct Case {
        const char* name;
        std::vector<bool> sponsored;  // one per server, ids 1, 2, ...
        std::uint8_t serverCount;
        std::vector<std::int32_t> candidates;
    };
    // Servers 2, 15 and 29 are sponsored; the rest are not.
    std::vector<bool> thirty(30, false);
    thirty[1] = thirty[14] = thirty[28] = true;
    // Servers are walked in list order, and each is taken while its own budget of serverCount,
    // sponsored or other, is not spent. For thirty servers with count 10, the ten others 1 and 3
    // to 11 fill the other budget. After that only sponsored 15 and 29 are still taken, and both
    // stay in list order.
    const std::vector<Case> cases = {
        // The sponsored budget never runs out, so the walk reaches the end of the list.
        {"thirty servers, three sponsored", thirty, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 29}},
        // Both budgets are spent after the fourth server: the fifth is not looked at.
        {"both budgets spent", {true, false, false, true, false}, 2, {1, 2, 3, 4}},
        {"a count of 0", {true, false}, 0, {}},
        {"an empty list", {}, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Server> servers;
        for (std::size_t i = 0; i < c.sponsored.size(); ++i) {
            // Only selectCandidates runs, so nothing is pinged and the port is never contacted.
            servers.push_back(localServer(static_cast<std::int32_t>(i + 1), 9, c.sponsored[i]));
        }
        m_context->setServers(servers);
        m_context->m_config.serverSelection().serverCount = c.serverCount;
        // A null listener is accepted here because no callback is made while only candidates are
        // selected.
        ServerSelection selection(m_context.get(), nullptr);
        selection.selectCandidates();
        EXPECT_EQ(idsOf(selection.candidates()), c.candidates);
    }
}

}  // namespace
}  // namespace Tavro
