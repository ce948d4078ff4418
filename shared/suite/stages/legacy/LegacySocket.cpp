/*
 * Handles the raw socket of the download. connectWithTimeout opens a non-blocking socket to the
 * resolver's current address and waits with poll until the connect timeout. It then checks
 * SO_ERROR, switches back to blocking mode and sets a receive timeout from the time left. readLine
 * and sendText then exchange text through SocketApi, retrying interrupted calls. Each failure
 * returns -1 with errno set to the cause, after closing any descriptor opened on the way.
 */
#include "stages/legacy/LegacySocket.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/errors/Error.h"
#include "platform/log/Logger.h"
#include "platform/net/NameResolver.h"

namespace Tavro::Http {

namespace {

// Closes a descriptor that failed on the way, keeping the errno that tells why.
int closeFailed(int fd, Posix::SocketApi& api)
{
    // Closing may overwrite errno, which the caller reads to report the failure.
    const int saved = errno;
    api.close(fd);
    errno = saved;
    return -1;
}

}  // namespace

int setBlocking(int fd, bool blocking, Posix::SocketApi& api)
{
    const int flags = api.fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        TAVRO_LOG(LogLevel::Warning, "cannot get socket flags (%s)", systemErrorText(errno).c_str());
        return -1;
    }
    // Only the O_NONBLOCK bit changes; the other flags are kept.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (api.fcntl(fd, F_SETFL, wanted) < 0) {
        TAVRO_LOG(LogLevel::Warning, "cannot set socket flags (%s)", systemErrorText(errno).c_str());
        return -1;
    }
    return 0;
}

timeval receiveTimeoutFor(std::int64_t remainingMicros)
{
    // The timeout never falls below kLegacyMinReceiveTimeoutMicros; when it is above that, 2500000
    // µs gives 2 s and 500000 µs.
    const std::int64_t micros = std::max<std::int64_t>(remainingMicros, kLegacyMinReceiveTimeoutMicros);
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    return value;
}

int connectWithTimeout(const std::shared_ptr<ResolvedAddresses>& addresses, std::uint16_t port,
                       Posix::SocketApi& api, ISystemClock& clock)
{
    const addrinfo* address = addresses ? addresses->current() : nullptr;
    if (address == nullptr) {
        TAVRO_LOG(LogLevel::Info, "%s", "cannot connect, no address available");
        // Sets errno so the caller can report why, as it does for every other failure.
        errno = EDESTADDRREQ;
        return -1;
    }
    const int fd = api.socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
        TAVRO_LOG(LogLevel::Warning, "cannot create socket to (%s)", systemErrorText(errno).c_str());
        return -1;
    }
    // In non-blocking mode, connect returns at once, so the wait below can hold to the deadline.
    if (setBlocking(fd, false, api) != 0) {
        return closeFailed(fd, api);
    }
    TAVRO_LOG(LogLevel::Info, "connecting to port %d", static_cast<int>(port));

    // Uses the monotonic clock, so changes to the time of day do not move the deadline.
    const std::int64_t deadline = clock.monotonicMicros() + std::int64_t{kLegacyConnectTimeoutMs} * 1000;
    const sockaddr_storage destination = addresses->currentSockaddr(port);
    // EINPROGRESS and EINTR mean the connection is still under way; the poll below decides the
    // outcome.
    if (api.connect(fd, reinterpret_cast<const sockaddr*>(&destination), address->ai_addrlen) != 0 &&
        errno != EINPROGRESS && errno != EINTR) {
        TAVRO_LOG(LogLevel::Info, "cannot connect (%s)", systemErrorText(errno).c_str());
        return closeFailed(fd, api);
    }

    // poll rather than select: a descriptor number above FD_SETSIZE must not write past an fd_set.
    TAVRO_LOG(LogLevel::Info, "%s", "waiting for connection");
    std::int64_t remaining = deadline - clock.monotonicMicros();
    int ready = 0;
    for (;;) {
        pollfd entry{fd, POLLOUT, 0};
        // A deadline already passed gives a 0 ms poll, which only checks the current state.
        const int waitMs = static_cast<int>(std::max<std::int64_t>(remaining, 0) / 1000);
        ready = api.poll(&entry, 1, waitMs);
        remaining = deadline - clock.monotonicMicros();
        // Only interrupted polls are retried, and only while time remains.
        if (ready < 0 && errno == EINTR && remaining > 0) {
            continue;
        }
        break;
    }
    if (ready < 0) {
        TAVRO_LOG(LogLevel::Warning, "select error (%s)", systemErrorText(errno).c_str());
        return closeFailed(fd, api);
    }
    if (ready == 0) {
        errno = ETIMEDOUT;
        TAVRO_LOG(LogLevel::Warning, "%s", "connect timeout");
        return closeFailed(fd, api);
    }

    // A writable socket may still have failed to connect; SO_ERROR holds the outcome.
    int socketError = 0;
    socklen_t length = sizeof socketError;
    if (api.getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) {
        TAVRO_LOG(LogLevel::Warning, "cannot get socket error (%s)", systemErrorText(errno).c_str());
        return closeFailed(fd, api);
    }
    if (socketError != 0) {
        TAVRO_LOG(LogLevel::Warning, "error after connect (%s)", systemErrorText(socketError).c_str());
        errno = socketError;
        return closeFailed(fd, api);
    }
    errno = 0;
    TAVRO_LOG(LogLevel::Info, "%s", "connection successful");
    if (setBlocking(fd, true, api) != 0) {
        return closeFailed(fd, api);
    }
    // The receive timeout comes from whatever connect time was left over.
    const timeval timeout = receiveTimeoutFor(remaining);
    if (api.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        TAVRO_LOG(LogLevel::Warning, "cannot setsockopt (%s)", systemErrorText(errno).c_str());
        return closeFailed(fd, api);
    }
    TAVRO_LOG(LogLevel::Info, "socket connected: %d", fd);
    return fd;
}

int connectHost(const std::string& host, std::uint16_t port, Posix::SocketApi& api, ISystemClock& clock)
{
    Posix::NameResolver resolver;
    // A failed resolution reaches the no-address path of connectWithTimeout.
    return connectWithTimeout(resolver.resolve(host), port, api, clock);
}

std::int64_t readLine(int fd, std::string& line, std::size_t maximum, Posix::SocketApi& api,
                      const ByteWait& waitForByte)
{
    line.clear();
    std::int64_t count = 0;
    // maximum counts every byte received, CR and LF included; reaching it returns the positive
    // count with no line end seen.
    while (static_cast<std::size_t>(count) < maximum) {
        if (waitForByte && !waitForByte()) {
            return -count;
        }
        char byte = 0;
        const ssize_t got = api.recv(fd, &byte, 1, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1) {
            // A failed wait, a receive error or a closed connection returns the bytes read so far,
            // negated. For example, "OK\r\n" gives line "OK" and 4, while a close after two bytes
            // gives -2; a failure before any byte gives 0.
            return -count;
        }
        ++count;
        if (byte == '\n') {
            break;
        }
        if (byte != '\r') {
            line += byte;
        }
    }
    return count;
}

bool sendText(int fd, const std::string& text, Posix::SocketApi& api)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        const ssize_t n = api.send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A send that moves zero bytes counts as failure, so the loop cannot spin.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace Tavro::Http
