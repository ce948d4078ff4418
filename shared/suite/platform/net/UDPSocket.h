#pragma once

#include <sys/socket.h>

#include <chrono>

#include "platform/net/Socket.h"

namespace Tavro::Posix {

// A UDP socket that talks to one peer: writes go to it, and reads return only its datagrams
// (anything from another sender is dropped). Reads and writes time out after the constructor's
// time-out (0 means 3 seconds).
class UDPSocket : public Socket {
public:
    UDPSocket(std::shared_ptr<SocketApi> socketApi, std::shared_ptr<ResolvedAddresses> destination,
              uint16_t port, uint8_t timeoutSeconds);
    ~UDPSocket() override;

    Outcome<int> open() override;
    Outcome<int64_t> read(void* buffer, std::size_t length, bool allowEagain, bool useTransferFlags) override;
    Outcome<int64_t> write(const void* buffer, std::size_t length, bool allowEagain,
                           bool useTransferFlags) override;

private:
    bool isFromPeer(const sockaddr_storage& sender, socklen_t senderLength) const;
    // 0 once a datagram is waiting; EAGAIN when the deadline passes first; else the poll errno.
    int waitForDatagram(int fd, std::chrono::steady_clock::time_point deadline);

    sockaddr_storage m_peer;
    socklen_t m_peerLength = sizeof(sockaddr_storage);
};

}  // namespace Tavro::Posix
