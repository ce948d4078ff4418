/*
 * Tests the libcurl-based HTTP request end to end against local test servers: the exact request
 * line, headers and body for GET and POST, the refusal of a bad method, status codes against
 * transfer success, the response size limit, failures with their libcurl codes and warnings,
 * set-up failures that keep a request from being sent, failure names, redirect limits and schemes,
 * the scheme restriction, interface binding, a proxy from the environment and verbose mode.
 * m_server records every request it gets, m_log captures log lines, and config() holds settings
 * that the test changes before it creates a request.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/FailureName.h"
#include "platform/log/Logger.h"
#include "support/HttpClientFixture.h"
#include "support/HttpTestSupport.h"
#include "support/LoopbackListener.h"

namespace {

using Linkgauge::Test::HttpClientTest;
using Linkgauge::Test::kExpectedUserAgent;
using Tavro::Http::Method;
using Tavro::Peer::Http::HeaderList;
using Tavro::Peer::Http::HttpReply;
using Tavro::Peer::Http::HttpTestServer;

class HttpRequestTest : public HttpClientTest {};

// The query string stays in the request line, and the added header comes after libcurl's Host,
// User-Agent and Accept, in that exact order.
TEST_F(HttpRequestTest, GetSendsExactlyTheRequestLineAndHeaders)
{
    m_server->route("/config", HttpReply::text(200, "ok"));
    const std::string url = m_server->url("/config?hid=1&sid=2");
    auto request = makeRequest(url);
    request->addHeader("X-Client", "linkgauge");

    auto response = run(request);

    ASSERT_TRUE(response->isSuccess());
    EXPECT_EQ(response->body(), "ok");
    auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine(), "GET /config?hid=1&sid=2 HTTP/1.1");
    HeaderList expected = {{"Host", "127.0.0.1:" + std::to_string(m_server->port())},
                           {"User-Agent", kExpectedUserAgent},
                           {"Accept", "*/*"},
                           {"X-Client", "linkgauge"}};
    EXPECT_EQ(requests[0].headers, expected);
    EXPECT_EQ(requests[0].body, "");
    // A finished transfer is logged at Info with its effective URL and status.
    EXPECT_TRUE(m_log->contains("HTTP request (effective url: " + url + ") completed with response code 200",
                                Tavro::LogLevel::Info));
}

TEST_F(HttpRequestTest, PostSendsTheWholeBodyWithItsContentType)
{
    struct Case {
        std::string body;
        std::string contentType;
        std::string sentBody;
        HeaderList sentHeaders;  // after Host, User-Agent and Accept
    };
    // 2 << 20 is 2,097,152 bytes, the figure in that case's Content-Length; in the last case
    // Content-Length comes before the default Content-Type.
    const std::vector<Case> cases = {
        {"a=1&b=two",
         "application/x-www-form-urlencoded",
         "a=1&b=two",
         {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "9"}}},
        {"{\"k\":[1,2]}",
         "application/json",
         "{\"k\":[1,2]}",
         {{"Content-Type", "application/json"}, {"Content-Length", "11"}}},
        // Zero bytes are part of the body: none cuts it short.
        {std::string("before\0after", 12),
         "text/plain",
         std::string("before\0after", 12),
         {{"Content-Type", "text/plain"}, {"Content-Length", "12"}}},
        {std::string("\0\x01\x02", 3),
         "application/octet-stream",
         std::string("\0\x01\x02", 3),
         {{"Content-Type", "application/octet-stream"}, {"Content-Length", "3"}}},
        // A large body is announced with an expectation the server answers at once.
        {std::string(2 << 20, 'u'),
         "application/x-www-form-urlencoded",
         std::string(2 << 20, 'u'),
         {{"Content-Type", "application/x-www-form-urlencoded"},
          {"Content-Length", "2097152"},
          {"Expect", "100-continue"}}},
        // Without a type of its own the body goes as libcurl's default form type.
        {"x=y", "", "x=y", {{"Content-Length", "3"}, {"Content-Type", "application/x-www-form-urlencoded"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentBody.substr(0, 20));
        // Cleared on every pass, so each case sees only its own request.
        m_server->clearRequests();
        auto request = makeRequest(m_server->url("/upload"));
        ASSERT_TRUE(request->setMethod(Method::Post));
        ASSERT_TRUE(request->setPostBody(c.body, c.contentType));

        ASSERT_TRUE(run(request)->isSuccess());

        auto requests = m_server->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].requestLine(), "POST /upload HTTP/1.1");
        HeaderList expected = {{"Host", "127.0.0.1:" + std::to_string(m_server->port())},
                               {"User-Agent", kExpectedUserAgent},
                               {"Accept", "*/*"}};
        expected.insert(expected.end(), c.sentHeaders.begin(), c.sentHeaders.end());
        EXPECT_EQ(requests[0].headers, expected);
        EXPECT_EQ(requests[0].body, c.sentBody);
    }
}

