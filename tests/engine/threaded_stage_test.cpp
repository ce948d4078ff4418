#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TestStages.h"
#include "engine/Suite.h"
#include "engine/ThreadedStage.h"
#include "engine/ThroughputCalculator.h"
#include "peer/Peer.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"
#include "support/StageTestSupport.h"

namespace Tavro {
namespace {

using namespace std::chrono_literals;
using Testing::RecordingListener;
using Testing::StageScript;
using Testing::TestStageFactory;

// A suite of the given stages against a local peer, its stage objects made by TestStageFactory.
class ThreadedStageTest : public Testing::CapturingLoggerTest {
protected:
    void SetUp() override
    {
        CapturingLoggerTest::SetUp();
        Peer::PeerOptions options;
        options.listen = {"127.0.0.1:0"};
        m_peer = std::make_unique<Peer::Peer>(options);
        std::string error;
        ASSERT_TRUE(m_peer->start(error)) << error;
    }

    void TearDown() override
    {
        Testing::cancelAndRelease(m_suite);
        m_peer->stop();
        CapturingLoggerTest::TearDown();
    }

    void makeSuite(const std::vector<Config::Stage>& stages, std::shared_ptr<SuiteClock> clock = nullptr,
                   const Config::DynamicSettings& dynamic = Config::DynamicSettings(),
                   const Config::LoadedLatencySettings& loadedLatency = Config::LoadedLatencySettings())
    {
        Config::Suite config = Testing::localSuiteConfig(m_peer->port(), stages);
        config.setDynamic(dynamic);
        config.setLoadedLatency(loadedLatency);
        m_suite = Testing::makeSuite(config, std::move(clock));
        m_suite->setProgressListener(m_listener);
        m_suite->setStageFactory(m_factory);
    }

    // Waits for the stage's one end report, then for every engine thread to let go of the suite,
    // so that nothing can arrive later unseen.
    void runToTheEnd(std::size_t endReports = 1)
    {
        ASSERT_TRUE(m_listener->waitForEndReports(endReports));
        ASSERT_TRUE(Testing::waitUntil([&] { return m_script->running.load() == 0; }));
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }

    std::vector<std::string> replacementLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& text : m_log->texts(LogLevel::Info)) {
            if (text.find("Added connection and continuing test.") != std::string::npos) {
                lines.push_back(text);
            }
        }
        return lines;
    }

    std::unique_ptr<Peer::Peer> m_peer;
    std::shared_ptr<StageScript> m_script = std::make_shared<StageScript>();
    std::shared_ptr<TestStageFactory> m_factory = std::make_shared<TestStageFactory>(m_script);
    std::shared_ptr<RecordingListener> m_listener = std::make_shared<RecordingListener>();
    std::shared_ptr<Suite> m_suite;
};

Config::Stage download(std::uint8_t connections, std::int64_t bytesPerConnection = 0)
{
    Config::Stage stage = Testing::stageConfig(StageType::Download, connections);
    stage.maxBytesPerConnection = bytesPerConnection;
    stage.minTestDurationSeconds = 0;
    return stage;
}

TEST_F(ThreadedStageTest, ConnectionsThatFinishCompleteTheStageOnce)
{
    m_script->downloadBytes = 4 << 20;
    makeSuite({download(4)});
    m_suite->startNextStage();
    runToTheEnd();

    const std::vector<Reading> completions = m_listener->completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_TRUE(m_listener->errors().empty());
    EXPECT_EQ(m_factory->connections(StageType::Download), 4);
    const Reading& reading = completions[0];
    EXPECT_EQ(reading.m_stageType, 3);
    EXPECT_GT(reading.m_bytes, 0);
    EXPECT_LE(reading.m_bytes, 4 * (4 << 20));
    EXPECT_EQ(reading.m_connectionCount, 4);
    // Progress came from the tick only, and every report carries the stage's start. The server
    // the connections used travels with the first reading after it was seen.
    std::vector<Reading> readings = m_listener->progress();
    readings.push_back(reading);
    int withServers = 0;
    for (const Reading& each : readings) {
        EXPECT_EQ(each.m_startMicros, reading.m_startMicros);
        if (each.m_servers) {
            ++withServers;
            ASSERT_EQ(each.m_servers->size(), 1u);
            EXPECT_EQ((*each.m_servers)[0].host, "127.0.0.1");
        }
    }
    EXPECT_GE(withServers, 1);
}

