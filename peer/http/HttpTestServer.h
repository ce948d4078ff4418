#pragma once

#include "peer/http/SelfSignedCertificate.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tavro::Peer::Http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace Detail {
struct HttpServerState;
}  // namespace Detail

// One request as it arrived: the parts of the request line, every header in arrival order with
// its name as sent, and the whole body.
struct HttpRequestRecord {
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.1"
    HeaderList headers;
    std::string body;
    bool secure = false;  // arrived over TLS

    std::string requestLine() const;  // "GET /x HTTP/1.1"
    std::string path() const;         // the target before its first '?'
    std::string query() const;        // the target after its first '?', empty when none
    // The first header of that name (compared without regard to case), if any.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

// What the server answers. A Content-Type header is sent only when `contentType` is not empty;
// Content-Length always follows the body. `delay` holds the answer back without blocking other
// connections.
struct HttpReply {
    int status = 200;
    std::string contentType;
    std::string body;
    std::chrono::milliseconds delay{0};
    HeaderList headers;

    static HttpReply text(int status, std::string body, std::string contentType = "text/plain");
    static HttpReply json(std::string body, int status = 200);
    static HttpReply redirect(std::string location, int status = 302);
};

// A small HTTP/1.1 server (plain, or TLS when given an identity) on its own I/O thread. It records
// every request and answers each with, in order of precedence: the handler, the fixed reply routed
// for the request's path, or the default reply (404 "Not Found"). Handlers run on the I/O thread,
// so they must answer quickly; use HttpReply::delay for slow answers.
class HttpTestServer {
public:
    using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: the system picks one; read it back with port()
        std::optional<TlsIdentity> tls;
        std::size_t maxRequestBodyBytes = 64u << 20;
        std::chrono::milliseconds idleTimeout{30000};  // per read, write and TLS handshake
        std::size_t recordLimit = 1000;                // older records are dropped beyond this
    };

    HttpTestServer();
    explicit HttpTestServer(Options options);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const;
    bool isSecure() const;
    // "http://127.0.0.1:port" + path (or "https://..."); an IPv6 address is put in brackets.
    std::string url(std::string_view path = "/") const;

    void route(std::string path, HttpReply reply);
    void setHandler(Handler handler);
    void setDefaultReply(HttpReply reply);

    std::vector<HttpRequestRecord> requests() const;
    std::size_t requestCount() const;
    std::size_t connectionCount() const;  // accepted TCP connections, requests or not
    bool waitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const;
    void clearRequests();

    // Stops accepting and drops open connections; the destructor does the same.
    void stop();

private:
    std::unique_ptr<Detail::HttpServerState> m_impl;
};

}  // namespace Tavro::Peer::Http
