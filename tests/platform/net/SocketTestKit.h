#pragma once

// Helpers for the socket tests: a listening peer on loopback, numeric resolution, and a socket
// API that forwards to the real calls but can be told to fail one of them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/NameResolver.h"
#include "platform/net/ResolvedAddresses.h"
#include "platform/net/SocketApi.h"

namespace Tavro::Testing {

inline std::shared_ptr<ResolvedAddresses> resolveNumeric(const std::string& host)
{
    Posix::NameResolver resolver;
    auto addresses = resolver.resolve(host);
    EXPECT_NE(addresses, nullptr) << host;
    return addresses;
}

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

inline bool waitReadable(int fd, int millis)
{
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, millis) == 1;
}

// A TCP listener on a loopback address and an ephemeral port.
class Listener {
public:
    explicit Listener(const std::string& address = "127.0.0.1", int backlog = 16)
    {
        const bool v6 = address.find(':') != std::string::npos;
        m_fd.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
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
        Fd accepted(::accept(m_fd.get(), reinterpret_cast<sockaddr*>(&peer), &length));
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

// A UDP socket of the test's own, bound to a loopback address.
inline Fd udpBound(const std::string& address = "127.0.0.1")
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    const timeval timeout{2, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline void sendUdpTo(int fd, uint16_t port, const std::string& text,
                      const std::string& address = "127.0.0.1")
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
}

// Forwards every call to the real system call. One call can be made to fail: the call's name,
// optionally narrowed to one option name / fcntl command / ioctl request, with a chosen errno.
class SpySocketApi : public Posix::SocketApi {
public:
    struct Failure {
        std::string call;    // "socket", "setsockopt", "getsockopt", "fcntl", "poll", "ioctl", ...
        long selector = -1;  // option name, fcntl command or ioctl request; -1 = any
        int error = EIO;
    };

    void failOn(const std::string& call, long selector, int error)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_failure = Failure{call, selector, error};
    }
    // Runs an action once, just before the chosen call reaches the system (for instance a close
    // "from another thread" at an exact point of an open).
    void runBefore(const std::string& call, long selector, std::function<void()> action)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_before = Before{call, selector, std::move(action)};
    }
    // Makes connect report EINPROGRESS even when loopback completed it at once, so that the
    // wait for the connection always runs.
    bool connectInProgress = false;

    int calls(const std::string& name) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_calls.find(name);
        return found == m_calls.end() ? 0 : found->second;
    }
    std::vector<int> recvFlags() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_recvFlags;
    }
    std::vector<int> sendFlags() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sendFlags;
    }
    std::vector<int> socketTypes() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_socketTypes;
    }

    int connect(int fd, const sockaddr* address, socklen_t length) override
    {
        if (failing("connect", -1)) {
            return -1;
        }
        const int result = Posix::SocketApi::connect(fd, address, length);
        if (result == 0 && connectInProgress) {
            errno = EINPROGRESS;
            return -1;
        }
        return result;
    }
    int socket(int domain, int type, int protocol) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_socketTypes.push_back(type);
        }
        return failing("socket", -1) ? -1 : Posix::SocketApi::socket(domain, type, protocol);
    }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override
    {
        return failing("setsockopt", name) ? -1
                                           : Posix::SocketApi::setsockopt(fd, level, name, value, length);
    }
    int getsockopt(int fd, int level, int name, void* value, socklen_t* length) override
    {
        return failing("getsockopt", name) ? -1
                                           : Posix::SocketApi::getsockopt(fd, level, name, value, length);
    }
    int close(int fd) override
    {
        count("close");
        return Posix::SocketApi::close(fd);
    }
    int fcntl(int fd, int command, int argument) override
    {
        return failing("fcntl", command) ? -1 : Posix::SocketApi::fcntl(fd, command, argument);
    }
    ssize_t recv(int fd, void* buffer, size_t length, int flags) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_recvFlags.push_back(flags);
        }
        return failing("recv", -1) ? -1 : Posix::SocketApi::recv(fd, buffer, length, flags);
    }
    ssize_t send(int fd, const void* buffer, size_t length, int flags) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_sendFlags.push_back(flags);
        }
        return failing("send", -1) ? -1 : Posix::SocketApi::send(fd, buffer, length, flags);
    }
    int getsockname(int fd, sockaddr* address, socklen_t* length) override
    {
        return failing("getsockname", -1) ? -1 : Posix::SocketApi::getsockname(fd, address, length);
    }
    int poll(pollfd* descriptors, nfds_t count, int timeout) override
    {
        return failing("poll", -1) ? -1 : Posix::SocketApi::poll(descriptors, count, timeout);
    }
    int vioctl(int fd, unsigned long request, va_list arguments) override
    {
        return failing("ioctl", static_cast<long>(request))
                   ? -1
                   : Posix::SocketApi::vioctl(fd, request, arguments);
    }
    int shutdown(int fd, int how) override
    {
        count("shutdown");
        return Posix::SocketApi::shutdown(fd, how);
    }
    int getifaddrs(ifaddrs** list) override
    {
        return failing("getifaddrs", -1) ? -1 : Posix::SocketApi::getifaddrs(list);
    }

private:
    void count(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_calls[name];
    }
    bool failing(const std::string& name, long selector)
    {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            const bool chosen = m_before.selector == -1 || m_before.selector == selector;
            if (m_before.action && m_before.call == name && chosen) {
                action = std::move(m_before.action);
                m_before = Before{};
            }
        }
        if (action) {
            action();
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_calls[name];
        if (m_failure.call == name && (m_failure.selector == -1 || m_failure.selector == selector)) {
            errno = m_failure.error;
            return true;
        }
        return false;
    }

    struct Before {
        std::string call;
        long selector = -1;
        std::function<void()> action;
    };

    mutable std::mutex m_mutex;
    Failure m_failure;
    Before m_before;
    std::map<std::string, int> m_calls;
    std::vector<int> m_recvFlags;
    std::vector<int> m_sendFlags;
    std::vector<int> m_socketTypes;
};

}  // namespace Tavro::Testing