TEST_F(ThreadedStageTest, FailedTransferConnectionsAreReplacedUpToTheConnectionCount)
{
    m_script->failEveryConnection = true;
    makeSuite({download(4)});
    m_suite->startNextStage();
    runToTheEnd();

    EXPECT_TRUE(m_listener->completions().empty());
    const std::vector<Error> errors = m_listener->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 3);
    EXPECT_NE(errors[0].message.find("failed on cue"), std::string::npos);
    // Four replacements, numbered by the failures so far; the fifth failure ended the stage.
    EXPECT_EQ(replacementLines(), (std::vector<std::string>{
                                      "Connection 1 failed. Added connection and continuing test.",
                                      "Connection 2 failed. Added connection and continuing test.",
                                      "Connection 3 failed. Added connection and continuing test.",
                                      "Connection 4 failed. Added connection and continuing test.",
                                  }));
    EXPECT_EQ(m_factory->connections(StageType::Download), 8);
}

TEST_F(ThreadedStageTest, OtherStagesFailAtTheirFirstError)
{
    m_script->failing = {1};
    makeSuite({Testing::stageConfig(StageType::Latency, 2)});
    m_suite->startNextStage();
    runToTheEnd();

    ASSERT_EQ(m_listener->errors().size(), 1u);
    EXPECT_EQ(m_listener->errors()[0].message, "Connection 1 failed on cue");
    EXPECT_TRUE(m_listener->completions().empty());
    EXPECT_TRUE(replacementLines().empty());
    EXPECT_EQ(m_factory->connections(StageType::Latency), 2);
}

TEST_F(ThreadedStageTest, AStageWithoutStageObjectsFailsInsteadOfWaitingForever)
{
    makeSuite({Testing::stageConfig(StageType::None)});
    m_suite->startNextStage();
    runToTheEnd();
    ASSERT_EQ(m_listener->errors().size(), 1u);
    EXPECT_EQ(m_listener->errors()[0].code, ErrorCode::NotSupported);
    EXPECT_EQ(m_listener->errors()[0].message, "Unconfigured stage");
}

TEST_F(ThreadedStageTest, CancelAndStopEndConnectionsBlockedInReadsAtOnce)
{
    for (bool throughSuite : {true, false}) {
        SCOPED_TRACE(throughSuite ? "the suite cancels its stage" : "the stage is stopped");
        m_listener = std::make_shared<RecordingListener>();
        m_script->blockInRead = true;
        Config::Stage blocked = download(6);
        blocked.networkTimeout = 255;  // a read that is not woken blocks far longer than the test
        makeSuite({blocked, download(1)});
        m_suite->startNextStage();
        ASSERT_TRUE(Testing::waitUntil([&] { return m_script->running.load() == 6; }));
        std::this_thread::sleep_for(50ms);  // into their reads

        const auto before = std::chrono::steady_clock::now();
        std::thread canceller([&] {
            if (throughSuite) {
                m_suite->cancelCurrentStage();
            } else {
                m_factory->lastThreadedStage()->stop();
            }
        });
        canceller.join();
        // Far below the reads' own time-out of 255 s, and enough for any loaded machine.
        EXPECT_TRUE(Testing::waitUntil([&] { return m_script->running.load() == 0; }, 60s));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
        EXPECT_EQ(m_listener->endReports(), 0u);

        if (throughSuite) {
            // The cancelled stage is the next one again.
            EXPECT_EQ(m_suite->currentStageIndex(), -1);
            EXPECT_TRUE(m_log->contains("Stage 0 cancelled", LogLevel::Info));
        }
        m_suite->cancelCurrentStage();
        ASSERT_TRUE(Testing::releaseAndWait(m_suite));
    }
}

TEST_F(ThreadedStageTest, ACancelledStageStartsAgainAndCompletes)
{
    m_script->blockInRead = true;
    makeSuite({download(2)});
    m_suite->startNextStage();
    ASSERT_TRUE(Testing::waitUntil([&] { return m_script->running.load() == 2; }));
    m_suite->cancelCurrentStage();
    ASSERT_TRUE(Testing::waitUntil([&] { return m_script->running.load() == 0; }));

    m_script->blockInRead = false;
    m_script->downloadBytes = 1 << 20;
    m_suite->startNextStage();
    EXPECT_EQ(m_suite->currentStageIndex(), 0);
    runToTheEnd();
    EXPECT_EQ(m_listener->completions().size(), 1u);
    EXPECT_EQ(m_factory->connections(StageType::Download), 4);
}

