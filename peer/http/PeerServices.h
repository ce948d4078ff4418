#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "peer/http/HttpTestServer.h"

namespace Tavro::Peer::Http {

// What the peer's own services answer, and how they can break.
struct ServiceSettings {
    std::string listen;                 // "host:port" (numeric host); empty: not served
    std::string certificateFile;        // the self-signed certificate is written here (PEM)
    std::string configFile;             // the configuration document is also written here
    int transferSeconds = 15;           // download and upload durations the document names
    std::string resultFormat = "form";  // "json" or "form": how the client is told to upload
    int consentDays = 0;                // above 0: the document asks for privacy consent
    int resultStatus = 200;             // status of every upload answer
    bool resultGarbage = false;         // answer uploads with a JSON body that does not parse
};

// One control endpoint of the peer, named as a server in the configuration document.
struct ServerEndpoint {
    std::string host;  // numeric, an IPv6 address without brackets
    std::uint16_t port = 0;
};

// One result the upload service took.
struct SavedResult {
    std::string resultId;
    std::string guid;  // the client's run id, from the form or the decoded document
};

// The services a test server's maker runs beside it, for a whole local run: over HTTPS with a
// self-signed certificate for the listen address,
// - GET /api/cli/config: a configuration document whose servers are the peer's own control
//   endpoints and whose upload URL points back here;
// - POST /api/results: takes a result as the legacy form or as the seed-encoded JSON document
//   (key in "X-Cache-Id"), checks that it reads, and answers with a result id and a share URL;
//   a run id longer than kMaxRunIdBytes is refused (400), and only the latest kMaxKeptResults
//   results are kept.
// Requests run on the server's I/O thread.
class PeerServices {
public:
    static constexpr std::string_view kConfigPath = "/api/cli/config";
    static constexpr std::string_view kResultPath = "/api/results";
    static constexpr std::size_t kMaxResultBytes = std::size_t{1} << 20;
    // The client's run id is a UUID text of 36 characters; the bound leaves room for another
    // spelling of one (braces, a prefix) while a kept result stays small, where an unbounded id
    // could be the whole body.
    static constexpr std::size_t kMaxRunIdBytes = 64;
    // As many as the legacy uploads keep: enough for any local run, bounded against a flood.
    static constexpr std::size_t kMaxKeptResults = 1000;

    // Binds and serves; null with a reason when the address cannot be used or a file not written.
    // `serverEndpoints` are the peer's control endpoints, one server each.
    static std::unique_ptr<PeerServices> start(const ServiceSettings& settings,
                                               const std::vector<ServerEndpoint>& serverEndpoints,
                                               std::string& error);
    ~PeerServices();
    PeerServices(const PeerServices&) = delete;
    PeerServices& operator=(const PeerServices&) = delete;

    std::uint16_t port() const;
    std::string url(std::string_view path = "") const;
    const std::string& configurationDocument() const { return m_document; }
    // The latest results taken, oldest first (at most kMaxKeptResults).
    std::vector<SavedResult> results() const;
    void stop();

private:
    PeerServices(const ServiceSettings& settings, std::unique_ptr<HttpTestServer> server);
    HttpReply answer(const HttpRequestRecord& request);
    HttpReply takeResult(const HttpRequestRecord& request);

    ServiceSettings m_settings;
    std::unique_ptr<HttpTestServer> m_server;
    std::string m_document;
    mutable std::mutex m_mutex;
    std::deque<SavedResult> m_results;
    std::size_t m_resultsTaken = 0;  // numbers the result ids, dropped results included
};

// The configuration document: the engine settings of a short local run, one server per endpoint
// (ids from 1, in order) and the application settings that send the result to `resultUrl`. An
// IPv4 endpoint is one "host" text, "127.0.0.1:8080"; an IPv6 one is a "hostname" and a "port",
// since a reader of "host" takes the host up to the first colon.
std::string makeConfigurationDocument(const std::vector<ServerEndpoint>& serverEndpoints,
                                      const std::string& resultUrl, const ServiceSettings& settings);

// The run id carried by an uploaded result: the form's "uuid", or the "guid" of the document
// decoded with the key in "X-Cache-Id". Empty when the upload does not read.
std::string uploadedRunId(const HttpRequestRecord& request);

}  // namespace Tavro::Peer::Http
