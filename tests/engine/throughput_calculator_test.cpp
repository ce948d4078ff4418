#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "config/DynamicSettings.h"
#include "engine/SampleAggregator.h"
#include "engine/StableStop.h"
#include "engine/ThroughputCalculator.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/SuiteClock.h"
#include "support/FakeSystemClock.h"

namespace Tavro {
namespace {

// The suite clock's time of the first addBytes; a time of 0 would mean "not started".
constexpr int64_t kStartMicros = 5'000'000'000;

struct Shape {
    int64_t maxBytesPerConnection = 0;
    uint16_t durationSeconds = 10;
    uint16_t minDurationSeconds = 0;
    uint8_t threads = 1;
    bool perThreadSampling = false;
    int64_t perThreadIntervalMillis = 100;
    std::shared_ptr<StableStop> stableStop;
};

class ThroughputCalculatorTest : public ::testing::Test {
protected:
    std::shared_ptr<ThroughputCalculator> make(const Shape& shape)
    {
        return std::make_shared<ThroughputCalculator>(
            std::make_shared<Posix::ThreadFactory>(), m_clock, shape.stableStop, shape.maxBytesPerConnection,
            shape.durationSeconds, shape.minDurationSeconds, shape.threads, 3, shape.perThreadSampling,
            shape.perThreadIntervalMillis, 1);
    }

