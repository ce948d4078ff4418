/*
 * Tests SmoothingProgressListener, which sits between a Suite and the application's
 * IProgressListener. It forwards most events unchanged. When a download or upload stage completes
 * before full progress, a thread emits synthetic progress readings up to just below 1.0, calling
 * an injected sleeper between them, and then delivers the completion. Recorder captures what
 * reaches the application together with each event's thread, CountingThreadFactory counts the
 * threads started, and SteppedSuite lets a test set the current stage. The last test runs a real
 * Suite whose stage ends early, end to end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/InterfaceInfo.h"
#include "config/Server.h"
#include "config/Stage.h"
#include "config/Suite.h"
#include "engine/InvalidTimestampNotice.h"
#include "engine/SmoothingProgressListener.h"
#include "engine/Suite.h"
#include "engine/ThroughputCalculator.h"
#include "platform/host/PerformanceQuery.h"
#include "platform/net/KmodDevice.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/SuiteClock.h"
#include "stages/framework/StageFactory.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"

namespace Tavro {
namespace {

using namespace std::chrono_literals;

// What reaches the application's listener, with the thread each event came on.
class Recorder : public IProgressListener {
public:
    // The thread id lets tests tell events on the caller's thread from events on the smoothing
    // thread.
    struct Event {
        Reading reading;
        std::thread::id thread;
    };

    // Progress and completions can arrive from the smoothing thread while the test reads them, so
    // both vectors are guarded by m_mutex.
    void onProgress(std::shared_ptr<Suite>, const Reading& reading) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_progress.push_back({reading, std::this_thread::get_id()});
    }
    void onStageCompleted(std::shared_ptr<Suite>, const Reading& reading) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_completions.push_back({reading, std::this_thread::get_id()});
        }
        // Notified after the guard is released, so the waiter can take the mutex at once.
        m_changed.notify_all();
    }
    // Events the tests only count, never inspect, share one atomic counter.
    void onError(std::shared_ptr<Suite>, const Error&) override { ++m_others; }
    void onInvalidTimestamp(std::shared_ptr<Suite>, const InvalidTimestampNotice&) override { ++m_others; }
    void onConnectionInfo(std::shared_ptr<Suite>, const std::string&, const InterfaceInfo&) override
    {
        ++m_others;
    }
    void onServerVersion(std::shared_ptr<Suite>, int, int, int, const std::string&) override { ++m_others; }
    void onCpuMetrics(const Performance::CpuUsage&) override { ++m_others; }
    void onLatencyProgress(int, const EngineStats::LoadedLatency::AggregatedMeasurement&) override
    {
        ++m_others;
    }
    // Kept apart from m_others so a test can show that latency results are dropped while latency
    // progress is forwarded.
    void onLatencyResult(int, const EngineStats::LoadedLatency::AggregatedMeasurement&) override
    {
        ++m_latencyResults;
    }

    // The predicate also covers a completion that arrived before the wait began. The result is
    // false after 20 s without one.
    bool waitForCompletion(std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return !m_completions.empty(); });
    }
    // Copies are taken under the lock, so the caller can iterate while the smoothing thread keeps
    // appending.
    std::vector<Event> progress() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_progress;
    }
    std::vector<Event> completions() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_completions;
    }
    int others() const { return m_others.load(); }
    int latencyResults() const { return m_latencyResults.load(); }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_progress;
    std::vector<Event> m_completions;
    std::atomic<int> m_others{0};
    std::atomic<int> m_latencyResults{0};
};

// Counts createThread calls before delegating, which lets a test prove that no smoothing thread
// was started.
class CountingThreadFactory : public Posix::ThreadFactory {
public:
    std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override
    {
        ++threads;
        return Posix::ThreadFactory::createThread(entry, argument);
    }
    std::atomic<int> threads{0};
};

// Open, ioctl and read all fail, so the suite has no usable device.
class NoAccelerator : public IKmodDevice {
public:
    int open(const char*, int) override { return -1; }
    int ioctl(int, unsigned long, void*) override { return -1; }
    ssize_t read(int, void*, std::size_t) override { return -1; }
    int close(int) override { return 0; }
};

Config::Stage stage(StageType type, std::uint16_t durationSeconds)
{
    Config::Stage config;
    config.type = type;
    config.testDurationSeconds = durationSeconds;
    return config;
}

// The update rate sets how many synthetic updates a smoothing run makes and how long it sleeps
// between them, one second divided by the rate.
Config::Suite suiteConfig(const std::vector<Config::Stage>& stages, std::uint8_t updatesPerSecond = 60)
{
    Server server;
    server.host = "127.0.0.1";
    Config::Suite config(server);
    config.setStages(stages);
    config.setUpdatesPerSecond(updatesPerSecond);
    return config;
}

// A real suite whose current stage the test sets instead of running stages.
class SteppedSuite : public Suite {
public:
    SteppedSuite(const Config::Suite& config, std::shared_ptr<IThreadFactory> threadFactory,
                 std::shared_ptr<SuiteClock> clock)
        : Suite(config, nullptr, std::move(clock), std::move(threadFactory), nullptr,
                std::make_shared<NoAccelerator>())
    {
    }
    // Both overrides let the test, not stage execution, decide the current stage. A test below
    // moves index to end smoothing early.
    int currentStageIndex() override { return index.load(); }
    StageType currentStageType() override
    {
        const int i = index.load();
        // Any index out of range, including the initial -1, gives StageType::None.
        return i >= 0 && i < static_cast<int>(stages().size()) ? stages()[static_cast<std::size_t>(i)].type
                                                               : StageType::None;
    }
    std::atomic<int> index{-1};
};

// Waits until only the test holds the listener: its smoothing thread, if any, has ended.
bool waitUntilReleased(const std::shared_ptr<SmoothingProgressListener>& listener)
{
    // Polls every 1 ms for up to 20 s; false means the count never fell to 1 in that time.
    for (auto waited = 0ms; waited < 20s; waited += 1ms) {
        if (listener.use_count() == 1) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Bytes and elapsed time are fixed, distinct values so tests can check that a completion keeps
// them unchanged.
Reading earlyReading(double progress, std::int64_t speed)
{
    Reading reading;
    reading.m_progress = progress;
    reading.m_speed = speed;
    reading.m_bytes = 123'456'789;
    reading.m_elapsedMicros = 4'000'000;
    reading.m_stageType = static_cast<std::int32_t>(StageType::Download);
    return reading;
}

class SmoothingProgressListenerTest : public Testing::CapturingLoggerTest {
protected:
    std::shared_ptr<SteppedSuite> makeSuite(const std::vector<Config::Stage>& stages, int index,
                                            std::uint8_t updatesPerSecond = 60)
    {
        // Each suite uses the fixture's fake clock through a monotonic SuiteClock, and the
        // counting thread factory.
        auto suite =
            std::make_shared<SteppedSuite>(suiteConfig(stages, updatesPerSecond), m_threads,
                                           std::make_shared<SuiteClock>(SuiteClock::Monotonic, m_clock));
        suite->index = index;
        return suite;
    }

    std::shared_ptr<Testing::FakeSystemClock> m_clock = std::make_shared<Testing::FakeSystemClock>();
    std::shared_ptr<CountingThreadFactory> m_threads = std::make_shared<CountingThreadFactory>();
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
    std::atomic<int> m_sleeps{0};
    std::atomic<std::uint32_t> m_sleptMicros{0};
    // Never actually sleeps: it counts the calls and keeps the last duration, so smoothing
    // finishes at once while tests still see how often and how long it would have slept.
    Stopwatch::Sleeper m_countingSleeper = [this](std::uint32_t micros) {
        ++m_sleeps;
        m_sleptMicros = micros;
    };
};

TEST_F(SmoothingProgressListenerTest, CompletionsThatNeedNoSmoothingPassAtOnce)
{
    struct Case {
        const char* name;
        StageType type;
        double progress;
        const char* warning;  // nullptr: none
    };
    // Complete stages pass without comment. An early completion of a stage type that cannot be
    // smoothed also passes unchanged, but with a warning.
    const Case cases[] = {
        {"complete download", StageType::Download, 1.0, nullptr},
        {"complete latency", StageType::Latency, 1.0, nullptr},
        {"early latency", StageType::Latency, 0.4,
         "Stage 0 (2) completed at 0.400, but doesn't support smoothing."},
        {"early packet loss", StageType::PacketLoss, 0.25,
         "Stage 0 (7) completed at 0.250, but doesn't support smoothing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        auto recorder = std::make_shared<Recorder>();
        auto listener =
            std::make_shared<SmoothingProgressListener>(recorder, 1'000'000, 0.05, m_countingSleeper);
        auto suite = makeSuite({stage(c.type, 15)}, 0);
        Reading reading = earlyReading(c.progress, 5'000'000);
        reading.m_stageType = static_cast<std::int32_t>(c.type);
        listener->onStageCompleted(suite, reading);

        // Passed on before the call returned, on the reporting thread, unchanged.
        const auto completions = recorder->completions();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].thread, std::this_thread::get_id());
        EXPECT_EQ(completions[0].reading.m_progress, c.progress);
        EXPECT_EQ(completions[0].reading.m_speed, 5'000'000);
        EXPECT_TRUE(recorder->progress().empty());
        // No thread was created, so nothing was deferred.
        EXPECT_EQ(m_threads->threads.load(), 0);
        if (c.warning) {
            EXPECT_EQ(m_log->texts(LogLevel::Warning), std::vector<std::string>{c.warning});
        } else {
            EXPECT_EQ(m_log->count(LogLevel::Warning), 0u);
        }
    }
}

TEST_F(SmoothingProgressListenerTest, EarlyTransferCompletionGetsItsGraphCompleted)
{
    struct Case {
        const char* name;
        StageType type;
        std::uint16_t duration;
        double progress;
        std::int64_t window;
        std::uint8_t updatesPerSecond;
        int updates;  // n: n − 1 synthetic readings, then the completion
        const char* log;
    };
    // The smoothing duration is the smaller of the window and the stage time left, truncated. The
    // update count is that duration times the update rate, also truncated. A 15 s stage at 0.6
    // leaves 6 s, capped at 1000 ms, which gives 60 updates. A 10 s stage at 0.95 leaves 500 ms,
    // which gives 30 updates.
    const Case cases[] = {
        {"15 s download stopped at 0.6", StageType::Download, 15, 0.6, 1'000'000, 60, 60,
         "Smoothing graph for test with 0.600 progress, with duration of 1000 ms in 60 updates"},
        {"10 s upload stopped at 0.95", StageType::Upload, 10, 0.95, 1'000'000, 60, 30,
         "Smoothing graph for test with 0.950 progress, with duration of 500 ms in 30 updates"},
        // 10 × (1.0 − 0.9) × 1,000,000 is just below 1,000,000 in double arithmetic.
        {"10 s download stopped at 0.9", StageType::Download, 10, 0.9, 1'000'000, 60, 59,
         "Smoothing graph for test with 0.900 progress, with duration of 999 ms in 59 updates"},
        {"ten updates per second", StageType::Download, 15, 0.6, 1'000'000, 10, 10,
         "Smoothing graph for test with 0.600 progress, with duration of 1000 ms in 10 updates"},
        {"window 0", StageType::Download, 15, 0.6, 0, 60, 0,
         "Smoothing graph for test with 0.600 progress, with duration of 0 ms in 0 updates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        m_sleeps = 0;
        auto recorder = std::make_shared<Recorder>();
        auto listener =
            std::make_shared<SmoothingProgressListener>(recorder, c.window, 0.05, m_countingSleeper);
        // The stopped stage is the second of the suite.
        auto suite =
            makeSuite({stage(StageType::Latency, 15), stage(c.type, c.duration)}, 1, c.updatesPerSecond);
        // The completion must carry exactly this reading's speed, bytes and elapsed time; only its
        // progress changes, to 1.0.
        const Reading held = earlyReading(c.progress, 100'000'000);
        listener->onStageCompleted(suite, held);
        ASSERT_TRUE(recorder->waitForCompletion());
        // Waiting for release ensures the smoothing thread has finished before the next case
        // resets the shared counters.
        ASSERT_TRUE(waitUntilReleased(listener));

        const auto completions = recorder->completions();
        ASSERT_EQ(completions.size(), 1u);
        const Reading& done = completions[0].reading;
        EXPECT_NE(completions[0].thread, std::this_thread::get_id());  // from the smoothing thread
        EXPECT_EQ(done.m_progress, 1.0);
        EXPECT_EQ(done.m_speed, held.m_speed);
        EXPECT_EQ(done.m_bytes, held.m_bytes);
        EXPECT_EQ(done.m_elapsedMicros, held.m_elapsedMicros);

        const auto progress = recorder->progress();
        // n updates mean n − 1 synthetic readings and n − 1 sleeps. With 0 updates, the completion
        // goes out with neither.
        const int synthetic = c.updates > 0 ? c.updates - 1 : 0;
        ASSERT_EQ(static_cast<int>(progress.size()), synthetic);
        EXPECT_EQ(m_sleeps.load(), synthetic);
        if (synthetic > 0) {
            EXPECT_EQ(m_sleptMicros.load(), 1'000'000u / c.updatesPerSecond);
        }
        // Progress climbs in equal steps. For 0.6 with 60 updates, each step is 0.4 / 60, so the
        // first reading is about 0.6067 and the 59th stays below 1.0, which only the completion
        // reaches.
        const double step = (1.0 - c.progress) / c.updates;
        for (int k = 0; k < synthetic; ++k) {
            const Reading& r = progress[static_cast<std::size_t>(k)].reading;
            EXPECT_NEAR(r.m_progress, c.progress + (k + 1) * step, 1e-12);
            EXPECT_LT(r.m_progress, 1.0);
            EXPECT_EQ(r.m_bytes, held.m_bytes);
            // Every synthetic reading comes on the same thread as the completion.
            EXPECT_EQ(progress[static_cast<std::size_t>(k)].thread, completions[0].thread);
        }
        EXPECT_EQ(m_log->texts(LogLevel::Info), std::vector<std::string>{c.log});
    }
}

TEST_F(SmoothingProgressListenerTest, JitterIsTheSameSequenceEverywhere)
{
    // Expected values from an independent Mersenne Twister (seeded with the speed's low 32 bits):
    // k = output / 4,290,676 (1001 discarded), speed + J × (2k / 1000 − 1), J = speed × 0.05 %.
    struct Case {
        std::int64_t speed;
        std::vector<std::int64_t> first;
    };
    const Case cases[] = {
        {100'000'000, {100'045'800, 99'988'200, 100'013'900, 99'990'700, 99'971'100, 99'974'500}},
        {12'345'678'901, {12'351'234'456, 12'342'703'592, 12'349'888'777}},  // seed 3,755,744,309
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        auto recorder = std::make_shared<Recorder>();
        auto listener =
            std::make_shared<SmoothingProgressListener>(recorder, 1'000'000, 0.05, m_countingSleeper);
        auto suite = makeSuite({stage(StageType::Download, 15)}, 0);
        listener->onStageCompleted(suite, earlyReading(0.5, c.speed));
        ASSERT_TRUE(recorder->waitForCompletion());
        const auto progress = recorder->progress();
        // A 15 s download at 0.5 leaves 7.5 s, capped at the 1 s window: 60 updates, so 59
        // synthetic readings.
        ASSERT_EQ(progress.size(), 59u);
        for (std::size_t i = 0; i < c.first.size(); ++i) {
            EXPECT_EQ(progress[i].reading.m_speed, c.first[i]) << i;
        }
        // Within ± 0.05 % of the final speed (99,950,000 to 100,050,000 for 100,000,000).
        const double jitter = static_cast<double>(c.speed) * 0.0005;
        for (const auto& event : progress) {
            EXPECT_GE(static_cast<double>(event.reading.m_speed),
                      static_cast<double>(c.speed) - jitter - 1.0);
            EXPECT_LE(static_cast<double>(event.reading.m_speed), static_cast<double>(c.speed) + jitter);
        }
        // Waiting for release keeps this case's smoothing thread from overlapping the next case.
        ASSERT_TRUE(waitUntilReleased(listener));
    }
}

TEST_F(SmoothingProgressListenerTest, SmoothingEndsWhenTheSuiteMovesOn)
{
    auto suite = makeSuite({stage(StageType::Download, 15), stage(StageType::Upload, 15)}, 0);
    std::atomic<int> sleeps{0};
    // On the tenth sleep, the sleeper moves the suite to stage 1.
    auto listener =
        std::make_shared<SmoothingProgressListener>(m_recorder, 1'000'000, 0.05, [&](std::uint32_t) {
            if (++sleeps == 10) {
                suite->index = 1;
            }
        });
    listener->onStageCompleted(suite, earlyReading(0.4, 1'000'000));
    ASSERT_TRUE(waitUntilReleased(listener));
    // Ten sleeps but nine readings: after each sleep the stage is checked before the next reading.
    // Once the suite has moved on, the completion is dropped.
    EXPECT_EQ(sleeps.load(), 10);
    EXPECT_EQ(m_recorder->progress().size(), 9u);
    EXPECT_TRUE(m_recorder->completions().empty());
}

TEST_F(SmoothingProgressListenerTest, ForwardsEveryOtherEventAndDropsLatencyResults)
{
    // No sleeper is passed, since none of these events starts smoothing.
    auto listener = std::make_shared<SmoothingProgressListener>(m_recorder, 1'000'000, 0.05);
    auto suite = makeSuite({stage(StageType::Download, 15)}, 0);
    const EngineStats::LoadedLatency::AggregatedMeasurement window;
    listener->onProgress(suite, earlyReading(0.3, 1));
    listener->onError(suite, Error(24, "Protocol error"));
    listener->onInvalidTimestamp(suite, InvalidTimestampNotice{5, 4, 2, "get_clock:monotonic"});
    listener->onConnectionInfo(suite, "203.0.113.9", InterfaceInfo());
    listener->onServerVersion(suite, 1, 2, 3, "build");
    listener->onCpuMetrics(Performance::CpuUsage());
    listener->onLatencyProgress(2, window);
    // Six forwarded events reach m_others, including latency progress, while the latency result
    // never arrives.
    listener->onLatencyResult(2, window);
    EXPECT_EQ(m_recorder->progress().size(), 1u);
    EXPECT_EQ(m_recorder->others(), 6);
    EXPECT_EQ(m_recorder->latencyResults(), 0);

    // Without a downstream listener every event is dropped and no smoothing thread starts.
    auto silent = std::make_shared<SmoothingProgressListener>(nullptr, 1'000'000, 0.05);
    silent->onProgress(suite, earlyReading(0.3, 1));
    silent->onError(suite, Error(24, "Protocol error"));
    silent->onStageCompleted(suite, earlyReading(0.6, 1));
    silent->onStageCompleted(suite, earlyReading(1.0, 1));
    silent->onLatencyProgress(2, window);
    EXPECT_EQ(m_threads->threads.load(), 0);
    // A use count of 1 shows that no thread took a reference to the listener.
    EXPECT_EQ(silent.use_count(), 1);
}

// A connection that moves 40 MB in 4 s of a 10 s download and then ends on its own, as a
// stage stopped early does.
class EarlyEndingConnection : public BaseStage {
public:
    EarlyEndingConnection(const StageRequest& request, std::shared_ptr<Testing::FakeSystemClock> clock)
        : BaseStage(request.calculator, request.suite, request.config),
          m_listener(request.listener),
          m_clock(std::move(clock))
    {
    }
    // The first 65,536 bytes only start the clock. 40,000,000 bytes over the 4 s advance then give
    // 10,000,000 per second, and the completion sent here carries progress 0.4 of the 10 s stage.
    void run() override
    {
        m_calculator->addBytes(65'536);  // starts the clock
        m_clock->advanceMicros(4'000'000);
        m_calculator->addBytes(40'000'000);
        // The listener is held weakly, so the stage does not keep it alive; if it is gone, no
        // completion is sent.
        if (std::shared_ptr<IProgressListener> listener = m_listener.lock()) {
            listener->onStageCompleted(m_suite, m_calculator->snapshot());
        }
    }
    void close() override {}
    bool cancel() override { return false; }

private:
    std::weak_ptr<IProgressListener> m_listener;
    std::shared_ptr<Testing::FakeSystemClock> m_clock;
};

class EarlyEndingFactory : public IStageFactory {
public:
    explicit EarlyEndingFactory(std::shared_ptr<Testing::FakeSystemClock> clock) : m_clock(std::move(clock))
    {
    }
    // Every stage the suite asks for is an early-ending connection that shares the test's fake
    // clock.
    std::shared_ptr<BaseStage> createStage(const StageRequest& request) override
    {
        return std::make_shared<EarlyEndingConnection>(request, m_clock);
    }

private:
    std::shared_ptr<Testing::FakeSystemClock> m_clock;
};

TEST_F(SmoothingProgressListenerTest, StageThatStopsEarlyReachesTheApplicationComplete)
{
    // Only the 4 s advance made by the stage matters for the speed, not this starting value.
    m_clock->setMonotonicMicros(7'000'000'000);
    auto suite = std::make_shared<Suite>(suiteConfig({stage(StageType::Download, 10)}), nullptr,
                                         std::make_shared<SuiteClock>(SuiteClock::Monotonic, m_clock),
                                         std::make_shared<Posix::ThreadFactory>(), nullptr,
                                         std::make_shared<NoAccelerator>());
    suite->setStageFactory(std::make_shared<EarlyEndingFactory>(m_clock));
    suite->setProgressListener(
        std::make_shared<SmoothingProgressListener>(m_recorder, 1'000'000, 0.05, m_countingSleeper));
    // Runs the single download stage; the completion arrives later, from the smoothing thread.
    suite->startNextStage();
    ASSERT_TRUE(m_recorder->waitForCompletion());

    const auto completions = m_recorder->completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].reading.m_progress, 1.0);
    EXPECT_EQ(completions[0].reading.m_speed, 10'000'000);
    EXPECT_EQ(completions[0].reading.m_bytes, 40'000'000);
    // 60 updates for the remaining 0.6 of a 10 s stage in a 1 s window: 59 synthetic readings
    // from the smoothing thread, after whatever the stage's own tick reported.
    std::vector<Reading> synthetic;
    for (const auto& event : m_recorder->progress()) {
        if (event.thread == completions[0].thread) {
            synthetic.push_back(event.reading);
        }
    }
    ASSERT_EQ(synthetic.size(), 59u);
    // The steps are 0.6 / 60 each: the first synthetic reading is at 0.41 and the last at 0.99.
    EXPECT_NEAR(synthetic.front().m_progress, 0.4 + 0.6 / 60, 1e-12);
    EXPECT_NEAR(synthetic.back().m_progress, 0.4 + 59 * 0.6 / 60, 1e-12);

    // Every engine thread lets go of the suite.
    std::weak_ptr<Suite> weak = suite;
    suite.reset();
    for (auto waited = 0ms; !weak.expired() && waited < 20s; waited += 1ms) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace Tavro
