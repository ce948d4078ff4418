#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/CurlConfig.h"
#include "http/CurlHttpRequest.h"
#include "http/CurlRequestFactory.h"
#include "http/EventHandler.h"
#include "http/IResponse.h"
#include "peer/http/HttpTestServer.h"
#include "support/CapturingLogger.h"

namespace Linkgauge::Test {

// The user agent every request must send.
inline constexpr const char* kExpectedUserAgent =
    "tavro-cli/1.2.0.84-1.ea6b6773cf (linkgauge-cli-linux-x86_64)";

// Base of the HTTP client tests: captures the engine log, clears the proxy variables, resets the
// process-wide libcurl configuration and starts a plain local server.
class HttpClientTest : public Tavro::Testing::CapturingLoggerTest {
protected:
    void SetUp() override;

    // One per process and never destroyed, like the application's: request threads may still be
    // cleaning up when a test ends.
    static Tavro::Http::CurlConfig& config();
    std::shared_ptr<Tavro::Http::CurlRequestFactory> factory() const;

    // A GET request to `url` reporting to m_handler.
    std::shared_ptr<Tavro::Http::CurlHttpRequest> makeRequest(const std::string& url,
                                                              std::int64_t timeoutMs = 10000);
    // Executes the request and waits for its response.
    std::shared_ptr<Tavro::Http::IResponse> run(const std::shared_ptr<Tavro::Http::CurlHttpRequest>& request);
    std::shared_ptr<Tavro::Http::IResponse> get(const std::string& url, std::int64_t timeoutMs = 10000);

    // The self-signed identity for 127.0.0.1, made once per process, and its certificate as a file.
    static const Tavro::Peer::Http::TlsIdentity& localIdentity();
    static const std::string& localCaFile();
    static std::unique_ptr<Tavro::Peer::Http::HttpTestServer> startHttpsServer(
        const Tavro::Peer::Http::TlsIdentity& identity = localIdentity());

    std::unique_ptr<Tavro::Peer::Http::HttpTestServer> m_server;
    std::shared_ptr<Tavro::Http::EventHandler> m_handler;
};

}  // namespace Linkgauge::Test
