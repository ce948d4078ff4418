/*
 * Tests StageCpuMetrics, which takes a CPU sample about once a second. Each sample goes both to
 * the listener and into CpuStageStats until the stage is closed. CpuRig builds the stage beside a
 * 15-second ThroughputCalculator that is never fed bytes. Its sleeper adds each requested delay to
 * slept but sleeps only 1 ms, so simulated seconds pass quickly. ChangingCoresQuery, handed in
 * through setQueryFactory, makes one read report a different processor count. The last test covers
 * the cases where the stage ends with no sample and no sleep.
 */
#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "TransferTestSupport.h"
#include "engine/Suite.h"
#include "platform/host/PerformanceQuery.h"
#include "stages/StageCpuMetrics.h"
#include "stats/CpuStageStats.h"
#include "support/CapturingLogger.h"

namespace Tavro {
namespace {

class CpuListener : public Testing::RecordingListener {
public:
    void onCpuMetrics(const Performance::CpuUsage& usage) override
    {
        EXPECT_FALSE(usage.cores.empty());
        EXPECT_FALSE(usage.timestamp.empty());
        // Records the simulated time slept at each sample, so the spacing between samples can be
        // checked; with no counter set it records 0.
        sleptAtSample.push_back(slept ? slept->load() : 0);
        ++samples;
    }

    std::atomic<int> samples{0};
    const std::atomic<std::int64_t>* slept = nullptr;
    std::vector<std::int64_t> sleptAtSample;  // the stage thread's only
};

// Counters that grow with every read; the processor count is 2 except on the third read.
class ChangingCoresQuery : public Performance::Query {
public:
    std::vector<Performance::CpuTimes> readCpuTimes() override
    {
        // Counts from 1; the test's priming sample() is call 1.
        const int call = ++calls;
        // The hook runs before the times are built, so the close lands inside the sixth read.
        if (call == kLastCall && onLastCall) {
            onLastCall();
        }
        std::vector<Performance::CpuTimes> times(call == 3 ? 4 : 3);
        for (Performance::CpuTimes& t : times) {
            // Each call scales every counter by the same factor, so each read differs from the
            // last by 60 user out of 100 total.
            t.user = 60.0 * call;
            t.idle = 40.0 * call;
            t.total = 100.0 * call;
        }
        return times;
    }

    static constexpr int kLastCall = 6;
    std::atomic<int> calls{0};
    // Runs inside the last read, so the stage is closed at a fixed point of its loop.
    std::function<void()> onLastCall;
};

// A CPU stage beside a throughput calculator that is not done; a second of it passes in 20 ms.
struct CpuRig {
    // Lets the listener read how much time the rig's sleeper has counted.
    CpuRig() { listener->slept = &slept; }

