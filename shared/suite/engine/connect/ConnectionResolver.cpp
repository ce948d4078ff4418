/*
 * Turns a strategy's server choice into a resolved endpoint and, on request, an open TCP or UDP
 * socket. reachEndpoint is the shared path: one strategy call, a cache lookup of the chosen
 * server's endpoint, its resolution, then its address set. resolve and openSocket both start with
 * it, so each consumes one strategy choice. Failures along the way come back as the outcome's
 * error.
 */
#include "engine/connect/ConnectionResolver.h"

namespace Tavro {

namespace {

// Why an endpoint cannot be used: its last recorded failure. An endpoint that resolved but holds
// no usable address has no failure recorded, and must still not come back as "no error".
Error resolutionError(const SuiteServer& endpoint)
{
    const std::shared_ptr<AddressResolutionReport::ReportEntry> last = endpoint.report().lastEntry();
    // Only a last entry that is itself an error is passed on; an older failure followed by a
    // non-error entry is not looked at.
    if (last && last->error.isError()) {
        return last->error;
    }
    return Error(ErrorCode::NoAddress, "Empty resolution report");
}

}  // namespace

ConnectionResolver::ConnectionResolver(std::shared_ptr<ResolverCache> cache, const Config::Suite& suiteConfig,
                                       const Config::Stage& stageConfig,
                                       std::shared_ptr<ISocketFactory> socketFactory,
                                       std::shared_ptr<ConnectionStrategy> strategy)
    : m_cache(std::move(cache)),
      m_suiteConfig(suiteConfig),
      m_stageConfig(stageConfig),
      m_socketFactory(std::move(socketFactory)),
      m_strategy(std::move(strategy))
{
}

// The suite configuration is copied from other; only the stage settings used when opening sockets
// change.
ConnectionResolver::ConnectionResolver(const ConnectionResolver& other, const Config::Stage& stageConfig)
    : m_cache(other.m_cache),
      m_suiteConfig(other.m_suiteConfig),
      m_stageConfig(stageConfig),
      m_socketFactory(other.m_socketFactory),
      m_strategy(other.m_strategy)
{
}

ConnectionChoice ConnectionResolver::nextServer()
{
    return m_strategy->nextServer();
}

Outcome<ConnectionResolver::Endpoint> ConnectionResolver::reachEndpoint()
{
    const ConnectionChoice choice = m_strategy->nextServer();
    // A refusal stops before any cache lookup or resolution, and its error is passed on unchanged,
    // e.g. NoServers for an empty list.
    if (!choice.ok) {
        return Outcome<Endpoint>::failure(choice.error);
    }
    std::shared_ptr<SuiteServer> endpoint = m_cache->getServer(choice.server);
    // Any state other than Resolved counts as failure, reported as the endpoint's last recorded
    // failure.
    if (endpoint->resolve() != SuiteServer::Resolved) {
        return Outcome<Endpoint>::failure(resolutionError(*endpoint));
    }
    std::shared_ptr<ResolvedAddresses> addresses = endpoint->addresses();
    // Resolved but holding no address set is reported the same way, so it never reads as success.
    if (!addresses) {
        return Outcome<Endpoint>::failure(resolutionError(*endpoint));
    }
    return Outcome<Endpoint>::success(Endpoint{choice.server, std::move(endpoint), std::move(addresses)});
}

Outcome<std::string> ConnectionResolver::resolve()
{
    const Outcome<Endpoint> endpoint = reachEndpoint();
    if (!endpoint.ok) {
        return Outcome<std::string>::failure(endpoint.error);
    }
    return endpoint.value.addresses->currentText();
}

Outcome<ConnectionResolver::Connection> ConnectionResolver::openTcpSocket(
    std::shared_ptr<ISocketFactory>& socketFactory)
{
    // TCP uses the server's own port and no UDP time-out, so both are passed as 0.
    return openSocket(true, 0, socketFactory, 0);
}

Outcome<ConnectionResolver::Connection> ConnectionResolver::openUdpSocket(
    uint8_t timeoutSeconds, std::shared_ptr<ISocketFactory>& socketFactory, uint16_t port)
{
    return openSocket(false, timeoutSeconds, socketFactory, port);
}

Outcome<ConnectionResolver::Connection> ConnectionResolver::openSocket(
    bool tcp, uint8_t udpTimeoutSeconds, std::shared_ptr<ISocketFactory>& socketFactory, uint16_t udpPort)
{
    // The fallback is written into the caller's pointer, so the caller sees which factory was
    // used.
    if (!socketFactory) {
        socketFactory = m_socketFactory;
    }
    const Outcome<Endpoint> reached = reachEndpoint();
    if (!reached.ok) {
        return Outcome<Connection>::failure(reached.error);
    }
    const Endpoint& endpoint = reached.value;
    // An address set with no current entry fails here, before any socket is created.
    if (endpoint.addresses->current() == nullptr) {
        return Outcome<Connection>::failure(resolutionError(*endpoint.suiteServer));
    }

    std::shared_ptr<ISocket> socket;
    // With both the given and the resolver's factory empty, socket stays empty and the call fails
    // with SocketOpenFailed below.
    if (socketFactory) {
        // TCP gets the stage's network time-out and buffer sizes; UDP gets only the caller's
        // time-out, and udpPort 0 falls back to the server's port, e.g. server port 5201 is
        // dialled.
        socket =
            tcp ? socketFactory->createSocket(endpoint.addresses, endpoint.server.port,
                                              m_stageConfig.networkTimeout, m_stageConfig.sendBufferSizeBytes,
                                              m_stageConfig.recvBufferSizeBytes)
                : socketFactory->createUdpSocket(
                      endpoint.addresses, udpPort != 0 ? udpPort : endpoint.server.port, udpTimeoutSeconds);
    }
    if (!socket) {
        return Outcome<Connection>::failure(Error(ErrorCode::SocketOpenFailed, "Cannot create socket."));
    }
    // Transfer flags and local binding are set before open so they are in place when the socket
    // opens.
    socket->setTransferFlags(m_stageConfig.transferFlags);
    socket->setLocalBinding(m_suiteConfig.bindSpec());
    const Outcome<int> opened = socket->open();
    // The open error is kept as the cause inside the SocketOpenFailed error, and the message tells
    // TCP from UDP.
    if (!opened.ok) {
        return Outcome<Connection>::failure(Error(ErrorCode::SocketOpenFailed,
                                                  tcp ? "Cannot open socket" : "Cannot open udp socket",
                                                  opened.error));
    }
    // Taken from the opened socket, so the caller learns the address used without a second
    // resolve, which would advance the strategy again.
    std::string address = socket->destinationText();
    return Outcome<Connection>::success(
        Connection{std::move(socket), endpoint.suiteServer, std::move(address)});
}

void ConnectionResolver::setServer(const Server& server)
{
    // Replaces the list of the strategy object, which every resolver copied from this one shares.
    m_strategy->setServer(server);
}

void ConnectionResolver::setServers(const std::vector<Server>& servers)
{
    m_strategy->setServers(servers);
}

}  // namespace Tavro
