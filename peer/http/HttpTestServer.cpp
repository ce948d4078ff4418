/*
 * Runs an HTTP/1.1 test server. The shared state, HttpServerState, owns the options, an optional
 * TLS context, the request log, the routes and the AsioServer that accepts connections. Each
 * accepted socket becomes a Session, plain or TLS. A Session reads requests one by one, turns each
 * into an HttpRequestRecord and asks answer() for the reply. It writes the reply, after a delay if
 * one is set, and loops while keep-alive holds. answer() records the request and picks the reply
 * under the one mutex that the public setters and readers also take, calls any handler outside
 * that mutex, and wakes waiters on the request count through a condition variable.
 */
#include "peer/http/HttpTestServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <type_traits>

#include "peer/http/AsioServer.h"
#include "peer/http/RequestReading.h"

namespace Tavro::Peer::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares byte by byte after std::tolower on unsigned char, so only single-byte letters fold:
// "Content-Type" equals "content-type", and strings of different length are never equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string HttpRequestRecord::requestLine() const
{
    // Joined with single spaces, e.g. "GET", "/a?b=1" and "HTTP/1.1" give "GET /a?b=1 HTTP/1.1".
    return method + " " + target + " " + version;
}

std::string HttpRequestRecord::path() const
{
    // substr with npos as count keeps the whole target when there is no '?', so "/a" stays "/a"
    // and "/a?x?y" gives "/a".
    return target.substr(0, target.find('?'));
}