// Starts the next stage from the failure of the one before, as a driver that goes on after a
// failed stage does.
class StartsNextStageOnError : public RecordingListener {
public:
    void onError(std::shared_ptr<Suite> suite, const Error& error) override
    {
        RecordingListener::onError(suite, error);
        suite->startNextStage();
    }
};

TEST_F(ThreadedStageTest, AStageStartedFromTheFailureOfTheOneBeforeIsTheSuitesCurrentStage)
{
    m_listener = std::make_shared<StartsNextStageOnError>();
    // The first stage's connection and its replacement fail; the second stage's connection waits
    // until it is stopped.
    m_script->failing = {1, 2};
    m_script->idle = true;
    m_script->connect = false;
    makeSuite({download(1), download(1)});
    m_suite->startNextStage();
    ASSERT_TRUE(m_listener->waitForEndReports(1));
    ASSERT_TRUE(Testing::waitUntil(
        [&] { return m_factory->connections(StageType::Download) == 3 && m_script->running.load() == 1; }));
    EXPECT_EQ(m_suite->currentStageIndex(), 1);

    // The suite still holds the second stage: cancelling reaches it.
    m_suite->cancelCurrentStage();
    const bool stopped = Testing::waitUntil([&] { return m_script->running.load() == 0; }, 10s);
    EXPECT_TRUE(stopped) << "the cancel did not reach the running stage";
    EXPECT_TRUE(m_log->contains("Stage 1 cancelled", LogLevel::Info));
    EXPECT_EQ(m_suite->currentStageIndex(), 0);
    if (!stopped) {
        m_factory->lastThreadedStage()->stop();
    }
    ASSERT_EQ(m_listener->errors().size(), 1u);
    EXPECT_EQ(m_listener->errors()[0].message, "Connection 2 failed on cue");
}

TEST_F(ThreadedStageTest, CompanionsNeverCountAsConnections)
{
    struct Case {
        StageType type;
        std::vector<StageType> companions;
    };
    const std::vector<Case> cases = {
        {StageType::Upload,
         {StageType::Metadata, StageType::CpuMetrics, StageType::LoadedLatencyTcp,
          StageType::LoadedLatencyUdp}},
        {StageType::Download,
         {StageType::CpuMetrics, StageType::LoadedLatencyTcp, StageType::LoadedLatencyUdp}},
        {StageType::PacketLoss, {StageType::LoadedLatencyTcp}},
        {StageType::Latency, {}},
    };
    Config::LoadedLatencySettings loadedLatency;
    loadedLatency.enableTcp = true;
    loadedLatency.enableUdp = true;
    for (bool companionsFail : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(c.type)
                                            << (companionsFail ? ", companions fail" : ""));
            m_script = std::make_shared<StageScript>();
            m_script->connect = false;
            m_script->spinUntilDone = true;
            m_script->companionsFail = companionsFail;
            // The stage promises that a companion's failure, whenever it comes, never counts;
            // it can only be seen while the stage runs, so its connections wait for it.
            m_script->companionFailuresAwaited = companionsFail ? static_cast<int>(c.companions.size()) : 0;
            m_factory = std::make_shared<TestStageFactory>(m_script);
            m_listener = std::make_shared<RecordingListener>();
            m_log->clear();
            Config::Stage stage = Testing::stageConfig(c.type, 2);
            stage.maxBytesPerConnection = 20000;
            stage.minTestDurationSeconds = 0;
            stage.isServerUploadEnabled = true;
            stage.isCpuMetricsEnabled = true;
            makeSuite({stage}, nullptr, Config::DynamicSettings(), loadedLatency);
            m_suite->startNextStage();
            runToTheEnd();

            EXPECT_EQ(m_listener->completions().size(), 1u);
            EXPECT_TRUE(m_listener->errors().empty());
            EXPECT_TRUE(replacementLines().empty());
            EXPECT_EQ(m_factory->connections(c.type), 2);
            std::vector<StageType> companions;
            for (const Config::Stage& request : m_factory->requests()) {
                if (request.type != c.type) {
                    companions.push_back(request.type);
                }
                if (request.type == StageType::LoadedLatencyUdp) {
                    EXPECT_EQ(request.packetLossSendCutoffPercentage, 1.0);
                }
            }
            EXPECT_EQ(companions, c.companions);
            // Every companion failure reached the running stage, which logged it and went on.
            const std::vector<std::string> warnings = m_log->texts(LogLevel::Warning);
            EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                    [](const std::string& text) {
                                        return text.find("Companion failed on cue") != std::string::npos;
                                    }),
                      companionsFail ? static_cast<long>(c.companions.size()) : 0L);
        }
    }
}

