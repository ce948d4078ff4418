#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/ISocket.h"
#include "platform/net/LocalInterface.h"
#include "platform/net/NameResolver.h"
#include "platform/net/ResolvedAddresses.h"
#include "platform/net/SocketApi.h"

namespace Tavro {

// Where the engine gets its sockets and resolvers, so the platform can be replaced in one place.
class ISocketFactory {
public:
    virtual std::shared_ptr<ISocket> createSocket(std::shared_ptr<ResolvedAddresses> destination,
                                                  uint16_t port, uint8_t timeoutSeconds, int sendBufferSize,
                                                  int receiveBufferSize) = 0;
    virtual std::shared_ptr<ISocket> createUdpSocket(std::shared_ptr<ResolvedAddresses> destination,
                                                     uint16_t port, uint8_t timeoutSeconds) = 0;
    virtual std::shared_ptr<ISocket> createSocketForDescriptor(int descriptor) = 0;
    virtual std::shared_ptr<INameResolver> createNameResolver() = 0;
    // The local address, interface name and hardware address of the route to host.
    virtual LocalInterface localInterfaceFor(const std::string& host, uint16_t port) = 0;
    virtual ~ISocketFactory();
};

// Makes POSIX sockets that share one system-call object. Holds no mutable state.
class SocketFactory : public ISocketFactory {
public:
    SocketFactory();
    explicit SocketFactory(std::shared_ptr<Posix::SocketApi> socketApi);

    std::shared_ptr<ISocket> createSocket(std::shared_ptr<ResolvedAddresses> destination, uint16_t port,
                                          uint8_t timeoutSeconds, int sendBufferSize,
                                          int receiveBufferSize) override;
    std::shared_ptr<ISocket> createUdpSocket(std::shared_ptr<ResolvedAddresses> destination, uint16_t port,
                                             uint8_t timeoutSeconds) override;
    std::shared_ptr<ISocket> createSocketForDescriptor(int descriptor) override;
    std::shared_ptr<INameResolver> createNameResolver() override;
    LocalInterface localInterfaceFor(const std::string& host, uint16_t port) override;

private:
    std::shared_ptr<Posix::SocketApi> m_socketApi;
};

}  // namespace Tavro
