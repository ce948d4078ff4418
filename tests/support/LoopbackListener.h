#pragma once

// TCP on loopback from the test's own side: an owned descriptor, a listener on an ephemeral port,
// and a listener that never answers a connection attempt.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace Tavro::Testing {

// An owned descriptor of the test's own side.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

inline uint16_t localPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// 127.0.0.1 at `port`.
inline sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

inline bool waitReadable(int fd, int millis)
{
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, millis) == 1;
}

// Writes all of it to a relay's side, unless `stop` is set or the other side went away first:
// a relay thread must end with its test even when nobody reads any more.
inline bool sendAllUnlessStopped(int fd, const char* data, std::size_t size, const std::atomic<bool>& stop)
{
    while (size > 0 && !stop) {
        pollfd watch{fd, POLLOUT, 0};
        if (::poll(&watch, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return size == 0;
}

// One line from a test server's client, read byte by byte so that nothing behind it is taken;
// empty when the connection ended first or `stopping()` turned true.
template <typename Stopping>
std::string readLineUnless(int fd, Stopping stopping)
{
    std::string line;
    char c = 0;
    while (!stopping()) {
        if (!waitReadable(fd, 20)) {
            continue;
        }
        if (::recv(fd, &c, 1, 0) != 1) {
            break;
        }
        line += c;
        if (c == '\n') {
            return line;
        }
    }
    return std::string();
}

// A TCP listener on a loopback address and an ephemeral port.
class Listener {
public:
    explicit Listener(const std::string& address = "127.0.0.1", int backlog = 16)
    {
        const bool v6 = address.find(':') != std::string::npos;
        // Close-on-exec, as every descriptor of the engine: a death test's child gets none of them.
        m_fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int reuse = 1;
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_storage local{};
        socklen_t length = 0;
        if (v6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(local);
            in6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
            length = sizeof in6;
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(local);
            in4.sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
            length = sizeof in4;
        }
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&local), length), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(m_fd.get(), backlog), 0);
        m_port = localPort(m_fd.get());
    }

    uint16_t port() const { return m_port; }
    int fd() const { return m_fd.get(); }

    // The next connection, or an empty Fd when none arrives in time. Fills the peer address.
    Fd accept(int millis = 2000, std::string* peerAddress = nullptr)
    {
        if (!waitReadable(m_fd.get(), millis)) {
            return Fd();
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        Fd accepted(::accept4(m_fd.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (peerAddress != nullptr) {
            char text[INET6_ADDRSTRLEN] = {0};
            if (peer.ss_family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(peer).sin_addr, text, sizeof text);
            } else {
                ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
            }
            *peerAddress = text;
        }
        return accepted;
    }

    void close() { m_fd.reset(); }

private:
    Fd m_fd;
    uint16_t m_port = 0;
};

// A listener on 127.0.0.1 whose backlog is full: its backlog of 0 holds one connection that is
// never accepted, so the handshake of every further connection attempt stays unanswered until the
// connecting side gives up. Connect time-outs without a host that drops packets.
class FullBacklogListener {
public:
    FullBacklogListener() : m_listener("127.0.0.1", 0), m_filler(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_listener.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_filler.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
            << std::strerror(errno);
    }

    uint16_t port() const { return m_listener.port(); }

private:
    Listener m_listener;
    Fd m_filler;
};

}  // namespace Tavro::Testing
