/*
 * Runs the peer's control servers. start opens a stop eventfd and binds a TCP listener with a UDP
 * socket on the same port for each listen address. It then starts the HTTP services and one accept
 * thread and one UDP responder per pair. Each accepted client gets a record in m_connections,
 * guarded by m_connectionsLock, plus its own session thread, and finished records are reaped on
 * the next accept. stop writes the eventfd to wake every poll, joins the service threads, shuts
 * down and joins every connection, then closes all descriptors.
 */
#include "peer/Peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "peer/ControlSession.h"
#include "peer/UdpResponder.h"

namespace Tavro::Peer {

namespace {

constexpr int kPortAttempts = 20;  // port 0: the UDP twin of a free TCP port may be taken
// Receive and send time-out given to each UDP socket, in milliseconds.
constexpr int kUdpTimeoutMs = 1000;

// Opens a socket of `type` bound to `address`; on failure returns -1 with errno as the failing
// call left it.
int openSocket(const SocketAddress& address, int type)
{
    int fd = ::socket(address.family(), type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    // Lets a listener rebind a port whose old connections still linger; UDP sockets are bound
    // without it.
    if (type == SOCK_STREAM) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    // Keeps an IPv6 socket off the IPv4 port of the same number.
    if (address.family() == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, address.get(), address.length) != 0) {
        // Saved because close may overwrite errno before the caller reads it.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

Peer::Peer(PeerOptions options, ThreadStarter startThread)
    : m_context(std::make_unique<PeerContext>(std::move(options))), m_startThread(std::move(startThread))
{
    if (!m_startThread) {
        m_startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
    }
}

Peer::~Peer()
{
    stop();
}

// Binds the TCP listener first, then UDP on the exact port the listener got. With port 0 the
// kernel picks a free TCP port whose UDP twin may be in use; only that case retries. On success
// m_listeners, m_udpSockets and m_bound each grow by one, so index i names one pair in all three.
bool Peer::bindPair(const std::string& text, std::string& error)
{
    SocketAddress wanted;
    if (!parseListenAddress(text, wanted, error)) {
        return false;
    }
    const bool anyPort = portOf(wanted) == 0;
    // An explicit port gets one attempt; port 0 gets kPortAttempts.
    for (int attempt = 0; attempt < (anyPort ? kPortAttempts : 1); ++attempt) {
        int tcp = openSocket(wanted, SOCK_STREAM);
        // A TCP failure is never retried, even for port 0.
        if (tcp < 0 || ::listen(tcp, 128) != 0) {
            error = "cannot listen on " + text + ": " + errorText(errno);
            if (tcp >= 0) {
                ::close(tcp);
            }
            return false;
        }
        SocketAddress bound;
        bound.length = sizeof bound.storage;
        // Reads back the address actually bound, which holds the chosen port when `wanted` asked
        // for 0.
        getsockname(tcp, bound.get(), &bound.length);

        int udp = openSocket(bound, SOCK_DGRAM);
        if (udp < 0) {
            int udpError = errno;
            ::close(tcp);
            // Only this case loops; the next attempt asks the kernel for another port.
            if (anyPort && udpError == EADDRINUSE) {
                continue;
            }
            error = "cannot bind UDP on " + endpointText(bound) + ": " + errorText(udpError);
            return false;
        }
        setTimeouts(udp, kUdpTimeoutMs, kUdpTimeoutMs);
        m_listeners.push_back(tcp);
        m_udpSockets.push_back(udp);
        m_bound.push_back(bound);
        return true;
    }
    error = "no port free for both TCP and UDP on " + text;
    return false;
}

bool Peer::start(std::string& error)
{
    // m_started is set before any step runs, so a second call fails whether or not the first one
    // succeeded.
    if (m_started) {
        error = "already started";
        return false;
    }
    m_started = true;
    // Made before the first connection instead of by the first DOWNLOAD: in a sanitizer build on
    // a busy machine, filling it takes longer than a client's receive time-out.
    downloadPattern();
    // The single stop signal: every accept loop, UDP responder and pause polls it, and stop writes
    // to it.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        error = "cannot create the stop event: " + errorText(errno);
        return false;
    }
    for (const std::string& text : m_context->options.listen) {
        if (!bindPair(text, error)) {
            // stop closes whatever pairs were bound before the failing address.
            stop();
            return false;
        }
    }
    if (!startHttpServers(error) || !startServices(error)) {
        stop();
        return false;
    }
    // A caller acts on a started peer at once: a thread still starting would meet what it did
    // first (a sanitizer's first check of a new thread's type needs descriptors, which a caller
    // may have used up).
    std::vector<std::future<void>> running;
    // Each thread sets its promise as its first step, so waiting on every future below means every
    // service thread has begun running before start returns.
    const auto launch = [this, &running](std::function<void()> body) {
        auto started = std::make_shared<std::promise<void>>();
        running.push_back(started->get_future());
        m_serviceThreads.emplace_back([started, body = std::move(body)] {
            started->set_value();
            body();
        });
    };
    // Index i pairs listener and UDP socket because bindPair grows both vectors together.
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        int listener = m_listeners[i];
        int udp = m_udpSockets[i];
        launch([this, listener] { acceptLoop(listener); });
        // The socket is registered with the shared UDP intake before its responder thread starts.
        m_context->udp.addSocket(udp);
        launch([this, udp] { UdpResponder(udp, m_wakeFd, m_context->udp).run(); });
    }
    for (const std::future<void>& started : running) {
        started.wait();
    }
    return true;
}

void Peer::stop()
{
    // Only the first caller does the work; later calls, the destructor's included, return at once.
    if (m_stopping.exchange(true)) {
        return;
    }
    if (m_wakeFd >= 0) {
        std::uint64_t one = 1;
        // Writing 1 makes the eventfd readable, which ends each poll waiting on it.
        [[maybe_unused]] ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
    // Joining the accept threads first means no new record can be added after this point.
    for (std::thread& thread : m_serviceThreads) {
        thread.join();
    }
    m_serviceThreads.clear();
    m_httpServers.clear();
    m_services.reset();

    // No listener runs any more, so the list only shrinks from here on.
    {
        std::lock_guard<std::mutex> guard(m_connectionsLock);
        for (auto& connection : m_connections) {
            // Shutting down the socket ends each session's reads, so its thread finishes and the
            // join below returns.
            connection->socket->shutdown();
        }
    }
    for (auto& connection : m_connections) {
        connection->thread.join();
    }
    m_connections.clear();

    // The UDP intake drops its sockets before they are closed.
    m_context->udp.clear();
    for (int fd : m_listeners) {
        ::close(fd);
    }
    for (int fd : m_udpSockets) {
        ::close(fd);
    }
    m_listeners.clear();
    m_udpSockets.clear();
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
}

// One legacy HTTP server per --http-listen address, all sharing the same fault switches. The first
// failure returns false, and the servers already started stay in m_httpServers for stop to
// destroy.
bool Peer::startHttpServers(std::string& error)
{
    const PeerOptions& options = m_context->options;
    for (const std::string& text : options.httpListen) {
        SocketAddress wanted;
        if (!parseListenAddress(text, wanted, error)) {
            return false;
        }
        Http::LegacyHttpServer::Options http;
        http.address = hostText(wanted);
        http.port = portOf(wanted);
        http.faults = {options.httpStatus, options.httpNoLength, options.httpCloseMidBody};
        auto server = Http::LegacyHttpServer::start(http, error);
        if (!server) {
            return false;
        }
        m_httpServers.push_back(std::move(server));
    }
    return true;
}

bool Peer::startServices(std::string& error)
{
    const Http::ServiceSettings& settings = m_context->options.services;
    // Services run only when --services gave an address; they are handed the host and port of
    // every bound control pair.
    if (settings.listen.empty()) {
        return true;
    }
    std::vector<Http::ServerEndpoint> endpoints;
    for (const SocketAddress& address : m_bound) {
        endpoints.push_back({hostText(address), portOf(address)});
    }
    m_services = Http::PeerServices::start(settings, endpoints, error);
    return m_services != nullptr;
}

// Waits on the listener and the stop event together. The stop check comes before the listener is
// looked at, so a pending client is never accepted once stopping. Poll errors other than EINTR end
// the loop, and accept errors other than resource shortages are ignored before polling again.
void Peer::acceptLoop(int listenFd)
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (m_stopping || fds[1].revents != 0) {
            return;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        SocketAddress remote;
        remote.length = sizeof remote.storage;
        int fd = ::accept4(listenFd, remote.get(), &remote.length, SOCK_CLOEXEC);
        // Only running out of descriptors, buffers or memory, or a failed connection start,
        // triggers the pause.
        bool pause = false;
        if (fd < 0) {
            pause = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        } else {
            pause = !startConnection(fd, remote);
        }
        if (pause) {
            ++m_resourceFailures;
            pauseUnlessStopped();  // let some connections close
        }
    }
}

// Recomputes the remaining time after each wake-up by a signal.
void Peer::pauseUnlessStopped()
{
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_context->options.resourcePauseMs);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        pollfd wake{m_wakeFd, POLLIN, 0};
        // Rounding up keeps a sub-millisecond remainder, such as 0.4 ms becoming 1, from turning
        // into a 0 ms poll that spins.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        int ready = ::poll(&wake, 1, static_cast<int>(left.count()));
        // A readable stop event, or a poll error other than EINTR, ends the pause early.
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return;  // stopping
        }
    }
}

