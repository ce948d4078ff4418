/*
 * Tests the client's HTTPS path. It covers certificate checks against a configured CA file, ALPN
 * limited to http/1.1 when the server prefers h2, and the fallback search when the default CA
 * bundle cannot be read. Http2OfferingServer is a single-connection OpenSSL server on a background
 * thread that records the protocols offered and the request line it received. HttpTlsTest adds an
 * HTTPS HttpTestServer with a /secret route. Failures are checked through the response error's
 * libcurl subCode, the Warning log lines and captured stderr.
 */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/CaBundle.h"
#include "http/FailureName.h"
#include "platform/log/Logger.h"
#include "support/HttpClientFixture.h"
#include "support/HttpTestSupport.h"
#include "support/LoopbackListener.h"

namespace {

using Linkgauge::Test::HttpClientTest;
using Tavro::Peer::Http::HttpReply;
using Tavro::Peer::Http::HttpTestServer;
using Tavro::Peer::Http::makeSelfSignedIdentity;

// A TLS server for one connection that prefers HTTP/2 when the client offers it, as public servers
// do. It records the protocols the client offered and the first line it sent, and answers an
// HTTP/1.1 request with "ok".
class Http2OfferingServer {
public:
    struct Seen {
        std::vector<std::string> offered;  // the client's protocol list, in its order
        std::string firstLine;             // "PRI * HTTP/2.0" when the client speaks HTTP/2
    };

    // Starts serveOne on its own thread at once, so the server is already accepting before the
    // test connects. The identity is captured by value so the thread keeps its own copy.
    explicit Http2OfferingServer(const Tavro::Peer::Http::TlsIdentity& identity) : m_listener("127.0.0.1", 1)
    {
        m_seen = std::async(std::launch::async, [this, identity] { return serveOne(identity); });
    }
    ~Http2OfferingServer()
    {
        // Waits for the serving thread, so it finishes before m_listener is destroyed. Once seen()
        // has been called the future is no longer valid and nothing is waited for.
        if (m_seen.valid()) {
            m_seen.wait();
        }
    }
    Http2OfferingServer(const Http2OfferingServer&) = delete;
    Http2OfferingServer& operator=(const Http2OfferingServer&) = delete;

    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_listener.port()) + path;
    }
    // Blocks until serveOne returns. It can be called only once, because get() consumes the
    // future.
    Seen seen() { return m_seen.get(); }

private:
    // ALPN selection callback. The client's list is length-prefixed, so the first entry
    // "\x08http/1.1" takes bytes 1 to 8 and the next entry starts at i = 9. The loop bound stops
    // at an entry that would run past the end.
    static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                              const unsigned char* offered, unsigned int offeredLength, void* context)
    {
        auto* seen = static_cast<Seen*>(context);
        for (unsigned int i = 0; i < offeredLength && i + 1 + offered[i] <= offeredLength;
             i += 1 + offered[i]) {
            seen->offered.emplace_back(reinterpret_cast<const char*>(offered + i + 1), offered[i]);
        }
        // The server's own list, in the same length-prefixed form, puts h2 before http/1.1. The "-
        // 1" below drops the string terminator from sizeof.
        static const unsigned char preferred[] = "\x02h2\x08http/1.1";
        unsigned char* chosen = nullptr;
        // SSL_select_next_proto picks the first protocol in the server's list that the client also
        // offered. If there is no overlap, NOACK lets the handshake continue without ALPN.
        if (SSL_select_next_proto(&chosen, outLength, preferred, sizeof preferred - 1, offered,
                                  offeredLength) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
        }
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }

    Seen serveOne(const Tavro::Peer::Http::TlsIdentity& identity)
    {
        Seen seen;
        const Tavro::Testing::Fd connection = m_listener.accept(10000);
        // If no client connects in time, an empty Seen is returned, so the test's checks on it
        // fail.
        if (connection.get() < 0) {
            return seen;
        }
        const int fd = connection.get();
        // A receive timeout stops SSL_read from blocking forever if the client stalls.
        const timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                                  &SSL_CTX_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> certificateText(
            BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())),
            &BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> keyText(
            BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())),
            &BIO_free);
        std::unique_ptr<X509, decltype(&X509_free)> certificate(
            PEM_read_bio_X509(certificateText.get(), nullptr, nullptr, nullptr), &X509_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        SSL_CTX_use_certificate(context.get(), certificate.get());
        SSL_CTX_use_PrivateKey(context.get(), key.get());
        // &seen is the callback's context. The local variable stays alive through SSL_accept,
        // where the callback runs.
        SSL_CTX_set_alpn_select_cb(context.get(), &Http2OfferingServer::selectProtocol, &seen);

        std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), &SSL_free);
        SSL_set_fd(tls.get(), fd);
        if (SSL_accept(tls.get()) == 1) {
            std::string received;
            char buffer[4096];
            int n = 0;
            // Reads until the end of the request headers, or until the connection fails or closes.
            while (received.find("\r\n\r\n") == std::string::npos &&
                   (n = SSL_read(tls.get(), buffer, sizeof buffer)) > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            }
            seen.firstLine = received.substr(0, received.find("\r\n"));
            // Only a request line ending in "HTTP/1.1" gets an answer. An HTTP/2 preface, "PRI *
            // HTTP/2.0", is recorded but left unanswered.
            if (seen.firstLine.size() >= 8 &&
                seen.firstLine.compare(seen.firstLine.size() - 8, 8, "HTTP/1.1") == 0) {
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                SSL_write(tls.get(), answer.data(), static_cast<int>(answer.size()));
            }
            SSL_shutdown(tls.get());
        }
        // Empties this thread's OpenSSL error queue, so errors left from this connection do not
        // show up in later OpenSSL calls on the same thread.
        ERR_clear_error();
        return seen;
    }

    Tavro::Testing::Listener m_listener;
    std::future<Seen> m_seen;
};

