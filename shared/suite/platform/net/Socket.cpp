/*
 * Implements a TCP client socket whose open, reads, writes and close may run on different threads.
 * The descriptor sits in an atomic that close swaps out; close shuts the connection down and parks
 * the descriptor in m_pendingClose. DescriptorUse guards count the calls still using the
 * descriptor, so that whichever of close and the last guard comes last really closes it. open runs
 * socket, an optional local bind, options, a non-blocking connect bounded by the timeout, then
 * blocking mode with send and receive timeouts. It checks m_closing at several points, so a
 * concurrent close cancels it with ECANCELED.
 */
#include "platform/net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/log/Logger.h"
#include "platform/net/TransferFlag.h"

namespace Tavro::Posix {

namespace {

// Used when the configured timeout is 0.
constexpr int kDefaultTimeoutSeconds = 3;
constexpr std::size_t kMaxInterfaceNameLength = 15;
constexpr std::size_t kAddressTextSize = 46;
// The connect wait wakes at least this often to notice a close from another thread.
constexpr int kConnectPollSliceMillis = 100;

socklen_t numericLength(int family)
{
    // Every family other than AF_INET gets the IPv6 length.
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

Error canceledError()
{
    // Reported when a close from another thread cancels an open or a connect in progress.
    return Error::fromErrnoValue(ECANCELED);
}

}  // namespace

// The count is raised before the descriptor is read. A close that swaps it out afterwards then
// sees a user and leaves the real close to releaseUse; fd() is -1 when close already ran.
Socket::DescriptorUse::DescriptorUse(Socket& socket) : m_socket(socket)
{
    m_socket.m_users.fetch_add(1);
    m_fd = m_socket.m_fd.load();
}

Socket::DescriptorUse::~DescriptorUse()
{
    m_socket.releaseUse();
}

Socket::Socket(std::shared_ptr<SocketApi> socketApi, std::shared_ptr<ResolvedAddresses> destination,
               uint16_t port, uint8_t timeoutSeconds, int sendBufferSize, int receiveBufferSize)
    : m_socketApi(std::move(socketApi)),
      m_destination(std::move(destination)),
      m_port(port),
      m_timeoutSeconds(timeoutSeconds),
      m_sendBufferSize(sendBufferSize),
      m_receiveBufferSize(receiveBufferSize)
{
}

// Wraps an already connected descriptor: it counts as connected at once and is put in blocking
// mode.
Socket::Socket(std::shared_ptr<SocketApi> socketApi, int descriptor) : m_socketApi(std::move(socketApi))
{
    m_fd.store(descriptor);
    m_connected.store(true);
    if (descriptor >= 0) {
        setBlocking(descriptor, true);
    }
}

Socket::~Socket()
{
    close();
}

void Socket::releaseUse()
{
    // fetch_sub returns the old count, so 1 means this was the last user; the pending descriptor,
    // if close left one, is closed here.
    if (m_users.fetch_sub(1) == 1) {
        closePending();
    }
}

void Socket::closePending()
{
    // The exchange lets only one of close and the last releaseUse close the descriptor, never
    // both.
    const int fd = m_pendingClose.exchange(-1);
    if (fd >= 0) {
        m_socketApi->close(fd);
    }
}

std::string Socket::destinationText()
{
    if (!m_destination) {
        return {};
    }
    const Outcome<std::string> text = m_destination->currentText();
    // A destination with no convertible current address gives an empty string, not an error.
    return text.ok ? text.value : std::string();
}

uint16_t Socket::port()
{
    return m_port;
}

bool Socket::isOpen()
{
    return m_fd.load() >= 0;
}

bool Socket::isConnected()
{
    // close clears m_connected and sets m_closing before it swaps out the descriptor, so this
    // turns false first.
    return isOpen() && m_connected.load() && !m_closing.load();
}

int Socket::descriptor()
{
    return m_fd.load();
}

int Socket::timeoutSeconds() const
{
    return m_timeoutSeconds == 0 ? kDefaultTimeoutSeconds : m_timeoutSeconds;
}

// Returns false when the socket was closed meanwhile; the descriptor then goes through close, and
// open's DescriptorUse keeps it until open returns.
bool Socket::adoptDescriptor(int fd)
{
    m_fd.store(fd);
    // A close that ran before the store did not see the descriptor: hand it over now.
    if (m_closing.load()) {
        close();
        return false;
    }
    return true;
}

Outcome<int> Socket::failOpenIfClosed() const
{
    return Outcome<int>::failure(canceledError());
}

int Socket::setBufferSize(int fd, int option, int size)
{
    // A negative size leaves the kernel default, and any option other than the two buffer sizes
    // does nothing; both return 0, which callers take as success.
    if ((option != SO_SNDBUF && option != SO_RCVBUF) || size < 0) {
        return 0;
    }
    TAVRO_LOG(LogLevel::Info, "Setting %s buffer size to %d", option == SO_SNDBUF ? "send" : "receive", size);
    return m_socketApi->setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

bool Socket::setBlocking(int fd, bool blocking)
{
    const int flags = m_socketApi->fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        // errno is saved around the log call so that the caller's Error::fromErrno still sees the
        // fcntl failure.
        const int saved = errno;
        TAVRO_LOG(LogLevel::Warning, "Error m_socketApi->fcntl(..., F_GETFL) (%s)",
                  systemErrorText(saved).c_str());
        errno = saved;
        return false;
    }
    // Only O_NONBLOCK changes; the other status flags are written back as read.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (m_socketApi->fcntl(fd, F_SETFL, wanted) < 0) {
        const int saved = errno;
        TAVRO_LOG(LogLevel::Warning, "Error m_socketApi->fcntl(..., F_SETFL) (%s)",
                  systemErrorText(saved).c_str());
        errno = saved;
        return false;
    }
    return true;
}

Outcome<int> Socket::bindLocal(int fd)
{
    // With no binding asked for, or an empty text, the kernel chooses the local address.
    if (m_localBinding.kind == BindSpecKind::None || m_localBinding.text.empty()) {
        return Outcome<int>::success(0);
    }

    std::string addressText = m_localBinding.text;
    if (m_localBinding.kind == BindSpecKind::Interface) {
        const std::string& name = m_localBinding.text;
        if (m_socketApi->setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                                    static_cast<socklen_t>(name.size())) == 0) {
            return Outcome<int>::success(0);
        }
        // A name too long for ifr_name cannot be copied into the request below, so the failure of
        // the device bind is returned.
        if (name.size() > kMaxInterfaceNameLength) {
            return Outcome<int>::failure(Error::fromErrno());
        }
        // Binding to the device needs a privilege; bind to the interface's address instead.
        const int probe = m_socketApi->socket(AF_INET, SOCK_STREAM, 0);
        if (probe < 0) {
            return Outcome<int>::failure(Error::fromErrno());
        }
        ifreq request;
        std::memset(&request, 0, sizeof request);
        // The copy fits because the length was checked above, and the zeroed request supplies the
        // terminator.
        std::memcpy(request.ifr_name, name.data(), name.size());
        request.ifr_addr.sa_family = AF_INET;
        // SIOCGIFADDR gives the interface's IPv4 address, so this fallback binds an IPv4 address.
        if (m_socketApi->ioctl(probe, SIOCGIFADDR, &request) < 0) {
            const Error error = Error::fromErrno();
            m_socketApi->close(probe);
            return Outcome<int>::failure(error);
        }
        char text[INET_ADDRSTRLEN] = {0};
        const auto* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        m_socketApi->close(probe);
        addressText = text;
    }

