/*
 * Samples CPU usage on its own thread at a fixed interval until the stage is closed, cancelled or
 * its calculator is done. Each non-empty sample is stored in the stats and passed to the progress
 * listener. The wait and the sampling source are held as callables in m_sleeper and
 * m_queryFactory, and the loop reaches them only through those members.
 */
#include "stages/StageCpuMetrics.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "engine/IProgressListener.h"
#include "engine/ThroughputCalculator.h"
#include "stats/CpuStageStats.h"

namespace Tavro {

StageCpuMetrics::StageCpuMetrics(std::shared_ptr<IStageSuite> suite, const Config::Stage& config,
                                 std::shared_ptr<EngineStats::CpuStageStats> stats,
                                 std::shared_ptr<ConnectionResolver> resolver,
                                 std::shared_ptr<ThroughputCalculator> calculator,
                                 std::weak_ptr<IProgressListener> listener)
    : Stage(std::move(suite), config, std::move(resolver), std::move(calculator), std::move(listener),
            StageStartTime(), false),
      m_stats(std::move(stats)),
      m_sleeper([](std::uint32_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }),
      m_queryFactory([] { return Performance::Query::create(); })
{
}

StageCpuMetrics::~StageCpuMetrics() = default;

bool StageCpuMetrics::isOver()
{
    return isClosed() || isCancelled() || (m_calculator && m_calculator->isDone());
}

void StageCpuMetrics::pause()
{
    // Sleeping in short slices lets an end be noticed within one slice, and the min trims the last
    // slice. For example, a 250000 interval with 100000 slices sleeps 100000, 100000 and then
    // 50000.
    for (std::uint32_t slept = 0; slept < kSampleIntervalMicros && !isOver(); slept += kSliceMicros) {
        m_sleeper(std::min(kSliceMicros, kSampleIntervalMicros - slept));
    }
}

void StageCpuMetrics::run()
{
    const std::shared_ptr<Performance::Query> query = m_queryFactory();
    // Without a query nothing is sampled, and the stage goes straight to cancel.
    if (query) {
        pause();
    }
    while (query && m_stats && !isOver()) {
        const Performance::CpuUsage usage = query->sample();
        // The end is checked again after sampling, so no sample is recorded or reported once the
        // stage is over.
        if (!usage.cores.empty() && !isOver()) {
            m_stats->addCpuUsage(usage);
            if (std::shared_ptr<IProgressListener> listener = progressListener()) {
                listener->onCpuMetrics(usage);
            }
        }
        pause();
    }
    // Other threads see the end through isRunning.
    cancel();
}

}  // namespace Tavro
