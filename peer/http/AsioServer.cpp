/*
 * Runs one Asio accept loop on a single I/O thread and keeps a table of the connections it hands
 * out, so that the limit on open connections holds. The constructor binds and listens, start()
 * queues the first accept and starts the thread, and stop() ends both. Each accepted socket goes
 * to the owner with a ConnectionSlot that links itself into m_table and raises m_open. The slot's
 * destructor, or makeRoomFor when the server takes the connection, unlinks it again. Table work
 * stays on the I/O thread; only the counters read from other threads are atomic.
 */
#include "peer/http/AsioServer.h"

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "peer/NewcomerRoom.h"

namespace Tavro::Peer::Http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

AsioServer::AsioServer(const std::string& address, std::uint16_t port, Ipv6 ipv6, AsioServerLimits limits)
    : m_address(address), m_limits(limits)
{
    // Concurrency hint 1: only m_thread runs this context.
    m_io.emplace(1);
    m_acceptor.emplace(*m_io);
    m_pause.emplace(*m_io);
    // make_address throws on a host name. Port 0 lets the system pick, and the real port is read
    // back once listening.
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    m_acceptor->open(endpoint.protocol());
    m_acceptor->set_option(asio::socket_base::reuse_address(true));
    // DualStack leaves the system's default for IPv6 sockets untouched.
    if (ipv6 == Ipv6::Only && endpoint.protocol() == tcp::v6()) {
        m_acceptor->set_option(asio::ip::v6_only(true));
    }
    m_acceptor->bind(endpoint);
    m_acceptor->listen();
    m_port = m_acceptor->local_endpoint().port();
}

AsioServer::~AsioServer()
{
    stop();
}

void AsioServer::start(AcceptHandler onAccept)
{
    m_onAccept = std::move(onAccept);
    // Queued before the thread starts, so run() has work and does not return at once.
    accept();
    m_thread = std::thread([this] {
        // A handler that throws (an unusable reply, for one) loses its own connection only; the
        // server goes on serving the others.
        for (;;) {
            // After a handler's exception, run() is entered again. It returns normally only once
            // the context is stopped or has no work left.
            try {
                m_io->run();
                return;
            } catch (const std::exception&) {
            }
        }
    });
}

void AsioServer::stop()
{
    std::call_once(m_stopped, [this] {
        m_io->stop();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        // The acceptor and the timer go before the context they were built on.
        m_acceptor.reset();
        m_pause.reset();
        m_io.reset();
    });
}

std::string AsioServer::url(std::string_view scheme, std::string_view path) const
{
    std::string host = m_address;
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return std::string(scheme) + "://" + host + ":" + std::to_string(m_port) + std::string(path);
}

void AsioServer::accept()
{
    m_acceptor->async_accept(
        [this](boost::system::error_code error, Socket socket) { onAccepted(error, std::move(socket)); });
}

// A failed accept (a connection reset before it was taken) waits for the next one, and one that
// failed for want of descriptors or memory waits the pause first; only closing the acceptor ends
// the loop.
void AsioServer::onAccepted(const boost::system::error_code& error, Socket socket)
{
    // Aborted once the acceptor is closed: nothing re-arms the loop.
    if (error == asio::error::operation_aborted || !m_acceptor->is_open()) {
        return;
    }
    // ENFILE has no named Asio error, so it is built by hand.
    const boost::system::error_code tableFull(ENFILE, boost::system::system_category());
    if (error == asio::error::no_descriptors || error == tableFull || error == asio::error::no_buffer_space ||
        error == asio::error::no_memory) {
        ++m_resourceFailures;
        m_pause->expires_after(m_limits.resourcePause);
        m_pause->async_wait([this](boost::system::error_code waitError) {
            // A cancelled wait does not re-arm the accept.
            if (!waitError) {
                accept();
            }
        });
        return;
    }
    // The next accept waits before this connection is handed on: a handler that throws must not
    // end the loop.
    accept();
    if (error) {
        return;
    }
    // Counts every successful accept, even one closed just below.
    ++m_connections;
    boost::system::error_code gone;
    const tcp::endpoint client = socket.remote_endpoint(gone);
    // A failed remote_endpoint means the client is already gone. With 256 allowed and 256 open,
    // the newcomer stays only if a quiet connection is closed: m_open drops to 255 and its slot
    // brings it back to 256.
    if (gone || (m_open >= m_limits.maxConnections && !makeRoomFor(client.address()))) {
        closeConnection(socket);
        return;
    }
    // The constructor is private, so the slot is made with new. The shared pointer's delete runs
    // the destructor, which releases it.
    Slot slot(new ConnectionSlot(*this, client.address()));
    m_onAccept(std::move(socket), std::move(slot));
}

bool AsioServer::makeRoomFor(const asio::ip::address& newcomer)
{
    // Copied in table order, so an index into held also indexes slots.
    std::vector<ConnectionSlot*> slots(m_table.begin(), m_table.end());
    std::vector<HeldConnection> held;
    held.reserve(slots.size());
    for (const ConnectionSlot* slot : slots) {
        // A connection that cannot be closed from here is as good as busy.
        const bool quiet = slot->m_quietSince != 0 && slot->m_close;
        held.push_back({slot->m_address, quiet ? static_cast<std::int64_t>(slot->m_quietSince) : -1});
    }
    const std::optional<std::size_t> victim = connectionToClose(held, newcomer.to_string());
    if (!victim) {
        return false;
    }
    ConnectionSlot* taken = slots[*victim];
    // Moved out before release, so the slot no longer holds a closer and stops counting before the
    // close runs.
    const std::function<void()> close = std::move(taken->m_close);
    release(*taken);
    close();
    return true;
}

void AsioServer::release(ConnectionSlot& slot)
{
    // The stored list iterator stays valid across other inserts and erases.
    m_table.erase(slot.m_entry);
    slot.m_server = nullptr;
    --m_open;
}

ConnectionSlot::ConnectionSlot(AsioServer& server, const boost::asio::ip::address& address)
    : m_server(&server),
      m_address(address.to_string()),
      m_entry(server.m_table.insert(server.m_table.end(), this))
{
    ++server.m_open;
}

ConnectionSlot::~ConnectionSlot()
{
    if (m_server != nullptr) {
        m_server->release(*this);
    }
}

void ConnectionSlot::setQuiet(bool quiet)
{
    if (!quiet) {
        m_quietSince = 0;
    } else if (m_server != nullptr) {
        // Stamps start at 1 and grow, so a smaller stamp has been quiet longer and 0 keeps meaning
        // busy. A released slot keeps its stamp.
        m_quietSince = ++m_server->m_quietCount;
    }
}

void closeConnection(AsioServer::Socket& socket)
{
    boost::system::error_code ignored;
    // Errors are ignored: the socket may already be broken or closed.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace Tavro::Peer::Http
