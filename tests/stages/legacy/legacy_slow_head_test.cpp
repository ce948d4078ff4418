#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LegacyTestSupport.h"
#include "platform/time/PosixSystemClock.h"
#include "stages/legacy/LegacyTestStage.h"
#include "support/LoopbackListener.h"

namespace {

using Tavro::Http::LegacyExit;
using Tavro::Http::LegacyHttpTask;
using Tavro::Http::runDownload;
using Tavro::Testing::Fd;
using Tavro::Testing::Listener;

// Takes one connection and answers with the start of a response head, then one more header byte
// every 100 ms (none at all when silent), until the test stops it, which closes the connection.
class TricklingServer {
public:
    explicit TricklingServer(bool silent) : m_silent(silent)
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~TricklingServer() { stop(); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_listener.port()) + "/up.php"; }
    int bytesSent() const { return m_sent.load(); }
    // Whether at least n bytes went out within the limit.
    bool waitForBytes(int n, std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_sent.load() >= n; });
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    void serve()
    {
        Fd connection;
        while (!m_stopping && connection.get() < 0) {
            connection = m_listener.accept(50);
        }
        const std::string start = "HTTP/1.1 200 OK\r\nX-Slow: ";
        if (!m_silent && ::send(connection.get(), start.data(), start.size(), MSG_NOSIGNAL) > 0) {
            m_sent += static_cast<int>(start.size());
        }
        while (!m_stopping) {
            if (!m_silent && ::send(connection.get(), "a", 1, MSG_NOSIGNAL) == 1) {
                {
                    // Counted under the lock, so a waiter between its check and its wait hears it.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++m_sent;
                }
                m_changed.notify_all();
            }
            // The trickle's pace; a stop ends the pause at once.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stopping.load(); });
        }
    }

    bool m_silent;
    Listener m_listener;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_sent{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;  // a byte went out, or the test stops the server
    std::thread m_thread;
};

// The stage runs on the time of day, as in a real run.
class LegacySlowHeadTest : public LegacyTest::LegacyStageTest {
protected:
    void SetUp() override
    {
        LegacyStageTest::SetUp();
        m_environment.clock = std::make_shared<Tavro::Posix::SystemClock>();
        m_flow->environment.clock = m_environment.clock;
    }

    // Runs the download stage on a thread of its own and tells whether it ended by itself within
    // `deadline`. A stage still running then is freed by stopping the server, which closes the
    // connection; only a stage that waits on the head forever needs that.
    // A receive time-out above 0 replaces the one the connect left (about 10 s).
    bool endsByItselfWithin(LegacyHttpTask& task, TricklingServer& server, std::chrono::seconds deadline,
                            bool stopAfterFirstBytes, int receiveTimeoutMs)
    {
        auto stage = std::async(std::launch::async, [this, &task, receiveTimeoutMs] {
            if (Tavro::Http::connectTask(task) == LegacyExit::Success) {
                if (receiveTimeoutMs > 0) {
                    const timeval timeout{0, receiveTimeoutMs * 1000};
                    ::setsockopt(task.socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                }
                auto factory = httpFactory();
                runDownload(&task, factory);
            }
        });
        if (stopAfterFirstBytes) {
            EXPECT_TRUE(server.waitForBytes(30, deadline));
            m_flow->stopRequested = true;
        }
        const bool ended = stage.wait_for(deadline) == std::future_status::ready;
        if (!ended) {
            server.stop();
        }
        stage.wait();
        return ended;
    }
};

TEST_F(LegacySlowHeadTest, AResponseHeadThatNeverEndsEndsWithTheStage)
{
    struct Case {
        const char* name;
        bool silent;
        std::int64_t durationSeconds;
        bool stop;             // another worker failed: the flow's stop flag goes up
        int receiveTimeoutMs;  // 0: what the connect left of its 10 seconds
        bool failed;           // a worker error: silence outlasted the receive time-out
        bool endsAsFinished;   // the stage's closing lines are logged
    };
    // Trickled at ten bytes a second, the 100 header lines of 1023 bytes would take hours.
    const Case cases[] = {
        {"trickled head, 2-second stage", false, 2, false, 0, false, true},
        {"silent server, 2-second stage", true, 2, false, 0, false, true},
        {"trickled head, stop flag", false, 3600, true, 0, false, false},
        {"trickled head, short receive time-out", false, 2, false, 300, false, true},
        {"silent server, short receive time-out", true, 3600, false, 300, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        m_flow->stopRequested = false;
        TricklingServer server(c.silent);
        auto task = makeTask(server.url(), c.durationSeconds);

        // The limit only catches a stage that never ends: a 2-second stage, a stop or a 300 ms
        // time-out ends far sooner, and the trickle alone would keep it for hours.
        EXPECT_TRUE(endsByItselfWithin(*task, server, std::chrono::seconds(120), c.stop, c.receiveTimeoutMs));
        EXPECT_EQ(task->error != 0, c.failed);
        if (c.failed) {
            EXPECT_TRUE(
                m_log->contains("Error reading HTTP response (HTTP_DOWNLOAD_ERROR)", Tavro::LogLevel::Error));
        }
        EXPECT_EQ(task->bytes, 0);
        EXPECT_EQ(m_log->contains("End HTTP Download stage on thread:0"), c.endsAsFinished);
        if (!c.silent) {
            EXPECT_GT(server.bytesSent(), 25) << "the head was not trickled";
        }
    }
}

}  // namespace
