#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/CaBundle.h"
#include "http/FailureName.h"
#include "platform/log/Logger.h"
#include "support/HttpClientFixture.h"
#include "support/HttpTestSupport.h"

namespace {

using Linkgauge::Peer::Http::HttpReply;
using Linkgauge::Peer::Http::HttpTestServer;
using Linkgauge::Peer::Http::makeSelfSignedIdentity;
using Linkgauge::Test::HttpClientTest;

class HttpTlsTest : public HttpClientTest {
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        m_secure = startHttpsServer();
        m_secure->route("/secret", HttpReply::json(R"({"ok":true})"));
    }

    std::unique_ptr<HttpTestServer> m_secure;
};

TEST_F(HttpTlsTest, ServerTrustedThroughTheConfiguredCaIsAccepted)
{
    config().setCaCertificatePath(localCaFile());

    auto response = get(m_secure->url("/secret"));

    ASSERT_TRUE(response->isSuccess()) << response->error().message;
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_EQ(response->body(), R"({"ok":true})");
    ASSERT_EQ(m_secure->requests().size(), 1u);
    EXPECT_TRUE(m_secure->requests()[0].secure);
    EXPECT_TRUE(m_log->contains("Using CA Certificate Path " + localCaFile(), Tavro::LogLevel::Info));
}

TEST_F(HttpTlsTest, CertificateChecksAreNeverRelaxed)
{
    // Trusted issuer, but the certificate names another address than the one connected to.
    auto elsewhere = makeSelfSignedIdentity({"127.0.0.2"}, {"example.test"});
    Linkgauge::Test::TemporaryFile elsewhereCa(elsewhere.certificatePem, "elsewhere.pem");
    auto mismatched = startHttpsServer(elsewhere);
    mismatched->route("/secret", HttpReply::text(200, "should not be read"));

    struct Case {
        std::string name;
        std::string caPath;  // empty: libcurl's default bundle
        std::string url;
    };
    const std::vector<Case> cases = {
        {"unknown issuer", "", m_secure->url("/secret")},
        {"host mismatch", elsewhereCa.path(), mismatched->url("/secret")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        config().setCaCertificatePath(c.caPath);

        auto response = get(c.url);

        EXPECT_FALSE(response->isSuccess());
        EXPECT_EQ(response->error().subCode, CURLE_PEER_FAILED_VERIFICATION);
        EXPECT_EQ(response->body(), "");
        EXPECT_TRUE(m_log->contains("UnknownException", Tavro::LogLevel::Warning));
    }
    EXPECT_EQ(m_secure->requestCount(), 0u);
    EXPECT_EQ(mismatched->requestCount(), 0u);
}

TEST_F(HttpTlsTest, UnreadableConfiguredCaPathFailsWithoutASearch)
{
    config().setCaCertificatePath("/nonexistent/linkgauge/ca.pem");

    testing::internal::CaptureStderr();
    auto response = get(m_secure->url("/secret"));
    std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(response->isSuccess());
    EXPECT_EQ(response->error().subCode, CURLE_SSL_CACERT_BADFILE);
    EXPECT_EQ(Tavro::Http::failureName(response->error()), "UnknownException");
    std::vector<std::string> expected = {
        "Failure during HTTP request (effective url: " + m_secure->url("/secret") + ")",
        "could not load CACERT file", curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)};
    EXPECT_EQ(m_log->texts(Tavro::LogLevel::Warning), expected);
    EXPECT_EQ(printed, "");
}

TEST_F(HttpTlsTest, UnreadableDefaultBundleRetriesOnceWithTheFirstBundleFound)
{
    auto request = makeRequest(m_secure->url("/secret"));
    ASSERT_TRUE(request->overrideDefaultCaBundle("/nonexistent/default-bundle.pem"));
    request->setCaBundleCandidates({"/nonexistent/first.pem", localCaFile(), "/nonexistent/last.pem"});

    auto response = run(request);

    ASSERT_TRUE(response->isSuccess()) << response->error().message;
    EXPECT_EQ(response->body(), R"({"ok":true})");
    EXPECT_TRUE(request->isValid());
    EXPECT_EQ(m_log->count(Tavro::LogLevel::Warning), 0u);
    // The first attempt failed before any request was sent; the retry sent exactly one.
    EXPECT_EQ(m_secure->requestCount(), 1u);
}

TEST_F(HttpTlsTest, NoBundleFoundListsTheCandidatesAndRetriesOnce)
{
    auto request = makeRequest(m_secure->url("/secret"));
    ASSERT_TRUE(request->overrideDefaultCaBundle("/nonexistent/default-bundle.pem"));
    request->setCaBundleCandidates({"/nonexistent/a.pem", "/nonexistent/b.pem"});

    testing::internal::CaptureStderr();
    auto response = run(request);
    std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(response->isSuccess());
    EXPECT_EQ(response->error().subCode, CURLE_SSL_CACERT_BADFILE);
    EXPECT_EQ(printed, "/nonexistent/a.pem - NOT FOUND\n/nonexistent/b.pem - NOT FOUND\n");
    std::vector<std::string> expected = {
        "unable to find CA certificates bundle; searched the following paths:",
        "Failure during HTTP request (effective url: " + m_secure->url("/secret") + ")",
        "could not load CACERT file", curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)};
    // One search, then one failure named after the searched-for path: exactly one retry.
    EXPECT_EQ(m_log->texts(Tavro::LogLevel::Warning), expected);
}

TEST(HttpCaBundle, SearchesTheUsualSystemLocationsInOrder)
{
    const std::vector<std::string> expected = {
        "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt", "/etc/ssl/cert.pem"};
    EXPECT_EQ(Tavro::Http::caBundleCandidates(), expected);

    Linkgauge::Test::TemporaryFile second("x", "second.pem");
    Linkgauge::Test::TemporaryFile third("x", "third.pem");
    EXPECT_EQ(Tavro::Http::findCaBundle({"/nonexistent/first.pem", second.path(), third.path()}),
              second.path());
}

}  // namespace
