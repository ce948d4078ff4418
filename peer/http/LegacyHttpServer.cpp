#include "peer/http/LegacyHttpServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace Linkgauge::Peer::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Detail::LegacyHttpState {
    LegacyHttpServer::Options options;
    std::string downloadBody;
    // Reset on stop: destroying the context drops every open connection with it.
    std::optional<asio::io_context> io;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t boundPort = 0;
    std::thread thread;
    std::once_flag stopped;
    std::atomic<std::size_t> connections{0};
    mutable std::mutex mutex;
    std::deque<std::size_t> uploads;

    void accept();
    void recordUpload(std::size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        uploads.push_back(bytes);
        while (uploads.size() > LegacyHttpServer::kMaxRecordedUploads) {
            uploads.pop_front();
        }
    }
};

namespace {

constexpr std::string_view kLatencyFile = "/latency.txt";
constexpr std::string_view kDownloadFile = "/random4000x4000.jpg";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool endsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string statusLine(int status)
{
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

// Bytes that look like nothing in particular; filled once per server.
std::string makeDownloadBody(std::size_t size)
{
    std::string body(size, '\0');
    std::uint32_t state = 0x2545F491u;
    for (char& c : body) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state & 0xff);
    }
    return body;
}

// One connection: requests one after another, each answered with a head written here by hand
// (so a fault can leave out or break what a well-behaved server sends) and a body.
class LegacySession : public std::enable_shared_from_this<LegacySession> {
public:
    LegacySession(Detail::LegacyHttpState& server, tcp::socket socket)
        : m_server(server), m_stream(std::move(socket))
    {
    }

    void readRequest()
    {
        m_parser.emplace();
        m_parser->body_limit(LegacyHttpServer::kMaxUploadBytes);
        m_stream.expires_after(LegacyHttpServer::kIdleTimeout);
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) {
                                        self->close();
                                    } else {
                                        self->onHeader();
                                    }
                                });
    }

private:
    // A client that asks before sending its body gets the go-ahead at once.
    void onHeader()
    {
        if (!beast::iequals(m_parser->get()[http::field::expect], "100-continue")) {
            readBody();
            return;
        }
        m_stream.expires_after(LegacyHttpServer::kIdleTimeout);
        asio::async_write(m_stream, asio::buffer(kContinue),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) {
                                  self->close();
                              } else {
                                  self->readBody();
                              }
                          });
    }

    void readBody()
    {
        m_stream.expires_after(LegacyHttpServer::kIdleTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) {
                                 self->close();
                             } else {
                                 self->onRequest();
                             }
                         });
    }

    void onRequest()
    {
        const auto& request = m_parser->get();
        m_keepAlive = request.keep_alive();
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        const LegacyHttpFaults& faults = m_server.options.faults;

        if (request.method() == http::verb::get && endsWith(path, kLatencyFile)) {
            answer(faults.status, "test=test\n");
        } else if (request.method() == http::verb::get && endsWith(path, kDownloadFile)) {
            sendDownload();
        } else if (request.method() == http::verb::post) {
            m_server.recordUpload(request.body().size());
            answer(faults.status, "size=" + std::to_string(request.body().size()));
        } else {
            answer(404, "Not Found");
        }
    }

    void answer(int status, std::string body)
    {
        m_body = std::move(body);
        m_head = statusLine(status) +
                 "Content-Type: text/plain\r\nContent-Length: " + std::to_string(m_body.size()) + "\r\n" +
                 (m_keepAlive ? "" : "Connection: close\r\n") + "\r\n";
        write(asio::buffer(m_body), !m_keepAlive);
    }

    void sendDownload()
    {
        const LegacyHttpFaults& faults = m_server.options.faults;
        const std::string& body = m_server.downloadBody;
        m_head = statusLine(faults.status) + "Content-Type: image/jpeg\r\n";
        if (faults.omitContentLength) {
            m_head += "Connection: close\r\n\r\n";
            write(asio::buffer(body), true);
            return;
        }
        m_head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        m_head += m_keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
        if (faults.closeMidBody) {
            write(asio::buffer(body.data(), body.size() / 2), true);
            return;
        }
        write(asio::buffer(body), !m_keepAlive);
    }

    void write(asio::const_buffer body, bool thenClose)
    {
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(m_head), body};
        m_stream.expires_after(LegacyHttpServer::kIdleTimeout);
        asio::async_write(m_stream, buffers,
                          [self = shared_from_this(), thenClose](beast::error_code ec, std::size_t) {
                              if (ec || thenClose) {
                                  self->close();
                              } else {
                                  self->readRequest();
                              }
                          });
    }

    void close()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.socket().close(ignored);
    }

    Detail::LegacyHttpState& m_server;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    bool m_keepAlive = true;
    std::string m_head;
    std::string m_body;
};

}  // namespace

void Detail::LegacyHttpState::accept()
{
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec && (ec == asio::error::operation_aborted || !acceptor->is_open())) {
            return;
        }
        if (!ec) {
            ++connections;
            std::make_shared<LegacySession>(*this, std::move(socket))->readRequest();
        }
        accept();
    });
}

std::unique_ptr<LegacyHttpServer> LegacyHttpServer::start(Options options, std::string& error)
{
    auto state = std::make_unique<Detail::LegacyHttpState>();
    state->options = std::move(options);
    try {
        state->io.emplace(1);
        state->acceptor.emplace(*state->io);
        const tcp::endpoint endpoint(asio::ip::make_address(state->options.address), state->options.port);
        state->acceptor->open(endpoint.protocol());
        state->acceptor->set_option(asio::socket_base::reuse_address(true));
        if (endpoint.protocol() == tcp::v6()) {
            state->acceptor->set_option(asio::ip::v6_only(true));
        }
        state->acceptor->bind(endpoint);
        state->acceptor->listen();
        state->boundPort = state->acceptor->local_endpoint().port();
    } catch (const std::exception& failure) {
        error = "cannot serve HTTP on " + state->options.address + ":" + std::to_string(state->options.port) +
                ": " + failure.what();
        return nullptr;
    }
    state->downloadBody = makeDownloadBody(state->options.downloadBytes);
    state->accept();
    state->thread = std::thread([raw = state.get()] {
        // A connection that fails in a way asio reports by exception loses itself, not the server.
        for (;;) {
            try {
                raw->io->run();
                return;
            } catch (const std::exception&) {
            }
        }
    });
    return std::unique_ptr<LegacyHttpServer>(new LegacyHttpServer(std::move(state)));
}

LegacyHttpServer::LegacyHttpServer(std::unique_ptr<Detail::LegacyHttpState> state) : m_state(std::move(state))
{
}

LegacyHttpServer::~LegacyHttpServer()
{
    stop();
}

void LegacyHttpServer::stop()
{
    std::call_once(m_state->stopped, [this] {
        m_state->io->stop();
        if (m_state->thread.joinable()) {
            m_state->thread.join();
        }
        m_state->acceptor.reset();
        m_state->io.reset();
    });
}

std::uint16_t LegacyHttpServer::port() const
{
    return m_state->boundPort;
}

std::string LegacyHttpServer::url(std::string_view path) const
{
    std::string host = m_state->options.address;
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(port()) + std::string(path);
}

std::size_t LegacyHttpServer::connectionCount() const
{
    return m_state->connections.load();
}

std::vector<std::size_t> LegacyHttpServer::uploadSizes() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return {m_state->uploads.begin(), m_state->uploads.end()};
}

}  // namespace Linkgauge::Peer::Http
