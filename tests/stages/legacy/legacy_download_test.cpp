/*
 * Tests the download stage against two loopback servers: the peer's legacy HTTP server, given
 * chosen faults and a body size, and a ScriptedHttpServer that replays fixed bytes and records
 * each request head. Each test builds a task through the fixture, opens its connection with
 * connectTask and then runs runDownload. It then checks the task's error, status and byte count,
 * the captured log, the server's connection count and which descriptors the counting socket API
 * still holds open.
 */
#include <gtest/gtest.h>

#include <string>

#include "LegacyTestSupport.h"
#include "peer/http/LegacyHttpServer.h"
#include "stages/legacy/LegacyTestStage.h"

namespace {

using LegacyTest::ScriptedHttpServer;
using LegacyTest::SteppingClock;
using Tavro::Http::LegacyExit;
using Tavro::Http::LegacyHttpTask;
using Tavro::Http::runDownload;
using Tavro::Peer::Http::LegacyHttpFaults;
using Tavro::Peer::Http::LegacyHttpServer;

class LegacyDownloadTest : public LegacyTest::LegacyStageTest {
protected:
    void SetUp() override
    {
        LegacyStageTest::SetUp();
        useClock(std::make_shared<SteppingClock>(10'000));  // 100 readings in a 1-second stage
    }

    // It uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
    // returning void. On a failed start, the error text is attached to the failure and the null
    // pointer is returned.
    std::unique_ptr<LegacyHttpServer> startServer(LegacyHttpFaults faults, std::size_t downloadBytes)
    {
        LegacyHttpServer::Options options;
        options.faults = faults;
        options.downloadBytes = downloadBytes;
        std::string error;
        auto server = LegacyHttpServer::start(options, error);
        EXPECT_TRUE(server) << error;
        return server;
    }

    // Opens the connection as the threads flow does before the stage, then runs the stage.
    void download(LegacyHttpTask& task)
    {
        // A failed ASSERT here returns from download only, not from the test, and runDownload is
        // then skipped.
        ASSERT_EQ(Tavro::Http::connectTask(task), LegacyExit::Success);
        auto factory = httpFactory();
        runDownload(&task, factory);
    }
};

// The server answers with a 4096-byte body each time. More than four bodies' worth of bytes over a
// single connection shows that the connection was reused for each request.
TEST_F(LegacyDownloadTest, DownloadsTheFileAgainAndAgainOverOneKeptAliveConnection)
{
    auto server = startServer({}, 4096);
    auto task = makeTask(server->url("/speedtest/upload.php"));
    download(*task);

    EXPECT_EQ(task->error, 0);
    EXPECT_EQ(task->status, LegacyExit::Success);
    EXPECT_GT(task->bytes, 4 * 4096);  // several whole bodies, all counted
    EXPECT_EQ(server->connectionCount(), 1u);
    // For example, 20,480 bytes in 999 ms gives 20,480,000 / 1000 = 20,480 B/s. The +1 keeps the
    // divisor nonzero when elapsedMs is 0.
    EXPECT_EQ(task->downloadSpeed, task->bytes * 1000 / (task->elapsedMs + 1));
    EXPECT_LT(task->elapsedMs, 1000);
    // The logged URL is the task's base path plus downloadFile and carries no port, though the
    // server listens on an ephemeral one.
    EXPECT_TRUE(m_log->contains("Begin HTTP Download of http://127.0.0.1/speedtest/random4000x4000.jpg"));
    EXPECT_TRUE(m_log->contains("End HTTP Download stage on thread:0"));
}

TEST_F(LegacyDownloadTest, SendsAPlainGetForTheFileNextToTheUrl)
{
    ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false);
    auto task = makeTask(server.url("/path/upload.php"));
    download(*task);

    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The request path is the task URL up to its last slash plus downloadFile. The Host header has
    // no port, and no other header is sent.
    EXPECT_EQ(requests.front(), "GET /path/random4000x4000.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Every request but the last has had its whole 4-byte body counted. With 5 requests, bytes
    // must lie between 16 and 20.
    EXPECT_GE(task->bytes, 4 * static_cast<std::int64_t>(requests.size() - 1));
    EXPECT_LE(task->bytes, 4 * static_cast<std::int64_t>(requests.size()));
}

// With closeMidBody, the server drops the connection partway through the 8192-byte body. The stage
// must reconnect without recording an error.
TEST_F(LegacyDownloadTest, ABodyCutOffReconnectsAndClosesTheBrokenConnection)
{
    LegacyHttpFaults faults;
    faults.closeMidBody = true;
    auto server = startServer(faults, 8192);
    auto task = makeTask(server->url("/speedtest/upload.php"));
    download(*task);

    EXPECT_EQ(task->error, 0);
    EXPECT_GE(server->connectionCount(), 2u);
    EXPECT_GT(task->bytes, 4096);  // more than the first half body
    EXPECT_TRUE(m_log->contains("HTTP Download body cut off on thread 0, reconnecting"));
    // Only the task's current socket stays open, so the cut-off descriptor went through the
    // counting close.
    EXPECT_EQ(m_sockets->openDescriptors(), std::set<int>{task->socket});
}

TEST_F(LegacyDownloadTest, HeaderNamesInAnyCaseAreRead)
{
    struct Case {
        const char* name;
        std::string answer;
        bool serverCloses;
        bool reconnects;
    };
    const Case cases[] = {
        {"content length in lower case", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n0123456789", false,
         false},
        {"connection close in capitals",
         "HTTP/1.1 200 OK\r\nCONNECTION: CLOSE\r\nContent-Length: 10\r\n\r\n0123456789", true, true},
        {"connection close in lower case",
         "HTTP/1.1 200 OK\r\nconnection: close\r\nContent-Length: 10\r\n\r\n0123456789", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server(c.answer, c.serverCloses);
        auto task = makeTask(server.url("/speedtest/upload.php"));
        download(*task);

        const auto requests = static_cast<int>(server.requests().size());
        EXPECT_EQ(task->error, 0);
        EXPECT_GE(requests, 2);
        // Only bodies count; the stage may end in the middle of the last one.
        EXPECT_GE(task->bytes, 10 * (requests - 1));
        EXPECT_LE(task->bytes, 10 * requests);
        // With Connection: close, each request needs its own connection, so connections equal
        // requests; otherwise one connection serves them all.
        EXPECT_EQ(server.connectionCount(), c.reconnects ? requests : 1);
        // Every connection it replaced is closed.
        EXPECT_EQ(m_sockets->openDescriptors(), std::set<int>{task->socket});
    }
}

TEST_F(LegacyDownloadTest, AnUnreadableResponseIsARecordedWorkerError)
{
    LegacyHttpFaults wrongStatus;
    wrongStatus.status = 500;
    LegacyHttpFaults noLength;
    noLength.omitContentLength = true;
    // 150 filler lines and no blank line after them, so the scripted server sends a head that
    // never ends before it closes.
    std::string endlessHead = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 150; ++i) {
        endlessHead += "X-Filler: " + std::to_string(i) + "\r\n";
    }
    struct Case {
        const char* name;
        std::optional<LegacyHttpFaults> faults;  // the peer's services, else a scripted answer
        std::string answer;
        const char* logged;
    };
    const Case cases[] = {
        {"status 500", wrongStatus, "", "Unexpected HTTP response status (HTTP_DOWNLOAD_ERROR)"},
        {"no length", noLength, "", "Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)"},
        {"unreadable length", std::nullopt, "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n0123456789ab",
         "Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)"},
        {"closed without an answer", std::nullopt, "", "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)"},
        {"head without end", std::nullopt, endlessHead, "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        std::unique_ptr<LegacyHttpServer> peer;
        std::unique_ptr<ScriptedHttpServer> scripted;
        std::string url;
        if (c.faults) {
            peer = startServer(*c.faults, 4096);
            url = peer->url("/speedtest/upload.php");
        } else {
            // closeAfterAnswer is true, so each case's connection ends after one answer. With an
            // empty answer, the server sends nothing and closes.
            scripted = std::make_unique<ScriptedHttpServer>(c.answer, true);
            url = scripted->url("/speedtest/upload.php");
        }
        auto task = makeTask(url);
        download(*task);

        EXPECT_NE(task->error, 0);
        // These failures are recorded on the task for the phase to report, with no bytes counted
        // and no end-of-stage log line.
        EXPECT_EQ(task->status, LegacyExit::Success);  // an error for the phase to report, not a fatal one
        EXPECT_EQ(task->bytes, 0);
        EXPECT_TRUE(m_log->contains(c.logged, Tavro::LogLevel::Error));
        EXPECT_FALSE(m_log->contains("End HTTP Download stage"));
    }
}

TEST_F(LegacyDownloadTest, AFileNameWithControlCharactersIsRefusedBeforeSending)
{
    ScriptedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false);
    auto task = makeTask(server.url("/speedtest/upload.php"));
    // Sent as is, this name would add a header line to the request. The stage records an error,
    // and the server records no request head.
    task->downloadFile = "x.jpg HTTP/1.1\r\nX-Injected: 1\r\n";
    download(*task);

    EXPECT_NE(task->error, 0);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
