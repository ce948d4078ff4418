/*
 * Passes events downstream and, for an early download or upload completion, stores the suite and
 * reading under m_heldMutex and starts run on a thread holding this listener. run takes both out
 * and sizes the smoothing window from the stage's configured duration and the progress left. It
 * then sends evenly stepped progress readings at the suite's update rate, each with a jittered
 * copy of the final speed. The completion at 1.0 then arrives from the smoothing thread, not from
 * the engine thread that reported it.
 */
#include "engine/SmoothingProgressListener.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "config/Suite.h"
#include "engine/Suite.h"
#include "platform/log/Logger.h"
#include "platform/threads/StartThread.h"

namespace Tavro {

// With no sleeper, run paces updates with the Stopwatch's own sleep.
SmoothingProgressListener::SmoothingProgressListener(std::shared_ptr<IProgressListener> downstream,
                                                     std::int64_t maxSmoothingMicros, double jitterPercent)
    : SmoothingProgressListener(std::move(downstream), maxSmoothingMicros, jitterPercent, nullptr)
{
}

SmoothingProgressListener::SmoothingProgressListener(std::shared_ptr<IProgressListener> downstream,
                                                     std::int64_t maxSmoothingMicros, double jitterPercent,
                                                     Stopwatch::Sleeper sleeper)
    : m_downstream(std::move(downstream)),
      m_maxSmoothingMicros(maxSmoothingMicros),
      m_jitter(jitterPercent),
      m_sleeper(std::move(sleeper))
{
}

SmoothingProgressListener::~SmoothingProgressListener() = default;

void SmoothingProgressListener::onProgress(std::shared_ptr<Suite> suite, const Reading& reading)
{
    if (m_downstream) {
        m_downstream->onProgress(std::move(suite), reading);
    }
}

void SmoothingProgressListener::onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading)
{
    if (!m_downstream) {
        return;
    }
    // A completion at full progress has no gap to fill, and without a suite there is no stage,
    // clock or thread factory to smooth with.
    if (reading.m_progress >= 1.0 || !suite) {
        m_downstream->onStageCompleted(std::move(suite), reading);
        return;
    }
    const StageType type = suite->currentStageType();
    if (type != StageType::Download && type != StageType::Upload) {
        TAVRO_LOG(LogLevel::Warning, "Stage %d (%d) completed at %.3lf, but doesn't support smoothing.",
                  suite->currentStageIndex(), static_cast<int>(type), reading.m_progress);
        m_downstream->onStageCompleted(std::move(suite), reading);
        return;
    }
    // Empty when this listener is not owned by a shared pointer; then, as with no thread factory,
    // the completion is passed on below unchanged.
    std::shared_ptr<SmoothingProgressListener> self = weak_from_this().lock();
    std::shared_ptr<IThreadFactory> factory = suite->threadFactory();
    if (self && factory) {
        {
            // Stored before the thread starts, since run reads them as soon as it runs.
            std::lock_guard<std::mutex> guard(m_heldMutex);
            m_suite = suite;
            m_reading = reading;
        }
        std::shared_ptr<IThread> thread = startThread(*factory, std::move(self));
        // From here run owns delivering the completion; this call returns without reporting it.
        if (thread && thread->started()) {
            return;
        }
        // Drops the suite the unstarted thread would have taken, so the listener does not go on
        // holding it.
        std::lock_guard<std::mutex> guard(m_heldMutex);
        m_suite.reset();
    }
    // Without a smoothing thread the completion must still arrive: as it is, at once.
    m_downstream->onStageCompleted(std::move(suite), reading);
}

void SmoothingProgressListener::onError(std::shared_ptr<Suite> suite, const Error& error)
{
    if (m_downstream) {
        m_downstream->onError(std::move(suite), error);
    }
}

void SmoothingProgressListener::onInvalidTimestamp(std::shared_ptr<Suite> suite,
                                                   const InvalidTimestampNotice& notice)
{
    if (m_downstream) {
        m_downstream->onInvalidTimestamp(std::move(suite), notice);
    }
}

void SmoothingProgressListener::onConnectionInfo(std::shared_ptr<Suite> suite, const std::string& remoteIp,
                                                 const InterfaceInfo& interfaceInfo)
{
    if (m_downstream) {
        m_downstream->onConnectionInfo(std::move(suite), remoteIp, interfaceInfo);
    }
}

void SmoothingProgressListener::onServerVersion(std::shared_ptr<Suite> suite, int major, int minor, int patch,
                                                const std::string& build)
{
    if (m_downstream) {
        m_downstream->onServerVersion(std::move(suite), major, minor, patch, build);
    }
}