TEST_F(HttpRequestTest, UnknownMethodIsRefusedAndLeavesTheMethodAlone)
{
    auto request = makeRequest(m_server->url("/m"));
    ASSERT_TRUE(request->setMethod(Method::Post));
    ASSERT_TRUE(request->setPostBody("p=1", ""));

    // The value 2 must be refused with a warning, and the method set earlier (Post) must stay in
    // force, so the request still goes out as POST.
    EXPECT_FALSE(request->setMethod(static_cast<Method>(2)));
    EXPECT_TRUE(m_log->contains("Invalid method provided for HTTP request", Tavro::LogLevel::Warning));

    ASSERT_TRUE(run(request)->isSuccess());
    EXPECT_EQ(m_server->requests().at(0).method, "POST");
}

TEST_F(HttpRequestTest, AnyHttpStatusIsASuccessfulTransfer)
{
    // 4xx and 5xx count as success too: success means the transfer finished, with the status in
    // statusCode and subCode 0.
    for (int status : {200, 404, 429, 500}) {
        SCOPED_TRACE(status);
        m_server->route("/status", HttpReply::text(status, "body " + std::to_string(status)));

        auto response = get(m_server->url("/status"));

        EXPECT_TRUE(response->isSuccess());
        EXPECT_EQ(response->statusCode(), status);
        EXPECT_EQ(response->body(), "body " + std::to_string(status));
        EXPECT_EQ(response->error().subCode, 0);
    }
}

TEST_F(HttpRequestTest, ResponseSizeLimitAcceptsExactlyTheLimitAndAbortsOneByteOver)
{
    constexpr std::int64_t kDefault = Tavro::Http::CurlHttpRequest::kDefaultMaxResponseSize;
    struct Case {
        std::optional<std::int64_t> limit;  // none: the default
        std::int64_t bodySize;
        bool accepted;
    };
    // Exactly the limit passes and one byte over fails; 0 allows only an empty body; -1 lifts the
    // limit, so 5 << 20 = 5,242,880 bytes pass; with no limit set, the default applies at its own
    // edge.
    const std::vector<Case> cases = {
        {10, 10, true},
        {10, 11, false},
        {0, 0, true},
        {0, 1, false},
        {-1, 5 << 20, true},
        {std::nullopt, kDefault, true},
        {std::nullopt, kDefault + 1, false},
    };
    for (const auto& c : cases) {
        // A printed limit of -2 marks the cases that use the default.
        SCOPED_TRACE(testing::Message() << "limit " << (c.limit ? *c.limit : -2) << " body " << c.bodySize);
        // Cleared on every pass, so the warning check sees only this case.
        m_log->clear();
        m_server->route("/blob", HttpReply::text(200, std::string(static_cast<std::size_t>(c.bodySize), 'b'),
                                                 "application/octet-stream"));
        auto request = makeRequest(m_server->url("/blob"));
        if (c.limit) {
            ASSERT_TRUE(request->setMaxResponseSize(*c.limit));
        }

        auto response = run(request);

        EXPECT_EQ(response->isSuccess(), c.accepted);
        EXPECT_EQ(m_log->contains("Received larger HTTP response than expected -- aborting download.",
                                  Tavro::LogLevel::Warning),
                  !c.accepted);
        if (c.accepted) {
            EXPECT_EQ(response->body().size(), static_cast<std::size_t>(c.bodySize));
        } else {
            // An aborted download shows as libcurl code 23, and the partial body is not kept.
            EXPECT_EQ(response->error().subCode, 23);
            EXPECT_EQ(response->body(), "");
        }
    }
}