std::string HttpRequestRecord::query() const
{
    auto mark = target.find('?');
    // Everything after the first '?', later '?' included: "/a?x?y" gives "x?y"; a trailing '?'
    // gives empty, the same as no '?'.
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::optional<std::string> HttpRequestRecord::header(std::string_view name) const
{
    // Linear scan in arrival order, so with repeated headers only the first value is returned.
    for (const auto& [headerName, value] : headers) {
        if (equalsIgnoringCase(headerName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t HttpRequestRecord::headerCount(std::string_view name) const
{
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); }));
}

// Starts from HttpReply's defaults, so delay stays zero and no extra headers are set.
HttpReply HttpReply::text(int status, std::string body, std::string contentType)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

HttpReply HttpReply::json(std::string body, int status)
{
    return text(status, std::move(body), "application/json");
}

HttpReply HttpReply::redirect(std::string location, int status)
{
    // The body is empty but a content type is still sent, and the target travels only in Location,
    // e.g. redirect("/b") gives 302 with "Location: /b".
    HttpReply reply = text(status, "", "text/plain");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

// Shared by the public methods on the caller's thread and by sessions on the I/O thread; the
// fields from records to defaultReply are read and written only while mutex is held, and options
// is never written after construction.
struct Detail::HttpServerState {
    using Options = HttpTestServer::Options;
    using Handler = HttpTestServer::Handler;

    explicit HttpServerState(Options options);

    HttpReply answer(HttpRequestRecord record);
    void onAccepted(tcp::socket socket, AsioServer::Slot slot);

    Options options;
    // Before the server, so that TLS streams, which live in its handlers, go first.
    std::optional<asio::ssl::context> sslContext;

    // Mutable so the const readers requests(), requestCount() and waitForRequestCount() can lock
    // it.
    mutable std::mutex mutex;
    mutable std::condition_variable recorded;
    std::deque<HttpRequestRecord> records;
    // Counts every request since the last clearRequests, including those dropped from records by
    // recordLimit, so it can exceed records.size().
    std::size_t recordedTotal = 0;
    Handler handler;
    std::map<std::string, HttpReply> routes;
    // Used when no handler is set and no route matches the request's path.
    HttpReply defaultReply = HttpReply::text(404, "Not Found");

    // Last: its stop drops every connection while all they use is still there.
    AsioServer server;
};

namespace {

using PlainStream = beast::tcp_stream;
using SecureStream = beast::ssl_stream<beast::tcp_stream>;

// One connection: reads requests one after another (keep-alive), answers each, and closes when
// the peer or the answer asks for it, on any error, or after the idle time-out.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    // Chooses at compile time between the TLS path (handshake first, shutdown on close) and the
    // plain path, and fills HttpRequestRecord::secure.
    static constexpr bool kSecure = std::is_same_v<Stream, SecureStream>;

    // The stream is built from the forwarded arguments, a socket for a plain stream or a socket
    // and SSL context for TLS; the timer shares the socket's executor so delays run on the same
    // I/O thread.
    template <typename... StreamArgs>
    Session(Detail::HttpServerState& server, AsioServer::Slot slot, StreamArgs&&... streamArgs)
        : m_server(server),
          m_slot(std::move(slot)),
          m_stream(std::forward<StreamArgs>(streamArgs)...),
          m_timer(beast::get_lowest_layer(m_stream).get_executor())
    {
    }

    void start()
    {
        // Lets the server drop this connection when it stops; the closer calls closeNow directly,
        // so a TLS peer gets no shutdown then.
        m_slot->setCloser([this] { closeNow(); });
        if constexpr (kSecure) {
            // The handshake's first bytes are awaited quiet, then handed to it; one time-out
            // covers both.
            auto& socketStream = beast::get_lowest_layer(m_stream);
            socketStream.expires_after(m_server.options.idleTimeout);
            asyncAwaitBytes(socketStream, m_buffer, *m_slot,
                            [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) {
                                    self->closeNow();
                                    return;
                                }
                                self->m_stream.async_handshake(
                                    asio::ssl::stream_base::server, self->m_buffer.data(),
                                    [self](beast::error_code handshakeError, std::size_t used) {
                                        // The handshake was given the bytes already read into
                                        // m_buffer and reports how many it used; those are removed
                                        // before checking what is left.
                                        self->m_buffer.consume(used);
                                        // Bytes the handshake did not take are not
                                        // the request's: they are still encrypted.
                                        if (handshakeError || self->m_buffer.size() != 0) {
                                            self->closeNow();
                                        } else {
                                            self->readRequest();
                                        }
                                    });
                            });
        } else {
            readRequest();
        }
    }

private:
    void readRequest()
    {
        // Passes the body limit and idle time-out from the options; any error it reports reaches
        // onRead as ec and ends the connection.
        asyncReadRequest(m_stream, m_buffer, m_parser, m_server.options.maxRequestBodyBytes,
                         m_server.options.idleTimeout, *m_slot,
                         [self = this->shared_from_this()](beast::error_code ec) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        // close rather than closeNow, so a TLS connection sends its shutdown first.
        if (ec) {
            close();
            return;
        }
        // release moves the request out of the parser, so its body can be moved into the record
        // below.
        http::request<http::string_body> request = m_parser->release();
        HttpRequestRecord record;
        record.method = std::string(request.method_string());
        record.target = std::string(request.target());
        // Beast keeps the version as major*10+minor: 11 becomes "HTTP/1.1", 10 becomes "HTTP/1.0".
        record.version =
            "HTTP/" + std::to_string(request.version() / 10) + "." + std::to_string(request.version() % 10);
        // Every field with its name as sent, in arrival order, duplicates kept.
        for (const auto& field : request) {
            record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        record.body = std::move(request.body());
        record.secure = kSecure;

        // The record is moved in; request is still read below for its version and keep-alive.
        HttpReply reply = m_server.answer(std::move(record));
        // Clears headers and body left from the previous response on this keep-alive connection.
        m_response = {};
        m_response.version(request.version());
        m_response.result(static_cast<unsigned>(reply.status));
        if (!reply.contentType.empty()) {
            // Set before the reply's headers, which are inserted rather than set, so a reply
            // header of the same name is sent in addition.
            m_response.set(http::field::content_type, reply.contentType);
        }
        for (const auto& [name, value] : reply.headers) {
            m_response.insert(name, value);
        }
        m_response.body() = std::move(reply.body);
        // Follows the client, so a "Connection: close" request or plain HTTP/1.0 makes need_eof
        // true and the connection closes after the write.
        m_response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body once all headers are in place.
        m_response.prepare_payload();

        // A delay waits on this connection's own timer, so other connections keep being served
        // meanwhile.
        if (reply.delay.count() > 0) {
            m_timer.expires_after(reply.delay);
            m_timer.async_wait([self = this->shared_from_this()](beast::error_code waitError) {
                // A failed wait, such as a cancelled timer, drops the connection without writing
                // the response.
                if (waitError) {
                    self->closeNow();
                } else {
                    self->writeResponse();
                }
            });
        } else {
            writeResponse();
        }
    }

    void writeResponse()
    {
        // The write gets a fresh idle time-out, so a reader that stalls is cut off after that
        // long.
        beast::get_lowest_layer(m_stream).expires_after(m_server.options.idleTimeout);
        http::async_write(m_stream, m_response,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              // need_eof is true when keep-alive is off; otherwise the same stream
                              // and buffer read the next request.
                              if (ec || self->m_response.need_eof()) {
                                  self->close();
                              } else {
                                  self->readRequest();
                              }
                          });
    }

    void close()
    {
        if constexpr (kSecure) {
            // Bounds the TLS close exchange to two seconds; the socket is closed whatever the
            // outcome.
            beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(2));
            m_stream.async_shutdown(
                [self = this->shared_from_this()](beast::error_code) { self->closeNow(); });
        } else {
            closeNow();
        }
    }

    void closeNow() { closeConnection(beast::get_lowest_layer(m_stream).socket()); }

    Detail::HttpServerState& m_server;
    AsioServer::Slot m_slot;
    Stream m_stream;
    asio::steady_timer m_timer;
    beast::flat_buffer m_buffer;
    std::optional<RequestParser> m_parser;
    http::response<http::string_body> m_response;
};

}  // namespace

