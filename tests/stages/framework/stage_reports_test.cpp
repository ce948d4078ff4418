/*
 * Tests the reporting rules of the Stage base class on a fake clock. It covers throttled progress
 * from addBytes, a single end report per stage object, silence after close, the running state, and
 * which listener a stage reports to. ReportProbeStage is a do-nothing subclass that makes the
 * stage constructible. The fixture builds each stage over one suite, one throughput calculator and
 * the current recording listener, so a test can move the clock and then read what the listener
 * captured. NarrowSuite implements only IStageSuite with fixed answers, which shows that a stage
 * can be built and can report without a full Suite.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/Suite.h"
#include "engine/ThroughputCalculator.h"
#include "engine/protocol/CommandEncryptor.h"
#include "peer/Peer.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stages/framework/Stage.h"
#include "stats/ConnectionStats.h"
#include "stats/StageStats.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"
#include "support/StageTestSupport.h"

namespace Tavro {
namespace {

using Testing::FakeSystemClock;
using Testing::RecordingListener;

// Overrides only run, as a no-op, and errorCode, which gives 1 for latency stages and 3 for every
// other type.
class ReportProbeStage : public Stage {
public:
    using Stage::Stage;
    void run() override {}
    int errorCode() const override { return m_config.type == StageType::Latency ? 1 : 3; }
};

// A suite on a fake clock (no server is needed: nothing here connects).
class StageReportsTest : public Testing::CapturingLoggerTest {
protected:
    // The base fixture's setup runs first. m_clock already exists by then, because member
    // initializers run before SetUp, so the suite can be built on it and the calculator on that
    // suite.
    void SetUp() override
    {
        CapturingLoggerTest::SetUp();
        m_suite = Testing::makeFakeClockSuite(m_clock);
        m_calculator = Testing::makeDownloadCalculator(m_suite);
    }

    // Picks one of two constructors. The one with a ThroughputStats is used when stats are given;
    // otherwise the one ending in a false flag is used. Either way the stage takes m_listener as
    // it is at the moment of the call, so replacing m_listener affects only stages made
    // afterwards.
    std::shared_ptr<ReportProbeStage> makeStage(StageType type = StageType::Download,
                                                std::shared_ptr<EngineStats::ThroughputStats> stats = nullptr)
    {
        const Config::Stage config = Testing::stageConfig(type);
        if (stats) {
            return std::make_shared<ReportProbeStage>(m_suite, config, nullptr, m_calculator, stats,
                                                      m_listener, StageStartTime());
        }
        return std::make_shared<ReportProbeStage>(m_suite, config, nullptr, m_calculator, m_listener,
                                                  StageStartTime(), false);
    }

    std::shared_ptr<FakeSystemClock> m_clock = std::make_shared<FakeSystemClock>();
    std::shared_ptr<Suite> m_suite;
    std::shared_ptr<ThroughputCalculator> m_calculator;
    // Replaced for each case in the end-report test and reset in the listener test, so each test
    // reads only its own reports.
    std::shared_ptr<RecordingListener> m_listener = std::make_shared<RecordingListener>();
};

// The 60 updates per second come from the suite's config, so the interval is 1,000,000 / 60 =
// 16,666 µs. The table pins down four behaviours: the first call only starts the calculator; a
// non-final call reports once at least an interval has passed since the last report; a final call
// reports at once unless the clock has not moved since the last report; a backwards clock step is
// noticed once and still reports.
TEST_F(StageReportsTest, AddBytesReportsOncePerIntervalAtOnceWhenFinalNeverTwiceInOneMicrosecond)
{
    // 60 updates per second: one report per 16,666 µs at most.
    auto stats = std::make_shared<EngineStats::ThroughputStats>(m_suite->threadFactory());
    auto stage = makeStage(StageType::Download, stats);
    // Each row moves the clock, adds bytes, and then checks running totals, not per-step deltas.
    struct Step {
        const char* what;
        std::int64_t advanceMicros;
        std::int64_t bytes;
        bool final;
        std::size_t reports;   // progress reports so far
        std::int64_t counted;  // bytes the calculator has counted
        std::size_t notices;   // backwards-clock notices so far
    };
    // Trace: 100 bytes at t0 only start the calculator. 50 bytes arrive at 1,000 µs and wait. 30
    // bytes at 17,000 µs, which is at least 16,666 µs later, report 80. 10 final bytes at the same
    // microsecond wait. One microsecond later they report, giving 90. Two steps of -5,000 µs add 7
    // and 3 bytes, reaching 100, with only one notice. The -40 bytes change nothing.
    const std::vector<Step> steps = {
        {"the first report only starts the calculator", 0, 100, false, 1, 0, 0},
        {"inside the interval: kept", 1'000, 50, false, 1, 0, 0},
        {"the interval has passed", 16'000, 30, false, 2, 80, 0},
        {"final, but the same microsecond as the last report", 0, 10, true, 2, 80, 0},
        {"final reports at once", 1, 0, true, 3, 90, 0},
        {"nothing pending", 1, 0, true, 3, 90, 0},
        {"a clock step backwards is noticed", -5'000, 7, true, 4, 97, 1},
        {"and only once", -5'000, 3, true, 5, 100, 1},
        {"a negative count adds nothing", 20'000, -40, false, 5, 100, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A negative advance steps the fake clock backwards, which is how the backwards-clock
        // notice is reached.
        m_clock->advanceMicros(step.advanceMicros);
        stage->addBytes(step.final, step.bytes);
        EXPECT_EQ(m_listener->progress().size(), step.reports);
        EXPECT_EQ(m_calculator->snapshot().m_bytes, step.counted);
        EXPECT_EQ(m_listener->notices().size(), step.notices);
    }
    // The connection's statistics saw what the calculator counted, the final report forced as a
    // sample, the start-only report not at all.
    EXPECT_EQ(stage->connectionStats()->totalBytes(), 100);

    // After close, even a final addBytes well past the interval neither reports nor counts. The
    // clock is moved 100,000 µs after close so the check below can show that closedAt kept the
    // moment of closing.
    stage->close();
    m_clock->advanceMicros(100'000);
    stage->addBytes(true, 500);
    EXPECT_EQ(m_listener->progress().size(), 5u);
    EXPECT_EQ(m_calculator->snapshot().m_bytes, 100);
    EXPECT_EQ(stage->connectionStats()->closedAt(), m_clock->readMonotonicMicros(nullptr) - 100'000);
}

// The first end report wins. An error after finish, or a finish after an error, is dropped, and
// close before either one drops both.
TEST_F(StageReportsTest, EachStageObjectEndsWithOneReportAndNoneAfterClose)
{
    struct Case {
        const char* what;
        std::vector<std::string> calls;  // "finish", "error", "close"
        std::size_t completions;
        std::size_t errors;
    };
    const std::vector<Case> cases = {
        {"finish", {"finish"}, 1, 0},
        {"finish twice", {"finish", "finish"}, 1, 0},
        {"finish then an error", {"finish", "error"}, 1, 0},
        {"an error then finish", {"error", "finish"}, 0, 1},
        {"close silences finish", {"close", "finish"}, 0, 0},
        {"close silences errors", {"close", "error"}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh listener per case keeps counts from adding up across cases, and makeStage hands
        // this new one to the stage.
        m_listener = std::make_shared<RecordingListener>();
        auto stage = makeStage();
        for (const std::string& call : c.calls) {
            if (call == "finish") {
                stage->finish();
            } else if (call == "error") {
                stage->reportError(3, "Connection lost");
            } else {
                stage->close();
            }
        }
        EXPECT_EQ(m_listener->completions().size(), c.completions);
        EXPECT_EQ(m_listener->errors().size(), c.errors);
    }
}

// For a latency stage, reportError with code 1 is only written to the log at error level. Code 0
// reaches the listener as an error report.
TEST_F(StageReportsTest, LatencyStageOnlyLogsErrorsWithACodeOtherThanZero)
{
    auto stage = makeStage(StageType::Latency);
    stage->reportError(1, "Ping timed out");
    EXPECT_TRUE(m_listener->errors().empty());
    EXPECT_TRUE(m_log->contains("Ping timed out", LogLevel::Error));
    stage->reportError(0, "Latency test failed");
    ASSERT_EQ(m_listener->errors().size(), 1u);
    EXPECT_EQ(m_listener->errors()[0].message, "Latency test failed");
}

// The first addBytes only starts the calculator, so the completion counts just the 5,000 bytes
// added one second later. The reading's stage type is checked as 3 for this download stage.
TEST_F(StageReportsTest, FinishReportsTheCalculatorsReading)
{
    auto stage = makeStage();
    stage->addBytes(true, 1);  // starts the calculator
    m_clock->advanceMicros(1'000'000);
    stage->addBytes(true, 5'000);
    stage->finish();
    ASSERT_EQ(m_listener->completions().size(), 1u);
    EXPECT_EQ(m_listener->completions()[0].m_bytes, 5'000);
    EXPECT_EQ(m_listener->completions()[0].m_stageType, 3);
}

// Three ways to stop running. The first cancel returns false and the second returns true, and a
// cancelled stage is neither running nor closed. The third case stops the shared calculator, which
// ends the stage without any call on the stage itself.
TEST_F(StageReportsTest, RunsUntilClosedCancelledOrTheCalculatorIsDone)
{
    auto closed = makeStage();
    EXPECT_TRUE(closed->isRunning());
    closed->close();
    EXPECT_FALSE(closed->isRunning());

    auto cancelled = makeStage();
    EXPECT_FALSE(cancelled->cancel());
    EXPECT_TRUE(cancelled->cancel());
    EXPECT_FALSE(cancelled->isRunning());
    EXPECT_FALSE(cancelled->isClosed());

    auto stopped = makeStage();
    m_calculator->requestStop();
    EXPECT_FALSE(stopped->isRunning());
}

// Once the stage's own listener is destroyed, its finish reaches no one: the suite's listener is
// not used in its place.
TEST_F(StageReportsTest, ReportsGoNowhereOnceTheOwnListenerIsGone)
{
    auto stage = makeStage();
    auto suiteListener = std::make_shared<RecordingListener>();
    m_suite->setProgressListener(suiteListener);
    m_listener.reset();
    stage->finish();
    EXPECT_TRUE(suiteListener->completions().empty());

    // A stage made without a listener of its own reports to the suite's.
    auto suiteStage = std::make_shared<ReportProbeStage>(m_suite, Testing::stageConfig(StageType::PacketLoss),
                                                         nullptr, m_calculator, StageStartTime(), true);
    // A stage built through this constructor starts with an encryptor that is not encrypting.
    EXPECT_FALSE(suiteStage->encryptor()->isEncrypted());
    suiteStage->finish();
    EXPECT_EQ(suiteListener->completions().size(), 1u);
}

// What a stage may ask of its suite, and no suite: the stage stands on this alone.
class NarrowSuite : public IStageSuite {
public:
    // Answers every IStageSuite call with a fixed value. It has no reporting suite, no socket
    // factory and an empty HTTP factory, randomInt returns the lower bound, and no random bytes
    // are given. The config's 10 updates per second fix the progress interval at 100 ms.
    NarrowSuite(std::shared_ptr<SuiteClock> clock, std::shared_ptr<IProgressListener> listener)
        : m_clock(std::move(clock)), m_listener(std::move(listener))
    {
        m_config.setUpdatesPerSecond(10);
    }

    // A null reporting suite is why stage->suite() is empty in the test below.
    std::shared_ptr<Suite> reportingSuite() override { return nullptr; }
    std::shared_ptr<IProgressListener> progressListener() override { return m_listener; }
    const Config::Suite& config() const override { return m_config; }
    std::shared_ptr<SuiteClock> clock() override { return m_clock; }
    std::shared_ptr<IThreadFactory> threadFactory() override { return m_threadFactory; }
    std::shared_ptr<ISocketFactory> socketFactory() override { return nullptr; }
    const std::shared_ptr<Http::IFactory>& httpFactory() const override { return m_httpFactory; }
    std::shared_ptr<ILock> createLock(LockLevel level) override
    {
        return std::make_shared<Posix::Lock>(level);
    }
    int randomInt(int lo, int) override { return lo; }
    const std::uint8_t* takeRandomBytes(std::uint64_t) override { return nullptr; }
    std::shared_ptr<CommandEncryptor> createCommandEncryptor() override
    {
        // Counted so the test can check that building a stage asks for exactly one encryptor.
        ++encryptorsMade;
        return std::make_shared<CommandEncryptor>(nullptr, m_threadFactory, 1);
    }
    void disableCommandEncryption() override {}
    void disableCommandRotation() override {}
    bool isKmodPresent() const override { return false; }
    void addLatencyStats(int, const std::deque<EngineStats::LoadedLatency::AggregatedMeasurement>&) override
    {
    }

    int encryptorsMade = 0;

private:
    Config::Suite m_config;
    std::shared_ptr<SuiteClock> m_clock;
    std::shared_ptr<IProgressListener> m_listener;
    std::shared_ptr<IThreadFactory> m_threadFactory = std::make_shared<Posix::ThreadFactory>();
    std::shared_ptr<Http::IFactory> m_httpFactory;
};

// Shows that a stage needs nothing beyond IStageSuite. It takes its interval, listener and
// encryptor from the narrow suite.
TEST_F(StageReportsTest, AStageStandsOnTheNarrowSuiteAlone)
{
    auto suiteListener = std::make_shared<RecordingListener>();
    // Shares the fixture's fake clock, so advancing m_clock moves the stage's time.
    auto narrow = std::make_shared<NarrowSuite>(m_suite->clock(), suiteListener);
    auto stage = std::make_shared<ReportProbeStage>(narrow, Testing::stageConfig(StageType::Download),
                                                    nullptr, m_calculator, StageStartTime(), false);
    EXPECT_EQ(narrow->encryptorsMade, 1);
    EXPECT_FALSE(stage->suite());  // nothing to name in reports

    // The progress interval is the narrow suite's: 100 ms at 10 updates a second.
    stage->addBytes(false, 1);  // starts the calculator
    // 50 ms is inside the 100 ms interval, so no report follows. After the second 50 ms step the
    // interval is met, and the second report follows.
    m_clock->advanceMicros(50'000);
    stage->addBytes(false, 1'000);
    EXPECT_EQ(suiteListener->progress().size(), 1u);
    m_clock->advanceMicros(50'000);
    stage->addBytes(false, 1'000);
    EXPECT_EQ(suiteListener->progress().size(), 2u);
    stage->finish();
    ASSERT_EQ(suiteListener->completions().size(), 1u);
    // 1,000 + 1,000 bytes. The single byte that started the calculator is not part of the count.
    EXPECT_EQ(suiteListener->completions()[0].m_bytes, 2'000);  // the first count only started it
}

}  // namespace
}  // namespace Tavro
