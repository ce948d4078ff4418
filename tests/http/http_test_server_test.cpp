/*
 * Tests the HttpTestServer that other HTTP tests use. Each test sends raw bytes to the server's
 * port with rawHttpExchange, then checks both the exact answer bytes and what the server recorded
 * through requests(), requestCount() and connectionCount(). The server picks its reply in this
 * order: a handler, then a route, then the default reply, which is 404 until setDefaultReply
 * changes it. The tests also cover replies the server cannot send, keep-alive, the request body
 * size limit, 100-continue, and delayed replies that stop() drops.
 */
#include "peer/http/HttpTestServer.h"
#include "support/HttpTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Linkgauge::Test::rawHttpExchange;
using Tavro::Peer::Http::HttpReply;
using Tavro::Peer::Http::HttpRequestRecord;
using Tavro::Peer::Http::HttpTestServer;

TEST(HttpTestServer, RecordsTheRequestAsSentAndAnswersWithTheRoutedReply)
{
    HttpTestServer server;
    // The length argument keeps the embedded NUL, so the body is 7 bytes and shows that replies
    // are binary-safe.
    HttpReply reply = HttpReply::text(201, std::string("made\0it", 7), "text/x-test; charset=utf-8");
    reply.headers.emplace_back("X-Extra", "1");
    server.route("/submit", reply);

    // The body "k=v&x=" plus three raw bytes is 9 bytes long, which matches the declared
    // Content-Length.
    std::string answer = rawHttpExchange(server.port(),
                                         "POST /submit?a=1&b=2 HTTP/1.1\r\n"
                                         "Host: 127.0.0.1\r\n"
                                         "x-First: one\r\n"
                                         "X-Repeated: a\r\n"
                                         "X-Repeated: b\r\n"
                                         "Connection: close\r\n"
                                         "Content-Length: 9\r\n"
                                         "\r\n"
                                         "k=v&x=\x01\x7f!");

    EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: text/x-test; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(answer.find("X-Extra: 1\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Content-Length: 7\r\n"), std::string::npos);
    // The reply body makes up the last 7 bytes of the answer.
    EXPECT_EQ(answer.substr(answer.size() - 7), std::string("made\0it", 7));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequestRecord& request = requests[0];
    // The request line is kept exactly as sent, while path() and query() split the target at '?'.
    EXPECT_EQ(request.requestLine(), "POST /submit?a=1&b=2 HTTP/1.1");
    EXPECT_EQ(request.path(), "/submit");
    EXPECT_EQ(request.query(), "a=1&b=2");
    EXPECT_FALSE(request.secure);
    std::vector<std::pair<std::string, std::string>> expectedHeaders = {
        {"Host", "127.0.0.1"}, {"x-First", "one"},      {"X-Repeated", "a"},
        {"X-Repeated", "b"},   {"Connection", "close"}, {"Content-Length", "9"}};
    // Headers are recorded in arrival order, with their original case and with repeats kept as
    // separate entries.
    EXPECT_EQ(request.headers, expectedHeaders);
    // Header lookup ignores case, while the stored names keep the case they were sent in.
    EXPECT_EQ(request.header("X-FIRST"), "one");
    EXPECT_EQ(request.headerCount("x-repeated"), 2u);
    EXPECT_FALSE(request.header("Missing").has_value());
    EXPECT_EQ(request.body, "k=v&x=\x01\x7f!");
}

