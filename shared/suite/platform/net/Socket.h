#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>

#include "platform/net/ISocket.h"
#include "platform/net/ResolvedAddresses.h"
#include "platform/net/SocketApi.h"

namespace Tavro::Posix {

// A TCP connection. One thread owns it (opens, reads, writes); any thread may close it while
// the owner is blocked in a read or write. The descriptor is never closed while a call is still
// using it, so its number cannot be reused under that call.
class Socket : public ISocket {
public:
    Socket(std::shared_ptr<SocketApi> socketApi, std::shared_ptr<ResolvedAddresses> destination,
           uint16_t port, uint8_t timeoutSeconds, int sendBufferSize, int receiveBufferSize);
    // Around a connection accepted or made elsewhere: connected, put into blocking mode.
    Socket(std::shared_ptr<SocketApi> socketApi, int descriptor);
    ~Socket() override;

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    std::string destinationText() override;
    uint16_t port() override;
    bool isOpen() override;
    bool isConnected() override;
    Outcome<int> open() override;
    Outcome<int64_t> read(void* buffer, std::size_t length, bool allowEagain, bool useTransferFlags) override;
    Outcome<int64_t> write(const void* buffer, std::size_t length, bool allowEagain,
                           bool useTransferFlags) override;
    LocalInterface interfaceInfo() override;
    void close() override;
    int descriptor() override;
    bool readTcpInfo(TcpInfoBuffer& buffer) override;

    // Sets SO_SNDBUF or SO_RCVBUF when size >= 0; returns the setsockopt result (0 when nothing set).
    virtual int setBufferSize(int fd, int option, int size);

protected:
    // Holds the descriptor for the length of one call: a concurrent close shuts the connection
    // down at once but leaves the final close to the last holder.
    class DescriptorUse {
    public:
        explicit DescriptorUse(Socket& socket);
        ~DescriptorUse();
        DescriptorUse(const DescriptorUse&) = delete;
        DescriptorUse& operator=(const DescriptorUse&) = delete;
        int fd() const { return m_fd; }

    private:
        Socket& m_socket;
        int m_fd;
    };

    // Publishes a freshly created descriptor; false when the socket was closed meanwhile.
    bool adoptDescriptor(int fd);
    Outcome<int> failOpenIfClosed() const;
    // The checks every open starts with: not open yet, a destination, not being closed.
    Outcome<int> checkCanOpen();
    Outcome<int> bindLocal(int fd);
    Outcome<int> timedConnect(int fd);
    bool setBlocking(int fd, bool blocking);
    Outcome<int> applyTimeouts(int fd);
    int timeoutSeconds() const;

    std::shared_ptr<SocketApi> m_socketApi;
    std::shared_ptr<ResolvedAddresses> m_destination;
    uint16_t m_port = 0;
    std::atomic<int> m_fd{-1};
    uint8_t m_timeoutSeconds = 0;
    int m_sendBufferSize = -1;
    int m_receiveBufferSize = -1;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closing{false};
    bool m_wsl = false;

private:
    void releaseUse();
    void closePending();

    std::atomic<int> m_users{0};
    std::atomic<int> m_pendingClose{-1};
};

}  // namespace Tavro::Posix
