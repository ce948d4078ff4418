/*
 * Gives socket tests three kinds of help: resolving a numeric host through the real name resolver,
 * opening and sending from UDP sockets on loopback, and SpySocketApi. SpySocketApi passes each
 * call to the base implementation and records call counts, flags, socket types and poll time-outs
 * under one mutex. Each intercepted call except close and shutdown goes through the private
 * failing(). That function first fires a one-shot action set by runBefore, then counts the call,
 * then says whether the failOn rule matches, setting errno when it does. The failure rule persists
 * across calls; the action runs at most once.
 */
#pragma once

// Helpers for the socket tests: numeric resolution, UDP peers, and a socket API that forwards to
// the real calls but can be told to fail one of them. The TCP listener lives in tests/support.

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
#include "support/LoopbackListener.h"

namespace Tavro::Testing {

inline std::shared_ptr<ResolvedAddresses> resolveNumeric(const std::string& host)
{
    Posix::NameResolver resolver;
    auto addresses = resolver.resolve(host);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // on failure the caller gets the null pointer back.
    EXPECT_NE(addresses, nullptr) << host;
    return addresses;
}

// A UDP socket of the test's own, bound to a loopback address.
inline Fd udpBound(const std::string& address = "127.0.0.1")
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    // Zero-initialised, so sin_port is 0 and bind chooses a free port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    // A two-second receive time-out keeps a test from hanging when an expected datagram never
    // arrives.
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
    // An ASSERT inside a void helper ends only this helper; the calling test goes on unless it
    // checks for fatal failures.
    ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
}

// Forwards every call to the real system call. One call can be made to fail: the call's name,
// optionally narrowed to one option name / fcntl command / ioctl request, with a chosen errno.
class SpySocketApi : public Posix::SocketApi {
public:
    // A default Failure has an empty call name, which no intercepted call uses, so nothing fails
    // until failOn is called.
    struct Failure {
        std::string call;    // "socket", "setsockopt", "getsockopt", "fcntl", "poll", "ioctl", ...
        long selector = -1;  // option name, fcntl command or ioctl request; -1 = any
        int error = EIO;
    };

    // Replaces any earlier rule; only one rule is held, and it applies to every later matching
    // call, not just the next one.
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
        // Replaces any action still pending.
        m_before = Before{call, selector, std::move(action)};
    }
    // Makes connect report EINPROGRESS even when loopback completed it at once, so that the
    // wait for the connection always runs.
    bool connectInProgress = false;

    // Calls made to fail are counted too, because failing() counts before it decides; close and
    // shutdown are counted through count() and never fail.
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
    // The time-out of every poll, in milliseconds, in order.
    std::vector<int> pollTimeouts() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_pollTimeouts;
    }
    std::vector<int> socketTypes() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_socketTypes;
    }

    int connect(int fd, const sockaddr* address, socklen_t length) override
    {
        // connect, socket, recv, send, poll and the other calls that pass -1 as selector can only
        // be matched by a rule whose selector is also -1.
        if (failing("connect", -1)) {
            return -1;
        }
        const int result = Posix::SocketApi::connect(fd, address, length);
        // A real error passes through untouched; only a success is turned into -1 with
        // EINPROGRESS.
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
            // The type is recorded before the failure check, so a socket call made to fail still
            // shows in socketTypes(); recv, send and poll record their arguments the same way.
            m_socketTypes.push_back(type);
        }
        return failing("socket", -1) ? -1 : Posix::SocketApi::socket(domain, type, protocol);
    }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override
    {
        // The option name is the selector, so one option can be made to fail while the others
        // pass.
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
        // The fcntl command is the selector.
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
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_pollTimeouts.push_back(timeout);
        }
        return failing("poll", -1) ? -1 : Posix::SocketApi::poll(descriptors, count, timeout);
    }
    ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* address,
                     socklen_t* addressLength) override
    {
        return failing("recvfrom", -1)
                   ? -1
                   : Posix::SocketApi::recvfrom(fd, buffer, length, flags, address, addressLength);
    }
    int vioctl(int fd, unsigned long request, va_list arguments) override
    {
        // ioctl arrives through vioctl with a va_list; the request number, cast to long, is the
        // selector.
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
    // The action is taken out, and m_before cleared, under the lock, but it runs after the lock is
    // released, so an action that calls back into this spy, such as a close, does not deadlock on
    // the non-recursive mutex.
    bool failing(const std::string& name, long selector)
    {
        std::function<void()> action;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // A pending action with selector -1 fires on any selector; otherwise the selectors
            // must be equal.
            const bool chosen = m_before.selector == -1 || m_before.selector == selector;
            if (m_before.action && m_before.call == name && chosen) {
                action = std::move(m_before.action);
                m_before = Before{};
            }
        }
        if (action) {
            action();
        }
        // The call is counted whether or not it then fails.
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_calls[name];
        if (m_failure.call == name && (m_failure.selector == -1 || m_failure.selector == selector)) {
            // errno is set only on the failure path, and the caller returns -1 without reaching
            // the system.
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

    // mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    Failure m_failure;
    Before m_before;
    std::map<std::string, int> m_calls;
    std::vector<int> m_recvFlags;
    std::vector<int> m_sendFlags;
    std::vector<int> m_socketTypes;
    std::vector<int> m_pollTimeouts;
};

}  // namespace Tavro::Testing
