#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "peer/LossTable.h"

namespace Tavro::Peer {

// Serves one UDP socket: counts "LOSS" datagrams and answers those that carry a clock stamp with
// a "RECV" datagram to their sender. Returns from run() once wakeFd becomes readable.
class UdpResponder {
public:
    UdpResponder(int fd, int wakeFd, LossTable& table) : m_fd(fd), m_wakeFd(wakeFd), m_table(table) {}
    void run();

private:
    void handle(const char* bytes, std::size_t length, const sockaddr* from, socklen_t fromLength);

    int m_fd;
    int m_wakeFd;
    LossTable& m_table;
};

}  // namespace Tavro::Peer