TEST_F(ThreadedStageTest, ScalingAddsConnectionsOnlyInItsWindows)
{
    // On a fake clock that never moves the calculator never starts, so only the readings below
    // drive the scaling check.
    auto clock = std::make_shared<Testing::FakeSystemClock>();
    clock->setMonotonicMicros(5'000'000);
    Config::DynamicSettings dynamic;
    dynamic.download.isScalingEnabled = true;  // window 100,000 bytes, at most 22 connections
    m_script->connect = false;
    m_script->latencyMicros = 20'000;  // one connection carries 5,000,000 bytes per second
    m_script->idle = true;
    makeSuite({Testing::stageConfig(StageType::Latency), download(1)},
              std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock), dynamic);
    m_listener->setOnCompleted([](const std::shared_ptr<Suite>& suite) { suite->startNextStage(); });
    m_suite->startNextStage();
    ASSERT_TRUE(m_listener->waitForEndReports(1));
    ASSERT_TRUE(Testing::waitUntil([&] { return m_factory->connections(StageType::Download) == 1; }));
    std::shared_ptr<ThreadedStage> stage = m_factory->lastThreadedStage();
    ASSERT_TRUE(stage);

    struct Check {
        const char* what;
        std::int64_t elapsedMicros;
        double progress;
        std::int64_t speed;
        int connections;  // made so far
    };
    const std::vector<Check> checks = {
        {"before half a second", 400'000, 0.1, 50'000'000, 1},
        {"at half a second: 3 for 15 MB/s", 500'000, 0.1, 15'000'000, 3},
        {"again inside the same half second", 700'000, 0.1, 50'000'000, 3},
        {"past half the progress", 1'000'000, 0.6, 50'000'000, 3},
        {"the next half second: 10 for 50 MB/s", 1'000'000, 0.5, 50'000'000, 10},
        {"at most the maximum", 1'600'000, 0.2, 1'000'000'000, 22},
        {"enough running", 2'100'000, 0.2, 1'000'000'000, 22},
        {"a slower speed removes nothing", 2'600'000, 0.2, 5'000'000, 22},
    };
    for (const Check& check : checks) {
        SCOPED_TRACE(check.what);
        Reading reading;
        reading.m_elapsedMicros = check.elapsedMicros;
        reading.m_progress = check.progress;
        reading.m_speed = check.speed;
        stage->checkScaling(reading);
        EXPECT_EQ(m_factory->connections(StageType::Download), check.connections);
    }
    EXPECT_TRUE(m_listener->errors().empty());
}

TEST_F(ThreadedStageTest, ScalingNeedsTheLatencyStagesResult)
{
    auto clock = std::make_shared<Testing::FakeSystemClock>();
    clock->setMonotonicMicros(5'000'000);
    Config::DynamicSettings dynamic;
    dynamic.download.isScalingEnabled = true;
    m_script->connect = false;
    m_script->idle = true;
    makeSuite({download(1)}, std::make_shared<SuiteClock>(SuiteClock::Monotonic, clock), dynamic);
    m_suite->startNextStage();
    ASSERT_TRUE(Testing::waitUntil([&] { return m_factory->connections(StageType::Download) == 1; }));
    Reading reading;
    reading.m_elapsedMicros = 600'000;
    reading.m_progress = 0.1;
    reading.m_speed = 1'000'000'000;
    m_factory->lastThreadedStage()->checkScaling(reading);
    EXPECT_EQ(m_factory->connections(StageType::Download), 1);
}

TEST_F(ThreadedStageTest, CompletionRacesEndInOneReportEachTime)
{
    // Every stage ends as the tick sees the byte limit reached and, at about the same moment, its
    // last connection finishes. The listener starts the next stage from inside each completion.
    constexpr int kStages = 60;
    m_script->connect = false;
    m_script->spinUntilDone = true;
    m_script->finishJitterMicros = 20'000;
    std::vector<Config::Stage> stages(kStages, download(2, 30'000));
    makeSuite(stages);
    m_listener->setOnCompleted([](const std::shared_ptr<Suite>& suite) { suite->startNextStage(); });
    m_suite->startNextStage();
    // Sixty stages take long on a busy machine: the deadline is for each next end report, so only
    // a stage that never ends fails the wait.
    for (std::size_t seen = m_listener->endReports(); seen < static_cast<std::size_t>(kStages);
         seen = m_listener->endReports()) {
        ASSERT_TRUE(m_listener->waitForEndReports(seen + 1, 30s)) << seen << " of " << kStages << " ended";
    }
    runToTheEnd(kStages);

    EXPECT_EQ(m_listener->completions().size(), static_cast<std::size_t>(kStages));
    EXPECT_TRUE(m_listener->errors().empty());
    EXPECT_EQ(m_factory->connections(StageType::Download), 2 * kStages);
    for (const Reading& reading : m_listener->completions()) {
        EXPECT_EQ(reading.m_stageType, 3);
    }
}

// A connection that does nothing on its own and fails, on the closing thread, when it is closed.
class FailsWhenClosed : public Stage {
public:
    FailsWhenClosed(const StageRequest& request, std::atomic<int>& ran)
        : Stage(request.suite, request.config, request.resolver, request.calculator,
                std::dynamic_pointer_cast<EngineStats::ThroughputStats>(request.stageStats), request.listener,
                request.startTime),
          m_ran(ran)
    {
    }
    int errorCode() const override { return 0; }
    void run() override { ++m_ran; }
    void close() override
    {
        reportError(errorCode(), "Closed under the stage");
        Stage::close();
    }

private:
    std::atomic<int>& m_ran;
};

class FailsWhenClosedFactory : public IStageFactory {
public:
    std::shared_ptr<BaseStage> createStage(const StageRequest& request) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stage = std::dynamic_pointer_cast<ThreadedStage>(request.listener);
        return std::make_shared<FailsWhenClosed>(request, ran);
    }
    std::shared_ptr<ThreadedStage> stage()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_stage.lock();
    }
    std::atomic<int> ran{0};

private:
    std::mutex m_mutex;
    std::weak_ptr<ThreadedStage> m_stage;
};

TEST_F(ThreadedStageTest, AConnectionThatFailsWhileStoppedEndsTheStageOnce)
{
    // The first connection's failure, reported while the stage closes its connections, stops the
    // stage again from inside that loop: the loop must go on over the connections it took, not
    // over a list the inner stop has emptied (and whose connections it has let go).
    auto factory = std::make_shared<FailsWhenClosedFactory>();
    makeSuite({Testing::stageConfig(StageType::Latency, 3)});
    m_suite->setStageFactory(factory);
    m_suite->startNextStage();
    // Every connection's thread has ended: the stage alone holds them.
    ASSERT_TRUE(Testing::waitUntil([&] { return factory->ran.load() == 3; }));
    std::shared_ptr<ThreadedStage> stage = factory->stage();
    ASSERT_NE(stage, nullptr);

    stage->stop();
    ASSERT_TRUE(m_listener->waitForEndReports(1));
    ASSERT_EQ(m_listener->errors().size(), 1u);
    EXPECT_EQ(m_listener->errors()[0].message, "Closed under the stage");
    EXPECT_TRUE(stage->isFinished());
    stage.reset();
    ASSERT_TRUE(Testing::releaseAndWait(m_suite));
}

TEST_F(ThreadedStageTest, ReportsAfterTheEndReachNobody)
{
    // The stage has ended through its last connection; a tick and connection reports that come
    // later (they were already on their way) must not end it a second time.
    m_script->connect = false;
    m_script->spinUntilDone = true;
    makeSuite({download(2, 30'000)});
    m_suite->startNextStage();
    std::shared_ptr<ThreadedStage> stage;
    ASSERT_TRUE(Testing::waitUntil([&] { return (stage = m_factory->lastThreadedStage()) != nullptr; }));
    ASSERT_TRUE(m_listener->waitForEndReports(1));
    ASSERT_TRUE(Testing::waitUntil([&] { return m_script->running.load() == 0; }));

    stage->tick();
    stage->onStageCompleted(m_suite, stage->buildReading());
    stage->onError(m_suite, Error(3, "late failure"));
    EXPECT_TRUE(stage->isFinished());
    EXPECT_EQ(m_listener->completions().size(), 1u);
    EXPECT_TRUE(m_listener->errors().empty());
    EXPECT_FALSE(stage->error().isError());
    stage.reset();
    runToTheEnd();
}

}  // namespace
}  // namespace Tavro
