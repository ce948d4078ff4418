/*
 * Implements the single-peer UDP socket on top of Socket's descriptor handling. open creates a
 * datagram socket, binds it locally, records the peer address from the destination's current
 * address and sets the time-outs. write sends to that recorded peer. read receives with recvfrom
 * and filters by sender through isFromPeer, using waitForDatagram so that retries stay within one
 * overall deadline. Each read and write holds a DescriptorUse for the whole call, and failures
 * that occur while m_closing is set are returned without a warning.
 */
#include "platform/net/UDPSocket.h"

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/log/Logger.h"

namespace Tavro::Posix {

UDPSocket::UDPSocket(std::shared_ptr<SocketApi> socketApi, std::shared_ptr<ResolvedAddresses> destination,
                     uint16_t port, uint8_t timeoutSeconds)
    : Socket(std::move(socketApi), std::move(destination), port, timeoutSeconds, -1, -1)
{
    // Until open fills it, the family is 0, so isFromPeer returns false for every sender.
    std::memset(&m_peer, 0, sizeof m_peer);
}

UDPSocket::~UDPSocket() = default;

Outcome<int> UDPSocket::open()
{
    if (const Outcome<int> ready = checkCanOpen(); !ready.ok) {
        return ready;
    }

    // Held across the whole open, so a close racing with it cannot release the descriptor until
    // open returns.
    DescriptorUse use(*this);
    const int fd = m_socketApi->socket(m_destination->current()->ai_family, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        const Error error = Error::fromErrno();
        TAVRO_LOG(LogLevel::Warning, "Error opening UDP socket -- %s", error.message.c_str());
        return Outcome<int>::failure(error);
    }
    if (!adoptDescriptor(fd)) {
        return failOpenIfClosed();
    }
    const Outcome<int> bound = bindLocal(fd);
    if (!bound.ok) {
        bound.error.logWarning("Bind failed");
        return bound;
    }
    // The peer takes m_port; its length comes from ai_addrlen, so an IPv4 peer is sent with the
    // sockaddr_in length rather than sizeof(sockaddr_storage).
    m_peer = m_destination->currentSockaddr(m_port);
    m_peerLength = static_cast<socklen_t>(m_destination->current()->ai_addrlen);
    // Every blocking read needs a time-out; the packet-loss stages rely on it.
    const Outcome<int> timeouts = applyTimeouts(fd);
    // A close that arrived while the time-outs were being set turns a successful open into the
    // closed failure; a failed applyTimeouts result is returned unchanged.
    if (timeouts.ok && m_closing.load()) {
        return failOpenIfClosed();
    }
    return timeouts;
}

bool UDPSocket::isFromPeer(const sockaddr_storage& sender, socklen_t senderLength) const
{
    if (sender.ss_family != m_peer.ss_family) {
        return false;
    }
    // The length check keeps the cast from reading bytes recvfrom did not fill; a shorter address,
    // or any other family, counts as not from the peer.
    if (sender.ss_family == AF_INET && senderLength >= sizeof(sockaddr_in)) {
        const auto& from = reinterpret_cast<const sockaddr_in&>(sender);
        const auto& peer = reinterpret_cast<const sockaddr_in&>(m_peer);
        // Port and address are compared as stored, in network byte order; for IPv6 the scope id
        // and flow info play no part.
        return from.sin_port == peer.sin_port && from.sin_addr.s_addr == peer.sin_addr.s_addr;
    }
    if (sender.ss_family == AF_INET6 && senderLength >= sizeof(sockaddr_in6)) {
        const auto& from = reinterpret_cast<const sockaddr_in6&>(sender);
        const auto& peer = reinterpret_cast<const sockaddr_in6&>(m_peer);
        return from.sin6_port == peer.sin6_port &&
               std::memcmp(&from.sin6_addr, &peer.sin6_addr, sizeof from.sin6_addr) == 0;
    }
    return false;
}

int UDPSocket::waitForDatagram(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Rounded up so that time left below a millisecond still polls for 1 ms instead of 0: 2.3
        // ms left gives a 3 ms poll.
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            return EAGAIN;
        }
        pollfd watch{fd, POLLIN, 0};
        const int ready = m_socketApi->poll(&watch, 1, static_cast<int>(remaining.count()));
        if (ready > 0) {
            return 0;
        }
        if (ready == 0) {
            return EAGAIN;
        }
        // EINTR restarts the wait with whatever time is then left.
        if (errno != EINTR) {
            return errno;
        }
    }
}