    std::shared_ptr<StageCpuMetrics> makeStage(std::shared_ptr<EngineStats::CpuStageStats> stats)
    {
        auto stage = std::make_shared<StageCpuMetrics>(suite, Testing::stageConfig(StageType::CpuMetrics),
                                                       std::move(stats), nullptr, calculator, listener);
        // Replaces real sleeping: one 1 ms pause stands for any requested delay, while slept keeps
        // the requested total.
        stage->setSleeper([this](std::uint32_t micros) {
            slept += micros;
            ++sleeps;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        return stage;
    }

    std::shared_ptr<Suite> suite = Testing::makeSuite(Testing::localSuiteConfig(9, {}));
    // Never fed bytes and 15 seconds long, this calculator stays not done unless requestStop is
    // called.
    std::shared_ptr<ThroughputCalculator> calculator = std::make_shared<ThroughputCalculator>(
        suite->threadFactory(), suite->clock(), std::make_shared<StableStop>(Config::StableStopSettings()), 0,
        15, 1, 1, static_cast<std::int32_t>(StageType::Download), false, 100, 1);
    std::shared_ptr<CpuListener> listener = std::make_shared<CpuListener>();
    std::atomic<std::int64_t> slept{0};
    std::atomic<int> sleeps{0};
};

// The number of entries in cpuMetricsJson is the number of samples stored.
std::size_t stored(const EngineStats::CpuStageStats& stats)
{
    return stats.cpuMetricsJson().size();
}

class CpuMetricsTest : public Testing::CapturingLoggerTest {};

TEST_F(CpuMetricsTest, SamplesOnceASecondUntilClosed)
{
    CpuRig rig;
    auto stats = std::make_shared<EngineStats::CpuStageStats>();
    auto stage = rig.makeStage(stats);
    std::thread thread([stage] { stage->run(); });
    // Three samples show that sampling repeats, not just the first one.
    ASSERT_TRUE(Testing::waitUntil([&] { return rig.listener->samples.load() >= 3; }));
    stage->close();
    thread.join();

    EXPECT_TRUE(stage->isCancelled());
    // Every sample reported to the listener was also stored.
    EXPECT_EQ(stored(*stats), static_cast<std::size_t>(rig.listener->samples.load()));
    // The first sample a second after the priming one, then one per second.
    for (std::size_t i = 0; i < rig.listener->sleptAtSample.size(); ++i) {
        EXPECT_EQ(rig.listener->sleptAtSample[i], static_cast<std::int64_t>(i + 1) * 1000000);
    }
    EXPECT_TRUE(rig.listener->errors().empty());
    // Closing cancels the stage without an error or a completion.
    EXPECT_TRUE(rig.listener->completions().empty());
}

TEST_F(CpuMetricsTest, ASampleTakenWhileTheCoreCountChangedIsDropped)
{
    CpuRig rig;
    auto stats = std::make_shared<EngineStats::CpuStageStats>();
    auto stage = rig.makeStage(stats);
    auto query = std::make_shared<ChangingCoresQuery>();
    // Call 1, so the stage's reads start at call 2.
    query->sample();  // primed, as the platform's query comes
    stage->setQueryFactory([query] { return query; });
    query->onLastCall = [weak = std::weak_ptr<StageCpuMetrics>(stage)] {
        if (auto closing = weak.lock()) {
            closing->close();
        }
    };
    std::thread thread([stage] { stage->run(); });
    thread.join();

    // Every read after the priming one gave a sample except the third, and the read the stage
    // was closed in.
    ASSERT_EQ(query->calls.load(), ChangingCoresQuery::kLastCall);
    // Reads 2 to 6 less the third and the closing one leave 3 samples, which is kLastCall - 3.
    EXPECT_EQ(stored(*stats), static_cast<std::size_t>(ChangingCoresQuery::kLastCall - 3));
    EXPECT_EQ(rig.listener->samples.load(), ChangingCoresQuery::kLastCall - 3);
}

TEST_F(CpuMetricsTest, EndsWithoutASampleWhenThereIsNothingToSampleOrTheStageIsOver)
{
    struct Case {
        const char* what;
        bool query;
        bool stats;
        bool calculatorDone;
        bool closedFirst;
    };
    const std::vector<Case> cases = {
        {"no CPU-time query", false, true, false, false},
        {"no statistics record", true, false, false, false},
        {"the throughput stage finished within the first second", true, true, true, false},
        {"closed before it ran", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuRig rig;
        auto stats = c.stats ? std::make_shared<EngineStats::CpuStageStats>() : nullptr;
        auto stage = rig.makeStage(stats);
        if (!c.query) {
            // A factory that returns a null query leaves the stage nothing to sample.
            stage->setQueryFactory([] { return std::shared_ptr<Performance::Query>(); });
        }
        if (c.calculatorDone) {
            // Marks the calculator done, as if the throughput stage had already finished.
            rig.calculator->requestStop();
        }
        if (c.closedFirst) {
            // Closing before run starts must still leave the stage cancelled and sample-free.
            stage->close();
        }
        std::thread thread([stage] { stage->run(); });
        thread.join();
        EXPECT_TRUE(stage->isCancelled());
        EXPECT_EQ(rig.listener->samples.load(), 0);
        if (stats) {
            EXPECT_FALSE(stats->hasCpuUsage());
            EXPECT_EQ(rig.sleeps.load(), 0);  // over before the first second was slept
        }
    }
}

}  // namespace
}  // namespace Tavro