    sockaddr_storage local;
    std::memset(&local, 0, sizeof local);
    socklen_t length = 0;
    bool parsed = false;
    if (addressText.find(':') != std::string::npos) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&local);
        address->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
        parsed = inet_pton(AF_INET6, addressText.c_str(), &address->sin6_addr) == 1;
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&local);
        address->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
        parsed = inet_pton(AF_INET, addressText.c_str(), &address->sin_addr) == 1;
    }

    TAVRO_LOG(LogLevel::Error, "bind(%d, ...)", fd);
    if (!parsed) {
        // A text that is no address says so itself, whatever errno happens to hold.
        return Outcome<int>::failure(Error::fromErrnoValue(EINVAL));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) == 0) {
        return Outcome<int>::success(0);
    }
    return Outcome<int>::failure(Error::fromErrno());
}

Outcome<int> Socket::timedConnect(int fd)
{
    if (!m_destination || m_destination->current() == nullptr) {
        return Outcome<int>::failure(Error(ErrorCode::NoDestination, "No destination address provided"));
    }
    // Uses the destination's current entry, so a caller moves that cursor to try another address.
    const sockaddr_storage address = m_destination->currentSockaddr(m_port);
    const auto length = static_cast<socklen_t>(m_destination->current()->ai_addrlen);

    // The socket is non-blocking here, so connect normally fails with EINPROGRESS and the outcome
    // is learnt by polling; an errno of 0 is also treated as in progress.
    if (m_socketApi->connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int connectErrno = errno;
        if (connectErrno != 0 && connectErrno != EINPROGRESS) {
            const Error error = Error::fromErrnoValue(connectErrno);
            error.logWarning("Connect failed");
            return Outcome<int>::failure(error);
        }

        // poll, not select: select cannot watch descriptors of 1024 and more.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds());
        // Each pass waits at most 100 ms, so the close check at the top runs at least that often;
        // a 3 s timeout gives about 30 passes.
        for (;;) {
            if (m_closing.load()) {
                return Outcome<int>::failure(canceledError());
            }
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0) {
                TAVRO_LOG(LogLevel::Warning, "Timeout occurred in connect.");
                return Outcome<int>::failure(
                    Error(ErrorCode::SocketOpenFailed, "Timeout occurred in connect."));
            }
            pollfd watch{fd, POLLOUT, 0};
            const int slice =
                static_cast<int>(std::min<long long>(remaining.count(), kConnectPollSliceMillis));
            const int ready = m_socketApi->poll(&watch, 1, slice);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const Error error = Error::fromErrno();
                TAVRO_LOG(LogLevel::Warning, "Error connecting: %d - %s", error.subCode,
                          error.message.c_str());
                return Outcome<int>::failure(error);
            }
            // Writable means the connect finished, whether or not it succeeded; SO_ERROR below
            // says which.
            if (ready > 0) {
                break;
            }
        }
        // The close may have come while poll was reporting, so it is checked once more.
        if (m_closing.load()) {
            return Outcome<int>::failure(canceledError());
        }

        int socketError = 0;
        socklen_t errorLength = sizeof socketError;
        if (m_socketApi->getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &errorLength) != 0) {
            const Error error = Error::fromErrno();
            TAVRO_LOG(LogLevel::Warning, "Error in getsockopt() %d - %s", error.subCode,
                      error.message.c_str());
            return Outcome<int>::failure(error);
        }
        if (socketError != 0) {
            const Error error = Error::fromErrnoValue(socketError);
            TAVRO_LOG(LogLevel::Warning, "Error in connection: %d - %s", error.subCode,
                      error.message.c_str());
            return Outcome<int>::failure(error);
        }
    }

    // Reached when connect succeeded at once, or after the poll found no socket error.
    m_connected.store(true);
    utsname kernel;
    // A kernel release containing "Microsoft" marks WSL, where read leaves out MSG_TRUNC.
    if (uname(&kernel) == 0 && std::strstr(kernel.release, "Microsoft") != nullptr) {
        m_wsl = true;
    }
    return Outcome<int>::success(0);
}

