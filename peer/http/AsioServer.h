#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    std::size_t maxConnections = 256;  // open at once; more are closed as they are accepted
    // After an accept that failed for want of descriptors or memory: time for connections to end
    // before the next try, instead of failing again at once for as long as the shortage lasts.
    std::chrono::milliseconds resourcePause{50};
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
//   of its slot is gone, so the connection's owner keeps it as long as the socket.
// - stop() (also from the destructor; idempotent; never from the I/O thread) stops the context,
//   joins the thread, then destroys the acceptor and the context: that closes every socket and
//   drops every connection with the handler that held it, so no connection outlives the server.
//   Whatever the connections refer to must be declared before this member, so it outlives them.
class AsioServer {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using Slot = std::shared_ptr<void>;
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
    std::size_t openConnections() const { return m_open.load(); }         // holding a slot now
    // Accepts that failed for want of descriptors or memory, each followed by the pause.
    std::size_t resourceFailures() const { return m_resourceFailures.load(); }
    // scheme + "://" + address + ":" + port + path; an IPv6 address is put in brackets.
    std::string url(std::string_view scheme, std::string_view path) const;

private:
    void accept();
    void onAccepted(const boost::system::error_code& error, Socket socket);

    std::string m_address;
    AsioServerLimits m_limits;
    std::optional<boost::asio::io_context> m_io;
    std::optional<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::optional<boost::asio::steady_timer> m_pause;
    std::uint16_t m_port = 0;
    AcceptHandler m_onAccept;
    std::atomic<std::size_t> m_connections{0};
    std::atomic<std::size_t> m_open{0};
    std::atomic<std::size_t> m_resourceFailures{0};
    std::thread m_thread;
    std::once_flag m_stopped;
};

// Ends a connection at once: shutdown first, so a pending read or write on it ends too.
void closeConnection(AsioServer::Socket& socket);

}  // namespace Tavro::Peer::Http