TEST(HttpTestServer, HandlerOverridesRoutesWhichOverrideTheDefaultReply)
{
    HttpTestServer server;
    server.route("/known", HttpReply::text(200, "routed"));
    auto get = [&](const std::string& target) {
        return rawHttpExchange(server.port(),
                               "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    };

    // Routes match the path only, so the query string does not stop a match.
    EXPECT_EQ(get("/known?x=1").rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(get("/unknown").rfind("HTTP/1.1 404", 0), 0u);

    server.setDefaultReply(HttpReply::text(503, "later"));
    EXPECT_EQ(get("/unknown").rfind("HTTP/1.1 503", 0), 0u);

    // Once set, the handler answers every request, including /known, which still has a route.
    server.setHandler([](const HttpRequestRecord& request) -> HttpReply {
        if (request.path() == "/throw") {
            throw std::runtime_error("boom");
        }
        return HttpReply::json("{\"path\":\"" + request.path() + "\"}");
    });
    std::string handled = get("/known");
    EXPECT_EQ(handled.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_NE(handled.find("{\"path\":\"/known\"}"), std::string::npos);
    // A handler that throws produces a 500 reply instead of dropping the connection.
    EXPECT_EQ(get("/throw").rfind("HTTP/1.1 500", 0), 0u);
    // Five exchanges were made (known, unknown twice, known, throw), and every one is recorded,
    // including the one whose handler threw.
    EXPECT_EQ(server.requestCount(), 5u);
}

TEST(HttpTestServer, UnusableReplyDropsItsConnectionAndServingGoesOn)
{
    HttpTestServer server;
    // Status 1000 cannot be written as a status line, so the server closes the connection without
    // sending any bytes.
    server.route("/bad", HttpReply::text(1000, "no such status"));
    server.route("/good", HttpReply::text(200, "fine"));
    auto get = [&](const std::string& target) {
        return rawHttpExchange(server.port(),
                               "GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    };

    EXPECT_EQ(get("/bad"), "");
    EXPECT_EQ(get("/good").rfind("HTTP/1.1 200", 0), 0u);
    // The dropped request is still recorded, and the next connection is served normally.
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(HttpTestServer, ServesSeveralRequestsOnOneKeptAliveConnection)
{
    HttpTestServer server;
    server.route("/a", HttpReply::text(200, "first"));
    server.route("/b", HttpReply::text(200, "second"));

    // Both requests go out in one write. The first has no "Connection: close", so the server keeps
    // the connection open and answers both in order.
    std::string answer = rawHttpExchange(server.port(),
                                         "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
                                         "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");

    auto first = answer.find("first");
    auto second = answer.find("second");
    ASSERT_NE(first, std::string::npos) << answer;
    ASSERT_NE(second, std::string::npos) << answer;
    EXPECT_LT(first, second);
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(HttpTestServer, RequestBodyIsBoundedByTheLimit)
{
    HttpTestServer::Options options;
    // A body of exactly 10 bytes is accepted, and 11 bytes is over the limit.
    options.maxRequestBodyBytes = 10;
    HttpTestServer server(options);
    auto post = [&](const std::string& body) {
        return rawHttpExchange(server.port(),
                               "POST / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                               "Content-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
    };

    // With no routes, an accepted request gets the default 404.
    EXPECT_EQ(post("0123456789").rfind("HTTP/1.1 404", 0), 0u);
    // A body over the limit gets no answer and is not recorded, so only the first request counts.
    EXPECT_EQ(post("0123456789A"), "");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].body, "0123456789");
}

TEST(HttpTestServer, AnswersAnExpectationToContinueBeforeTheBody)
{
    HttpTestServer server;
    std::string answer = rawHttpExchange(server.port(),
                                         "POST /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                         "Expect: 100-continue\r\nContent-Length: 4\r\n\r\nbody");

    // The interim "100 Continue" must come before the final answer, at the very start of the
    // stream.
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404", 0), 0u) << answer;
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].body, "body");
}

TEST(HttpTestServer, DelayedAnswerHoldsNoOtherConnectionAndStopDropsIt)
{
    HttpTestServer server;
    HttpReply slow = HttpReply::text(200, "slow");
    // A one-hour delay means this reply is never sent before stop() drops it.
    slow.delay = std::chrono::hours(1);
    server.route("/slow", slow);
    server.route("/fast", HttpReply::text(200, "fast"));

    // The value starts non-empty so that the final check proves the exchange returned and produced
    // an empty answer.
    std::string slowAnswer = "unset";
    std::thread slowClient(
        [&] { slowAnswer = rawHttpExchange(server.port(), "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n", 60000); });
    // Waits until the slow request has arrived, so the fast request is sent while the slow one is
    // still pending.
    ASSERT_TRUE(server.waitForRequestCount(1, std::chrono::seconds(10)));

    std::string fastAnswer =
        rawHttpExchange(server.port(), "GET /fast HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The fast reply arrives even though the delayed one is pending, so a delay holds only its own
    // connection.
    EXPECT_NE(fastAnswer.find("fast"), std::string::npos);

    server.stop();
    // The thread is joined before slowAnswer is read, because the thread writes that variable.
    slowClient.join();
    EXPECT_EQ(slowAnswer, "");
}

}  // namespace
