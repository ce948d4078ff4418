#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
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

namespace Tavro::Peer::Http {

// What one server holds at most, so that a crowd of idle clients cannot take the process's
// memory and descriptors.
struct AsioServerLimits {
    // Open at once. One more takes the place of a quiet connection of a bigger holder (see
    // AsioServer) or is closed as it is accepted.
    std::size_t maxConnections = 256;
    // After an accept that failed for want of descriptors or memory: time for connections to end
    // before the next try, instead of failing again at once for as long as the shortage lasts.
    std::chrono::milliseconds resourcePause{50};
};

class AsioServer;

// One open connection as its server counts it: the client's address, whether the connection is
// quiet, and how to close it. The server makes one per accepted connection and hands it to the
// connection's owner (AsioServer::Slot); the owner marks it and registers the close. Used on the
// server's I/O thread only, so it needs no lock.
class ConnectionSlot {
public:
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // Quiet: waiting for the TLS handshake or for the next request, none of it received yet. Only
    // then may the server close the connection to make room; a connection in the middle of a
    // request, a body or a response is never taken.
    void setQuiet(bool quiet);
    // How the server ends the connection when it takes it: close the socket, so that whatever
    // waits on it ends with an error. A connection without one is never taken.
    void setCloser(std::function<void()> close) { m_close = std::move(close); }

private:
    friend class AsioServer;
    ConnectionSlot(AsioServer& server, const boost::asio::ip::address& address);

    AsioServer* m_server;   // null once the server has let the connection go
    std::string m_address;  // as the choice of a connection to close compares them
    std::list<ConnectionSlot*>::iterator m_entry;
    std::uint64_t m_quietSince = 0;  // the server's quiet count when it went quiet; 0 when busy
    std::function<void()> m_close;
};

// The life of a small Asio server, shared by the peer's HTTP servers: bind, accept, one I/O
// thread, stop. Each server holds one as its last member and builds its connections on it.
//
// Contract:
// - The constructor binds and listens (throws boost::system::system_error when it cannot) on a
//   one-thread I/O context; nothing runs until start().
// - start() accepts in a loop and hands each connection to `onAccept` on the I/O thread, which
//   alone runs the context; an exception a handler lets out costs only its own connection. With
//   each connection comes its slot: the connection counts against the limit until the last copy
//   of its slot is gone or the server takes the connection, so the connection's owner keeps the
//   slot as long as the socket. The last copy goes on the I/O thread, or after stop().
// - With the table full, a newcomer takes the place of a quiet connection of the address that
//   holds the most, when that address holds more than the newcomer's will once admitted (so no
//   address is cut below the newcomer's share): the one quiet the longest is closed through its
//   closer and stops counting at once (the choice is connectionToClose's, as on the control
//   server). Otherwise the newcomer is closed. A crowd from one address
//   thus cannot keep another client out while it sits idle, and a client's own few connections
//   are never the top holder while a crowd is there. The server closes no other connection; an
//   owner closes its own whenever it likes.
// - stop() (also from the destructor; idempotent; never from the I/O thread) stops the context,
//   joins the thread, then destroys the acceptor and the context: that closes every socket and
//   drops every connection with the handler that held it, so no connection outlives the server.
//   Whatever the connections refer to must be declared before this member, so it outlives them.
class AsioServer {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Slot = std::shared_ptr<ConnectionSlot>;
    using AcceptHandler = std::function<void(Socket, Slot)>;

    // How an IPv6 address is bound: a dual-stack socket or one that takes IPv6 only.
    enum class Ipv6 { DualStack, Only };

    AsioServer(const std::string& address, std::uint16_t port, Ipv6 ipv6 = Ipv6::DualStack,
               AsioServerLimits limits = {});
    ~AsioServer();
    AsioServer(const AsioServer&) = delete;
    AsioServer& operator=(const AsioServer&) = delete;

    void start(AcceptHandler onAccept);
    void stop();

    // Valid until stop(); connections take their executor from it.
    boost::asio::io_context& context() { return *m_io; }
    std::uint16_t port() const { return m_port; }
    std::size_t connectionCount() const { return m_connections.load(); }  // accepted so far
    std::size_t openConnections() const { return m_open.load(); }         // counted in the table now
    // Accepts that failed for want of descriptors or memory, each followed by the pause.
    std::size_t resourceFailures() const { return m_resourceFailures.load(); }
    // scheme + "://" + address + ":" + port + path; an IPv6 address is put in brackets.
    std::string url(std::string_view scheme, std::string_view path) const;

private:
    friend class ConnectionSlot;

    void accept();
    void onAccepted(const boost::system::error_code& error, Socket socket);
    bool makeRoomFor(const boost::asio::ip::address& newcomer);
    void release(ConnectionSlot& slot);

    std::string m_address;
    AsioServerLimits m_limits;
    std::optional<boost::asio::io_context> m_io;
    std::optional<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::optional<boost::asio::steady_timer> m_pause;
    std::uint16_t m_port = 0;
    AcceptHandler m_onAccept;
    std::atomic<std::size_t> m_connections{0};
    std::atomic<std::size_t> m_open{0};
    // The open connections and the count that orders their quiet times; I/O thread only.
    std::list<ConnectionSlot*> m_table;
    std::uint64_t m_quietCount = 0;
    std::atomic<std::size_t> m_resourceFailures{0};
    std::thread m_thread;
    std::once_flag m_stopped;
};

// Ends a connection at once: shutdown first, so a pending read or write on it ends too.
void closeConnection(AsioServer::Socket& socket);

}  // namespace Tavro::Peer::Http
