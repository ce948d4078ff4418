/*
 * Tests ConnectionResolver, which takes a server from a round-robin strategy, gets its endpoint
 * from a ResolverCache and opens TCP or UDP sockets to it using the stage's timeout, buffer and
 * transfer settings. Each test scripts host names on a ScriptedSocketFactory and builds the cache
 * and resolver through the fixture. It then uses the factory's request log and lookup counters to
 * check how many resolvers, lookups and sockets each open caused. The cases cover endpoint sharing
 * per host and port, cursor sharing between resolvers, the codes and causes of failed opens, the
 * same-server refusal, UDP ports and concurrent opens.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConnectTestKit.h"
#include "config/Stage.h"
#include "config/Suite.h"
#include "engine/connect/ConnectionResolver.h"
#include "engine/connect/ConnectionStrategy.h"
#include "engine/connect/ResolverCache.h"
#include "platform/net/SocketTestKit.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/CapturingLogger.h"
#include "support/HttpTestSupport.h"

namespace Tavro {
namespace {

using Testing::Listener;
using Testing::ScriptedSocketFactory;
using Testing::serverAt;
using Connection = ConnectionResolver::Connection;

// A test that needs a non-default bind must call makeCache before resolver, because resolver only
// makes a default cache when none exists.
class ConnectionResolverTest : public Testing::CapturingLoggerTest {
protected:
    // A fresh cache, as a suite makes one; the suite configuration carries the bind choice.
    void makeCache(const BindSpec& bindSpec = BindSpec())
    {
        // The bind spec goes to both the suite configuration and the cache, so a resolver built
        // afterwards agrees with its cache about it.
        m_suiteConfig.setBindSpec(bindSpec);
        m_cache = std::make_shared<ResolverCache>(m_threads, m_factory, bindSpec);
    }

    std::shared_ptr<ConnectionResolver> resolver(const std::vector<Server>& servers, uint8_t window = 1,
                                                 uint8_t offset = 0)
    {
        if (!m_cache) {
            makeCache();
        }
        // Each resolver gets a new strategy and lock of its own; only the cache and the factory
        // are shared across one fixture.
        auto strategy = std::make_shared<RoundRobinConnectionStrategy>(
            servers, m_threads->createLock(LockLevel::ConnectionChoice), window, offset);
        return std::make_shared<ConnectionResolver>(m_cache, m_suiteConfig, m_stageConfig, m_factory,
                                                    strategy);
    }

    std::shared_ptr<Posix::ThreadFactory> m_threads = std::make_shared<Posix::ThreadFactory>();
    std::shared_ptr<ScriptedSocketFactory> m_factory = std::make_shared<ScriptedSocketFactory>();
    std::shared_ptr<ResolverCache> m_cache;
    Config::Suite m_suiteConfig;
    Config::Stage m_stageConfig;
};

// Passes an empty factory slot and drops it afterwards; tests that check what gets filled in call
// openTcpSocket directly.
Outcome<Connection> openTcp(ConnectionResolver& resolver)
{
    std::shared_ptr<ISocketFactory> factory;
    return resolver.openTcpSocket(factory);
}

TEST_F(ConnectionResolverTest, ConnectionsToOneServerShareOneResolvedEndpoint)
{
    Listener listener("127.0.0.1", 32);
    m_factory->script->set("one.test", {"127.0.0.1"});
    m_stageConfig.networkTimeout = 4;
    m_stageConfig.sendBufferSizeBytes = 65536;
    m_stageConfig.recvBufferSizeBytes = 131072;
    m_stageConfig.transferFlags = 0x08;
    // The bind address differs from the listener's, so the accepted peers at the end show that
    // every socket honoured the bind.
    makeCache(BindSpec{BindSpecKind::Address, "127.0.0.6"});
    auto download = resolver({serverAt("one.test", listener.port(), 5)});

    std::vector<Connection> connections;
    for (int connection = 0; connection < 8; ++connection) {
        std::shared_ptr<ISocketFactory> factory;
        Outcome<Connection> opened = download->openTcpSocket(factory);
        ASSERT_TRUE(opened.ok) << opened.error.message;
        // The caller's empty factory was filled in with the resolver's own.
        EXPECT_EQ(factory, m_factory);
        connections.push_back(opened.value);
    }

    // Eight opens to one server still produce one endpoint, one resolver and one lookup.
    EXPECT_EQ(m_factory->resolversMade(), 1);
    EXPECT_EQ(m_factory->script->lookups("one.test"), 1);
    const auto requests = m_factory->requests();
    ASSERT_EQ(requests.size(), 9u);  // the verification connection, then the eight
    // Index 0 is the verification connection, whose settings this loop leaves unchecked.
    for (std::size_t index = 1; index < requests.size(); ++index) {
        EXPECT_TRUE(requests[index].tcp);
        EXPECT_EQ(requests[index].port, listener.port());
        EXPECT_EQ(requests[index].timeoutSeconds, 4);
        EXPECT_EQ(requests[index].sendBufferSize, 65536);
        EXPECT_EQ(requests[index].receiveBufferSize, 131072);
    }
    for (const Connection& connection : connections) {
        EXPECT_EQ(connection.server, connections.front().server);
        EXPECT_EQ(connection.server->server().id, 5);
        EXPECT_EQ(connection.address, "127.0.0.1");
        // Every connection carries the stage's transfer flags and the cache's bind spec, not
        // defaults.
        EXPECT_TRUE(connection.socket->isConnected());
        EXPECT_EQ(connection.socket->transferFlags(), 0x08);
        EXPECT_EQ(connection.socket->localBinding(), (BindSpec{BindSpecKind::Address, "127.0.0.6"}));
    }
    // Every connection, the verification one included, left from the bound address.
    for (int accepted = 0; accepted < 9; ++accepted) {
        std::string peer;
        ASSERT_GE(listener.accept(2000, &peer).get(), 0);
        EXPECT_EQ(peer, "127.0.0.6");
    }
}

TEST_F(ConnectionResolverTest, EachConnectionReportsTheEndpointItReached)
{
    // Three servers on three loopback addresses, handed out round-robin.
    const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<Server> servers;
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        listeners.push_back(std::make_unique<Listener>(addresses[index]));
        const std::string host = "server" + std::to_string(index) + ".test";
        m_factory->script->set(host, {addresses[index]});
        servers.push_back(serverAt(host, listeners.back()->port(), static_cast<int32_t>(index)));
    }
    auto roundRobin = resolver(servers, 10, 0);

    // Verification connections first, so that each listener below sees only stage connections.
    for (std::size_t index = 0; index < servers.size(); ++index) {
        // Resolving through the cache here creates the endpoints and makes their verification
        // connections; the resolver later finds them already resolved.
        ASSERT_EQ(m_cache->getServer(servers[index])->resolve(), SuiteServer::Resolved);
        ASSERT_GE(listeners[index]->accept().get(), 0);
    }

    // The strategy tests show that window 10 over three servers hands out 0, 1, 2, 2 per cycle, so
    // five opens give 0, 1, 2, 2, 0.
    const std::vector<int32_t> expected = {0, 1, 2, 2, 0};
    for (int32_t id : expected) {
        const Outcome<Connection> opened = openTcp(*roundRobin);
        ASSERT_TRUE(opened.ok) << opened.error.message;
        EXPECT_EQ(opened.value.server->server().id, id);
        EXPECT_EQ(opened.value.address, addresses[id]);
        EXPECT_EQ(opened.value.socket->destinationText(), addresses[id]);
        EXPECT_GE(listeners[id]->accept().get(), 0) << "server " << id;
    }
    // One resolver and one lookup per server, even though server 2 and server 0 were each opened
    // twice.
    EXPECT_EQ(m_factory->resolversMade(), 3);
    EXPECT_EQ(m_factory->script->totalLookups(), 3);

    // A later resolve goes to the next server: it does not tell where the last connection went.
    const Outcome<std::string> next = roundRobin->resolve();
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.value, "127.0.0.2");
}

TEST_F(ConnectionResolverTest, EveryCallAdvancesTheSharedCursor)
{
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<Server> servers;
    for (int index = 0; index < 3; ++index) {
        const std::string address = "127.0.0." + std::to_string(index + 1);
        listeners.push_back(std::make_unique<Listener>(address));
        const std::string host = "host" + std::to_string(index) + ".test";
        m_factory->script->set(host, {address});
        Server server = serverAt(host, listeners.back()->port(), index);
        // With verification off, resolving makes no connection, so the last logged request below
        // belongs to the companion's open.
        server.verifyByConnecting = 0;
        servers.push_back(server);
    }
    auto initial = resolver(servers, 3, 0);

    // Cursor steps run as follows: nextServer takes 0, resolve takes 1, the companion takes 2,
    // initial wraps to 0, and the companion's open takes 1, which is why it reaches 127.0.0.2.
    EXPECT_EQ(initial->nextServer().server.id, 0);
    const Outcome<std::string> resolved = initial->resolve();
    ASSERT_TRUE(resolved.ok);
    EXPECT_EQ(resolved.value, "127.0.0.2");

    // A resolver made from another shares its strategy, so its cursor, with its own stage settings.
    Config::Stage metadata;
    metadata.networkTimeout = 9;
    metadata.transferFlags = 0x04;
    ConnectionResolver companion(*initial, metadata);
    EXPECT_EQ(companion.nextServer().server.id, 2);
    EXPECT_EQ(initial->nextServer().server.id, 0);

    const Outcome<Connection> opened = openTcp(companion);
    ASSERT_TRUE(opened.ok) << opened.error.message;
    EXPECT_EQ(opened.value.address, "127.0.0.2");
    // The companion opens with its own stage's flags and timeout (0x04 and 9), not the ones the
    // initial resolver was made with.
    EXPECT_EQ(opened.value.socket->transferFlags(), 0x04);
    EXPECT_EQ(m_factory->requests().back().timeoutSeconds, 9);

    // setServer replaces the shared list with one server, so the companion's next choice is that
    // server too.
    initial->setServer(serverAt("host0.test", listeners[0]->port(), 40));
    EXPECT_EQ(companion.nextServer().server.id, 40);
    // Restoring the three-server list through either resolver changes the list both of them read.
    initial->setServers(servers);
    EXPECT_EQ(initial->nextServer().server.id, 0);
}

TEST_F(ConnectionResolverTest, AFailedEndpointFailsEveryLaterOpenWithoutANewLookup)
{
    const Linkgauge::Test::RefusingPort refusing;
    m_factory->script->set("refusing.test", {"127.0.0.1"});
    struct Case {
        const char* host;
        int code;
        int subCode;
    };
    for (const Case& each : {Case{"unknown.test", ErrorCode::ResolverError, EAI_NONAME},
                             Case{"refusing.test", ErrorCode::SystemError, ECONNREFUSED}}) {
        SCOPED_TRACE(each.host);
        // Each case gets a new resolver, but the fixture's cache and factory are shared, so the
        // request count at the end sums both cases.
        auto failing = resolver({serverAt(each.host, refusing.port())});
        // Three opens, then a resolve and a UDP open, all on one endpoint: each one reports the
        // same code.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const Outcome<Connection> opened = openTcp(*failing);
            EXPECT_FALSE(opened.ok);
            EXPECT_EQ(opened.value.socket, nullptr);
            EXPECT_EQ(opened.value.server, nullptr);
            EXPECT_EQ(opened.error.code, each.code);
            EXPECT_EQ(opened.error.subCode, each.subCode);
        }
        const Outcome<std::string> resolved = failing->resolve();
        EXPECT_FALSE(resolved.ok);
        EXPECT_EQ(resolved.error.code, each.code);
        std::shared_ptr<ISocketFactory> factory;
        EXPECT_EQ(failing->openUdpSocket(1, factory, 0).error.code, each.code);
        // The strategy still chooses the server; only reaching it fails.
        EXPECT_TRUE(failing->nextServer().ok);
        // Only one lookup for all these calls: the endpoint keeps its failed state instead of
        // retrying.
        EXPECT_EQ(m_factory->script->lookups(each.host), 1);
    }
    // One verification attempt against the refusing endpoint, none since.
    EXPECT_EQ(m_factory->requests().size(), 1u);
}

TEST_F(ConnectionResolverTest, OpenFailuresCarryTheirCause)
{
    const Linkgauge::Test::RefusingPort closed;
    m_factory->script->set("unverified.test", {"127.0.0.1"});
    Server unverified = serverAt("unverified.test", closed.port());
    // Without verification the endpoint resolves without connecting, so the closed port fails only
    // when a socket is opened.
    unverified.verifyByConnecting = 0;

    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::vector<Server> servers;
        bool tcp;
        int code;
        std::string message;
        int causeCode;  // ErrorCode::None: no cause
    };
    // causeCode separates failures reported directly from ones that wrap a lower error. A socket
    // that was never created has no cause, while a refused connect or a failed bind carries a
    // SystemError cause.
    const std::vector<Case> cases = {
        {"no servers", [] {}, {}, true, ErrorCode::NoServers, "No servers", ErrorCode::None},
        {"tcp socket not made",
         [&] { m_factory->refuseSockets = true; },
         {unverified},
         true,
         ErrorCode::SocketOpenFailed,
         "Cannot create socket.",
         ErrorCode::None},
        {"udp socket not made",
         [&] { m_factory->refuseSockets = true; },
         {unverified},
         false,
         ErrorCode::SocketOpenFailed,
         "Cannot create socket.",
         ErrorCode::None},
        {"tcp connect refused",
         [] {},
         {unverified},
         true,
         ErrorCode::SocketOpenFailed,
         "Cannot open socket",
         ErrorCode::SystemError},
        {"tcp bind fails",
         [&] {
             makeCache(BindSpec{BindSpecKind::Address, "not-an-address"});
         },
         {unverified},
         true,
         ErrorCode::SocketOpenFailed,
         "Cannot open socket",
         ErrorCode::SystemError},
        {"udp bind fails",
         [&] {
             makeCache(BindSpec{BindSpecKind::Address, "not-an-address"});
         },
         {unverified},
         false,
         ErrorCode::SocketOpenFailed,
         "Cannot open udp socket",
         ErrorCode::SystemError},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // A new factory and cache per case keep refuseSockets and a bad bind from carrying into
        // the next case; resolver() picks up both through the fixture members.
        m_factory = std::make_shared<ScriptedSocketFactory>();
        m_factory->script->set("unverified.test", {"127.0.0.1"});
        m_cache = nullptr;
        makeCache();
        // setUp runs after the default cache exists, so the bind cases replace it with a cache
        // that binds to an unparsable address.
        each.setUp();
        auto failing = resolver(each.servers);
        std::shared_ptr<ISocketFactory> factory;
        const Outcome<Connection> opened =
            each.tcp ? failing->openTcpSocket(factory) : failing->openUdpSocket(1, factory, 0);
        EXPECT_FALSE(opened.ok);
        EXPECT_EQ(opened.value.socket, nullptr);
        EXPECT_EQ(opened.error.code, each.code);
        EXPECT_EQ(opened.error.message, each.message);
        if (each.causeCode == ErrorCode::None) {
            EXPECT_EQ(opened.error.cause, nullptr);
        } else {
            ASSERT_NE(opened.error.cause, nullptr);
            EXPECT_EQ(opened.error.cause->code, each.causeCode);
        }
    }
}

TEST_F(ConnectionResolverTest, SameServerReachedByLookupRefusesBeforeTheCache)
{
    m_stageConfig.connectionStrategies[Config::ConnectionScope::Initial] =
        std::make_shared<Config::LookupConnectionStrategy>(Config::ConnectionScope::Reconnect);
    m_stageConfig.connectionStrategies[Config::ConnectionScope::Reconnect] =
        std::make_shared<Config::SameServerConnectionStrategy>();
    makeCache();
    // Nothing is scripted or listening at this address; the refusal must come before any lookup or
    // connect.
    const std::vector<Server> servers = {serverAt("127.0.0.1", 8080)};
    // The strategy comes from the stage. Initial looks up the reconnect entry, which is
    // same-server, so new connections on this resolver are refused.
    ConnectionResolver initial(
        m_cache, m_suiteConfig, m_stageConfig, m_factory,
        createConnectionStrategy(m_stageConfig, Config::ConnectionScope::Initial, servers, m_threads));
    std::shared_ptr<ISocketFactory> factory;
    for (const Error& error : {openTcp(initial).error, initial.openUdpSocket(3, factory, 9).error,
                               initial.resolve().error, initial.nextServer().error}) {
        EXPECT_EQ(error.code, ErrorCode::NotSupported);
        EXPECT_EQ(error.message, "SameServerConnectionStrategy may only be used to reconnect");
    }
    // No endpoint was made, so the strategy refused before the cache was asked for one.
    EXPECT_EQ(m_factory->resolversMade(), 0);
}

TEST_F(ConnectionResolverTest, UdpSocketsGoToTheServersPortUnlessGivenAnother)
{
    Testing::Fd receiver = Testing::udpBound("127.0.0.1");
    m_factory->script->set("udp.test", {"127.0.0.1"});
    Server server = serverAt("udp.test", Testing::localPort(receiver.get()));
    server.verifyByConnecting = 0;  // nothing listens for TCP on the datagram port
    m_stageConfig.transferFlags = 0x01;
    auto packetLoss = resolver({server});

    std::shared_ptr<ISocketFactory> factory;
    // Port 0 selects the server's own port; the timeout of 1 shows up in the first request.
    const Outcome<Connection> ownPort = packetLoss->openUdpSocket(1, factory, 0);
    ASSERT_TRUE(ownPort.ok) << ownPort.error.message;
    EXPECT_EQ(ownPort.value.socket->port(), server.port);
    EXPECT_EQ(ownPort.value.address, "127.0.0.1");
    EXPECT_EQ(ownPort.value.socket->transferFlags(), 0x01);
    // The datagram reaching the bound receiver shows that the socket was aimed at the server's
    // resolved address and port.
    ASSERT_TRUE(ownPort.value.socket->writeString("LOSS", false).ok);
    char datagram[16] = {0};
    EXPECT_EQ(::recv(receiver.get(), datagram, sizeof datagram, 0), 4);
    EXPECT_EQ(std::string(datagram, 4), "LOSS");

    const Outcome<Connection> probe = packetLoss->openUdpSocket(3, factory, 9);
    ASSERT_TRUE(probe.ok) << probe.error.message;
    EXPECT_EQ(probe.value.socket->port(), 9);

    // Only two requests are logged: verification is off, so no TCP request comes before the UDP
    // ones.
    const auto requests = m_factory->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].tcp);
    EXPECT_EQ(requests[0].timeoutSeconds, 1);
    EXPECT_EQ(requests[1].port, 9);
    EXPECT_EQ(requests[1].timeoutSeconds, 3);
}

TEST_F(ConnectionResolverTest, ConcurrentOpensResolveEachEndpointOnce)
{
    constexpr int kThreads = 8;
    constexpr int kOpensPerThread = 4;
    const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<Server> servers;
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        // Each server must connect eight or sixteen times at once, so its listener is made with a
        // larger argument than the default.
        listeners.push_back(std::make_unique<Listener>(addresses[index], 64));
        const std::string host = "server" + std::to_string(index) + ".test";
        m_factory->script->set(host, {"127.0.0.9", addresses[index]});  // the first address refuses
        servers.push_back(serverAt(host, listeners.back()->port(), static_cast<int32_t>(index)));
    }
    auto roundRobin = resolver(servers, 10, 0);

    std::vector<std::vector<Connection>> opened(kThreads);
    // The latch releases all threads together, so the first opens race on endpoint creation and
    // lookup.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            start.arrive_and_wait();
            for (int open = 0; open < kOpensPerThread; ++open) {
                const Outcome<Connection> connection = openTcp(*roundRobin);
                if (connection.ok) {
                    opened[thread].push_back(connection.value);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::map<int32_t, int> perServer;
    for (const auto& connections : opened) {
        // Every open is expected to succeed; a failed one would show here as a shorter list.
        EXPECT_EQ(connections.size(), static_cast<std::size_t>(kOpensPerThread));
        for (const Connection& connection : connections) {
            const int32_t id = connection.server->server().id;
            ++perServer[id];
            EXPECT_EQ(connection.address, addresses[id]);
            // Each connection holds the very endpoint object the cache keeps for its server, not a
            // copy.
            EXPECT_EQ(connection.server, m_cache->getServer(servers[id]));
            EXPECT_TRUE(connection.socket->isConnected());
        }
    }
    // Thirty-two opens are eight whole cycles of 0, 1, 2, 2.
    EXPECT_EQ(perServer, (std::map<int32_t, int>{{0, 8}, {1, 8}, {2, 16}}));
    EXPECT_EQ(m_factory->resolversMade(), 3);
    for (const Server& server : servers) {
        EXPECT_EQ(m_factory->script->lookups(server.host), 1);
        // Each endpoint's report holds two entries, one per scripted address, the refusing one
        // included.
        EXPECT_EQ(m_cache->getServer(server)->report().entries.size(), 2u);
    }
}

TEST_F(ConnectionResolverTest, CacheKeepsOneEndpointPerHostAndPort)
{
    makeCache();
    Server first = serverAt("same.test", 8080, 1);
    Server sameEndpoint = serverAt("same.test", 8080, 2);
    // Same host and port but a different id and name still map to the first endpoint.
    sameEndpoint.name = "Other record";
    const auto endpoint = m_cache->getServer(first);
    EXPECT_EQ(m_cache->getServer(sameEndpoint), endpoint);
    EXPECT_EQ(endpoint->server().id, 1);  // the record that made it
    // A different port or a different host gives a separate endpoint.
    EXPECT_NE(m_cache->getServer(serverAt("same.test", 8081)), endpoint);
    EXPECT_NE(m_cache->getServer(serverAt("other.test", 8080)), endpoint);
    // Made, not resolved: one resolver per endpoint, no lookup yet.
    EXPECT_EQ(m_factory->resolversMade(), 3);
    EXPECT_EQ(m_factory->script->totalLookups(), 0);
    EXPECT_EQ(endpoint->state(), SuiteServer::Unresolved);

    // Many threads asking for a few endpoints at once still get one object per endpoint.
    constexpr int kThreads = 8;
    std::vector<std::vector<std::shared_ptr<SuiteServer>>> seen(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            start.arrive_and_wait();
            // Every thread asks for the same four ports in the same order, so equal vectors mean
            // one object per port.
            for (int port = 0; port < 4; ++port) {
                seen[thread].push_back(
                    m_cache->getServer(serverAt("busy.test", static_cast<uint16_t>(9000 + port))));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto& endpoints : seen) {
        EXPECT_EQ(endpoints, seen.front());
    }
    // Three endpoints from the first part plus one per busy port; a duplicate made during the race
    // would raise this count.
    EXPECT_EQ(m_factory->resolversMade(), 3 + 4);
}

}  // namespace
}  // namespace Tavro
