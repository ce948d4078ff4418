/*
 * Serves the legacy plain-HTTP services on its own AsioServer, answering each request with a
 * response head written by hand so that configured faults can change the status, drop
 * Content-Length or cut a body short. LegacyHttpServer::start builds the shared LegacyHttpState,
 * fills the download body once, then starts accepting. Each connection becomes a LegacySession
 * that reads a request, picks a service by method and path suffix, writes head and body together,
 * and then reads the next request or closes. Upload sizes are logged under the state's mutex for
 * uploadSizes().
 */
#include "peer/http/LegacyHttpServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <deque>
#include <mutex>
#include <optional>

#include "peer/http/AsioServer.h"
#include "peer/http/RequestReading.h"

namespace Tavro::Peer::Http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Detail::LegacyHttpState {
    explicit LegacyHttpState(LegacyHttpServer::Options opts)
        : options(std::move(opts)), server(options.address, options.port, AsioServer::Ipv6::Only)
    {
    }

    // Keeps only the newest kMaxRecordedUploads sizes, dropping the oldest first.
    void recordUpload(std::size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        uploads.push_back(bytes);
        while (uploads.size() > LegacyHttpServer::kMaxRecordedUploads) {
            uploads.pop_front();
        }
    }

    LegacyHttpServer::Options options;
    // Filled once by start before accepting begins and only read afterwards, so sessions share it
    // without locking.
    std::string downloadBody;
    mutable std::mutex mutex;
    std::deque<std::size_t> uploads;
    // Last: its stop drops every connection while all they use is still there.
    AsioServer server;
};

namespace {

constexpr std::string_view kLatencyFile = "/latency.txt";
constexpr std::string_view kDownloadFile = "/random4000x4000.jpg";

bool endsWith(std::string_view text, std::string_view tail)
{
    // e.g. "/a/latency.txt" ends with "/latency.txt", but "latency.txt" alone is shorter than the
    // tail and does not.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string statusLine(int status)
{
    // e.g. 200 gives "HTTP/1.1 200 OK\r\n"; the reason text comes from Beast's status table.
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

// Bytes that look like nothing in particular; filled once per server.
std::string makeDownloadBody(std::size_t size)
{
    std::string body(size, '\0');
    // A fixed starting state, so every server of the same size serves the same bytes.
    std::uint32_t state = 0x2545F491u;
    for (char& c : body) {
        // Three shift-and-XOR steps advance a 32-bit xorshift state; its low byte becomes the next
        // output byte.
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
    LegacySession(Detail::LegacyHttpState& server, tcp::socket socket, AsioServer::Slot slot)
        : m_server(server), m_slot(std::move(slot)), m_stream(std::move(socket))
    {
    }

    void start()
    {
        // The closer drops the socket at once; these services have no TLS layer to shut down.
        m_slot->setCloser([this] { close(); });
        readRequest();
    }

private:
    void readRequest()
    {
        // Uses the class-wide upload limit and idle time-out, not per-server options.
        asyncReadRequest(m_stream, m_buffer, m_parser, LegacyHttpServer::kMaxUploadBytes,
                         LegacyHttpServer::kIdleTimeout, *m_slot,
                         [self = shared_from_this()](beast::error_code ec) {
                             if (ec) {
                                 self->close();
                             } else {
                                 self->onRequest();
                             }
                         });
    }

    void onRequest()
    {
        // get, not release: the body is only measured, so it can stay in the parser.
        const auto& request = m_parser->get();
        m_keepAlive = request.keep_alive();
        const std::string_view target(request.target().data(), request.target().size());
        // Only the part before '?' is matched, and by suffix, so "/x/latency.txt?t=1" reaches the
        // latency service.
        const std::string_view path = target.substr(0, target.find('?'));
        const LegacyHttpFaults& faults = m_server.options.faults;

        // Method is checked before path: a POST to ".../latency.txt" counts as an upload, and a
        // HEAD anywhere gets 404.
        if (request.method() == http::verb::get && endsWith(path, kLatencyFile)) {
            answer(faults.status, "test=test\n");
        } else if (request.method() == http::verb::get && endsWith(path, kDownloadFile)) {
            sendDownload();
        } else if (request.method() == http::verb::post) {
            m_server.recordUpload(request.body().size());
            // Logs and echoes the received body size, e.g. a 1000-byte body gives "size=1000".
            answer(faults.status, "size=" + std::to_string(request.body().size()));
        } else {
            answer(404, "Not Found");
        }
    }

    void answer(int status, std::string body)
    {
        m_body = std::move(body);
        // The head ends with a blank line; "Connection: close" is added only when the client did
        // not keep the connection alive, and the connection then closes after the write.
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
        // Without Content-Length only closing marks the body's end, so the connection is closed
        // whatever the client asked.
        if (faults.omitContentLength) {
            m_head += "Connection: close\r\n\r\n";
            write(asio::buffer(body), true);
            return;
        }
        m_head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        m_head += m_keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
        // Content-Length still announces the full size but only half is sent before closing: with
        // 8 MiB the client is promised 8388608 bytes and gets 4194304.
        if (faults.closeMidBody) {
            write(asio::buffer(body.data(), body.size() / 2), true);
            return;
        }
        // The buffer points into the shared downloadBody, not a copy.
        write(asio::buffer(body), !m_keepAlive);
    }

    void write(asio::const_buffer body, bool thenClose)
    {
        // Head and body go out in one gathered write; m_head is a member so it outlives the
        // asynchronous write.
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

    void close() { closeConnection(m_stream.socket()); }

    Detail::LegacyHttpState& m_server;
    AsioServer::Slot m_slot;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<RequestParser> m_parser;
    bool m_keepAlive = true;
    std::string m_head;
    std::string m_body;
};

}  // namespace

std::unique_ptr<LegacyHttpServer> LegacyHttpServer::start(Options options, std::string& error)
{
    std::unique_ptr<Detail::LegacyHttpState> state;
    try {
        state = std::make_unique<Detail::LegacyHttpState>(options);
    } catch (const std::exception& failure) {
        error = "cannot serve HTTP on " + options.address + ":" + std::to_string(options.port) + ": " +
                failure.what();
        return nullptr;
    }
    // Filled before accepting starts, so no session sees an empty body.
    state->downloadBody = makeDownloadBody(state->options.downloadBytes);
    state->server.start([raw = state.get()](tcp::socket socket, AsioServer::Slot slot) {
        std::make_shared<LegacySession>(*raw, std::move(socket), std::move(slot))->start();
    });
    // Plain new because the constructor is private and make_unique cannot reach it.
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
    m_state->server.stop();
}

std::uint16_t LegacyHttpServer::port() const
{
    return m_state->server.port();
}

std::string LegacyHttpServer::url(std::string_view path) const
{
    return m_state->server.url("http", path);
}

std::size_t LegacyHttpServer::connectionCount() const
{
    return m_state->server.connectionCount();
}

std::vector<std::size_t> LegacyHttpServer::uploadSizes() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return {m_state->uploads.begin(), m_state->uploads.end()};
}

}  // namespace Tavro::Peer::Http
