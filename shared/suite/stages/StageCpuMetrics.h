#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/host/PerformanceQuery.h"
#include "stages/framework/Stage.h"

namespace Tavro {

namespace EngineStats {
class CpuStageStats;
}  // namespace EngineStats

// Samples the host's CPU usage once a second beside a download or upload: each sample goes into
// the stage statistics and to the listener's onCpuMetrics. The first sample comes one second
// after the priming one; a sample without per-core figures (the core count changed) is dropped.
// It ends, marking itself cancelled, once it is closed or cancelled or the throughput stage's
// calculator is done, or at once without a CPU query or statistics record. It never connects and
// never reports completion.
class StageCpuMetrics : public Stage {
public:
    static constexpr std::uint32_t kSampleIntervalMicros = 1000000;
    // The interval is slept in slices, so that a stage that ended is noticed soon.
    static constexpr std::uint32_t kSliceMicros = 50000;

    using Sleeper = std::function<void(std::uint32_t micros)>;
    // A primed query, or empty when the platform has none.
    using QueryFactory = std::function<std::shared_ptr<Performance::Query>()>;

    StageCpuMetrics(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                    std::shared_ptr<EngineStats::CpuStageStats> stats,
                    std::shared_ptr<ConnectionResolver> resolver,
                    std::shared_ptr<ThroughputCalculator> calculator,
                    std::weak_ptr<IProgressListener> listener);
    ~StageCpuMetrics() override;

    void run() override;
    int errorCode() const override { return 30; }

    // Before run(): stand-ins for the sleep and the CPU-time query.
    void setSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }
    void setQueryFactory(QueryFactory factory) { m_queryFactory = std::move(factory); }

private:
    bool isOver();
    // One interval, or less once the stage is over.
    void pause();

    std::shared_ptr<EngineStats::CpuStageStats> m_stats;
    Sleeper m_sleeper;
    QueryFactory m_queryFactory;
};

}  // namespace Tavro
