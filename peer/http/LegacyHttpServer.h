#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Tavro::Peer::Http {

namespace Detail {
struct LegacyHttpState;
}  // namespace Detail

// The ways the legacy services can break, one per check the client makes on them.
struct LegacyHttpFaults {
    int status = 200;                // the status of every service answer
    bool omitContentLength = false;  // the download body has no Content-Length and ends by closing
    bool closeMidBody = false;       // the download body stops halfway and the connection closes
};

// The plain-HTTP services of a legacy test server, on their own port and I/O thread:
// - GET .../latency.txt: a short text;
// - GET .../random4000x4000.jpg: a large body with an exact Content-Length, keep-alive when the
//   client keeps the connection;
// - POST to any other path: "size=<bytes of the body received>".
// Anything else is 404. Request bodies above kMaxUploadBytes end the connection.
class LegacyHttpServer {
public:
    static constexpr std::size_t kDefaultDownloadBytes = std::size_t{8} << 20;
    static constexpr std::size_t kMaxUploadBytes = std::size_t{1} << 20;
    static constexpr std::size_t kMaxRecordedUploads = 1000;
    static constexpr std::chrono::seconds kIdleTimeout{30};  // per read and write

    struct Options {
        std::string address = "127.0.0.1";  // numeric
        std::uint16_t port = 0;             // 0: the system picks one
        LegacyHttpFaults faults;
        std::size_t downloadBytes = kDefaultDownloadBytes;
    };

    // Binds and starts serving; null with a reason when the address cannot be used.
    static std::unique_ptr<LegacyHttpServer> start(Options options, std::string& error);
    ~LegacyHttpServer();
    LegacyHttpServer(const LegacyHttpServer&) = delete;
    LegacyHttpServer& operator=(const LegacyHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:port" + path; an IPv6 address is put in brackets.
    std::string url(std::string_view path) const;

    std::size_t connectionCount() const;  // accepted so far
    // The body size of each upload received, oldest first (the last kMaxRecordedUploads).
    std::vector<std::size_t> uploadSizes() const;

    // Stops accepting and drops open connections; the destructor does the same. Idempotent.
    void stop();

private:
    explicit LegacyHttpServer(std::unique_ptr<Detail::LegacyHttpState> state);
    std::unique_ptr<Detail::LegacyHttpState> m_state;
};

}  // namespace Tavro::Peer::Http