TEST_F(HttpRequestTest, FailedTransferLogsThreeWarningsAndCarriesTheLibcurlCode)
{
    HttpReply slow = HttpReply::text(200, "late");
    slow.delay = std::chrono::seconds(30);
    m_server->route("/slow", slow);
    // Gives a URL on a port that refuses connections, for the code-7 case.
    Linkgauge::Test::RefusingPort refusing;
    const std::string refusedUrl = refusing.url("/nothing");

    struct Case {
        std::string url;
        int code;
        std::string loggedName;
        std::string failureName;
    };
    const std::vector<Case> cases = {
        {m_server->url("/slow"), 28, "TimeoutException", "TimeoutException"},
        {refusedUrl, 7, "Network is Unreachable", "Network is unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        m_log->clear();

        // A 300 limit makes the 30-second route time out with code 28.
        auto response = get(c.url, 300);

        ASSERT_FALSE(response->isSuccess());
        EXPECT_EQ(response->statusCode(), 0);
        EXPECT_EQ(response->body(), "");
        const Tavro::Error error = response->error();
        EXPECT_EQ(error.code, Tavro::ErrorCode::HttpFailure);
        // The log text "Network is Unreachable" and failureName's "Network is unreachable" differ
        // in case, and the test expects both as they are.
        EXPECT_EQ(error.subCode, c.code);
        EXPECT_EQ(error.message, curl_easy_strerror(static_cast<CURLcode>(c.code)));
        EXPECT_EQ(Tavro::Http::failureName(error), c.failureName);
        std::vector<std::string> expected = {"Failure during HTTP request (effective url: " + c.url + ")",
                                             c.loggedName, error.message};
        // Exactly three warnings, in order: the effective URL, the logged name, then libcurl's
        // message.
        EXPECT_EQ(m_log->texts(Tavro::LogLevel::Warning), expected);
    }
}

// Receives one response, and waits for it with a limit: a request that hangs fails the test.
class LimitedWaitHandler : public Tavro::Http::IEventHandler {
public:
    // Stores the response under the lock and notifies after releasing it, so the woken waiter can
    // take the lock at once.
    void onResponse(const std::string&, std::shared_ptr<Tavro::Http::IResponse> response) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_response = std::move(response);
        }
        m_arrived.notify_all();
    }

    // Returns null when nothing arrives within the limit, which the caller treats as a hang.
    std::shared_ptr<Tavro::Http::IResponse> wait(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.wait_for(lock, limit, [this] { return m_response != nullptr; });
        return m_response;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::shared_ptr<Tavro::Http::IResponse> m_response;
};

TEST_F(HttpRequestTest, ARequestWhoseSetUpFailedIsNeverSent)
{
    // Over TLS, where the CA bundle is read.
    auto secure = startHttpsServer();
    secure->route("/config", HttpReply::text(200, "should not be read"));
    // A temporary folder made with mkdtemp; its path is empty if that fails, and the folder is
    // removed with its contents when the scope ends, ignoring any error.
    struct Folder {
        std::filesystem::path path;
        Folder()
        {
            std::string pattern = (std::filesystem::temp_directory_path() / "linkgauge-http-XXXXXX").string();
            path = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
        }
        ~Folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } files;
    ASSERT_FALSE(files.path.empty());
    const std::string fifo = (files.path / "ca.pem").string();
    // A FIFO named like a CA bundle: opening it for reading would block until a writer comes, so a
    // request that read it would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // libcurl takes no text option longer than 8,000,000 bytes.
    const std::string tooLong(8'000'001, 'a');
    struct Case {
        const char* what;
        std::string caPath;
        std::string url;  // the server's when empty
        int code;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"CA bundle that is a FIFO", fifo, "", CURLE_SSL_CACERT_BADFILE,
         "CA certificate bundle " + fifo + " is not a regular file"},
        {"CA bundle that is a folder", files.path.string(), "", CURLE_SSL_CACERT_BADFILE,
         "CA certificate bundle " + files.path.string() + " is not a regular file"},
        {"CA path that libcurl refuses", "/" + tooLong, "", CURLE_BAD_FUNCTION_ARGUMENT,
         "Failed to set request option 'Certificate path': "},
        {"URL that libcurl refuses", "", secure->url("/config?") + tooLong, CURLE_BAD_FUNCTION_ARGUMENT,
         "Failed to set request option 'Request URL': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_log->clear();
        // The CA path is set before the request is created; an empty path leaves the bundle out
        // and lets the URL case fail alone.
        config().setCaCertificatePath(c.caPath);
        auto handler = std::make_shared<LimitedWaitHandler>();
        auto request =
            std::dynamic_pointer_cast<Tavro::Http::CurlHttpRequest>(factory()->createRequest(handler, 10000));
        ASSERT_TRUE(request);
        const bool urlSet = request->setUrl(c.url.empty() ? secure->url("/config") : c.url);
        // setUrl succeeds for the server's own URL and fails for the overlong one, and in every
        // case the request is invalid before execute.
        EXPECT_EQ(urlSet, c.url.empty());
        EXPECT_FALSE(request->isValid());

        // An invalid request must still report through its handler, without any connection to the
        // server.
        request->execute();
        const auto response = handler->wait(std::chrono::seconds(20));
        if (!response) {
            ADD_FAILURE() << "no response: the request hangs";
            // Lets a reader blocked on the FIFO go.
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
            handler->wait(std::chrono::seconds(20));
            continue;
        }
        EXPECT_FALSE(response->isSuccess());
        EXPECT_EQ(response->error().code, Tavro::ErrorCode::HttpFailure);
        EXPECT_EQ(response->error().subCode, c.code);
        EXPECT_EQ(secure->requestCount(), 0u) << "the request reached the server";
        const std::vector<std::string> warnings = m_log->texts(Tavro::LogLevel::Warning);
        // Two warnings: the option-specific one, matched by prefix because libcurl's text follows
        // it, then the not-sent one carrying libcurl's text for the code.
        ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        EXPECT_EQ(warnings[1], std::string("HTTP request not sent: its set-up failed (") +
                                   curl_easy_strerror(static_cast<CURLcode>(c.code)) + ")");
    }
}

