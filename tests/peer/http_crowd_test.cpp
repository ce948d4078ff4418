/*
 * Fills the legacy HTTP server's connection table from one address. It then checks that a newcomer
 * from another address gets a place, because the crowd's longest-quiet connection is closed. The
 * oldest connection, which is in the middle of an upload after its 100 Continue, is left to
 * finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerTestClient.h"
#include "peer/http/AsioServer.h"
#include "peer/http/LegacyHttpServer.h"

namespace LegacyHttpCrowdTest {

using Tavro::Peer::Http::AsioServerLimits;
using Tavro::Peer::Http::LegacyHttpServer;

using PeerTest::eventually;

// All of what a client that asked to close is sent.
std::string wholeReply(PeerTest::TestClient& client)
{
    EXPECT_TRUE(client.closedByPeer());
    // closedByPeer has already read to the end of the stream, so a zero time-out returns every
    // buffered byte without waiting.
    return client.readSome(0);
}

TEST(LegacyHttpCrowd, AQuietCrowdGivesWayToAnotherClientButNotItsConnectionInTheMiddleOfARequest)
{
    std::string error;
    auto server = LegacyHttpServer::start({}, error);
    ASSERT_NE(server, nullptr) << error;

    // The crowd is as large as the default connection limit, so the table is full before the
    // newcomer arrives.
    const std::size_t table = AsioServerLimits{}.maxConnections;
    std::vector<std::unique_ptr<PeerTest::TestClient>> crowd;
    for (std::size_t i = 0; i < table; ++i) {
        crowd.push_back(std::make_unique<PeerTest::TestClient>(server->port(), false, 7, "127.0.0.2"));
    }
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == table; }));
    // The oldest of the crowd is in the middle of an upload: the go-ahead shows the server has
    // its head and waits for the body.
    const std::string goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
    crowd[0]->sendRaw(
        "POST /upload.php HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
        "Connection: close\r\n\r\n");
    ASSERT_EQ(crowd[0]->readExactly(goAhead.size()), goAhead);

    PeerTest::TestClient newcomer(server->port(), false);
    newcomer.sendRaw("GET /speedtest/latency.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = wholeReply(newcomer);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "test=test\n");
    // It is crowd[1] and not crowd[0], because crowd[0] stopped being quiet once its request head
    // arrived.
    EXPECT_TRUE(crowd[1]->closedByPeer()) << "the one quiet the longest made room";

    crowd[0]->sendRaw("12345");
    const std::string uploaded = wholeReply(*crowd[0]);
    // "size=5" counts the five body bytes sent after the go-ahead.
    EXPECT_EQ(uploaded.substr(uploaded.find("\r\n\r\n") + 4), "size=5") << uploaded;
}

}  // namespace LegacyHttpCrowdTest
