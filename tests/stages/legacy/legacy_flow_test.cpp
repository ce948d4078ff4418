/*
 * Tests the legacy HTTP flows end to end against an in-process peer, then the phase runner
 * directly with scripted stages and broken thread factories, then the process-ending entry points
 * in gtest death-test children. LegacyFlowTest builds a SuiteContext with a two-second, one-thread
 * engine, starts the peer on ephemeral loopback ports and selects its upload URL as the only
 * server. Its runLatency and runThreads pass the fixture's environment, so the stepping clock and
 * counting sockets are used, plus a CapturedStream that collects the printed result lines.
 * LegacyPhaseTest fills up to ten tasks that share one ScriptedStage and calls runPhase itself.
 * LegacyFlowExitTest sends a child's standard output to a file that the parent reads after the
 * child exits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "LegacyTestSupport.h"
#include "config/SuiteContext.h"
#include "peer/Peer.h"
#include "platform/net/SocketFactory.h"
#include "platform/threads/PosixThreadFactory.h"
#include "result/TestResult.h"
#include "stages/legacy/LegacyHttpFlows.h"
#include "support/HttpTestSupport.h"

namespace {

using LegacyTest::CapturedStream;
using LegacyTest::SteppingClock;
using Tavro::Http::LegacyExit;
using Tavro::Http::LegacyHttpTask;

// The flows against linkgauge-peer's legacy HTTP services, in this process. The stepping clock
// (200 ms a reading, on each thread's own timeline) makes each 2-second upload stage exactly ten
// requests of 200,003 bytes, and three series points are too few for a sampled speed, so the
// upload figure is the average and known in advance: 1,000,015 B/s per worker. (The requests'
// own time-out is the stage duration in real time.)
class LegacyFlowTest : public LegacyTest::LegacyStageTest {
protected:
    void SetUp() override
    {
        LegacyStageTest::SetUp();
        // m_table receives the threads flow's samples and its first worker error.
        m_table = std::make_unique<Tavro::Http::LegacySampleTable>();
        m_context = std::make_unique<Tavro::SuiteContext>(httpFactory(), "");
        Tavro::Config::EngineSettings& engine = m_context->m_config.engine();
        engine.testDurationSeconds = 2;
        engine.isSuperSpeedEnabled = false;
        engine.pingCount = 3;
        engine.threadCount = 1;
        // useClock also updates m_flow's copy of the environment, which assigning m_clock alone
        // would leave on the 100 ms clock.
        useClock(std::make_shared<SteppingClock>(200'000));
    }

    // Port 0 lets the system pick free ports. A failed start returns from this helper only, so no
    // server is selected. After a start, the first HTTP server's upload URL becomes the only
    // selection.
    void startPeer(Tavro::Peer::PeerOptions options = {})
    {
        options.listen = {"127.0.0.1:0"};
        options.httpListen = {"127.0.0.1:0"};
        m_peer = std::make_unique<Tavro::Peer::Peer>(options);
        std::string error;
        ASSERT_TRUE(m_peer->start(error)) << error;
        selectServer(http().url("/speedtest/upload.php"));
    }

    // at(0) throws if the peer runs no HTTP server.
    Tavro::Peer::Http::LegacyHttpServer& http() const { return *m_peer->httpServers().at(0); }

    // The 8080 differs from the peer's ephemeral port; the threads tests still reach the peer, so
    // the flows connect on the port inside the URL.
    void selectServer(const std::string& url)
    {
        Tavro::ServerSelectionResult selection;
        selection.servers.emplace_back(url, "127.0.0.1", 8080);
        m_context->setServerSelectionResult(selection);
    }

    LegacyExit runLatency(CapturedStream& out)
    {
        return Tavro::Http::runHTTPLatencyTestFlow(*m_context, httpFactory(), m_result, m_environment,
                                                   out.file());
    }
    LegacyExit runThreads(CapturedStream& out)
    {
        return Tavro::Http::runHTTPThreadsFlow(*m_context, httpFactory(), m_result, *m_table, m_environment,
                                               out.file());
    }

    std::unique_ptr<Tavro::Peer::Peer> m_peer;
    std::unique_ptr<Tavro::SuiteContext> m_context;
    std::unique_ptr<Tavro::Http::LegacySampleTable> m_table;
    Tavro::Result::TestResult m_result;
};

// With 7 ms between readings, each timed request spans one step, so the average that is printed
// and stored is exactly 7.
TEST_F(LegacyFlowTest, LatencyFlowPrintsAndStoresTheAverageRequestTime)
{
    startPeer();
    // This replaces the 200 ms clock, after startPeer and before the run.
    useClock(std::make_shared<SteppingClock>(7'000));
    CapturedStream out;
    ASSERT_EQ(runLatency(out), LegacyExit::Success);
    EXPECT_EQ(out.text(), "latency: 7\n");
    EXPECT_EQ(m_result.latency.latency, 7.0);
}

TEST_F(LegacyFlowTest, ThreadsFlowMeasuresDownloadThenUploadOnTheUrlsPort)
{
    startPeer();
    m_context->m_config.engine().threadCount = 2;
    // The flow sets the method to 1, the client-side figure, which the test checks below.
    m_result.uploadMeasureMethod = 0;  // a server figure, which this test never has
    CapturedStream out;
    ASSERT_EQ(runThreads(out), LegacyExit::Success);

    // Two workers, ten uploads each in two seconds: 2,000,030 B/s.
    EXPECT_EQ(m_result.clientUpload.speed, 2'000'030);
    EXPECT_EQ(m_result.uploadMeasureMethod, 1);
    EXPECT_GT(m_result.download.speed, 0);
    // The upload line is in kbit/s: 2,000,030 × 8 / 1000 = 16,000.24, printed as 16000.
    EXPECT_EQ(out.text(), "download: " + std::to_string(m_result.downloadKbps()) + "\nupload: 16000\n");
    // Two workers × ten uploads each, every one 200,003 bytes.
    EXPECT_EQ(http().uploadSizes(), std::vector<std::size_t>(20, 200'003));
    EXPECT_EQ(http().connectionCount(), 2u + 2u);  // a raw connection per downloader, one per uploader
    EXPECT_TRUE(m_log->contains("2 threads completed successfully"));
    EXPECT_TRUE(m_sockets->openDescriptors().empty());  // every raw connection closed at the end
}

TEST_F(LegacyFlowTest, UploadFirstRunsAndPrintsTheUploadFirst)
{
    startPeer();
    m_context->m_config.engine().isUploadFirst = true;
    CapturedStream out;
    ASSERT_EQ(runThreads(out), LegacyExit::Success);
    // With the single worker, 1,000,015 × 8 / 1000 = 8,000.12, printed as 8000. The upload line
    // comes before the download line.
    EXPECT_EQ(out.text(), "upload: 8000\ndownload: " + std::to_string(m_result.downloadKbps()) + "\n");
    EXPECT_GT(m_result.download.speed, 0);
}

TEST_F(LegacyFlowTest, MoreThanTenThreadsRunInTheTenWorkerSlots)
{
    startPeer();
    // Twenty seconds at 2 s a reading: still ten uploads per worker. A hundred uploads queue at
    // the one peer, and each request's time-out is the stage duration in real time: twenty
    // seconds hold on a busy machine, where five did not.
    m_context->m_config.engine().threadCount = 12;
    m_context->m_config.engine().testDurationSeconds = 20;
    useClock(std::make_shared<SteppingClock>(2'000'000));
    CapturedStream out;
    ASSERT_EQ(runThreads(out), LegacyExit::Success);
    EXPECT_EQ(http().uploadSizes().size(), 100u);
    // Per worker, ten uploads of 200,003 bytes over 20 s is 100,001.5 B/s. The lower bound of
    // 100,001 leaves room for truncation.
    EXPECT_GE(m_result.clientUpload.speed, 10 * 100'001);
    EXPECT_TRUE(m_log->contains("10 threads completed successfully"));
}

// A resolver that finds nothing, so a resolution failure needs no name server.
class UnresolvingSocketFactory : public Tavro::SocketFactory {
public:
    class Resolver : public Tavro::INameResolver {
    public:
        // It answers null for any name, which the flows log as a resolve failure.
        std::shared_ptr<Tavro::ResolvedAddresses> resolve(const std::string&) override { return nullptr; }
    };
    std::shared_ptr<Tavro::INameResolver> createNameResolver() override
    {
        return std::make_shared<Resolver>();
    }
};

TEST_F(LegacyFlowTest, FailuresEndTheFlowsWithTheirStatus)
{
    enum class Flow { Latency, Threads, ThreadsUploadFirst };
    enum class Target { Peer, Refusing, ControlCharacters, NoServer, Unresolved };
    struct Case {
        const char* name;
        Flow flow;
        Target target;
        int status;  // the peer's answer status
        LegacyExit exit;
        const char* logged;
    };
    // A download answered with 500 only records a worker error, while the latency and upload
    // documents failing are fatal to the flow.
    const Case cases[] = {
        {"download answered 500", Flow::Threads, Target::Peer, 500, LegacyExit::WorkerError,
         "Error during the test"},
        {"latency answered 404", Flow::Latency, Target::Peer, 404, LegacyExit::Fatal,
         "HTTPLatency - Latency document not found (HTTP_LATENCY_ERROR)"},
        {"upload answered 503", Flow::ThreadsUploadFirst, Target::Peer, 503, LegacyExit::Fatal,
         "HTTPUpload - Cannot retrieve upload document (HTTP_UPLOAD_ERROR)"},
        {"connection refused", Flow::Threads, Target::Refusing, 200, LegacyExit::Fatal,
         "(ConnectionRefusedException)"},
        {"control characters", Flow::Threads, Target::ControlCharacters, 200, LegacyExit::Fatal,
         "HTTP test server URL refused"},
        {"no server", Flow::Latency, Target::NoServer, 200, LegacyExit::Fatal,
         "No server selected for the HTTP test"},
        {"latency unresolved", Flow::Latency, Target::Unresolved, 200, LegacyExit::Fatal,
         "HTTP Latency resolve fail: 127.0.0.1"},
        {"threads unresolved", Flow::Threads, Target::Unresolved, 200, LegacyExit::Fatal,
         "DNS resolve fail: 127.0.0.1"},
    };
    // One refusing port serves every case that needs it.
    Linkgauge::Test::RefusingPort refusing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        // A fresh context for each case, so a selection or socket factory set by an earlier case
        // does not carry over. startPeer then replaces the previous peer.
        m_context = std::make_unique<Tavro::SuiteContext>(httpFactory(), "");
        m_context->m_config.engine().testDurationSeconds = 2;
        m_context->m_config.engine().isUploadFirst = c.flow == Flow::ThreadsUploadFirst;
        Tavro::Peer::PeerOptions options;
        options.httpStatus = c.status;
        // startPeer selects the peer's URL first; the branches below then override that selection
        // or the resolver.
        startPeer(options);
        if (c.target == Target::Refusing) {
            selectServer(refusing.url("/speedtest/upload.php"));
        } else if (c.target == Target::ControlCharacters) {
            // The URL carries an extra header line, which the flow must refuse before connecting;
            // the connection count of 0 below checks this.
            selectServer(http().url("/speedtest/upload.php\r\nX-Injected: 1"));
        } else if (c.target == Target::NoServer) {
            m_context->setServerSelectionResult({});
        } else if (c.target == Target::Unresolved) {
            m_context->setSocketFactory(std::make_shared<UnresolvingSocketFactory>());
        }

        CapturedStream out;
        // No case prints a result line, and every descriptor a case opened is closed by the end.
        EXPECT_EQ(c.flow == Flow::Latency ? runLatency(out) : runThreads(out), c.exit);
        EXPECT_EQ(out.text(), "");
        EXPECT_TRUE(m_log->contains(c.logged, Tavro::LogLevel::Error));
        if (c.target == Target::ControlCharacters) {
            EXPECT_EQ(http().connectionCount(), 0u);
        }
        EXPECT_TRUE(m_sockets->openDescriptors().empty());
    }
}

// A stage that plays a worker: records that it ran, then does what the test asks.
class ScriptedStage : public Tavro::Http::LegacyTestStage {
public:
    explicit ScriptedStage(std::function<void(LegacyHttpTask&)> body) : m_body(std::move(body)) {}
    // runs is atomic because each worker calls run on its own thread.
    void run(LegacyHttpTask* task) override
    {
        ++runs;
        m_body(*task);
    }
    std::atomic<int> runs{0};

private:
    std::function<void(LegacyHttpTask&)> m_body;
};

// Threads as the platform makes them, with a chosen semaphore or thread creation broken.
class BrokenThreadFactory : public Tavro::Posix::ThreadFactory {
public:
    // SemaphoreWait hands out a semaphore whose wait always fails. SecondThread makes the second
    // thread created report that it never started. NoSemaphore asks the platform for a semaphore
    // with count -1.
    enum class Break { SemaphoreWait, SecondThread, NoSemaphore };
    explicit BrokenThreadFactory(Break what) : m_what(what) {}

    class FailingSemaphore : public Tavro::ISemaphore {
    public:
        int wait() override { return -1; }
        int post() override { return 0; }
        int value() override { return 0; }
    };
    // join returns at once and the entry is never called, so that worker's stage never runs.
    class UnstartedThread : public Tavro::IThread {
    public:
        void* join() override { return nullptr; }
        bool started() const override { return false; }
    };

    std::shared_ptr<Tavro::ISemaphore> createSemaphore(int count) override
    {
        if (m_what == Break::SemaphoreWait) {
            return std::make_shared<FailingSemaphore>();
        }
        if (m_what == Break::NoSemaphore) {
            return ThreadFactory::createSemaphore(-1);  // refused by the system: an unusable semaphore
        }
        return ThreadFactory::createSemaphore(count);
    }
    std::shared_ptr<Tavro::IThread> createThread(Tavro::ThreadEntry entry, void* argument) override
    {
        // Because && short-circuits, m_created counts only in SecondThread mode, and only the
        // second creation is replaced.
        if (m_what == Break::SecondThread && ++m_created == 2) {
            return std::make_shared<UnstartedThread>();
        }
        return ThreadFactory::createThread(entry, argument);
    }

private:
    Break m_what;
    int m_created = 0;
};

TEST_F(LegacyFlowTest, ThreadsFlowWithoutItsSemaphoreIsAFatalReport)
{
    startPeer();
    // runThreads passes m_environment, so the flow builds its semaphore from this factory. No
    // worker connects, because the semaphore comes first.
    m_environment.threadFactory =
        std::make_shared<BrokenThreadFactory>(BrokenThreadFactory::Break::NoSemaphore);
    CapturedStream out;
    EXPECT_EQ(runThreads(out), LegacyExit::Fatal);
    EXPECT_TRUE(m_log->contains("HTTPTest - Could not create semaphore (SEMAPHORE_ERROR)"));
    EXPECT_EQ(http().connectionCount(), 0u);
}

class LegacyPhaseTest : public LegacyTest::LegacyStageTest {
protected:
    // A phase of `count` workers that all run the stage.
    LegacyExit runPhase(int count, const std::shared_ptr<ScriptedStage>& stage, CapturedStream& out)
    {
        m_flow->workerCount = count;
        // done is created anew from m_flow's environment on each call, so a factory swapped in
        // before runPhase is the one used.
        m_flow->done = m_flow->environment.threadFactory->createSemaphore(0);
        for (int i = 0; i < count; ++i) {
            m_tasks[i].index = i;
            m_tasks[i].flow = m_flow.get();
            m_tasks[i].stage = stage;
            m_flow->tasks[i] = &m_tasks[i];
        }
        return Tavro::Http::runPhase(*m_flow, m_table, out.file());
    }

    // Ten slots, so count must not exceed 10.
    std::array<LegacyHttpTask, 10> m_tasks;
    Tavro::Http::LegacySampleTable m_table;
};

TEST_F(LegacyPhaseTest, AFailedWaitForTheWorkersPrintsItsLineAndEndsWithStatus3)
{
    m_flow->environment.threadFactory =
        std::make_shared<BrokenThreadFactory>(BrokenThreadFactory::Break::SemaphoreWait);
    auto stage = std::make_shared<ScriptedStage>([](LegacyHttpTask&) {});
    CapturedStream out;
    EXPECT_EQ(runPhase(3, stage, out), LegacyExit::SemaphoreWait);
    EXPECT_EQ(out.text(), "sem_wait failed HTTPThreadsFlow:\n");
    EXPECT_EQ(stage->runs, 3);  // every worker was joined before the phase returned
}

TEST_F(LegacyPhaseTest, AThreadThatCannotStartIsAFatalReport)
{
    m_flow->environment.threadFactory =
        std::make_shared<BrokenThreadFactory>(BrokenThreadFactory::Break::SecondThread);
    auto stage = std::make_shared<ScriptedStage>([](LegacyHttpTask&) {});
    CapturedStream out;
    EXPECT_EQ(runPhase(3, stage, out), LegacyExit::Fatal);
    // The first thread ran its stage, the second never started, and no third stage ran.
    EXPECT_EQ(stage->runs, 1);
    EXPECT_TRUE(m_log->contains("HTTPTest - Could not create thread (THREAD_ERROR)"));
}

TEST_F(LegacyPhaseTest, AFatalWorkerStopsTheOthersAndOutranksARecordedError)
{
    std::atomic<bool> stoppedByTheFlow{false};
    // Worker 0 fails fatally, worker 1 records an error numbered 0, and any other worker waits for
    // the flow's stop request, up to 60 s.
    auto stage = std::make_shared<ScriptedStage>([&stoppedByTheFlow](LegacyHttpTask& task) {
        if (task.index == 0) {
            Tavro::Http::failTask(task, LegacyExit::Fatal);
        } else if (task.index == 1) {
            Tavro::Http::reportTaskError(task, "first", "second", 0);
        } else {
            // A long transfer that ends once the flow asks its workers to stop (the limit only
            // ends a test whose flow never asks).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!task.flow->stopRequested && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            stoppedByTheFlow = task.flow->stopRequested.load();
        }
    });
    CapturedStream out;
    EXPECT_EQ(runPhase(3, stage, out), LegacyExit::Fatal);
    EXPECT_TRUE(stoppedByTheFlow.load()) << "the long worker ran to its own end";
    EXPECT_EQ(m_tasks[1].error, -1);  // an error without a number still counts
}

TEST_F(LegacyPhaseTest, ARecordedWorkerErrorEndsThePhaseWithStatus1)
{
    auto stage = std::make_shared<ScriptedStage>([](LegacyHttpTask& task) {
        if (task.index == 1) {
            Tavro::Http::reportTaskError(task, "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)", "read",
                                         104);
        }
    });
    CapturedStream out;
    EXPECT_EQ(runPhase(2, stage, out), LegacyExit::WorkerError);
    // The table keeps the recorded error's number, 104, as the first error.
    EXPECT_EQ(m_table.firstError, 104);
    EXPECT_TRUE(m_log->contains("Error during the test", Tavro::LogLevel::Error));
    EXPECT_FALSE(m_log->contains("threads completed successfully"));
}

// The application's calls end the process on failure: run in a child process, with its standard
// output in a file the test reads afterwards.
class LegacyFlowExitTest : public LegacyFlowTest {
protected:
    void SetUp() override
    {
        // The threadsafe style re-runs the test binary for the child, so the child repeats SetUp
        // and the test's own steps before the statement.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        LegacyFlowTest::SetUp();
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // One file per test name under the build directory, removed before and after so a stale
        // file from another run is never read.
        m_stdoutPath = std::string(LINKGAUGE_BINARY_DIR) + "/legacy-flow-" + info->name() + ".out";
        std::remove(m_stdoutPath.c_str());
    }
    void TearDown() override
    {
        std::remove(m_stdoutPath.c_str());
        LegacyFlowTest::TearDown();
    }

    // In the child: standard output into the file, the flow, and exit 0 when the flow returns.
    void runInChild(const std::function<void()>& flow)
    {
        // Flushing first keeps output buffered before the redirect out of the file.
        std::fflush(stdout);
        const int fd = ::open(m_stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        flow();
        std::fflush(stdout);
        // A flow that ends the process itself exits with its own status; one that returns ends
        // here with 0.
        std::exit(0);
    }

    std::string childStdout() const
    {
        // If the child never created the file, the text is empty.
        std::ifstream file(m_stdoutPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string m_stdoutPath;
};

TEST_F(LegacyFlowExitTest, LatencyFlowReturnsAfterPrintingItsLine)
{
    startPeer();
    // This entry point takes no environment, so the printed number is matched by pattern only.
    EXPECT_EXIT(
        runInChild([this] { Tavro::Http::CreateHTTPLatencyTestFlow(*m_context, httpFactory(), m_result); }),
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::regex_match(childStdout(), std::regex("latency: [0-9]+\n"))) << childStdout();
}

TEST_F(LegacyFlowExitTest, LatencyFlowFailureEndsTheProcessWithStatus2)
{
    Tavro::Peer::PeerOptions options;
    options.httpStatus = 404;
    startPeer(options);
    // A latency document answered with 404 ends the child with status 2 before any line is
    // printed.
    EXPECT_EXIT(
        runInChild([this] { Tavro::Http::CreateHTTPLatencyTestFlow(*m_context, httpFactory(), m_result); }),
        testing::ExitedWithCode(2), "");
    EXPECT_EQ(childStdout(), "");
}

TEST_F(LegacyFlowExitTest, ThreadsFlowReturnsAfterPrintingBothLines)
{
    startPeer();
    EXPECT_EXIT(
        runInChild([this] { Tavro::Http::CreateHTTPThreadsFlow(*m_context, httpFactory(), m_result); }),
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::regex_match(childStdout(), std::regex("download: [1-9][0-9]*\nupload: [1-9][0-9]*\n")))
        << childStdout();
}

TEST_F(LegacyFlowExitTest, AWorkerErrorAfterTheFirstPhaseEndsTheProcessWithStatus1)
{
    // The upload phase succeeds and prints; the download body comes without a length.
    Tavro::Peer::PeerOptions options;
    options.httpNoLength = true;
    startPeer(options);
    m_context->m_config.engine().isUploadFirst = true;
    EXPECT_EXIT(
        runInChild([this] { Tavro::Http::CreateHTTPThreadsFlow(*m_context, httpFactory(), m_result); }),
        testing::ExitedWithCode(1), "");
    // Only the upload line from the first phase reached standard output before the download
    // phase's worker error ended the child with 1.
    EXPECT_TRUE(std::regex_match(childStdout(), std::regex("upload: [1-9][0-9]*\n"))) << childStdout();
}

TEST_F(LegacyFlowExitTest, ARefusedDownloadConnectionEndsTheProcessWithStatus2)
{
    startPeer();
    Linkgauge::Test::RefusingPort refusing;
    selectServer(refusing.url("/speedtest/upload.php"));
    EXPECT_EXIT(
        runInChild([this] { Tavro::Http::CreateHTTPThreadsFlow(*m_context, httpFactory(), m_result); }),
        testing::ExitedWithCode(2), "");
    EXPECT_EQ(childStdout(), "");
}

}  // namespace
