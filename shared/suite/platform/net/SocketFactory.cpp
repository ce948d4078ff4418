/*
 * Builds POSIX TCP and UDP sockets that all share the factory's one SocketApi, so passing a
 * replacement through the second constructor redirects every system call the created sockets make.
 * localInterfaceFor chains the other methods: it resolves the host, opens a UDP probe to it and
 * reads the interface information from that probe.
 */
#include "platform/net/SocketFactory.h"

#include "platform/net/Socket.h"
#include "platform/net/UDPSocket.h"

namespace Tavro {

namespace {

// Time-out handed to the probe socket in localInterfaceFor, used as its read and write time-out.
constexpr uint8_t kInterfaceProbeTimeoutSeconds = 3;

}  // namespace

ISocketFactory::~ISocketFactory() = default;

// A plain SocketApi, so every call goes straight to the system.
SocketFactory::SocketFactory() : m_socketApi(std::make_shared<Posix::SocketApi>()) {}

SocketFactory::SocketFactory(std::shared_ptr<Posix::SocketApi> socketApi) : m_socketApi(std::move(socketApi))
{
}

std::shared_ptr<ISocket> SocketFactory::createSocket(std::shared_ptr<ResolvedAddresses> destination,
                                                     uint16_t port, uint8_t timeoutSeconds,
                                                     int sendBufferSize, int receiveBufferSize)
{
    return std::make_shared<Posix::Socket>(m_socketApi, std::move(destination), port, timeoutSeconds,
                                           sendBufferSize, receiveBufferSize);
}

std::shared_ptr<ISocket> SocketFactory::createUdpSocket(std::shared_ptr<ResolvedAddresses> destination,
                                                        uint16_t port, uint8_t timeoutSeconds)
{
    return std::make_shared<Posix::UDPSocket>(m_socketApi, std::move(destination), port, timeoutSeconds);
}

std::shared_ptr<ISocket> SocketFactory::createSocketForDescriptor(int descriptor)
{
    // Wraps a descriptor opened elsewhere instead of opening a new connection.
    return std::make_shared<Posix::Socket>(m_socketApi, descriptor);
}

std::shared_ptr<INameResolver> SocketFactory::createNameResolver()
{
    return std::make_shared<Posix::NameResolver>();
}

LocalInterface SocketFactory::localInterfaceFor(const std::string& host, uint16_t port)
{
    std::shared_ptr<ResolvedAddresses> destination = createNameResolver()->resolve(host);
    // Connecting the UDP socket fixes the route; nothing is sent.
    std::shared_ptr<ISocket> probe = createUdpSocket(destination, port, kInterfaceProbeTimeoutSeconds);
    probe->open();
    return probe->interfaceInfo();
}

}  // namespace Tavro