// options is declared before server, so it is initialized first and server can read its address
// and port here.
Detail::HttpServerState::HttpServerState(Options opts)
    : options(std::move(opts)), server(options.address, options.port)
{
    // The PEM chain and key are loaded from memory; these overloads throw on bad input, so the
    // constructor fails.
    if (options.tls) {
        sslContext.emplace(asio::ssl::context::tls_server);
        // Turns off SSLv2 and SSLv3 and keeps the usual interoperability workarounds.
        sslContext->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3);
        sslContext->use_certificate_chain(asio::buffer(options.tls->certificatePem));
        sslContext->use_private_key(asio::buffer(options.tls->privateKeyPem), asio::ssl::context::pem);
    }
}

void Detail::HttpServerState::onAccepted(tcp::socket socket, AsioServer::Slot slot)
{
    if (sslContext) {
        // Ownership passes to the shared pointers captured by the session's pending operations.
        std::make_shared<Session<SecureStream>>(*this, std::move(slot), std::move(socket), *sslContext)
            ->start();
    } else {
        std::make_shared<Session<PlainStream>>(*this, std::move(slot), std::move(socket))->start();
    }
}

HttpReply Detail::HttpServerState::answer(HttpRequestRecord record)
{
    // The handler is copied under the lock and called after release, so a handler may call route,
    // setHandler or other locking methods without deadlock, and a concurrent setHandler cannot
    // change it mid-call.
    Handler currentHandler;
    HttpReply reply;
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentHandler = handler;
        if (!currentHandler) {
            // Routes match the path without the query: "/a?x=1" uses the route for "/a".
            auto found = routes.find(record.path());
            reply = found == routes.end() ? defaultReply : found->second;
        }
        // A copy, as record is still needed for the handler.
        records.push_back(record);
        // Drops the oldest first; with recordLimit 0 each record is dropped at once, yet
        // recordedTotal still counts it.
        while (records.size() > options.recordLimit) {
            records.pop_front();
        }
        ++recordedTotal;
    }
    // Notified after the lock is released, so woken waiters can take it straight away.
    recorded.notify_all();
    if (currentHandler) {
        try {
            // A throwing handler yields a 500 reply carrying its message instead of ending the
            // connection or the I/O thread.
            reply = currentHandler(record);
        } catch (const std::exception& error) {
            reply = HttpReply::text(500, std::string("handler failed: ") + error.what());
        } catch (...) {
            reply = HttpReply::text(500, "handler failed");
        }
    }
    return reply;
}

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

HttpTestServer::HttpTestServer(Options options)
    : m_impl(std::make_unique<Detail::HttpServerState>(std::move(options)))
{
    // The callback holds the raw state pointer; the destructor's stop ends accepting before
    // m_impl, and the state with it, is destroyed.
    m_impl->server.start([impl = m_impl.get()](tcp::socket socket, AsioServer::Slot slot) {
        impl->onAccepted(std::move(socket), std::move(slot));
    });
}

HttpTestServer::~HttpTestServer()
{
    stop();
}

void HttpTestServer::stop()
{
    m_impl->server.stop();
}

std::uint16_t HttpTestServer::port() const
{
    return m_impl->server.port();
}

bool HttpTestServer::isSecure() const
{
    return m_impl->sslContext.has_value();
}

std::string HttpTestServer::url(std::string_view path) const
{
    // The scheme follows isSecure; host and port formatting is left to AsioServer.
    return m_impl->server.url(isSecure() ? "https" : "http", path);
}

void HttpTestServer::route(std::string path, HttpReply reply)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // A repeated path replaces the earlier reply; keys are compared with
    // HttpRequestRecord::path(), so a key containing '?' never matches.
    m_impl->routes[std::move(path)] = std::move(reply);
}

void HttpTestServer::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // An empty Handler switches back to routes and the default reply.
    m_impl->handler = std::move(handler);
}

void HttpTestServer::setDefaultReply(HttpReply reply)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->defaultReply = std::move(reply);
}

std::vector<HttpRequestRecord> HttpTestServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // A copy, oldest first, at most recordLimit long.
    return {m_impl->records.begin(), m_impl->records.end()};
}

std::size_t HttpTestServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->recordedTotal;
}

std::size_t HttpTestServer::connectionCount() const
{
    return m_impl->server.connectionCount();
}

bool HttpTestServer::waitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    // True once recordedTotal reaches count, false on time-out; the predicate is rechecked on each
    // wake, and after clearRequests waiting for 2 needs two new requests.
    return m_impl->recorded.wait_for(lock, timeout, [&] { return m_impl->recordedTotal >= count; });
}

void HttpTestServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Resets the total too, so waitForRequestCount counts from zero again.
    m_impl->records.clear();
    m_impl->recordedTotal = 0;
}

}  // namespace Tavro::Peer::Http