Outcome<int> Socket::applyTimeouts(int fd)
{
    const timeval timeout{timeoutSeconds(), 0};
    if (m_socketApi->setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        const Error error = Error::fromErrno();
        TAVRO_LOG(LogLevel::Warning, "setsockopt rcvtimeo failed (%s)", error.message.c_str());
        return Outcome<int>::failure(error);
    }
    if (m_socketApi->setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        const Error error = Error::fromErrno();
        TAVRO_LOG(LogLevel::Warning, "setsockopt sndtimeo failed (%s)", error.message.c_str());
        return Outcome<int>::failure(error);
    }
    return Outcome<int>::success(0);
}

Outcome<int> Socket::checkCanOpen()
{
    // A descriptor already stored makes a second open fail.
    if (isOpen()) {
        TAVRO_LOG(LogLevel::Warning, "Failed to open socket -- socket has already been initialized.");
        return Outcome<int>::failure(Error(ErrorCode::SocketOpenFailed,
                                           "Failed to open socket -- socket has already been initialized."));
    }
    if (!m_destination || m_destination->current() == nullptr) {
        TAVRO_LOG(LogLevel::Warning, "Cannot open connection - no destination address.");
        return Outcome<int>::failure(Error(ErrorCode::NoDestination, "No destination address provided"));
    }
    // A socket closed before open fails the open with ECANCELED.
    if (m_closing.load()) {
        return failOpenIfClosed();
    }
    return Outcome<int>::success(0);
}

