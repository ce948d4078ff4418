/*
 * Tests the per-connection byte counters that an aggregate creates and then sums per server. A
 * connection holds added bytes as pending. It turns them into a sample, a pair of bytes and time,
 * only when enough time has passed since opening or the last sample, or when the call forces one.
 * Closing folds any later pending bytes into the last sample and stops further counting. The
 * aggregate's JSON sums the bytes of closed connections per server in ascending id order, and the
 * last test feeds four connections from their own threads while another thread reads the server
 * list.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/threads/PosixThreadFactory.h"
#include "stats/AggregateConnectionStats.h"
#include "stats/ConnectionStats.h"
#include "support/JsonNode.h"

namespace Tavro::EngineStats {
namespace {

using nlohmann::json;
using Tavro::Testing::strictJson;

Server makeServer(int id, const std::string& host, uint16_t port)
{
    Server server;
    server.id = id;
    server.host = host;
    server.port = port;
    return server;
}

class ConnectionStatsTest : public ::testing::Test {
protected:
    std::shared_ptr<AggregateConnectionStats> m_aggregate =
        std::make_shared<AggregateConnectionStats>(std::make_shared<Posix::ThreadFactory>());
};

TEST_F(ConnectionStatsTest, NoSampleBeforeTheFirstIntervalWithoutAForcedCall)
{
    auto connection = m_aggregate->createConnection();
    connection->setServer(makeServer(1, "a.example", 8080));
    connection->setOpenedAt(5);
    // Both calls come within 200000 of the opening at 5, too soon for a sample, and neither forces
    // one.
    connection->addBytes(100000, 60, false);
    connection->addBytes(200000, 40, false);
    connection->setClosedAt(300000);

    const json j = strictJson(connection->toJson());
    // With no sample to fold them into, the 160 pending bytes are dropped at close, so bytes is 0.
    EXPECT_EQ(j.at("bytes"), 0);
    EXPECT_FALSE(j.contains("samples"));
    EXPECT_TRUE(connection->samples().empty());
    EXPECT_TRUE(m_aggregate->toJson().empty()) << "a connection without bytes is left out";
    EXPECT_FALSE(m_aggregate->hasNewServers());
}

TEST_F(ConnectionStatsTest, SamplesEveryIntervalAndOnTheForcedCall)
{
    auto connection = m_aggregate->createConnection();
    connection->setServer(makeServer(3, "b.example", 5060));
    connection->setOpenedAt(1000);
    // At 600000 the 10 bytes make a sample. The call at 700000 is too soon after it, so its 5
    // bytes wait for the forced call at 900000, which samples 5 + 1 = 6 for a total of 16.
    connection->addBytes(600000, 10, false);
    connection->addBytes(700000, 5, false);
    connection->addBytes(900000, 1, true);
    connection->setClosedAt(950000);

    const json j = strictJson(connection->toJson());
    const json expected = json::parse(R"({"serverId":3,"hostname":"b.example","port":5060,)"
                                      R"("openedAt":1000,"closedAt":950000,"bytes":16,)"
                                      R"("samples":[[10,600000],[6,900000]]})");
    EXPECT_EQ(j, expected);
    EXPECT_TRUE(m_aggregate->hasNewServers());
}

TEST_F(ConnectionStatsTest, PendingBytesAfterTheLastSampleCountInTheLastSample)
{
    auto connection = m_aggregate->createConnection();
    connection->addBytes(500000, 10, false);
    connection->addBytes(600000, 7, false);
    connection->setClosedAt(700000);
    const json j = strictJson(connection->toJson());
    EXPECT_EQ(j.at("bytes"), 17);
    // The 7 bytes added at 600000 join the sample taken at 500000, which keeps its time.
    EXPECT_EQ(j.at("samples"), json::parse("[[17,500000]]"));
}

TEST_F(ConnectionStatsTest, ClosedConnectionIgnoresBytesAndKeepsItsFirstCloseTime)
{
    auto connection = m_aggregate->createConnection();
    connection->addBytes(500000, 10, false);
    connection->setClosedAt(600000);
    // Once closed, the connection ignores even a forced add, and a second close leaves the first
    // close time in place.
    connection->addBytes(700000, 99, true);
    connection->setClosedAt(800000);
    EXPECT_EQ(connection->closedAt(), 600000);
    ASSERT_EQ(connection->samples().size(), 1u);
    EXPECT_EQ(connection->totalBytes(), 10);
}

TEST_F(ConnectionStatsTest, AggregateTotalsBytesPerServerAndSkipsOpenConnections)
{
    const Server first = makeServer(9, "z.example", 8080);
    const Server second = makeServer(2, "y.example", 8081);
    // Server 9 gets 30 + 70 = 100 bytes; each connection takes one forced sample and is then
    // closed.
    const std::pair<Server, int64_t> finished[] = {{first, 30}, {second, 5}, {first, 70}};
    for (const auto& [server, bytes] : finished) {
        auto connection = m_aggregate->createConnection();
        connection->setServer(server);
        connection->addBytes(1, bytes, true);
        connection->setClosedAt(2);
    }
    auto open = m_aggregate->createConnection();
    open->setServer(first);
    // This connection stays open. Its 1000 bytes are missing from the server totals and from the
    // three JSON connections, yet connections() still counts it.
    open->addBytes(1, 1000, true);

    const json j = strictJson(m_aggregate->toJson());
    const json servers = json::parse(R"([{"id":2,"hostname":"y.example","port":8081,"bytes":5},)"
                                     R"({"id":9,"hostname":"z.example","port":8080,"bytes":100}])");
    EXPECT_EQ(j.at("servers"), servers);
    ASSERT_EQ(j.at("connections").size(), 3u);
    EXPECT_EQ(j.at("connections")[0].at("bytes"), 30);
    EXPECT_EQ(j.at("connections")[1].at("serverId"), 2);

    // The distinct servers as seen by the samples, in ascending id order.
    const std::vector<Server> seen = m_aggregate->servers();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, 2);
    EXPECT_EQ(seen[1].id, 9);
    EXPECT_EQ(m_aggregate->connections().size(), 4u);
    EXPECT_FALSE(m_aggregate->isEmpty());
}

TEST_F(ConnectionStatsTest, KnownServerLeavesTheNewServerFlagAlone)
{
    m_aggregate->addServer(makeServer(1, "a", 1));
    EXPECT_TRUE(m_aggregate->hasNewServers());
    m_aggregate->setNewServers(false);
    // An id already known keeps its first entry, host included, and does not raise the new-server
    // flag; a new id raises it.
    m_aggregate->addServer(makeServer(1, "other host, same id", 2));
    EXPECT_FALSE(m_aggregate->hasNewServers());
    EXPECT_EQ(m_aggregate->servers().at(0).host, "a");
    m_aggregate->addServer(makeServer(4, "b", 1));
    EXPECT_TRUE(m_aggregate->hasNewServers());
}

TEST(AggregateConnectionStatsTest, CreatingAConnectionNeedsASharedOwner)
{
    AggregateConnectionStats unowned(std::make_shared<Posix::ThreadFactory>());
    // An aggregate that no shared_ptr owns cannot create a connection: the call throws
    // std::bad_weak_ptr.
    EXPECT_THROW(unowned.createConnection(), std::bad_weak_ptr);
}

TEST_F(ConnectionStatsTest, ConnectionsOfSeveralThreadsCountEveryByte)
{
    constexpr int kThreads = 4;
    constexpr int kCalls = 2000;
    std::vector<std::shared_ptr<ConnectionStats>> connections;
    for (int i = 0; i < kThreads; ++i) {
        connections.push_back(m_aggregate->createConnection());
        connections.back()->setServer(makeServer(i % 2, "h", 1));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int call = 1; call <= kCalls; ++call) {
                // Calls are 1000 apart and only the last one forces a sample. Even so, each
                // thread's 2000 × 3 bytes must reach the totals: 4 × 2000 × 3 = 24000.
                connections[i]->addBytes(call * 1000, 3, call == kCalls);
            }
            connections[i]->setClosedAt(1);
        });
    }
    // Reads the server list while the writers add bytes, so the aggregate's locking is exercised
    // alongside them.
    std::thread reader([&] {
        for (int k = 0; k < 200; ++k) {
            (void)m_aggregate->servers();
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    reader.join();
    const json j = strictJson(m_aggregate->toJson());
    int64_t total = 0;
    for (const json& s : j.at("servers")) {
        total += s.at("bytes").get<int64_t>();
    }
    EXPECT_EQ(total, int64_t{kThreads} * kCalls * 3);
}

}  // namespace
}  // namespace Tavro::EngineStats
