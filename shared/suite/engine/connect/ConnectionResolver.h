#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/Server.h"
#include "config/Stage.h"
#include "config/Suite.h"
#include "engine/connect/ConnectionChoice.h"
#include "engine/connect/ConnectionStrategy.h"
#include "engine/connect/ResolverCache.h"
#include "engine/connect/SuiteServer.h"
#include "platform/errors/Outcome.h"
#include "platform/net/ISocket.h"
#include "platform/net/SocketFactory.h"

namespace Tavro {

// A stage's way to an open socket: the strategy picks a server, the suite's cache gives its
// endpoint, the endpoint is resolved once, and a socket with the stage's settings is opened to the
// accepted address. Every call of nextServer, resolve, openTcpSocket and openUdpSocket asks the
// strategy once, so each advances a round-robin cursor: a caller that needs the address of the
// connection it opened takes Connection::address, never a second resolve.
//
// Threads: no mutable state of its own; the stage instances of a stage call one resolver at once.
// Every failure comes back in the outcome; nothing is thrown.
class ConnectionResolver {
public:
    struct Connection {
        std::shared_ptr<ISocket> socket;
        // The endpoint the socket was opened to (server()->server() is the chosen record).
        std::shared_ptr<SuiteServer> server;
        // Numeric text of the address the socket was opened to.
        std::string address;
    };

    // `cache` must not be empty. Of the suite configuration only the bind choice is used; of the
    // stage configuration the network time-out, buffer sizes and transfer flags.
    ConnectionResolver(std::shared_ptr<ResolverCache> cache, const Config::Suite& suiteConfig,
                       const Config::Stage& stageConfig, std::shared_ptr<ISocketFactory> socketFactory,
                       std::shared_ptr<ConnectionStrategy> strategy);
    // Shares the cache, socket factory and strategy object (so its cursor) with `other`.
    ConnectionResolver(const ConnectionResolver& other, const Config::Stage& stageConfig);

    // The strategy's choice, unchanged.
    ConnectionChoice nextServer();
    // Numeric text of the accepted address of the chosen endpoint.
    Outcome<std::string> resolve();
    // A connected TCP socket. An empty `socketFactory` is set to the resolver's own first.
    Outcome<Connection> openTcpSocket(std::shared_ptr<ISocketFactory>& socketFactory);
    // An open UDP socket to `port`, or to the server's own port when `port` is 0.
    Outcome<Connection> openUdpSocket(uint8_t timeoutSeconds, std::shared_ptr<ISocketFactory>& socketFactory,
                                      uint16_t port);

    void setServer(const Server& server);
    void setServers(const std::vector<Server>& servers);

private:
    struct Endpoint {
        Server server;
        std::shared_ptr<SuiteServer> suiteServer;
        std::shared_ptr<ResolvedAddresses> addresses;
    };

    Outcome<Endpoint> reachEndpoint();
    Outcome<Connection> openSocket(bool tcp, uint8_t udpTimeoutSeconds,
                                   std::shared_ptr<ISocketFactory>& socketFactory, uint16_t udpPort);

    std::shared_ptr<ResolverCache> m_cache;
    Config::Suite m_suiteConfig;
    Config::Stage m_stageConfig;
    std::shared_ptr<ISocketFactory> m_socketFactory;
    std::shared_ptr<ConnectionStrategy> m_strategy;
};

}  // namespace Tavro
