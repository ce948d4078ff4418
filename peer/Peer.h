#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer/PeerContext.h"
#include "peer/PeerOptions.h"
#include "peer/PeerSocket.h"
#include "peer/http/LegacyHttpServer.h"

namespace Tavro::Peer {

// The local test server: for each listen address a TCP listener and a UDP socket on the same
// port, one thread per control connection. Tests run it in their own process; linkgauge-peer
// wraps it in a program.
class Peer {
public:
    static constexpr std::size_t kMaxConnections = 256;  // each holds a 512 KiB receive buffer

    explicit Peer(PeerOptions options);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Binds every address and starts serving; false with a reason when an address cannot be used.
    bool start(std::string& error);
    // Closes the listeners and every connection and waits for all threads. Idempotent.
    void stop();

    // The addresses actually bound, in the order given (port 0 replaced by the chosen port).
    const std::vector<SocketAddress>& boundAddresses() const { return m_bound; }
    std::uint16_t port(std::size_t index = 0) const { return portOf(m_bound.at(index)); }
    // The legacy HTTP services, one per --http-listen address in the order given.
    const std::vector<std::unique_ptr<Linkgauge::Peer::Http::LegacyHttpServer>>& httpServers() const
    {
        return m_httpServers;
    }

private:
    struct Connection {
        std::unique_ptr<OwnedSocket> socket;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    bool bindPair(const std::string& text, std::string& error);
    bool startHttpServers(std::string& error);
    void acceptLoop(int listenFd);
    void startConnection(int fd, const SocketAddress& remote);
    void reapFinished();  // under m_connectionsLock

    std::unique_ptr<PeerContext> m_context;
    int m_wakeFd = -1;
    std::vector<int> m_listeners;
    std::vector<int> m_udpSockets;
    std::vector<SocketAddress> m_bound;
    std::vector<std::thread> m_serviceThreads;
    std::mutex m_connectionsLock;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::vector<std::unique_ptr<Linkgauge::Peer::Http::LegacyHttpServer>> m_httpServers;
    std::atomic<bool> m_stopping{false};
    bool m_started = false;
};

}  // namespace Tavro::Peer
