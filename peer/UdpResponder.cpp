/*
 * Takes LOSS datagrams off the peer's UDP sockets, counts them in the shared LossTable and answers
 * stamped ones with RECV. Each responder thread polls its own socket and a wake descriptor, and
 * takes one datagram per readiness through UdpIntake. The intake's single lock keeps a take and
 * its count together, so a drain from a control session and the responders cannot interleave.
 * Sockets are registered before any thread runs and cleared only after all of them have ended.
 */
#include "peer/UdpResponder.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "peer/LossDatagram.h"
#include "peer/PeerSocket.h"

namespace Tavro::Peer {

void UdpIntake::addSocket(int fd)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_fds.push_back(fd);
}

bool UdpIntake::takeOne(int fd)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return takeOneLocked(fd);
}

void UdpIntake::drain()
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (int fd : m_fds) {
        // The loop has no body: each take happens in the condition, and the loop stops at the cap
        // or once nothing is queued.
        for (int taken = 0; taken < kMaxDrained && takeOneLocked(fd); ++taken) {
        }
    }
}

void UdpIntake::clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_fds.clear();
}

bool UdpIntake::takeOneLocked(int fd)
{
    char buffer[2048];
    SocketAddress from;
    from.length = sizeof from.storage;
    // MSG_DONTWAIT: when another thread took the datagram that poll announced, this returns at
    // once instead of blocking under the lock.
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, from.get(), &from.length);
    // EBADF counts as empty too, so a closed descriptor ends a drain.
    if (n < 0) {
        // Nothing queued; any other error (one an earlier answer left queued) is taken with this
        // call, and datagrams may still wait behind it.
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != EBADF;
    }
    // An empty datagram is consumed but neither counted nor answered.
    if (n > 0) {
        handle(fd, buffer, static_cast<std::size_t>(n), from.get(), from.length);
    }
    return true;
}

void UdpIntake::handle(int fd, const char* bytes, std::size_t length, const sockaddr* from,
                       socklen_t fromLength)
{
    auto datagram = parseLossDatagram(std::string_view(bytes, length));
    if (!datagram) {
        return;  // not ours, or garbage: no answer
    }
    // One reply goes out per entry that record returns: none answers nothing, and several answer
    // several times.
    auto deliveries =
        m_table.record(datagram->token, datagram->clientId, datagram->sequence, datagram->stamp.has_value());
    for (const LossCounts& counts : deliveries) {
        // Unstamped datagrams are counted by record but never answered.
        if (!datagram->stamp) {
            continue;
        }
        std::string reply = formatRecv(datagram->sequence, *datagram->stamp, counts);
        ::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, from, fromLength);
    }
}

void UdpResponder::run()
{
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // -1: wait without limit. On EINTR both revents stay 0, so the loop polls again.
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        // Any event on the wake descriptor, including hang-up or error, ends the thread.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        m_intake.takeOne(m_fd);
    }
}

}  // namespace Tavro::Peer