Outcome<int> Socket::open()
{
    if (const Outcome<int> ready = checkCanOpen(); !ready.ok) {
        return ready;
    }

    // Keeps the descriptor alive until open returns, even when another thread closes the socket.
    DescriptorUse use(*this);
    // The family follows the current destination entry, so an IPv6 destination gets an IPv6
    // socket.
    const int fd = m_socketApi->socket(m_destination->current()->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        return Outcome<int>::failure(Error::fromErrno());
    }
    if (!adoptDescriptor(fd)) {
        return failOpenIfClosed();
    }

    // Binding comes before connect, so the chosen local address or device is used for the
    // connection.
    const Outcome<int> bound = bindLocal(fd);
    if (!bound.ok) {
        bound.error.logWarning("Bind failed");
        return bound;
    }

    const int reuse = 1;
    if (m_socketApi->setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        return Outcome<int>::failure(Error::fromErrno());
    }
    // Failures of TCP_NODELAY and of the buffer sizes are only logged; the open goes on with the
    // kernel defaults.
    if ((m_transferFlags & Config::NoDelay) != 0) {
        const int noDelay = 1;
        if (m_socketApi->setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
            TAVRO_LOG(LogLevel::Warning, "Error setting TCP NODELAY (%s)", systemErrorText(errno).c_str());
        }
    }
    if (setBufferSize(fd, SO_RCVBUF, m_receiveBufferSize) == -1) {
        TAVRO_LOG(LogLevel::Warning, "Error setting receive buffer size (%s)",
                  systemErrorText(errno).c_str());
    }
    if (setBufferSize(fd, SO_SNDBUF, m_sendBufferSize) == -1) {
        TAVRO_LOG(LogLevel::Warning, "Error setting send buffer size (%s)", systemErrorText(errno).c_str());
    }
    // Non-blocking only for the connect, so that timedConnect can bound it and watch for a close.
    if (!setBlocking(fd, false)) {
        return Outcome<int>::failure(Error::fromErrno());
    }
    const Outcome<int> connected = timedConnect(fd);
    if (!connected.ok) {
        return connected;
    }
    // Back to blocking for reads and writes, which the timeouts below then bound.
    if (!setBlocking(fd, true)) {
        return Outcome<int>::failure(Error::fromErrno());
    }
    const Outcome<int> timeouts = applyTimeouts(fd);
    if (!timeouts.ok) {
        return timeouts;
    }
    // A close from another thread cancels the open even when the connection came up meanwhile.
    if (m_closing.load()) {
        return failOpenIfClosed();
    }
    return Outcome<int>::success(0);
}

Outcome<int64_t> Socket::read(void* buffer, std::size_t length, bool allowEagain, bool useTransferFlags)
{
    DescriptorUse use(*this);
    // Close defers the real close while a guard is held, so the copied descriptor stays open and
    // its number cannot be reused for another file during the call.
    if (use.fd() < 0 || !isConnected()) {
        // No warning during a close, where failing reads are expected.
        if (!m_closing.load()) {
            TAVRO_LOG(LogLevel::Warning, "Cannot read from uninitialized socket.");
        }
        return Outcome<int64_t>::failure(
            Error(ErrorCode::SocketNotOpen, "Cannot read from uninitialized socket."));
    }

    int flags = 0;
    if (useTransferFlags) {
        // On a TCP socket MSG_TRUNC discards received data rather than copying it into the buffer.
        if ((m_transferFlags & Config::Trunc) != 0 && !m_wsl) {
            flags |= MSG_TRUNC;
        }
        if ((m_transferFlags & Config::WaitAll) != 0) {
            flags |= MSG_WAITALL;
        }
    }

    // The peer's orderly shutdown returns 0, which is reported as success with 0 bytes, the same
    // as an allowed EAGAIN.
    const ssize_t received = m_socketApi->recv(use.fd(), buffer, length, flags);
    if (received >= 0) {
        return Outcome<int64_t>::success(received);
    }
    const int readErrno = errno;
    const Error error = Error::fromErrnoValue(readErrno);
    // EAGAIN also comes back when the receive timeout runs out on this blocking socket; with
    // allowEagain it counts as 0 bytes.
    if (readErrno == EAGAIN && allowEagain) {
        if (isConnected()) {
            TAVRO_LOG(LogLevel::Info, "Received EAGAIN, not counting as error.");
        }
        return Outcome<int64_t>::success(0);
    }
    if (isConnected()) {
        TAVRO_LOG(LogLevel::Warning, "Receive error: %d (%s)", error.subCode, error.message.c_str());
    }
    return Outcome<int64_t>::failure(error);
}

