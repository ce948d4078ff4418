/*
 * Turns listen addresses from text into socket addresses and back, and wraps the blocking socket
 * calls that the peer's connections make. parseListenAddress splits the host from the port, checks
 * the port, and resolves through getaddrinfo, which takes only numeric hosts except "localhost".
 * hostText, portOf and endpointText format an address again. sendAll and setTimeouts keep writes
 * whole and bounded in time, and OwnedSocket puts shutdown and close under one lock, so that a
 * second thread can wake a blocked owner without racing the close.
 */
#include "peer/PeerSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace Tavro::Peer {

bool parseListenAddress(const std::string& text, SocketAddress& out, std::string& error)
{
    std::string host;
    std::string port;
    // Bracket form: "[::1]:8080" gives host "::1" and port "8080". A missing ']', or anything but
    // ':' right after it, is refused.
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "expected [address]:port in " + text;
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits, so ":8080" gives an empty host, which AI_PASSIVE resolves to the
        // wildcard address.
        auto colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "expected host:port in " + text;
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned portNumber = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    // from_chars refuses an empty text or a sign, the end check refuses trailing bytes as in
    // "80x", and the cap refuses "70000".
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portNumber > 65535) {
        error = "invalid port in " + text;
        return false;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV: the port text is never looked up as a service name.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (host != "localhost") {
        hints.ai_flags |= AI_NUMERICHOST;  // a test server has no business with name servers
    }
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve " + text + ": " + gai_strerror(rc);
        return false;
    }
    // Only the first result is kept. For "localhost" with AF_UNSPEC it may be either family, in
    // the resolver's order.
    std::memcpy(&out.storage, found->ai_addr, found->ai_addrlen);
    out.length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

std::string hostText(const SocketAddress& address)
{
    // Zero-filled, so an address of any other family gives an empty text.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address.family() == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    return text;
}

std::uint16_t portOf(const SocketAddress& address)
{
    if (address.family() == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
    }
    if (address.family() == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
    }
    // Neither IPv4 nor IPv6: no port.
    return 0;
}

std::string endpointText(const SocketAddress& address)
{
    std::string host = hostText(address);
    // Brackets keep the port's colon apart from the colons of the address: "[::1]:8080".
    if (address.family() == AF_INET6) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(portOf(address));
}

std::string errorText(int error)
{
    char buffer[256] = {};
    // The GNU form returns the text, which may or may not live in the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

bool sendAll(int fd, const void* data, std::size_t length)
{
    auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL: a closed peer gives EPIPE here instead of a SIGPIPE to the process.
        ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0) {
            // Only an interrupted call is retried. Any other error, including a send time-out's
            // EAGAIN, ends with false.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

void setTimeouts(int fd, int receiveMs, int sendMs)
{
    auto timeval = [](int milliseconds) {
        ::timeval timeout{};
        // 1500 ms gives tv_sec 1 and tv_usec 500000. 0 ms gives a zero timeval, which the socket
        // takes as no time-out.
        timeout.tv_sec = milliseconds / 1000;
        timeout.tv_usec = (milliseconds % 1000) * 1000;
        return timeout;
    };
    ::timeval receive = timeval(receiveMs);
    ::timeval send = timeval(sendMs);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

void OwnedSocket::shutdown()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // shutdown keeps the descriptor number valid, so the owner's blocked recv or send returns
    // instead of touching a reused number. The lock stops close() from running between the check
    // and the call.
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
    }
}

void OwnedSocket::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        // -1 turns a second close(), a later shutdown() and the destructor's close into no-ops.
        m_fd = -1;
    }
}

}  // namespace Tavro::Peer