// Under the lock it reaps finished records, counts unclaimed connections, and turns away a client
// over the per-address limit. When the table is full and makeRoomFor finds no place, the client is
// also turned away. A turned-away client returns true, and Unowned closes it without a pause.
// False comes only from a failed allocation or thread start.
bool Peer::startConnection(int fd, const SocketAddress& remote)
{
    // Closes the descriptor on every way out until a connection record owns it.
    struct Unowned {
        int fd;
        ~Unowned()
        {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } unowned{fd};

    std::lock_guard<std::mutex> guard(m_connectionsLock);
    reapFinished();
    Connection* raw = nullptr;
    try {
        const PeerOptions& options = m_context->options;
        std::string address = hostText(remote);
        std::size_t open = 0;
        std::size_t fromAddress = 0;
        for (const auto& connection : m_connections) {
            if (!connection->quiet.claimed()) {  // a claimed one has given its place away already
                ++open;
                fromAddress += connection->address == address ? 1 : 0;
            }
        }
        // Example: with a limit of 64 per address, a 65th client from one host is closed even when
        // the table has room.
        if (m_stopping || fromAddress >= options.maxConnectionsPerAddress ||
            (open >= options.maxConnections && !makeRoomFor(address))) {
            return true;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = std::make_unique<OwnedSocket>(fd);
        // The OwnedSocket now holds the descriptor; clearing this stops Unowned from closing it a
        // second time.
        unowned.fd = -1;
        connection->address = std::move(address);
        raw = connection.get();
        m_connections.push_back(std::move(connection));
    } catch (const std::exception&) {
        return false;  // no memory for this client
    }
    try {
        // The raw pointer stays valid for the thread's whole run, because a record is erased only
        // after its thread is joined.
        raw->thread = m_startThread([this, raw, remote] {
            try {
                ControlSession(*m_context, raw->socket->fd(), remote, raw->quiet).run();
            } catch (const std::exception&) {
                // A session that cannot go on (out of memory) ends its connection, not the server.
            }
            // Closing comes before setting finished, so reapFinished never joins a thread that
            // still uses the socket.
            raw->socket->close();
            raw->finished = true;
        });
    } catch (const std::exception&) {
        // The lock has been held since the push, so the back record is this one.
        m_connections.pop_back();  // no thread for this client: its record closes the connection
        return false;
    }
    return true;
}

// A claimed connection still counts here until its session actually ends.
std::size_t Peer::openConnections() const
{
    std::lock_guard<std::mutex> guard(m_connectionsLock);
    return static_cast<std::size_t>(
        std::count_if(m_connections.begin(), m_connections.end(),
                      [](const auto& connection) { return !connection->finished; }));
}

// A stamp of zero or more marks a session waiting with nothing buffered.
std::size_t Peer::quietConnections() const
{
    std::lock_guard<std::mutex> guard(m_connectionsLock);
    return static_cast<std::size_t>(std::count_if(
        m_connections.begin(), m_connections.end(),
        [](const auto& connection) { return !connection->finished && connection->quiet.since() >= 0; }));
}

// Snapshots the unclaimed records into two index-aligned vectors. The string views in `held` point
// into the records' addresses, which cannot change while the lock is held. claimConnectionToClose
// marks a refused claim busy and chooses again.
bool Peer::makeRoomFor(const std::string& address)
{
    // Only the listeners claim, under the lock: the claimed ones stay claimed while it is held.
    std::vector<Connection*> records;
    std::vector<HeldConnection> held;
    for (const auto& connection : m_connections) {
        const std::int64_t since = connection->quiet.since();
        if (since != QuietState::kClaimed) {
            records.push_back(connection.get());
            held.push_back({connection->address, since});
        }
    }
    // A claim fails when the connection went back to work since we looked.
    const auto victim = claimConnectionToClose(
        held, address, [&](std::size_t i, std::int64_t seen) { return records[i]->quiet.claim(seen); });
    if (!victim) {
        return false;
    }
    // Wakes its session, which sees the end of the stream and closes the connection.
    records[*victim]->socket->shutdown();
    return true;
}

// Joining returns promptly, because setting finished is a thread's last step.
void Peer::reapFinished()
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace Tavro::Peer