TEST(HttpFailureName, NamesTheLibcurlCodesTheReportsUse)
{
    // Only codes 6, 7 and 28 have names of their own; any other code, 0 included, maps to
    // UnknownException.
    const std::vector<std::pair<int, std::string>> cases = {
        {6, "HostNotFoundException"}, {7, "Network is unreachable"}, {28, "TimeoutException"},
        {0, "UnknownException"},      {23, "UnknownException"},      {60, "UnknownException"},
        {77, "UnknownException"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(Tavro::Http::failureName(Tavro::Error(Tavro::ErrorCode::HttpFailure, code, "x")), name)
            << code;
    }
}

TEST_F(HttpRequestTest, RedirectsAreFollowedWithinTheCap)
{
    HttpReply redirectWithBody = HttpReply::redirect("/hop");
    // A redirect's own body is dropped, and only the final response's body is kept.
    redirectWithBody.body = "see /hop";  // not part of the final body
    m_server->route("/old", redirectWithBody);
    // An absolute URL with status 301 works like a relative redirect.
    m_server->route("/hop", HttpReply::redirect(m_server->url("/new"), 301));
    m_server->route("/new", HttpReply::text(200, "moved here"));
    // The route redirects to itself, so only the redirect cap ends the loop.
    m_server->route("/loop", HttpReply::redirect("/loop"));

    auto moved = get(m_server->url("/old"));
    ASSERT_TRUE(moved->isSuccess());
    EXPECT_EQ(moved->body(), "moved here");
    EXPECT_TRUE(m_log->contains("(effective url: " + m_server->url("/new") + ")"));

    m_server->clearRequests();
    auto looping = get(m_server->url("/loop"));
    EXPECT_FALSE(looping->isSuccess());
    EXPECT_EQ(looping->error().subCode, CURLE_TOO_MANY_REDIRECTS);
    // The first request plus kMaxRedirects follow-ups reach the server before the transfer fails.
    EXPECT_EQ(m_server->requestCount(), 1u + Tavro::Http::CurlHttpRequest::kMaxRedirects);
}

TEST_F(HttpRequestTest, RedirectsLeadOnlyToHttpOrHttpsAndNeverDownFromHttps)
{
    // The local CA makes the HTTPS test server trusted.
    config().setCaCertificatePath(localCaFile());
    auto secure = startHttpsServer();
    secure->route("/target", HttpReply::text(200, "secure target"));
    m_server->route("/target", HttpReply::text(200, "plain target"));
    m_server->route("/up", HttpReply::redirect(secure->url("/target")));
    m_server->route("/to-file", HttpReply::redirect("file:///etc/hostname"));
    secure->route("/down", HttpReply::redirect(m_server->url("/target")));
    secure->route("/across", HttpReply::redirect(secure->url("/target")));

    struct Case {
        std::string url;
        std::string body;  // empty: refused
    };
    // Plain to secure and secure to secure are followed; secure to plain and HTTP to file are
    // refused with CURLE_UNSUPPORTED_PROTOCOL.
    const std::vector<Case> cases = {
        {m_server->url("/up"), "secure target"},
        {secure->url("/across"), "secure target"},
        {secure->url("/down"), ""},
        {m_server->url("/to-file"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = get(c.url);
        if (c.body.empty()) {
            EXPECT_FALSE(response->isSuccess());
            EXPECT_EQ(response->error().subCode, CURLE_UNSUPPORTED_PROTOCOL);
        } else {
            ASSERT_TRUE(response->isSuccess());
            EXPECT_EQ(response->body(), c.body);
        }
    }
    // No request for /target may reach the plain server: /up leads to the secure one, and /down is
    // refused before it is followed.
    for (const auto& request : m_server->requests()) {
        EXPECT_NE(request.path(), "/target") << "followed a redirect down to plain HTTP";
    }
}

TEST_F(HttpRequestTest, OnlyHttpAndHttpsUrlsAreRequested)
{
    // A configured URL of any other scheme would read a local file or talk to another service.
    Linkgauge::Test::TemporaryFile secret("{\"secret\": \"local file\"}", "settings.json");
    // A loopback listener that nobody answers, for checking that no request connects to it.
    Tavro::Testing::Listener listener;
    const std::string local = "127.0.0.1:" + std::to_string(listener.port());
    // The scheme check must hold whatever the case of the letters, so FILE is tested too.
    const std::vector<std::string> urls = {
        "file://" + secret.path(),
        "FILE://" + secret.path(),
        "dict://" + local + "/d:word",
        "gopher://" + local + "/1hello",
        "ftp://" + local + "/config.json",
        "telnet://" + local,
        "smtp://" + local,
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto response = get(url, 2000);

        EXPECT_FALSE(response->isSuccess());
        EXPECT_EQ(response->error().subCode, CURLE_UNSUPPORTED_PROTOCOL);
        EXPECT_EQ(response->body(), "");
        // The transfer is over, so a connection it made would already wait in the backlog.
        Tavro::Testing::Fd connection = listener.accept(0);
        EXPECT_LT(connection.get(), 0) << "the request reached the local service";
    }

    // Plain HTTP must still work after the refusals.
    m_server->route("/plain", HttpReply::text(200, "plain"));
    auto plain = get(m_server->url("/plain"));
    ASSERT_TRUE(plain->isSuccess());
    EXPECT_EQ(plain->body(), "plain");
}

TEST_F(HttpRequestTest, BindChoiceReachesTheConnection)
{
    m_server->route("/bound", HttpReply::text(200, "bound"));
    // Plain texts in the table: GCC 12 at -O3 misreads a table of std::string temporaries as
    // maybe-uninitialized.
    struct Case {
        Tavro::BindSpecKind kind;
        const char* text;
        const char* interfaceText;
        int code;
    };
    // Each choice replaces the one before: a failing binding followed by None shows None clears it.
    const Case cases[] = {
        {Tavro::BindSpecKind::Interface, "lgmissing0", "if!lgmissing0", CURLE_INTERFACE_FAILED},
        {Tavro::BindSpecKind::None, "ignored", "", CURLE_OK},
        {Tavro::BindSpecKind::Address, "192.0.2.1", "host!192.0.2.1", CURLE_INTERFACE_FAILED},
        {Tavro::BindSpecKind::Address, "127.0.0.1", "host!127.0.0.1", CURLE_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interfaceText);
        // interface() gives "if!name" for an interface, "host!address" for an address and an empty
        // text for None.
        config().setInterface({c.kind, c.text});
        EXPECT_EQ(config().interface(), c.interfaceText);

        auto response = get(m_server->url("/bound"));

        EXPECT_EQ(response->error().subCode, c.code);
    }
}

TEST_F(HttpRequestTest, HttpProxyFromTheEnvironmentIsHonoured)
{
    m_server->setHandler(
        [](const Tavro::Peer::Http::HttpRequestRecord&) { return HttpReply::text(200, "via proxy"); });
    // The proxy is the test server itself; port 9 of the target is never contacted, and the server
    // receives the full URL as its target.
    setenv("http_proxy", m_server->url("").c_str(), 1);

    auto response = get("http://127.0.0.1:9/through-proxy");
    // Unset at once, so later requests do not go through the proxy.
    unsetenv("http_proxy");

    ASSERT_TRUE(response->isSuccess());
    EXPECT_EQ(response->body(), "via proxy");
    auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://127.0.0.1:9/through-proxy");
}

TEST_F(HttpRequestTest, VerboseRequestsStillWorkAndPrintNothing)
{
    config().setVerbose(true);
    m_server->route("/v", HttpReply::text(200, "quiet"));

    // Verbose output must not reach stderr, so stderr is captured around the request.
    testing::internal::CaptureStderr();
    auto response = get(m_server->url("/v"));
    std::string printed = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(response->isSuccess());
    EXPECT_EQ(response->body(), "quiet");
    EXPECT_EQ(printed, "");
}

}  // namespace