void SmoothingProgressListener::onCpuMetrics(const Performance::CpuUsage& usage)
{
    if (m_downstream) {
        m_downstream->onCpuMetrics(usage);
    }
}

void SmoothingProgressListener::onLatencyProgress(
    int latencyKind, const EngineStats::LoadedLatency::AggregatedMeasurement& window)
{
    if (m_downstream) {
        m_downstream->onLatencyProgress(latencyKind, window);
    }
}

void SmoothingProgressListener::onLatencyResult(int, const EngineStats::LoadedLatency::AggregatedMeasurement&)
{
}

int SmoothingProgressListener::drawPermille(std::mt19937& generator)
{
    for (;;) {
        // Each quotient 0..1000 covers exactly kDrawDivisor outputs; only the top 620 of the 2^32
        // outputs give 1001 and are drawn again, so every value is equally likely and a retry is
        // rare.
        const std::uint32_t quotient = static_cast<std::uint32_t>(generator()) / kDrawDivisor;
        if (quotient <= static_cast<std::uint32_t>(kDrawMax)) {
            return static_cast<int>(quotient);
        }
    }
}

void SmoothingProgressListener::run()
{
    std::shared_ptr<Suite> suite;
    Reading held;
    {
        // The suite holds this listener: keeping the suite here too would make a cycle that
        // outlives the run.
        std::lock_guard<std::mutex> guard(m_heldMutex);
        suite = std::move(m_suite);
        m_suite.reset();
        held = m_reading;
    }
    // A second run, finding m_suite already taken, ends here too.
    if (!suite || !m_downstream) {
        return;
    }
    const int index = suite->currentStageIndex();
    const double progress = held.m_progress;
    const double remaining = 1.0 - progress;

    const Config::Suite& config = suite->config();
    const std::vector<Config::Stage>& stages = config.stages();
    // An index outside the configured stages gives duration 0, so window and updates are 0: no
    // progress is sent and the completion follows at once.
    const double durationSeconds =
        index >= 0 && static_cast<std::size_t>(index) < stages.size()
            ? static_cast<double>(stages[static_cast<std::size_t>(index)].testDurationSeconds)
            : 0.0;
    // In this order: a 10 s stage stopped at 0.9 leaves 999,999 µs, not 1,000,000.
    const auto window =
        std::min(m_maxSmoothingMicros, static_cast<std::int64_t>(durationSeconds * remaining * 1'000'000.0));
    // At least 1, so the Stopwatch interval 1'000'000 / updatesPerSecond never divides by zero.
    const std::int64_t updatesPerSecond = std::max<std::int64_t>(config.updatesPerSecond(), 1);
    // Example: 10 updates per second and a 1,000,000 µs window give 10 updates; from progress 0.9
    // the step is 0.01, the loop sends about 0.91 to 0.99 and the completion is the tenth.
    const auto updates = static_cast<int>(std::max<std::int64_t>(updatesPerSecond * window / 1'000'000, 0));
    const double step = updates > 0 ? remaining / updates : 0.0;

    TAVRO_LOG(LogLevel::Info,
              "Smoothing graph for test with %.3lf progress, with duration of %lld ms in %d updates",
              progress, static_cast<long long>(window / 1000), updates);

    Reading working = held;
    // Half-width of the jitter band in bytes per second: speed 50,000,000 at 2 % gives 1,000,000,
    // so synthetic speeds stay within 49,000,000 to 51,000,000.
    const double jitter = static_cast<double>(held.m_speed) * m_jitter / 100.0;
    std::mt19937 generator(static_cast<std::uint32_t>(held.m_speed));
    Stopwatch stopwatch = m_sleeper ? Stopwatch(suite->clock(), 1'000'000 / updatesPerSecond, m_sleeper)
                                    : Stopwatch(suite->clock(), 1'000'000 / updatesPerSecond);
    for (int i = 1; i < updates; ++i) {
        stopwatch.sleep();
        if (suite->currentStageIndex() != index) {
            // The suite has moved on: this graph is no longer the one on screen.
            return;
        }
        working.m_progress += step;
        const int permille = drawPermille(generator);
        // permille 0 gives speed minus jitter, 500 the speed itself, 1000 speed plus jitter.
        working.m_speed = static_cast<std::int64_t>(static_cast<double>(held.m_speed) +
                                                    jitter * (2.0 * permille / 1000.0 - 1.0));
        m_downstream->onProgress(suite, working);
    }
    // The completion carries the real final speed and exactly 1.0, not the sum of float steps.
    working.m_speed = held.m_speed;
    working.m_progress = 1.0;
    m_downstream->onStageCompleted(suite, working);
}

}  // namespace Tavro
