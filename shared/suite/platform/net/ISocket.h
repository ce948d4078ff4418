#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors/Outcome.h"
#include "platform/net/BindSpec.h"
#include "platform/net/LocalInterface.h"

namespace Tavro {

// Room for the kernel's TCP statistics of a connection.
constexpr std::size_t kTcpInfoBufferSize = 200;
using TcpInfoBuffer = std::array<uint8_t, kTcpInfoBufferSize>;

// A TCP or UDP connection of the engine.
class ISocket {
public:
    virtual ~ISocket();

    // Numeric text of the destination's current address; empty without a destination.
    virtual std::string destinationText() = 0;
    virtual uint16_t port() = 0;
    virtual bool isOpen() = 0;
    virtual bool isConnected() = 0;
    virtual Outcome<int> open() = 0;
    // One receive call. A receive time-out counts as 0 bytes when allowEagain is set.
    virtual Outcome<int64_t> read(void* buffer, std::size_t length, bool allowEagain,
                                  bool useTransferFlags) = 0;
    virtual Outcome<int64_t> readInto(std::vector<uint8_t>& bytes, bool allowEagain, bool useTransferFlags);
    // One send call.
    virtual Outcome<int64_t> write(const void* buffer, std::size_t length, bool allowEagain,
                                   bool useTransferFlags) = 0;
    virtual Outcome<int64_t> writeString(const std::string& text, bool allowEagain);
    virtual Outcome<int64_t> writeBytes(const std::vector<uint8_t>& bytes, bool allowEagain);
    virtual LocalInterface interfaceInfo();
    // Takes effect at the next open.
    virtual void setLocalBinding(const BindSpec& binding);
    virtual void setTransferFlags(uint8_t flags);
    // May be called from another thread while a read or write is blocked on the socket.
    virtual void close() = 0;
    virtual int descriptor() = 0;
    virtual bool readTcpInfo(TcpInfoBuffer& buffer);

    const BindSpec& localBinding() const { return m_localBinding; }
    uint8_t transferFlags() const { return m_transferFlags; }

protected:
    BindSpec m_localBinding;
    uint8_t m_transferFlags = 0;
};

}  // namespace Tavro
