#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "peer/LossTable.h"

namespace Tavro::Peer {

// Where the peer takes in its datagrams: its UDP sockets, and one lock under which a datagram is
// taken from a socket and counted. A "PLOSS" answer drains the sockets first, so it counts every
// datagram that had arrived when it was asked, however late the responder threads run.
class UdpIntake {
public:
    // A drain takes at most this many datagrams per socket, so a flood cannot hold an answer.
    static constexpr int kMaxDrained = 65536;

    explicit UdpIntake(LossTable& table) : m_table(table) {}

    // Before the responders and control sessions run.
    void addSocket(int fd);
    // Takes one queued datagram of fd, if there is one, counts it and answers it when it carries
    // a clock stamp; false when none was queued.
    bool takeOne(int fd);
    // Takes what is queued at every socket now.
    void drain();
    // Once the responders and control sessions have ended, before the sockets are closed.
    void clear();

private:
    bool takeOneLocked(int fd);
    void handle(int fd, const char* bytes, std::size_t length, const sockaddr* from, socklen_t fromLength);

    std::mutex m_lock;
    std::vector<int> m_fds;
    LossTable& m_table;
};

// Serves one UDP socket: counts "LOSS" datagrams and answers those that carry a clock stamp with
// a "RECV" datagram to their sender. Returns from run() once wakeFd becomes readable.
class UdpResponder {
public:
    UdpResponder(int fd, int wakeFd, UdpIntake& intake) : m_fd(fd), m_wakeFd(wakeFd), m_intake(intake) {}
    void run();

private:
    int m_fd;
    int m_wakeFd;
    UdpIntake& m_intake;
};

}  // namespace Tavro::Peer
