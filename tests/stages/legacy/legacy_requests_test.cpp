/*
 * Drives the runLatency and runUpload stages against a recording test server, with a stepping
 * clock that makes elapsed times exact. After each run it checks the task's status, bytes, elapsed
 * time and speed, the requests the server received, and the logged error text for each way an
 * answer can fail. The upload body builder and the parser for the server's "size=" answer are also
 * checked directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "LegacyTestSupport.h"
#include "peer/http/LegacyHttpServer.h"
#include "stages/legacy/LegacyTestStage.h"
#include "support/HttpTestSupport.h"

namespace {

using LegacyTest::SteppingClock;
using Tavro::Http::LegacyExit;
using Tavro::Http::LegacyStageFunction;
using Tavro::Peer::Http::HttpReply;
using Tavro::Peer::Http::HttpRequestRecord;
using Tavro::Peer::Http::LegacyHttpServer;

// run asks the fixture for a fresh factory on each call and hands it with the task to the stage
// function under test.
class LegacyRequestsTest : public LegacyTest::LegacyStageTest {
protected:
    void run(LegacyStageFunction stage, Tavro::Http::LegacyHttpTask& task)
    {
        auto factory = httpFactory();
        stage(&task, factory);
    }
};

// Each request spans two clock readings 7 ms apart. Three requests give 21 ms elapsed and an
// average of 7. The task's URL names upload.php, yet every request goes to latency.txt beside it.
TEST_F(LegacyRequestsTest, LatencyTimesEachRequestOfTheFileNextToTheUrl)
{
    useClock(std::make_shared<SteppingClock>(7'000));  // each request spans two readings: 7 ms
    m_server->route("/speedtest/latency.txt", HttpReply::text(200, "test=test"));
    auto task = makeTask(m_server->url("/speedtest/upload.php"));
    run(&Tavro::Http::runLatency, *task);

    EXPECT_EQ(task->status, LegacyExit::Success);
    EXPECT_EQ(Tavro::Http::g_legacyHttpLatency.load(), 7);
    EXPECT_EQ(task->elapsedMs, 21);
    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.requestLine(), "GET /speedtest/latency.txt HTTP/1.1");
    }
    EXPECT_TRUE(m_log->contains("HTTP Latency stage - Thread: 0, Latency: 7"));
}

// The stored average is preset to 99, so the test can see that a run with no requests overwrites
// it with 0 rather than leaving it.
TEST_F(LegacyRequestsTest, LatencyWithoutRequestsSendsNoneAndAveragesZero)
{
    Tavro::Http::g_legacyHttpLatency = 99;
    auto task = makeTask(m_server->url("/speedtest/upload.php"));
    task->requestCount = 0;
    run(&Tavro::Http::runLatency, *task);
    EXPECT_EQ(task->status, LegacyExit::Success);
    EXPECT_EQ(Tavro::Http::g_legacyHttpLatency.load(), 0);
    EXPECT_EQ(m_server->requestCount(), 0u);
}

// With a 1 s clock step and a 10 s stage, ten requests fit. Bytes are the ten reported sizes,
// 123450. The expected speed divides by 10001, one more than the 10000 ms elapsed.
TEST_F(LegacyRequestsTest, UploadCountsTheSizesTheServerReports)
{
    m_server->setHandler([](const HttpRequestRecord&) { return HttpReply::text(200, "size=12345"); });
    // 10 s at a second a request: each request may take the stage's duration of real time, which a
    // busy machine needs for a 200 kB body more than the one second of a 1-second stage.
    useClock(std::make_shared<SteppingClock>(1'000'000));
    auto task = makeTask(m_server->url("/speedtest/upload.php"), 10);
    run(&Tavro::Http::runUpload, *task);

    EXPECT_EQ(task->status, LegacyExit::Success);
    EXPECT_EQ(task->bytes, 10 * 12345);
    EXPECT_EQ(task->elapsedMs, 10000);
    EXPECT_EQ(task->uploadSpeed, 10 * 12345 * 1000 / 10001);
    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(requests[0].requestLine(), "POST /speedtest/upload.php HTTP/1.1");
    EXPECT_EQ(requests[0].body.size(), 200'003u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

// A zero duration still sends one request and counts its reported size.
TEST_F(LegacyRequestsTest, UploadOfAZeroDurationStillSendsOneRequest)
{
    m_server->setHandler([](const HttpRequestRecord&) { return HttpReply::text(200, "size=7"); });
    auto task = makeTask(m_server->url("/up"), 0);
    run(&Tavro::Http::runUpload, *task);
    EXPECT_EQ(task->status, LegacyExit::Success);
    EXPECT_EQ(m_server->requestCount(), 1u);
    EXPECT_EQ(task->bytes, 7);
}

// Two runs on one task send 20 bodies of 200003 bytes, yet task->bytes is only ten of them. The
// second run's total therefore replaces the first rather than adding to it. With a 0.2 s step and
// a 2 s stage, each run sends ten requests.
TEST_F(LegacyRequestsTest, EveryUploadRequestCarriesTheSameFreshBody)
{
    std::string error;
    auto peer = LegacyHttpServer::start({}, error);
    ASSERT_TRUE(peer) << error;
    // Two phases on the same task, each ten requests in 2 s from a whole second.
    useClock(std::make_shared<SteppingClock>(200'000));
    auto task = makeTask(peer->url("/speedtest/upload.php"), 2);
    run(&Tavro::Http::runUpload, *task);
    useClock(std::make_shared<SteppingClock>(200'000));
    run(&Tavro::Http::runUpload, *task);
    EXPECT_EQ(peer->uploadSizes(), std::vector<std::size_t>(20, 200'003));
    EXPECT_EQ(task->bytes, 10 * 200'003);

    const std::string body = Tavro::Http::buildUploadBody();
    const std::string letters =
        "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ";
    // The entries are "&entryN=" plus 80 letters for N from 1 to 2210: 9*88 + 90*89 + 900*90 +
    // 1211*91 = 200003.
    EXPECT_EQ(body.size(), 200'003u);
    EXPECT_EQ(body.rfind("&entry1=" + letters + "&entry2=", 0), 0u);
    // 91 is the 11 characters of "&entry2210=" plus the 80 letters.
    EXPECT_EQ(body.substr(body.size() - 91), "&entry2210=" + letters);
}

// The value after "size=" counts wherever that pair sits among the &-separated pairs, and a
// leading space is allowed. Zero, negatives, anything above 2147483647, non-digits and a missing
// pair all give 0.
TEST_F(LegacyRequestsTest, UploadSizeIsAWholeNumberFromOneTo2147483647)
{
    const std::pair<const char*, std::int64_t> cases[] = {
        {"size=12345", 12345},  {"a=b&size=200003&c=d", 200003},
        {"size= 42", 42},       {"size=2147483647", 2147483647},
        {"size=2147483648", 0}, {"size=99999999999999999999999", 0},
        {"size=0", 0},          {"size=-5", 0},
        {"size=abc", 0},        {"received=5", 0},
    };
    for (const auto& [body, size] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(Tavro::Http::uploadSizeOf(body), size);
    }
}

// Every bad answer must end the stage as Fatal, request a stop of the whole flow, leave bytes at 0
// and log its own error text. A 500 still fails even though its body holds a valid size. An
// oversized body is logged as UnknownException, and a refused connection as "Network is
// unreachable".
TEST_F(LegacyRequestsTest, ABadAnswerIsAFatalReport)
{
    const std::string oversized(100 * 1024, 'x');  // above the response-size limit
    Linkgauge::Test::RefusingPort refusing;
    struct Case {
        const char* name;
        LegacyStageFunction stage;
        std::optional<HttpReply> reply;  // none: the server refuses connections
        std::string logged;
    };
    const LegacyStageFunction latency = &Tavro::Http::runLatency;
    const LegacyStageFunction upload = &Tavro::Http::runUpload;
    const Case cases[] = {
        {"latency 404", latency, HttpReply::text(404, "gone"),
         "HTTPLatency - Latency document not found (HTTP_LATENCY_ERROR)"},
        {"latency 503", latency, HttpReply::text(503, "busy"),
         "HTTPLatency - Cannot retrieve latency document (HTTP_LATENCY_ERROR)"},
        {"latency empty", latency, HttpReply::text(200, ""),
         "HTTPLatency - Error reading HTTP response (HTTP_LATENCY_ERROR)"},
        {"latency oversized", latency, HttpReply::text(200, oversized), "(UnknownException)"},
        {"latency refused", latency, std::nullopt, "(Network is unreachable)"},
        {"upload 404", upload, HttpReply::text(404, "gone"),
         "HTTPUpload - Upload document not found (HTTP_UPLOAD_ERROR)"},
        {"upload 500", upload, HttpReply::text(500, "size=5"),
         "HTTPUpload - Cannot retrieve upload document (HTTP_UPLOAD_ERROR)"},
        {"upload empty", upload, HttpReply::text(200, ""),
         "HTTPUpload - Error reading HTTP response (HTTP_UPLOAD_ERROR)"},
        {"upload without size", upload, HttpReply::text(200, "ok"),
         "HTTPUpload - Error reading HTTP response (HTTP_UPLOAD_ERROR)"},
        {"upload size 0", upload, HttpReply::text(200, "size=0"),
         "HTTPUpload - Error reading HTTP response (HTTP_UPLOAD_ERROR)"},
        {"upload oversized", upload, HttpReply::text(200, "size=5" + oversized), "(UnknownException)"},
        {"upload refused", upload, std::nullopt, "(Network is unreachable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the stop flag are shared by every case, so each case resets them before
        // running.
        m_log->clear();
        m_flow->stopRequested = false;
        if (c.reply) {
            // The lambda holds its own copy of the reply, which stays valid after the loop moves
            // to the next case.
            m_server->setHandler([reply = *c.reply](const HttpRequestRecord&) { return reply; });
        }
        // Each case ends at its first answer. The stage's duration is the upload's request
        // time-out: long enough for a 200 kB request on a busy machine.
        auto task = makeTask(
            c.reply ? m_server->url("/speedtest/upload.php") : refusing.url("/speedtest/upload.php"), 30);
        run(c.stage, *task);

        EXPECT_EQ(task->status, LegacyExit::Fatal);
        EXPECT_TRUE(m_flow->stopRequested);
        EXPECT_EQ(task->bytes, 0);
        EXPECT_TRUE(m_log->contains(c.logged, Tavro::LogLevel::Error));
    }
}

// With a null factory, both stages must log a construction failure, and the task ends Fatal.
TEST_F(LegacyRequestsTest, WithoutAUsableRequestTheStagesReportConstructionFailure)
{
    auto task = makeTask(m_server->url("/up"));
    std::shared_ptr<Tavro::Http::IFactory> none;
    Tavro::Http::runLatency(task.get(), none);
    EXPECT_TRUE(m_log->contains("HTTPLatency - HTTP request construction failed (RequestConstructionError)"));
    Tavro::Http::runUpload(task.get(), none);
    EXPECT_TRUE(m_log->contains("HTTPUpload - HTTP request construction failed (RequestConstructionError)"));
    EXPECT_EQ(task->status, LegacyExit::Fatal);
}

}  // namespace
