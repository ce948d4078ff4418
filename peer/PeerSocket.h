#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Tavro::Peer {

// A socket address with its length, as the socket calls take it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

// "host:port" or "[v6]:port" into an address. The host is a numeric address or "localhost".
bool parseListenAddress(const std::string& text, SocketAddress& out, std::string& error);

// "127.0.0.1" or "::1": the numeric host alone.
std::string hostText(const SocketAddress& address);
// "127.0.0.1:8080" or "[::1]:8080".
std::string endpointText(const SocketAddress& address);
std::uint16_t portOf(const SocketAddress& address);

// The text of an errno value (thread-safe).
std::string errorText(int error);

// Sends every byte, continuing after partial writes. False when the connection failed.
bool sendAll(int fd, const void* data, std::size_t length);

// Receive and send time-outs, so that no read or write blocks for ever.
void setTimeouts(int fd, int receiveMs, int sendMs);

// A descriptor owned by one thread that another thread may wake: shutdown() ends blocked reads
// and writes, and close() takes the number exactly once, so no thread uses it after that.
class OwnedSocket {
public:
    explicit OwnedSocket(int fd) : m_fd(fd) {}
    ~OwnedSocket() { close(); }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    // Valid on the owning thread until it calls close().
    int fd() const { return m_fd; }
    void shutdown();
    void close();

private:
    mutable std::mutex m_lock;
    int m_fd;
};

}  // namespace Tavro::Peer