Outcome<int64_t> Socket::write(const void* buffer, std::size_t length, bool allowEagain,
                               bool useTransferFlags)
{
    DescriptorUse use(*this);
    if (use.fd() < 0 || !isConnected()) {
        if (!m_closing.load()) {
            TAVRO_LOG(LogLevel::Warning, "Cannot write to uninitialized socket.");
        }
        return Outcome<int64_t>::failure(
            Error(ErrorCode::SocketNotOpen, "Cannot write to uninitialized socket."));
    }

    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
    int flags = MSG_NOSIGNAL;
    // MSG_MORE holds back partial segments, since more data is expected to follow.
    if (useTransferFlags && (m_transferFlags & Config::MsgMore) != 0) {
        flags |= MSG_MORE;
    }

    const ssize_t sent = m_socketApi->send(use.fd(), buffer, length, flags);
    if (sent >= 0) {
        return Outcome<int64_t>::success(sent);
    }
    const int writeErrno = errno;
    const Error error = Error::fromErrnoValue(writeErrno);
    if (writeErrno == EAGAIN && allowEagain) {
        if (isConnected()) {
            TAVRO_LOG(LogLevel::Info, "Received EAGAIN, not counting as error.");
        }
        return Outcome<int64_t>::success(0);
    }
    if (isConnected()) {
        TAVRO_LOG(LogLevel::Warning, "Write error: %d (%s)", error.subCode, error.message.c_str());
    }
    return Outcome<int64_t>::failure(error);
}

void Socket::close()
{
    // The flags are set before the descriptor is swapped out, so reads, writes and an open in
    // progress see the close even when they already hold the descriptor.
    m_connected.store(false);
    m_closing.store(true);
    // The exchange makes a second close, or the destructor after one, do nothing.
    const int fd = m_fd.exchange(-1);
    if (fd < 0) {
        return;
    }
    // shutdown wakes a reader or writer blocked in another thread (close alone does not); the
    // zero linger makes the close reset the connection at once.
    m_socketApi->shutdown(fd, SHUT_RDWR);
    const linger immediate{1, 0};
    m_socketApi->setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
    // Parked rather than closed while any DescriptorUse holds it; the last guard's releaseUse
    // closes it.
    m_pendingClose.store(fd);
    // A guard that ends between the store and this check also reaches closePending, and its
    // exchange keeps the close to one.
    if (m_users.load() == 0) {
        closePending();
    }
}

bool Socket::readTcpInfo(TcpInfoBuffer& buffer)
{
    DescriptorUse use(*this);
    if (use.fd() < 0 || !isConnected()) {
        return false;
    }
    buffer.fill(0);
    socklen_t length = static_cast<socklen_t>(buffer.size());
    return m_socketApi->getsockopt(use.fd(), IPPROTO_TCP, TCP_INFO, buffer.data(), &length) == 0;
}

LocalInterface Socket::interfaceInfo()
{
    LocalInterface info;
    DescriptorUse use(*this);
    // Unlike read and write, this needs only an open descriptor; an unconnected one is connected
    // below.
    if (use.fd() < 0 || m_closing.load()) {
        TAVRO_LOG(LogLevel::Error, "Trying to get interface information on non-initialized socket.");
        return info;
    }
    const int fd = use.fd();
    if (!m_connected.load()) {
        // For a UDP socket this fixes the peer, so that the kernel picks the local address.
        timedConnect(fd);
    }

    sockaddr_storage local;
    std::memset(&local, 0, sizeof local);
    socklen_t localLength = sizeof local;
    if (m_socketApi->getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return info;
    }
    char host[kAddressTextSize] = {0};
    const int converted = m_socketApi->getnameinfo(reinterpret_cast<const sockaddr*>(&local), localLength,
                                                   host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (converted != 0) {
        TAVRO_LOG(LogLevel::Warning, "getnameinfo failed: %s", gai_strerror(converted));
        return info;
    }
    info.internalIp = host;

    ifaddrs* list = nullptr;
    if (m_socketApi->getifaddrs(&list) != 0) {
        Error::fromErrno().logWarning("getifaddrs failed");
        return info;
    }
    // Interfaces are matched in the destination's family, or in the local address's family when
    // there is no destination.
    const int family = m_destination && m_destination->current() != nullptr
                           ? m_destination->current()->ai_family
                           : local.ss_family;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family ||
            entry->ifa_name == nullptr) {
            continue;
        }
        char text[kAddressTextSize] = {0};
        if (m_socketApi->getnameinfo(entry->ifa_addr, numericLength(family), text, sizeof text, nullptr, 0,
                                     NI_NUMERICHOST) != 0 ||
            info.internalIp != text) {
            continue;
        }
        info.name = entry->ifa_name;
        ifreq request;
        std::memset(&request, 0, sizeof request);
        std::strncpy(request.ifr_name, entry->ifa_name, IFNAMSIZ - 1);
        // The hardware address is asked for through the socket itself; on failure macAddr stays
        // empty.
        if (m_socketApi->ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
            char mac[18] = {0};
            std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                          bytes[3], bytes[4], bytes[5]);
            info.macAddr = mac;
        }
        // The first match ends the search, so an address shared by several entries gives the first
        // one in list order.
        break;
    }
    m_socketApi->freeifaddrs(list);
    return info;
}

}  // namespace Tavro::Posix