    // A calculator whose clock has been started at kStartMicros.
    std::shared_ptr<ThroughputCalculator> started(const Shape& shape)
    {
        auto calculator = make(shape);
        at(0);
        EXPECT_FALSE(calculator->addBytes(123'456).accepted);
        return calculator;
    }

    void at(int64_t micros) { m_system->setMonotonicMicros(kStartMicros + micros); }

    // Sets the clock and adds what is needed to reach `totalBytes`.
    ThroughputCalculator::AddBytesResult addUntil(ThroughputCalculator& calculator, int64_t micros,
                                                  int64_t totalBytes)
    {
        at(micros);
        return calculator.addBytes(totalBytes - calculator.snapshot().m_bytes);
    }

    std::shared_ptr<Testing::FakeSystemClock> m_system = std::make_shared<Testing::FakeSystemClock>();
    std::shared_ptr<SuiteClock> m_clock = std::make_shared<SuiteClock>(SuiteClock::Monotonic, m_system);
};

TEST_F(ThroughputCalculatorTest, FirstAddBytesOnlyStartsTheClock)
{
    auto calculator = make(Shape{});
    EXPECT_FALSE(calculator->isStarted());
    at(0);
    const auto first = calculator->addBytes(64 * 1024);
    EXPECT_FALSE(first.accepted);
    EXPECT_EQ(first.reading.m_bytes, 0);
    EXPECT_TRUE(calculator->isStarted());
    EXPECT_EQ(calculator->startMicros(), kStartMicros);

    at(500'000);
    const auto second = calculator->addBytes(1'000'000);
    EXPECT_TRUE(second.accepted);
    EXPECT_EQ(second.reading.m_bytes, 1'000'000);
    EXPECT_EQ(second.reading.m_elapsedMicros, 500'000);
    EXPECT_EQ(second.reading.m_averageSpeed, 2'000'000);
    EXPECT_DOUBLE_EQ(second.reading.m_progress, 0.05);
    EXPECT_EQ(second.reading.m_stageType, 3);
    EXPECT_EQ(second.reading.m_side, 1);
}

TEST_F(ThroughputCalculatorTest, ProgressByTimeAndByteLimit)
{
    struct Case {
        const char* name;
        int64_t maxBytesPerConnection;
        uint8_t threads;
        uint16_t duration;
        uint16_t minDuration;
        int64_t bytes;
        int64_t elapsedMicros;
        double expected;
    };
    const Case cases[] = {
        // A 10 MB limit (2 connections × 5 MB), 15 s duration and 5 s minimum.
        {"limit reached, capped by the minimum", 5'000'000, 2, 15, 5, 10'000'000, 2'000'000, 0.4},
        {"limit reached after the minimum", 5'000'000, 2, 15, 5, 10'000'000, 6'000'000, 1.0},
        {"limit half reached", 5'000'000, 2, 15, 5, 5'000'000, 6'000'000, 0.5},
        {"time ahead of bytes", 5'000'000, 2, 15, 5, 1'000'000, 9'000'000, 0.6},
        {"limit without a minimum", 5'000'000, 2, 15, 0, 10'000'000, 1'000'000, 1.0},
        {"no limit: elapsed / duration", 0, 2, 15, 5, 10'000'000, 3'000'000, 0.2},
        {"no limit: capped at 1.0", 0, 2, 15, 5, 1'000, 20'000'000, 1.0},
        {"no duration: over at once", 0, 1, 0, 0, 1'000, 1'000, 1.0},
        {"huge limit saturates", std::numeric_limits<int64_t>::max(), 4, 10, 0, 1'000, 5'000'000, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shape shape;
        shape.maxBytesPerConnection = c.maxBytesPerConnection;
        shape.threads = c.threads;
        shape.durationSeconds = c.duration;
        shape.minDurationSeconds = c.minDuration;
        auto calculator = started(shape);
        const auto result = addUntil(*calculator, c.elapsedMicros, c.bytes);
        EXPECT_DOUBLE_EQ(result.reading.m_progress, c.expected);
        EXPECT_DOUBLE_EQ(calculator->progress(), c.expected);
        EXPECT_EQ(calculator->isDone(), c.expected >= 1.0);
        EXPECT_EQ(result.reading.isComplete(), c.expected >= 1.0);
    }
}

TEST_F(ThroughputCalculatorTest, SpeedFiguresFromTheSamples)
{
    struct Step {
        int64_t micros;
        int64_t totalBytes;
        int64_t samples;
        int64_t speed;
        int64_t sampleSpeed;
        int64_t peakWindowSpeed;
    };
    struct Scenario {
        const char* name;
        uint8_t smoothing;  // 0 = the default 20
        bool superSpeed;
        std::vector<Step> steps;
    };
    const Scenario scenarios[] = {
        // Up to three samples the speed is the plain average, whatever the sample speeds. The
        // fourth brings the tail (after the third sample) in: 2,142,857 × 0.58 + 3,333,333 × 0.42.
        {"average, then tail blend",
         0,
         false,
         {{500'000, 500'000, 1, 1'000'000, 0, 0},
          {1'000'000, 2'000'000, 2, 2'000'000, 0, 0},
          {1'500'000, 2'500'000, 3, 1'666'666, 0, 0},
          {2'100'000, 4'500'000, 4, 2'642'856, 1'000'000, 0}}},
        // Sample speeds 4M, 4M, 4M, 1M: without the two fastest, the mean of the first
        // ceil(2 × 2 / 3) = 2 is 2.5M, above the estimate 2,242,857, so it pulls by progress 0.21.
        {"sample speed pulls the estimate up",
         0,
         false,
         {{500'000, 2'000'000, 1, 4'000'000, 0, 0},
          {1'000'000, 4'000'000, 2, 4'000'000, 0, 0},
          {1'500'000, 6'000'000, 3, 4'000'000, 0, 0},
          {2'100'000, 6'600'000, 4, 2'296'857, 2'500'000, 0}}},
        // Five samples 17% apart (smoothing 5: one per 20%, step 16%); the best window at least
        // half the progress wide is 1.7 s → 6.8 s (22.1 MB in 5.1 s), not the 6 MB/s burst.
        // Past half the progress the estimate is the tail 10.4 MB / 3.4 s.
        {"peak window, super speed",
         5,
         true,
         {{1'700'000, 1'700'000, 1, 1'000'000, 0, 0},
          {3'400'000, 3'400'000, 2, 1'000'000, 0, 0},
          {5'100'000, 13'600'000, 3, 2'666'666, 0, 0},
          {6'800'000, 23'800'000, 4, 6'000'000, 1'000'000, 4'333'333},
          {8'500'000, 24'000'000, 5, 4'142'156, 1'000'000, 4'333'333}}},
        {"peak window without super speed",
         5,
         false,
         {{1'700'000, 1'700'000, 1, 1'000'000, 0, 0},
          {3'400'000, 3'400'000, 2, 1'000'000, 0, 0},
          {5'100'000, 13'600'000, 3, 2'666'666, 0, 0},
          {6'800'000, 23'800'000, 4, 6'000'000, 1'000'000, 4'333'333},
          {8'500'000, 24'000'000, 5, 3'058'823, 1'000'000, 4'333'333}}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        auto calculator = started(Shape{});
        if (scenario.smoothing != 0) {
            calculator->setSmoothing(scenario.smoothing);
        }
        calculator->setSuperSpeed(scenario.superSpeed);
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE(step.micros);
            const Reading reading = addUntil(*calculator, step.micros, step.totalBytes).reading;
            EXPECT_EQ(reading.m_sampleCount, step.samples);
            EXPECT_EQ(reading.m_speed, step.speed);
            EXPECT_EQ(reading.m_sampleSpeed, step.sampleSpeed);
            EXPECT_EQ(reading.m_peakWindowSpeed, step.peakWindowSpeed);
        }
    }
}

TEST_F(ThroughputCalculatorTest, SampleSpacingFollowsTheSmoothing)
{
    struct Case {
        uint8_t smoothing;  // 0 = the default 20
        size_t samples;
        double minStep;
    };
    for (const Case& c : {Case{0, 20, 0.04}, Case{10, 10, 0.08}, Case{4, 4, 0.2}}) {
        SCOPED_TRACE(static_cast<int>(c.smoothing));
        auto calculator = started(Shape{});
        if (c.smoothing != 0) {
            calculator->setSmoothing(c.smoothing);
        }
        // Constant 1 MB/s, updated every 10 ms to the end of the 10 s stage.
        for (int64_t micros = 10'000; micros <= 10'000'000; micros += 10'000) {
            addUntil(*calculator, micros, micros);
        }
        const Reading reading = calculator->snapshot();
        ASSERT_TRUE(reading.isComplete());
        ASSERT_EQ(reading.m_samples.size(), c.samples);
        EXPECT_EQ(reading.m_sampleCount, static_cast<int64_t>(c.samples));
        double previous = 0.0;
        for (const ThroughputSample& sample : reading.m_samples) {
            const double progress = static_cast<double>(sample.elapsedMicros) / 10'000'000.0;
            EXPECT_GT(progress - previous, c.minStep);
            EXPECT_EQ(sample.speed, 1'000'000);
            EXPECT_EQ(sample.timeMicros, kStartMicros + sample.elapsedMicros);
            previous = progress;
        }
        EXPECT_EQ(reading.m_speed, 1'000'000);
    }
}

TEST_F(ThroughputCalculatorTest, SpeedsAreZeroWhileNoTimeHasPassed)
{
    auto calculator = started(Shape{});
    const Reading reading = calculator->addBytes(5'000'000).reading;
    EXPECT_EQ(reading.m_bytes, 5'000'000);
    EXPECT_EQ(reading.m_elapsedMicros, 0);
    EXPECT_EQ(reading.m_speed, 0);
    EXPECT_EQ(reading.m_averageSpeed, 0);
    EXPECT_EQ(reading.m_progress, 0.0);

    // Updates before the start report no time either (not the clock's absolute value).
    auto idle = make(Shape{});
    at(3'000'000);
    idle->refresh();
    EXPECT_EQ(idle->snapshot().m_progress, 0.0);
    EXPECT_EQ(idle->snapshot().m_elapsedMicros, 0);
    EXPECT_FALSE(idle->isDone());
}

TEST_F(ThroughputCalculatorTest, StableSpeedMarksTheReadingComplete)
{
    Config::StableStopSettings settings;
    settings.isReportEnabled = true;
    Shape shape;
    shape.durationSeconds = 15;
    shape.stableStop = std::make_shared<StableStop>(settings);
    auto calculator = started(shape);
    // 1 MB/s in updates 50 ms apart: the stable stop samples every 100 ms, stable at the 36th.
    for (int64_t micros = 50'000; micros < 3'600'000; micros += 50'000) {
        ASSERT_FALSE(addUntil(*calculator, micros, micros).reading.isComplete()) << micros;
    }
    const Reading reading = addUntil(*calculator, 3'600'000, 3'600'000).reading;
    EXPECT_TRUE(reading.isComplete());
    EXPECT_TRUE(reading.m_completion.complete);
    EXPECT_EQ(reading.m_completion.elapsedMicros, 3'600'000);
    EXPECT_EQ(reading.m_completion.bytes, 3'600'000);
    EXPECT_EQ(reading.m_completion.speed, 1'000'000);
    EXPECT_FALSE(reading.m_samples.empty());
    // Stable is not done: the stage decides whether to stop; the figures of the moment stay.
    EXPECT_FALSE(calculator->isDone());
    const Reading later = addUntil(*calculator, 5'000'000, 6'000'000).reading;
    EXPECT_EQ(later.m_completion.elapsedMicros, 3'600'000);
    EXPECT_EQ(later.m_bytes, 6'000'000);
}

TEST_F(ThroughputCalculatorTest, PacketCountsOnlyGrowAndDuplicatesAreSubtractedOnce)
{
    struct Call {
        int32_t sent, received, duplicates, highestId;
        int32_t expectSent, expectReceived, expectDuplicates, expectMaxId;
    };
    const std::vector<Call> calls = {
        {200, 100, 5, -1, 200, 95, 5, -1},
        {210, -1, -1, -1, 210, 95, 5, -1},    // a new sent count alone keeps 95
        {-1, 100, 5, -1, 210, 95, 5, -1},     // the same server counts again: still 95
        {-1, 90, 2, 149, 210, 95, 5, 149},    // smaller counts never lower the figures
        {-1, 300, 5, 299, 300, 295, 5, 299},  // highest id + 1 raises sent
        {-1, 320, 0, -1, 300, 300, 5, 299},   // received − duplicates, at most sent
    };
    auto calculator = make(Shape{});
    for (const Call& c : calls) {
        SCOPED_TRACE(testing::Message()
                     << c.sent << "/" << c.received << "/" << c.duplicates << "/" << c.highestId);
        calculator->updatePacketLoss(c.sent, c.received, c.duplicates, c.highestId);
        const Reading reading = calculator->snapshot();
        EXPECT_EQ(reading.m_packetsSent, c.expectSent);
        EXPECT_EQ(reading.m_packetsReceived, c.expectReceived);
        EXPECT_EQ(reading.m_packetsDuplicated, c.expectDuplicates);
        EXPECT_EQ(reading.m_packetMaxId, c.expectMaxId);
    }
    // Without the timing flag the counts leave the clock alone.
    EXPECT_FALSE(calculator->isStarted());

    // Counts without duplicates are kept as they are; a server's highest id at the top of the
    // 32-bit range must not overflow.
    auto extreme = make(Shape{});
    extreme->updatePacketLoss(-1, 7, 0, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(extreme->snapshot().m_packetsSent, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(extreme->snapshot().m_packetsReceived, 7);
}

TEST_F(ThroughputCalculatorTest, ADatagramIsSentAndCountedOnlyWhileTheCalculatorRuns)
{
    struct Case {
        const char* how;
        std::function<void(ThroughputCalculator&)> end;
    };
    const std::vector<Case> cases = {
        {"its time is over", [this](ThroughputCalculator& c) { addUntil(c, 10'000'000, 1'000'000); }},
        {"a stop was asked for", [](ThroughputCalculator& c) { c.requestStop(); }},
        {"its connections failed",
         [](ThroughputCalculator& c) {
             c.addFailedConnection();
             c.addFailedConnection();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        auto calculator = started(Shape{});
        int sends = 0;
        const auto send = [&sends] { return static_cast<int32_t>(++sends); };
        EXPECT_TRUE(calculator->countSentWhileRunning(send));
        EXPECT_TRUE(calculator->countSentWhileRunning(send));
        EXPECT_EQ(calculator->snapshot().m_packetsSent, 2);
        c.end(*calculator);
        ASSERT_TRUE(calculator->isDone());
        EXPECT_FALSE(calculator->countSentWhileRunning(send));
        EXPECT_EQ(sends, 2) << "a datagram went out after the end";
        EXPECT_EQ(calculator->snapshot().m_packetsSent, 2);
    }
}

TEST_F(ThroughputCalculatorTest, AReadingTakenWhileADatagramIsOnItsWayCountsIt)
{
    auto calculator = started(Shape{});
    std::promise<void> sending;
    std::promise<void> sent;
    std::shared_future<void> letGo = sent.get_future().share();
    std::thread sender([&] {
        calculator->countSentWhileRunning([&] {
            sending.set_value();
            letGo.wait();
            return int32_t{1};
        });
    });
    sending.get_future().wait();
    // The stage's end and its final reading, from another thread while the datagram is in sendto.
    auto final = std::async(std::launch::async, [&] {
        calculator->requestStop();
        return calculator->snapshot();
    });
    // Given the time to come first, a reading that did not wait for the datagram would say 0.
    final.wait_for(std::chrono::milliseconds(200));
    sent.set_value();
    sender.join();
    EXPECT_EQ(final.get().m_packetsSent, 1);
}

TEST_F(ThroughputCalculatorTest, PacketLossTimingAdvancesProgressOnly)
{
    auto calculator = make(Shape{});
    calculator->setPacketLossTiming(true);
    at(0);
    calculator->updatePacketLoss(1, -1, -1, -1);
    EXPECT_TRUE(calculator->isStarted());
    EXPECT_EQ(calculator->startMicros(), kStartMicros);

    at(4'000'000);
    calculator->updatePacketLoss(40, -1, -1, -1);
    const Reading reading = calculator->snapshot();
    EXPECT_DOUBLE_EQ(reading.m_progress, 0.4);
    EXPECT_EQ(reading.m_elapsedMicros, 0);  // frozen: elapsed time and speeds untouched
    EXPECT_EQ(reading.m_speed, 0);
    EXPECT_EQ(reading.m_packetsSent, 40);
}

TEST_F(ThroughputCalculatorTest, BackwardsClockIsReportedOncePerLifetime)
{
    auto calculator = started(Shape{});
    at(1'000'000);
    EXPECT_EQ(calculator->addBytes(1'000).notice, nullptr);

    at(600'000);
    const auto stepped = calculator->addBytes(1'000);
    ASSERT_NE(stepped.notice, nullptr);
    EXPECT_EQ(stepped.notice->previousMicros, kStartMicros + 1'000'000);
    EXPECT_EQ(stepped.notice->currentMicros, kStartMicros + 600'000);
    EXPECT_EQ(stepped.notice->clockKind, SuiteClock::Monotonic);
    EXPECT_EQ(stepped.notice->clockSource, "fake:monotonic");

    // Later steps back, through either path, are absorbed.
    at(200'000);
    EXPECT_EQ(calculator->update(0, false), nullptr);
    at(700'000);
    at(100'000);
    EXPECT_EQ(calculator->addBytes(1'000).notice, nullptr);
    EXPECT_EQ(calculator->update(kStartMicros + 50'000, false), nullptr);
}

TEST_F(ThroughputCalculatorTest, DoneByFailureLimitOrStopRequest)
{
    Shape shape;
    shape.threads = 2;
    auto calculator = started(shape);
    calculator->addFailedConnection();
    calculator->addFailedConnection();
    EXPECT_FALSE(calculator->isFailureLimitExceeded());  // n connections: n failures are replaced
    EXPECT_FALSE(calculator->isDone());
    calculator->addFailedConnection();
    EXPECT_EQ(calculator->failedConnectionCount(), 3);
    EXPECT_TRUE(calculator->isFailureLimitExceeded());
    EXPECT_TRUE(calculator->isDone());
    at(100'000);
    EXPECT_EQ(calculator->addBytes(1).reading.m_failedConnections, 3);

    // A larger connection count raises the limit again.
    calculator->setConnectionCount(3);
    EXPECT_FALSE(calculator->isDone());
    EXPECT_EQ(calculator->byteLimit(), 0);

    auto stopped = started(Shape{});
    stopped->requestStop();
    EXPECT_TRUE(stopped->isDone());
}

TEST_F(ThroughputCalculatorTest, ServerTotalsSetTheirOwnStart)
{
    Shape shape;
    auto calculator = make(shape);
    at(2'000'000);
    calculator->setTotals(1'000'000, 500'000);
    EXPECT_TRUE(calculator->isStarted());
    EXPECT_EQ(calculator->startMicros(), kStartMicros + 1'500'000);
    Reading reading = calculator->snapshot();
    EXPECT_EQ(reading.m_bytes, 1'000'000);
    EXPECT_EQ(reading.m_elapsedMicros, 500'000);
    EXPECT_EQ(reading.m_averageSpeed, 2'000'000);

    at(3'000'000);
    calculator->setTotals(4'000'000, 1'500'000);
    reading = calculator->snapshot();
    EXPECT_EQ(reading.m_bytes, 4'000'000);
    EXPECT_EQ(reading.m_elapsedMicros, 1'500'000);
    EXPECT_DOUBLE_EQ(reading.m_progress, 0.15);
    ASSERT_GT(reading.m_sampleCount, 0);

    // Zero totals once samples exist start over.
    calculator->setTotals(0, 0);
    EXPECT_FALSE(calculator->isStarted());
    EXPECT_EQ(calculator->startMicros(), 0);
}

// A server figure that is withdrawn, or never came, is no figure: the calculator is not started
// and its reading carries no progress, so the stage keeps the client's measurement.
TEST_F(ThroughputCalculatorTest, WithdrawnOrMissingServerTotalsLeaveNoFigure)
{
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> totals;  // {bytes, elapsed µs}, one per second
    };
    const std::vector<Case> cases = {
        {"no totals at all", {}},
        {"one sample, too early for a throughput sample", {{1'000, 100'000}}},
        {"samples", {{1'000'000, 500'000}, {4'000'000, 1'500'000}, {9'000'000, 2'500'000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto calculator = make(Shape{});
        int64_t second = 1;
        for (const auto& [bytes, elapsed] : c.totals) {
            at(second++ * 1'000'000);
            calculator->setTotals(bytes, elapsed);
        }
        at(second * 1'000'000);
        calculator->setTotals(0, 0);
        EXPECT_FALSE(calculator->isStarted());
        calculator->update(0, true);  // what the tick does to the companion's calculator
        const Reading reading = calculator->snapshot();
        EXPECT_EQ(reading.m_progress, 0.0);
        EXPECT_EQ(reading.m_bytes, 0);
        EXPECT_EQ(reading.m_speed, 0);
        EXPECT_EQ(reading.m_averageSpeed, 0);
        EXPECT_EQ(reading.m_sampleCount, 0);
        EXPECT_EQ(reading.m_stageType, 3);
        EXPECT_FALSE(calculator->isDone());

        // New totals are a figure again.
        at((second + 1) * 1'000'000);
        calculator->setTotals(2'000'000, 1'000'000);
        EXPECT_TRUE(calculator->isStarted());
        EXPECT_EQ(calculator->snapshot().m_bytes, 2'000'000);
        EXPECT_EQ(calculator->snapshot().m_averageSpeed, 2'000'000);
    }
}

// Whatever totals a server reports, the arithmetic saturates (the sanitizer build reports any
// overflow) and no speed is negative.
TEST_F(ThroughputCalculatorTest, ServerTotalsOfAnySizeGiveNoNegativeSpeedAndNoOverflow)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kReach = ThroughputCalculator::kMaxTransferBytes;
    struct Case {
        const char* what;
        int64_t maxBytesPerConnection;  // a byte limit makes progress (and samples) move by bytes
        std::vector<std::pair<int64_t, int64_t>> totals;  // {bytes, elapsed µs}, 1 s apart
        int64_t bytes;                                    // the reading's bytes at the end
        int64_t elapsedMicros;                            // and its elapsed time
    };
    std::vector<std::pair<int64_t, int64_t>> steep;  // 16 steps of 2^49 bytes, 1 µs apart
    for (int64_t i = 1; i <= 16; ++i) {
        steep.push_back({i << 49, i});
    }
    const std::vector<Case> cases = {
        {"elapsed of 9223372036854775 ms",
         0,
         {{1'000, 9'223'372'036'854'775'000}},
         1'000,
         ThroughputCalculator::kMaxTransferMicros},
        {"bytes near 2^63 within a millisecond", 0, {{kMax - 1, 1'000}}, kReach, 1'000},
        {"bytes near 2^63 within a microsecond", 0, {{kMax, 1}}, kReach, 1},
        {"negative figures", 0, {{-5, -7}, {-kMax, -kMax}}, 0, 0},
        {"a total that falls",
         1'000'000,
         {{900'000, 1'000}, {100'000, 2'000}, {950'000, 3'000}},
         950'000,
         3'000},
        {"sample speeds at the top of the type", kReach, steep, kReach, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shape shape;
        shape.maxBytesPerConnection = c.maxBytesPerConnection;
        shape.perThreadSampling = true;
        auto calculator = make(shape);
        auto expectSane = [&](const Reading& reading) {
            EXPECT_GE(reading.m_speed, 0);
            EXPECT_GE(reading.m_sampleSpeed, 0);
            EXPECT_GE(reading.m_peakWindowSpeed, 0);
            EXPECT_GE(reading.m_averageSpeed, 0);
            EXPECT_GE(reading.speedMegabits(), 0.0);
            for (const ThroughputSample& sample : reading.m_samples) {
                EXPECT_GE(sample.speed, 0);
            }
            for (const ConnectionSample& sample : reading.m_connectionSamples) {
                EXPECT_GE(sample.bytes, 0);
                EXPECT_LE(sample.bytes, kReach);
            }
        };
        int64_t seconds = 1;
        for (const auto& [bytes, elapsed] : c.totals) {
            at(seconds++ * 1'000'000);
            calculator->setTotals(bytes, elapsed);
            expectSane(calculator->snapshot());
            at(seconds * 1'000'000 - 500'000);
            calculator->update(0, true);  // the tick's update of the companion
            expectSane(calculator->snapshot());
        }
        const Reading reading = calculator->snapshot();
        EXPECT_EQ(reading.m_bytes, c.bytes);
        EXPECT_EQ(reading.m_elapsedMicros, c.elapsedMicros);
    }
}

TEST(SampleAggregatorTest, KeepsOneEntryPerThreadAndAHistoryAtTheInterval)
{
    SampleAggregator aggregator(true, 100);
    aggregator.add(7, 1'000, 10, 500, 2);
    aggregator.add(8, 2'000, 20, 600, 2);
    aggregator.add(7, 1'000, 60, 700, 2);   // inside the interval: bytes only
    aggregator.add(7, 1'000, 110, 800, 3);  // 100 ms after the entry's time: restamped
    ASSERT_EQ(aggregator.entries.size(), 2u);
    EXPECT_EQ(aggregator.entries[0].bytes, 3'000);
    EXPECT_EQ(aggregator.entries[0].timeMillis, 110);
    EXPECT_EQ(aggregator.entries[0].speed, 800);
    EXPECT_EQ(aggregator.entries[0].connectionCount, 3);
    ASSERT_EQ(aggregator.history.size(), 3u);
    EXPECT_EQ(aggregator.history[2].threadId, 7);
    EXPECT_EQ(aggregator.history[2].bytes, 3'000);

    SampleAggregator off(false, 100);
    off.add(7, 1'000, 10, 500, 2);
    off.add(1'000, 10, 500, 2);
    EXPECT_TRUE(off.entries.empty());
    EXPECT_TRUE(off.history.empty());
}

TEST_F(ThroughputCalculatorTest, CompleteReadingCarriesPerThreadSamples)
{
    Shape shape;
    shape.durationSeconds = 1;
    shape.perThreadSampling = true;
    auto calculator = started(shape);
    addUntil(*calculator, 400'000, 400'000);
    EXPECT_TRUE(calculator->snapshot().m_connectionSamples.empty());
    std::thread other([&] { addUntil(*calculator, 600'000, 700'000); });
    other.join();
    // The call's own entry is written after its update: the next update carries it.
    addUntil(*calculator, 1'000'000, 1'000'000);
    calculator->refresh();
    const Reading reading = calculator->snapshot();
    ASSERT_TRUE(reading.isComplete());
    ASSERT_EQ(reading.m_connectionSamples.size(), 3u);
    EXPECT_EQ(reading.m_connectionSamples[0].threadId, SampleAggregator::currentThreadId());
    EXPECT_NE(reading.m_connectionSamples[1].threadId, SampleAggregator::currentThreadId());
    EXPECT_EQ(reading.m_connectionSamples[1].bytes, 300'000);
    EXPECT_EQ(reading.m_connectionSamples[2].bytes, 700'000);  // 400,000 + 300,000
    EXPECT_EQ(reading.m_connectionSamples[2].timeMillis, 1'000);
}

// Connections add bytes while a tick thread updates and reads: no byte is lost and every reading
// handed out is consistent (its byte count never goes down).
TEST_F(ThroughputCalculatorTest, ConcurrentConnectionsAndTick)
{
    Shape shape;
    shape.durationSeconds = 3600;
    shape.threads = 8;
    auto calculator = make(shape);
    m_system->setMonotonicMicros(kStartMicros);
    constexpr int kThreads = 8;
    constexpr int kCalls = 2'000;
    constexpr int64_t kChunk = 65'536;
    std::atomic<bool> stop{false};
    std::thread clockThread([&] {
        while (!stop.load()) {
            m_system->advanceMicros(10);
            std::this_thread::yield();
        }
    });
    std::thread tick([&] {
        int64_t lastBytes = 0;
        while (!stop.load()) {
            if (calculator->startMicros() != 0) {
                calculator->update(0, false);
                const Reading reading = calculator->snapshot();
                EXPECT_GE(reading.m_bytes, lastBytes);
                lastBytes = reading.m_bytes;
            }
        }
    });
    std::vector<std::thread> connections;
    for (int t = 0; t < kThreads; ++t) {
        connections.emplace_back([&] {
            int64_t lastBytes = 0;
            for (int i = 0; i < kCalls; ++i) {
                const Reading reading = calculator->addBytes(kChunk).reading;
                EXPECT_GE(reading.m_bytes, lastBytes);
                lastBytes = reading.m_bytes;
            }
        });
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
    stop = true;
    tick.join();
    clockThread.join();
    // Only the call that started the clock went uncounted.
    EXPECT_EQ(calculator->snapshot().m_bytes, (int64_t{kThreads} * kCalls - 1) * kChunk);
}

}  // namespace
}  // namespace Tavro
