/*
 * Tests how requests deliver their responses through handlers: many requests at once each reaching
 * their own handler with their own id, a request dropped by its caller still finishing and then
 * being freed, an EventHandler handing out one response per wait, a thread that cannot start
 * becoming a failure response, and sessions passing on their handler and timeout. The tests use
 * the fixture's local server (m_server), its factory(), makeRequest, run and the shared m_handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http/CurlHttpResponse.h"
#include "http/ISession.h"
#include "platform/threads/PosixThread.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/HttpClientFixture.h"

namespace {

using Linkgauge::Test::HttpClientTest;
using Tavro::Http::EventHandler;
using Tavro::Http::IResponse;
using Tavro::Peer::Http::HttpReply;
using Tavro::Peer::Http::HttpRequestRecord;

class HttpHandlerTest : public HttpClientTest {};

// Remembers which request ids reported, then passes the response on.
class RecordingHandler : public Tavro::Http::IEventHandler {
public:
    // Keeps the next handler, so each response is recorded here and still reaches the waiter the
    // test blocks on.
    explicit RecordingHandler(std::shared_ptr<EventHandler> next) : m_next(std::move(next)) {}
    // The id is stored under the lock before the response is passed on, so by the time the waiter
    // wakes the id is already visible to ids().
    void onResponse(const std::string& requestId, std::shared_ptr<IResponse> response) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ids.push_back(requestId);
        }
        m_next->onResponse(requestId, std::move(response));
    }
    // Returns a copy taken under the lock, so the test can compare it while a request thread might
    // still append.
    std::vector<std::string> ids()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ids;
    }

private:
    std::shared_ptr<EventHandler> m_next;
    std::mutex m_mutex;
    std::vector<std::string> m_ids;
};

TEST_F(HttpHandlerTest, ConcurrentRequestsEachReportTheirOwnResponseAndId)
{
    // Each path gets its own delay, (length mod 3) times 5 ms: "/item" has 5 characters and waits
    // 10 ms, "/itemx" 0 ms, "/itemxx" 5 ms, so answers come back out of order and a mixed-up
    // handler would show.
    m_server->setHandler([](const HttpRequestRecord& request) {
        HttpReply reply = HttpReply::text(200, "answer for " + request.path());
        reply.delay = std::chrono::milliseconds(request.path().size() % 3 * 5);
        return reply;
    });
    constexpr int kRequests = 8;
    std::vector<std::shared_ptr<EventHandler>> waiters;
    std::vector<std::shared_ptr<RecordingHandler>> recorders;
    std::vector<std::shared_ptr<Tavro::Http::IRequest>> requests;
    for (int i = 0; i < kRequests; ++i) {
        waiters.push_back(std::make_shared<EventHandler>());
        recorders.push_back(std::make_shared<RecordingHandler>(waiters.back()));
        // Each request has its own recorder in front of its own waiter.
        auto request = factory()->createRequest(recorders.back(), 10000);
        ASSERT_TRUE(request->setUrl(m_server->url("/item" + std::string(static_cast<std::size_t>(i), 'x'))));
        requests.push_back(request);
    }
    // All requests start before any wait, so they run at the same time.
    for (auto& request : requests) {
        request->execute();
    }

    std::set<std::string> ids;
    for (int i = 0; i < kRequests; ++i) {
        auto response = waiters[static_cast<std::size_t>(i)]->waitForResponse();
        ASSERT_TRUE(response->isSuccess());
        EXPECT_EQ(response->body(), "answer for /item" + std::string(static_cast<std::size_t>(i), 'x'));
        // Each recorder must have seen exactly one report, carrying its own request's id.
        EXPECT_EQ(recorders[static_cast<std::size_t>(i)]->ids(),
                  std::vector<std::string>{requests[static_cast<std::size_t>(i)]->id()});
        ids.insert(requests[static_cast<std::size_t>(i)]->id());
        // Each id is 36 characters long, and the set must end with eight distinct ids.
        EXPECT_EQ(requests[static_cast<std::size_t>(i)]->id().size(), 36u);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
}

TEST_F(HttpHandlerTest, RequestDroppedByItsCallerRunsToItsEndAndIsThenFreed)
{
    HttpReply reply = HttpReply::text(200, "still delivered");
    reply.delay = std::chrono::milliseconds(100);
    m_server->route("/late", reply);
    // Only a weak pointer is kept, so the test owns nothing once the scope below ends.
    std::weak_ptr<Tavro::Http::IRequest> watched;
    {
        auto request = makeRequest(m_server->url("/late"));
        watched = request;
        // The caller's only shared pointer goes away right after execute; the response must still
        // reach m_handler.
        request->execute();
    }

    auto response = m_handler->waitForResponse();

    ASSERT_TRUE(response->isSuccess()) << response->error().message;
    EXPECT_EQ(response->body(), "still delivered");
    // The request thread lets go of the request (and its easy handle) once it has reported.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to ten seconds, since the request thread lets go a little after it has
    // delivered the response.
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(watched.expired());
}

TEST_F(HttpHandlerTest, EachWaitTakesOneResponse)
{
    // Two responses without a handle, told apart only by pointer identity.
    auto first = std::make_shared<Tavro::Http::CurlHttpResponse>(nullptr, 0, "first");
    auto second = std::make_shared<Tavro::Http::CurlHttpResponse>(nullptr, 0, "second");
    EventHandler handler;
    handler.onResponse("id", first);
    // The first wait takes the response that was delivered before it.
    EXPECT_EQ(handler.waitForResponse(), first);

    std::atomic<bool> returned{false};
    std::shared_ptr<IResponse> got;
    std::thread waiter([&] {
        got = handler.waitForResponse();
        returned = true;
    });
    // After 50 ms the second wait must still block, because the first response has already been
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "a second wait returned without a second response";

    handler.onResponse("id", second);
    waiter.join();
    EXPECT_EQ(got, second);
}

// Makes threads that never start, as when the system is out of threads.
class ExhaustedThreadFactory : public Tavro::Posix::ThreadFactory {
public:
    // The creation function handed to Thread returns EAGAIN, so the entry never runs.
    std::shared_ptr<Tavro::IThread> createThread(Tavro::ThreadEntry entry, void* argument) override
    {
        return std::make_shared<Tavro::Posix::Thread>(
            entry, argument,
            [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    }
};

TEST_F(HttpHandlerTest, RequestWhoseThreadCannotStartReportsAFailure)
{
    auto request = makeRequest(m_server->url("/never"));
    // The factory is swapped before run, so it is this request's own thread that fails to start.
    request->setThreadFactory(std::make_shared<ExhaustedThreadFactory>());

    auto response = run(request);

    ASSERT_NE(response, nullptr);
    EXPECT_FALSE(response->isSuccess());
    EXPECT_EQ(response->error().code, Tavro::ErrorCode::HttpFailure);
    // The failure is reported as CURLE_FAILED_INIT, and no connection reaches the server.
    EXPECT_EQ(response->error().subCode, CURLE_FAILED_INIT);
    EXPECT_EQ(m_server->connectionCount(), 0u);
}

TEST_F(HttpHandlerTest, SessionMakesRequestsWithItsHandlerAndTimeOut)
{
    HttpReply slow = HttpReply::text(200, "late");
    slow.delay = std::chrono::seconds(30);
    m_server->route("/slow", slow);
    m_server->route("/fast", HttpReply::text(200, "fast"));
    // Long enough for the fast request on a busy machine; the slow one answers far later still.
    auto session = factory()->createSession(m_handler, 3000);

    auto fast = session->createRequest();
    ASSERT_TRUE(fast->setUrl(m_server->url("/fast")));
    fast->execute();
    // The fast route answers at once, well within the session's limit.
    EXPECT_EQ(m_handler->waitForResponse()->body(), "fast");

    auto slowRequest = session->createRequest();
    ASSERT_TRUE(slowRequest->setUrl(m_server->url("/slow")));
    slowRequest->execute();
    // The slow route answers only after 30 s, so the session's handler gets a timeout instead.
    EXPECT_EQ(m_handler->waitForResponse()->error().subCode, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(HttpHandlerTest, SessionNeedsAFactoryOwnedBySharedPointer)
{
    // The factory lives on the stack, not in a shared pointer; the test expects createSession to
    // throw std::bad_weak_ptr then.
    Tavro::Http::CurlRequestFactory unowned(config());
    EXPECT_THROW(unowned.createSession(m_handler, 1000), std::bad_weak_ptr);
}

}  // namespace
