/*
 * Sets up each HTTP client test against a plain local server, then builds GET requests through a
 * fresh factory over one process-wide libcurl configuration, with responses delivered to the
 * test's event handler. SetUp must run first: it resets that shared configuration and creates
 * m_server and m_handler, and makeRequest, run and get all use m_handler. The TLS helpers make one
 * identity per process and write its certificate to a file once.
 */
#include "support/HttpClientFixture.h"

#include "support/HttpTestSupport.h"

namespace Linkgauge::Test {

using Tavro::Peer::Http::HttpTestServer;
using Tavro::Peer::Http::TlsIdentity;

void HttpClientTest::SetUp()
{
    CapturingLoggerTest::SetUp();
    clearProxyEnvironment();
    // The configuration outlives each test, so settings an earlier test changed are put back here:
    // no CA file, the default bind spec, verbose off.
    config().setCaCertificatePath("");
    config().setInterface(Tavro::BindSpec{});
    config().setVerbose(false);
    m_server = std::make_unique<HttpTestServer>();
    m_handler = std::make_shared<Tavro::Http::EventHandler>();
}

Tavro::Http::CurlConfig& HttpClientTest::config()
{
    // Bound on the first call to a heap object that nothing deletes, so no destructor runs at
    // process exit.
    static auto& instance = *new Tavro::Http::CurlConfig();
    return instance;
}

std::shared_ptr<Tavro::Http::CurlRequestFactory> HttpClientTest::factory() const
{
    // A new factory on every call, over the same configuration, so settings changed before
    // makeRequest apply to that request.
    return std::make_shared<Tavro::Http::CurlRequestFactory>(config());
}

std::shared_ptr<Tavro::Http::CurlHttpRequest> HttpClientTest::makeRequest(const std::string& url,
                                                                          std::int64_t timeoutMs)
{
    auto request = std::dynamic_pointer_cast<Tavro::Http::CurlHttpRequest>(
        factory()->createRequest(m_handler, timeoutMs));
    EXPECT_TRUE(request && request->isValid());
    EXPECT_TRUE(request->setUrl(url));
    EXPECT_TRUE(request->setMethod(Tavro::Http::Method::Get));
    return request;
}

std::shared_ptr<Tavro::Http::IResponse> HttpClientTest::run(
    const std::shared_ptr<Tavro::Http::CurlHttpRequest>& request)
{
    request->execute();
    return m_handler->waitForResponse();
}

std::shared_ptr<Tavro::Http::IResponse> HttpClientTest::get(const std::string& url, std::int64_t timeoutMs)
{
    return run(makeRequest(url, timeoutMs));
}

const TlsIdentity& HttpClientTest::localIdentity()
{
    static const auto& identity = *new TlsIdentity(Tavro::Peer::Http::makeSelfSignedIdentity({"127.0.0.1"}));
    return identity;
}

const std::string& HttpClientTest::localCaFile()
{
    static const TemporaryFile file(localIdentity().certificatePem, "local-ca.pem");
    return file.path();
}

std::unique_ptr<HttpTestServer> HttpClientTest::startHttpsServer(const TlsIdentity& identity)
{
    HttpTestServer::Options options;
    options.tls = identity;
    return std::make_unique<HttpTestServer>(options);
}

}  // namespace Linkgauge::Test
