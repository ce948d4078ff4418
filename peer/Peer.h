#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer/ConnectionInput.h"
#include "peer/NewcomerRoom.h"
#include "peer/PeerContext.h"
#include "peer/PeerOptions.h"
#include "peer/PeerSocket.h"
#include "peer/http/LegacyHttpServer.h"
#include "peer/http/PeerServices.h"

namespace Tavro::Peer {

// The local test server: for each listen address a TCP listener and a UDP socket on the same
// port, one thread per control connection. Tests run it in their own process; linkgauge-peer
// wraps it in a program.
//
// Connections beyond the options' per-address limit are closed at once. When the table is full,
// a newcomer takes the place of a quiet connection as connectionToClose picks it, so that a crowd
// that greets and then waits cannot keep other clients out; without one it is closed at once. A
// connection whose thread cannot be started (the process is out of threads or memory) is closed
// too; after that the listener pauses (options' resourcePauseMs), as it does when it runs out of
// descriptors.
class Peer {
public:
    // Starts the thread of one connection; throws std::system_error when it cannot.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // startThread: empty for std::thread itself; tests pass one that fails.
    explicit Peer(PeerOptions options, ThreadStarter startThread = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Binds every address and starts serving, returning once every serving thread runs; false with
    // a reason when an address cannot be used.
    bool start(std::string& error);
    // Closes the listeners and every connection and waits for all threads. Idempotent.
    void stop();

    // The addresses actually bound, in the order given (port 0 replaced by the chosen port).
    const std::vector<SocketAddress>& boundAddresses() const { return m_bound; }
    std::uint16_t port(std::size_t index = 0) const { return portOf(m_bound.at(index)); }
    // The legacy HTTP services, one per --http-listen address in the order given.
    const std::vector<std::unique_ptr<Http::LegacyHttpServer>>& httpServers() const { return m_httpServers; }

    // The configuration and result services; null unless asked for.
    const Http::PeerServices* services() const { return m_services.get(); }

    // Connections whose session is still running.
    std::size_t openConnections() const;
    // Connections waiting for their next line with nothing buffered.
    std::size_t quietConnections() const;
    // Accepts and connection starts that failed for want of descriptors, memory or threads; each
    // is followed by the pause.
    std::size_t resourceFailures() const { return m_resourceFailures.load(); }

private:
    struct Connection {
        std::unique_ptr<OwnedSocket> socket;
        std::string address;  // the client's host, for the per-address limit
        std::thread thread;
        QuietState quiet;  // claimed: closed to make room, gone from the counts
        std::atomic<bool> finished{false};
    };

    bool bindPair(const std::string& text, std::string& error);
    bool startHttpServers(std::string& error);
    bool startServices(std::string& error);
    void acceptLoop(int listenFd);
    // False when the listener should pause before it accepts again.
    bool startConnection(int fd, const SocketAddress& remote);
    // Waits the options' resource pause, or until the peer stops.
    void pauseUnlessStopped();
    void reapFinished();  // under m_connectionsLock
    // Under m_connectionsLock: claims and shuts down a quiet connection for a newcomer from
    // `address`; false when none may go.
    bool makeRoomFor(const std::string& address);

    std::unique_ptr<PeerContext> m_context;
    ThreadStarter m_startThread;
    int m_wakeFd = -1;
    std::vector<int> m_listeners;
    std::vector<int> m_udpSockets;
    std::vector<SocketAddress> m_bound;
    std::vector<std::thread> m_serviceThreads;
    mutable std::mutex m_connectionsLock;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::vector<std::unique_ptr<Http::LegacyHttpServer>> m_httpServers;
    std::unique_ptr<Http::PeerServices> m_services;
    std::atomic<std::size_t> m_resourceFailures{0};
    std::atomic<bool> m_stopping{false};
    bool m_started = false;
};

}  // namespace Tavro::Peer