class HttpTlsTest : public HttpClientTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, because startHttpsServer and the routes depend on it.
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
    // The configured CA path is also reported at Info level.
    EXPECT_TRUE(m_log->contains("Using CA Certificate Path " + localCaFile(), Tavro::LogLevel::Info));
}

TEST_F(HttpTlsTest, RequestsSpeakHttp11EvenWhereTheServerPrefersHttp2)
{
    config().setCaCertificatePath(localCaFile());
    Http2OfferingServer server(localIdentity());

    auto response = get(server.url("/version"));
    const Http2OfferingServer::Seen seen = server.seen();

    // The client offers only http/1.1, so the server cannot pick h2 even though it prefers it.
    EXPECT_EQ(seen.offered, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(seen.firstLine, "GET /version HTTP/1.1");
    ASSERT_TRUE(response->isSuccess()) << response->error().message;
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_EQ(response->body(), "ok");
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
        // Both verification failures are logged under the failure name "UnknownException".
        EXPECT_TRUE(m_log->contains("UnknownException", Tavro::LogLevel::Warning));
    }
    // Verification fails before any HTTP request is sent, so neither server records one.
    EXPECT_EQ(m_secure->requestCount(), 0u);
    EXPECT_EQ(mismatched->requestCount(), 0u);
}

TEST_F(HttpTlsTest, UnreadableConfiguredCaPathFailsWithoutASearch)
{
    // A configured path that cannot be read fails at once with a bad CA file error. Nothing
    // appears on stderr, which shows that no bundle search was run.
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
    // The warnings are exactly the failure, the libcurl error detail and libcurl's message for the
    // code, in that order.
    EXPECT_EQ(m_log->texts(Tavro::LogLevel::Warning), expected);
    EXPECT_EQ(printed, "");
}

TEST_F(HttpTlsTest, UnreadableDefaultBundleRetriesOnceWithTheFirstBundleFound)
{
    auto request = makeRequest(m_secure->url("/secret"));
    // Makes the default bundle unreadable for this request only, so that the fallback search runs.
    ASSERT_TRUE(request->overrideDefaultCaBundle("/nonexistent/default-bundle.pem"));
    // Candidates are tried in order: the first is missing and localCaFile() is found, so the last
    // is never reached.
    request->setCaBundleCandidates({"/nonexistent/first.pem", localCaFile(), "/nonexistent/last.pem"});

    auto response = run(request);

    ASSERT_TRUE(response->isSuccess()) << response->error().message;
    EXPECT_EQ(response->body(), R"({"ok":true})");
    EXPECT_TRUE(request->isValid());
    // A fallback that succeeds logs no warning at all.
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
    // Each candidate that was not found is printed to stderr, one per line, in search order.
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

    // findCaBundle checks only that a file exists, so the one-byte files count as bundles, and the
    // first existing candidate wins over the third.
    Linkgauge::Test::TemporaryFile second("x", "second.pem");
    Linkgauge::Test::TemporaryFile third("x", "third.pem");
    EXPECT_EQ(Tavro::Http::findCaBundle({"/nonexistent/first.pem", second.path(), third.path()}),
              second.path());
}

}  // namespace