// The transfer-flag argument is ignored here; recvfrom is always called with flags 0.
Outcome<int64_t> UDPSocket::read(void* buffer, std::size_t length, bool allowEagain, bool)
{
    DescriptorUse use(*this);
    if (use.fd() < 0) {
        if (!m_closing.load()) {
            TAVRO_LOG(LogLevel::Warning, "Cannot read from uninitialized socket.");
        }
        return Outcome<int64_t>::failure(
            Error(ErrorCode::SocketNotOpen, "Cannot read from uninitialized socket."));
    }

    // Datagrams from other senders are dropped; they do not extend the time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds());
    int readErrno = 0;
    // The first receive goes straight to recvfrom and relies on the receive time-out set by open;
    // only retries after a dropped datagram wait through poll.
    for (bool first = true;; first = false) {
        // After a dropped datagram the next receive may only wait for what is left of the
        // time-out, not for a whole receive time-out of its own.
        if (!first) {
            readErrno = waitForDatagram(use.fd(), deadline);
            if (readErrno != 0) {
                break;
            }
        }
        sockaddr_storage sender;
        // Reset on every pass, because senderLength must start at the full buffer size for each
        // recvfrom.
        std::memset(&sender, 0, sizeof sender);
        socklen_t senderLength = sizeof sender;
        // A datagram longer than length is cut to length and the rest is discarded by the kernel.
        const ssize_t received = m_socketApi->recvfrom(use.fd(), buffer, length, 0,
                                                       reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) {
            readErrno = errno;
            break;
        }
        if (isFromPeer(sender, senderLength)) {
            return Outcome<int64_t>::success(received);
        }
        if (m_closing.load()) {
            // Closed under the read: nothing more will arrive.
            return Outcome<int64_t>::success(0);
        }
    }

    const Error error = Error::fromErrnoValue(readErrno);
    // EAGAIN covers both a receive time-out in recvfrom and a deadline reached in waitForDatagram;
    // with allowEagain either one reads as 0 bytes.
    if (readErrno == EAGAIN && allowEagain) {
        TAVRO_LOG(LogLevel::Warning, "Received EAGAIN, not counting as error.");
        return Outcome<int64_t>::success(0);
    }
    if (!m_closing.load()) {
        TAVRO_LOG(LogLevel::Warning, "recvfrom failed: %s", error.message.c_str());
    }
    return Outcome<int64_t>::failure(error);
}

Outcome<int64_t> UDPSocket::write(const void* buffer, std::size_t length, bool allowEagain, bool)
{
    DescriptorUse use(*this);
    if (use.fd() < 0) {
        if (!m_closing.load()) {
            TAVRO_LOG(LogLevel::Warning, "Cannot write to uninitialized socket.");
        }
        return Outcome<int64_t>::failure(
            Error(ErrorCode::SocketNotOpen, "Cannot write to uninitialized socket."));
    }
    // Each call sends one datagram to the recorded peer; with length 0 an empty datagram is sent
    // and 0 returned.
    const ssize_t sent = m_socketApi->sendto(use.fd(), buffer, length, 0,
                                             reinterpret_cast<const sockaddr*>(&m_peer), m_peerLength);
    if (sent >= 0) {
        return Outcome<int64_t>::success(sent);
    }
    const int writeErrno = errno;
    const Error error = Error::fromErrnoValue(writeErrno);
    if (writeErrno == EAGAIN && allowEagain) {
        TAVRO_LOG(LogLevel::Warning, "Received EAGAIN, not counting as error.");
        return Outcome<int64_t>::success(0);
    }
    if (!m_closing.load()) {
        TAVRO_LOG(LogLevel::Warning, "sendto failed: %s", error.message.c_str());
    }
    return Outcome<int64_t>::failure(error);
}

}  // namespace Tavro::Posix
