/*
 * Drives one stage. It starts threadCount connection stages from the stage factory, each on its
 * own thread, and counts them in m_runningCount. Their reports return here through the
 * IProgressListener methods under the stage lock. A transfer also runs a tick thread (run/tick)
 * that merges the client and server calculators into one reading, reports progress, ends the stage
 * at full progress or on stable stop, and adds scaled connections. The stage ends exactly once,
 * guarded by m_ended, through complete or fail, which tell the suite first and the listener
 * second. The owner must construct the stage and then call start with the stage's own shared
 * pointer.
 */
#include "engine/ThreadedStage.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/ReadingMerge.h"
#include "engine/StableStop.h"
#include "engine/StageCompanions.h"
#include "engine/Suite.h"
#include "engine/ThroughputCalculator.h"
#include "engine/connect/ConnectionResolver.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"
#include "platform/threads/StartThread.h"
#include "platform/time/Stopwatch.h"
#include "stages/framework/StageFactory.h"
#include "stats/LatencyKind.h"
#include "stats/StageStats.h"
#include "stats/SuiteStats.h"

namespace Tavro {

namespace {

// Scaling is checked at most once per half second of elapsed stage time.
constexpr std::int64_t kScalingCheckMicros = 500000;
// The codes the download and upload connections fail with.
constexpr int kDownloadFailureCode = 3;
constexpr int kUploadFailureCode = 4;

// Only Upload uses the upload settings; every other type, Primer included, uses the download
// settings.
const Config::ScalingSettings& scalingFor(const Suite& suite, const Config::Stage& config)
{
    const Config::DynamicSettings& dynamic = suite.config().dynamic();
    return config.type == StageType::Upload ? dynamic.upload : dynamic.download;
}

// The TCP latency series: the loaded-latency companion's beside a transfer, and the latency
// stage's own.
bool isTcpLatencyKind(int kind)
{
    return kind == EngineStats::TcpDownload || kind == EngineStats::TcpUpload ||
           kind == EngineStats::TcpStandalone;
}

}  // namespace

ThreadedStage::ThreadedStage(std::shared_ptr<Suite> suite, const Config::Stage& config,
                             std::shared_ptr<ConnectionResolver> initialResolver,
                             std::shared_ptr<ConnectionResolver> scaledResolver,
                             std::shared_ptr<EngineStats::SuiteStats> suiteStats,
                             std::shared_ptr<IStageFactory> stageFactory)
    : BaseStage(nullptr, std::move(suite), config),
      m_initialResolver(std::move(initialResolver)),
      m_scaledResolver(std::move(scaledResolver)),
      m_scaling(scalingFor(*m_suite, m_config)),
      m_scalingModel(m_scaling),
      m_suiteStats(std::move(suiteStats)),
      m_stageFactory(stageFactory ? std::move(stageFactory) : std::make_shared<StageFactory>())
{
    // The stage's own calculator reads the client side and starts with the configured connection
    // count.
    m_calculator =
        makeCalculator(m_config.type, m_config.threadCount, static_cast<std::int32_t>(ReadingSide::Client));
    std::shared_ptr<IThreadFactory> threadFactory = m_suite->threadFactory();
    m_lock = threadFactory ? threadFactory->createLock(LockLevel::Stage)
                           : std::make_shared<Posix::Lock>(LockLevel::Stage);
    m_stableStopEnabled = m_suite->config().dynamic().stableStop.isEnabled;
    m_subStages.reserve(m_config.threadCount);
}

ThreadedStage::~ThreadedStage() = default;

std::shared_ptr<ThroughputCalculator> ThreadedStage::makeCalculator(StageType type, std::uint8_t threadCount,
                                                                    std::int32_t side) const
{
    // Each calculator gets its own StableStop built from the suite settings.
    auto calculator = std::make_shared<ThroughputCalculator>(
        m_suite->threadFactory(), m_suite->clock(),
        std::make_shared<StableStop>(m_suite->config().dynamic().stableStop), m_config.maxBytesPerConnection,
        m_config.testDurationSeconds, m_config.minTestDurationSeconds, threadCount,
        static_cast<std::int32_t>(type), m_config.isPerThreadSamplingEnabled,
        m_config.perThreadSampleInterval, side);
    calculator->setSuperSpeed(m_config.isSuperSpeedEnabled);
    // A smoothing value of 0 leaves the calculator's default in place.
    if (m_config.progressSmoothing != 0) {
        calculator->setSmoothing(m_config.progressSmoothing);
    }
    return calculator;
}

bool ThreadedStage::isTransfer() const
{
    return m_config.type == StageType::Download || m_config.type == StageType::Upload;
}

std::shared_ptr<IProgressListener> ThreadedStage::progressListener()
{
    return m_suite->progressListener();
}

void ThreadedStage::start(const std::shared_ptr<ThreadedStage>& self)
{
    ScopedLock guard(m_lock);
    // Calling start a second time does nothing.
    if (m_started) {
        return;
    }
    std::weak_ptr<ThreadedStage> weakSelf = self;
    // The lambdas capture this without ownership, and the companions hold the stage only weakly.
    // They are owned by this stage and closed by stopLocked and cancelLocked.
    m_companions = std::make_shared<StageCompanions>(
        weakSelf,
        [this](const Config::Stage& config, std::shared_ptr<ThroughputCalculator> calculator) {
            return createStage(config, std::move(calculator), false);
        },
        [this](StageType type, std::uint8_t threadCount, std::int32_t side) {
            return makeCalculator(type, threadCount, side);
        });
    // With no suite statistics no record is made; types other than Latency, Primer, Download and
    // Upload never get one.
    switch (m_suiteStats ? m_config.type : StageType::None) {
        case StageType::Latency:
            m_stageStats = m_suiteStats->createLatencyStats(static_cast<int>(m_config.type));
            break;
        case StageType::Primer:
        case StageType::Download:
        case StageType::Upload:
            m_stageStats = m_suiteStats->createThroughputStats(static_cast<int>(m_config.type));
            break;
        default:
            break;
    }
    m_started = true;
    // Without a clock, m_startTime keeps its initial value.
    if (std::shared_ptr<SuiteClock> clock = m_suite->clock()) {
        auto [suiteMicros, wallMicros] = clock->nowWithWallClock();
        m_startTime = StageStartTime{suiteMicros, wallMicros};
    }

    // A stage without connections would never end: it runs at least one.
    const int connections = std::max<int>(1, m_config.threadCount);
    bool anyStage = false;
    // The loop stops early when a connection's failure has already ended the stage during
    // addConnection.
    for (int i = 0; i < connections && !m_ended; ++i) {
        anyStage = addConnection(false) || anyStage;
    }
    // anyStage is false only when the factory returned no stage for any connection.
    if (!anyStage) {
        fail(Error(ErrorCode::NotSupported, "Unconfigured stage"));
        return;
    }
    if (m_ended) {
        return;
    }

    // The companions start only after every initial connection and receive the final running
    // count.
    m_companions->start(*m_suite, m_config, m_calculator, m_runningCount);
    m_companionCalculator = m_companions->uploadStatsCalculator();
    if (isTransfer()) {
        // Only transfers get a tick thread. If it cannot start, the stage goes on without ticks.
        m_tickThread = startThread(*m_suite->threadFactory(), std::static_pointer_cast<BaseStage>(self));
        if (!m_tickThread || !m_tickThread->started()) {
            TAVRO_LOG(LogLevel::Warning, "Cannot start the progress thread of stage type %d.",
                      static_cast<int>(m_config.type));
            m_tickThread.reset();
        }
    }
}

std::shared_ptr<BaseStage> ThreadedStage::createStage(const Config::Stage& config,
                                                      std::shared_ptr<ThroughputCalculator> calculator,
                                                      bool scaled)
{
    StageRequest request;
    request.suite = m_suite;
    request.config = config;
    // A scaled connection uses the scaled resolver, and an initial one uses the initial resolver.
    request.resolver = scaled ? m_scaledResolver : m_initialResolver;
    if (config.type == StageType::Metadata && request.resolver) {
        // Shares the strategy (and its cursor) with the connections it accompanies.
        request.resolver = std::make_shared<ConnectionResolver>(*request.resolver, config);
    }
    request.calculator = std::move(calculator);
    request.stageStats = m_stageStats;
    request.startTime = m_startTime;
    // A stage of a different type than this one is a companion. Its reports go to the companions'
    // listener and are not counted as connections.
    const bool companion = config.type != m_config.type;
    request.listener = companion && m_companions
                           ? m_companions->listener()
                           : std::static_pointer_cast<IProgressListener>(shared_from_this());
    request.parentType = m_config.type;
    return m_stageFactory->createStage(request);
}

bool ThreadedStage::addConnection(bool scaled)
{
    std::shared_ptr<BaseStage> stage = createStage(m_config, m_calculator, scaled);
    if (!stage) {
        return false;
    }
    m_subStages.push_back(stage);
    // The connection is counted before its thread starts. A thread that fails to start then
    // reaches onError with a nonzero count, which is undone there.
    ++m_runningCount;
    // The count is capped at 255 to fit the calculator's 8-bit field; 300 running connections
    // report 255.
    const auto count = static_cast<std::uint8_t>(std::min(m_runningCount, 255));
    m_calculator->setConnectionCount(count);
    if (m_companionCalculator) {
        m_companionCalculator->setConnectionCount(count);
    }
    std::shared_ptr<IThread> thread = startThread(*m_suite->threadFactory(), stage);
    if (!thread || !thread->started()) {
        // A connection that cannot run fails like one that broke.
        TAVRO_LOG(LogLevel::Warning, "Cannot start a connection thread of stage type %d.",
                  static_cast<int>(m_config.type));
        // onError may add a scaled replacement, which re-enters addConnection under the same
        // recursive lock. The call still returns true because the stage object was made.
        onError(m_suite, Error(ErrorCode::SystemError, "Cannot start connection thread"));
    }
    return true;
}

void ThreadedStage::onProgress(std::shared_ptr<Suite> suite, const Reading& reading)
{
    ScopedLock guard(m_lock);
    // Transfers report progress from the tick only, once per interval.
    if (isTransfer() || m_ended) {
        return;
    }
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onProgress(std::move(suite), reading);
    }
}

void ThreadedStage::onStageCompleted(std::shared_ptr<Suite>, const Reading& reading)
{
    ScopedLock guard(m_lock);
    // Reports after the end, or beyond the running count, are ignored.
    if (m_ended || m_runningCount == 0) {
        return;
    }
    --m_runningCount;
    // Only the last running connection's completion ends the stage. With 4 connections, the first
    // 3 completions just decrement the count.
    if (m_runningCount > 0) {
        return;
    }
    cancelLocked();
    const auto type = static_cast<StageType>(reading.m_stageType);
    // Transfers and metadata are reported from the merged calculators; other types forward the
    // last connection's own reading.
    if (type == StageType::Download || type == StageType::Upload || type == StageType::Metadata) {
        complete(buildReading());
    } else {
        complete(reading);
    }
}

void ThreadedStage::onError(std::shared_ptr<Suite>, const Error& error)
{
    ScopedLock guard(m_lock);
    if (m_ended || m_runningCount == 0) {
        return;
    }
    --m_runningCount;
    // The failure is counted before the limit is checked, so the failure that crosses the limit
    // fails the stage.
    m_calculator->addFailedConnection();
    if (isTransfer() && !m_calculator->isFailureLimitExceeded()) {
        TAVRO_LOG(LogLevel::Info, "Connection %d failed. Added connection and continuing test.",
                  static_cast<int>(m_calculator->failedConnectionCount()));
        // The stage carries on if a replacement started or other connections still run. A
        // non-transfer, or a transfer past the limit, fails on this error.
        if (addConnection(true) || m_runningCount > 0) {
            return;
        }
    }
    fail(error);
}

void ThreadedStage::onInvalidTimestamp(std::shared_ptr<Suite> suite, const InvalidTimestampNotice& notice)
{
    ScopedLock guard(m_lock);
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onInvalidTimestamp(std::move(suite), notice);
    }
}

void ThreadedStage::onConnectionInfo(std::shared_ptr<Suite> suite, const std::string& remoteIp,
                                     const InterfaceInfo& interfaceInfo)
{
    ScopedLock guard(m_lock);
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onConnectionInfo(std::move(suite), remoteIp, interfaceInfo);
    }
}

void ThreadedStage::onServerVersion(std::shared_ptr<Suite> suite, int major, int minor, int patch,
                                    const std::string& build)
{
    ScopedLock guard(m_lock);
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onServerVersion(std::move(suite), major, minor, patch, build);
    }
}

void ThreadedStage::forwardCpuMetrics(const Performance::CpuUsage& usage)
{
    ScopedLock guard(m_lock);
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onCpuMetrics(usage);
    }
}

void ThreadedStage::onLatencyProgress(int latencyKind,
                                      const EngineStats::LoadedLatency::AggregatedMeasurement& window)
{
    ScopedLock guard(m_lock);
    // The window becomes the running reading's latency; after the end it changes no figure.
    if (!m_ended && !isFinishedLocked() && isTcpLatencyKind(latencyKind) && !m_calculator->isDone()) {
        m_calculator->setLatency(window);
    }
    // Forwarded even after the end: the listener shows latency as it arrives.
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onLatencyProgress(latencyKind, window);
    }
}

void ThreadedStage::onLatencyResult(int latencyKind,
                                    const EngineStats::LoadedLatency::AggregatedMeasurement& series)
{
    // Only the loaded latency beside a transfer belongs to this stage's reading.
    if (latencyKind != EngineStats::TcpDownload && latencyKind != EngineStats::TcpUpload) {
        return;
    }
    // Only the copy of the stats pointer is taken under the lock; setDetails runs after the lock
    // is released.
    m_calculator->setLatency(series);
    std::shared_ptr<EngineStats::StageStats> stats;
    {
        ScopedLock guard(m_lock);
        stats = m_stageStats;
    }
    if (stats) {
        stats->setDetails(latencyKind, series);
    }
}

void ThreadedStage::run()
{
    // This loop is the tick thread's body. It ticks once per configured update interval until no
    // connection runs.
    Stopwatch stopwatch(m_suite->clock(), m_suite->config().updateIntervalMicros());
    while (!isFinished()) {
        tick();
        stopwatch.sleep();
    }
    ScopedLock guard(m_lock);
    // The thread drops its own handle as it ends.
    m_tickThread.reset();
}

void ThreadedStage::tick()
{
    ScopedLock guard(m_lock);
    if (m_ended || isFinishedLocked()) {
        return;
    }
    const bool started = m_calculator->isStarted();
    const bool companionStarted = m_companionCalculator && m_companionCalculator->isStarted();
    // Nothing is reported until either calculator has seen its first data.
    if (!started && !companionStarted) {
        return;
    }
    std::shared_ptr<IProgressListener> listener = progressListener();
    if (started) {
        // An update can return a notice of an invalid timestamp, which is passed to the listener.
        if (std::shared_ptr<InvalidTimestampNotice> notice = m_calculator->update(0, false)) {
            if (listener) {
                listener->onInvalidTimestamp(m_suite, *notice);
            }
        }
    }
    // When the measure-method field is 0 the server-side calculator is driven too. Before it has
    // started, it only takes the client's start time, so both measure from the same moment.
    if (m_companionCalculator && m_config.isClientPrimaryMeasureMethod == 0) {
        if (!companionStarted) {
            m_companionCalculator->setStartMicros(m_calculator->startMicros());
        } else {
            m_companionCalculator->update(0, true);
        }
    }

    const Reading reading = buildReading();
    // At full progress the connections are closed and the stage completes with a fresh reading.
    if (reading.m_progress == 1.0) {
        stopLocked();
        complete(buildReading());
        return;
    }
    if (listener) {
        listener->onProgress(m_suite, reading);
    }
    // The listener's onProgress may have stopped or ended the stage.
    if (isFinishedLocked()) {
        return;
    }
    // When stable stop judges the speed settled, both calculators are asked to stop and the stage
    // completes early.
    if (m_stableStopEnabled && reading.m_completion.complete) {
        m_calculator->requestStop();
        if (m_companionCalculator) {
            m_companionCalculator->requestStop();
        }
        stopLocked();
        complete(buildReading());
        return;
    }
    checkScaling(reading);
}

Reading ThreadedStage::buildReading()
{
    ScopedLock guard(m_lock);
    Reading reading = m_calculator->snapshot();
    reading.m_startMicros = m_startTime.suiteMicros;
    reading.m_startWallMicros = m_startTime.wallMicros;
    // Server details are attached when they change or on the complete reading. The flag is
    // cleared, so each change is sent once.
    if (m_stageStats && (m_stageStats->hasNewServers() || reading.isComplete())) {
        reading.m_servers = m_stageStats->servers();
        m_stageStats->setNewServers(false);
    }
    std::optional<Reading> server;
    if (m_companionCalculator) {
        server = m_companionCalculator->snapshot();
        server->m_startMicros = m_startTime.suiteMicros;
        server->m_startWallMicros = m_startTime.wallMicros;
    }
    // With no companion calculator, the merge is given no server reading.
    return mergeReadings(reading, server, m_config.isClientPrimaryMeasureMethod == 0);
}

void ThreadedStage::checkScaling(const Reading& reading)
{
    ScopedLock guard(m_lock);
    if (m_ended || !m_started || isFinishedLocked()) {
        return;
    }
    // No scaling is done past half progress or before the next half-second mark. For example, with
    // m_scalingChecks at 1 and 1.2 s elapsed, 2 × 0.5 s ≤ 1.2 s, so a check runs and sets
    // m_scalingChecks to 2, and the next check waits until 1.5 s.
    if (!m_scaling.isScalingEnabled || reading.m_progress > 0.5 ||
        (m_scalingChecks + 1) * kScalingCheckMicros > reading.m_elapsedMicros) {
        return;
    }
    m_scalingChecks = reading.m_elapsedMicros / kScalingCheckMicros;
    if (!isTransfer()) {
        return;
    }
    // Scaling needs a reading from an earlier Latency stage; without one no connections are added.
    std::optional<Reading> latency = m_suite->latestLatencyReading(StageType::Latency);
    if (!latency || !m_scalingModel.isUsable(latency->m_latencyMicros)) {
        return;
    }
    const int suggested = m_scalingModel.suggestConnections(reading.m_speed, latency->m_latencyMicros);
    if (m_runningCount >= suggested) {
        return;
    }
    // Additions per check are capped: with 4 running, 10 suggested and maxConnections 3, 3
    // connections are added.
    const int added = std::min(suggested - m_runningCount, static_cast<int>(m_scaling.maxConnections));
    for (int i = 0; i < added && !m_ended; ++i) {
        addConnection(true);
    }
}

void ThreadedStage::complete(const Reading& reading)
{
    if (m_ended) {
        return;
    }
    // m_ended is still false here, so fail can run and take over the end.
    if (isTransfer() && reading.m_bytes <= 0) {
        // A transfer that counted no byte in its whole duration measured nothing: a speed of 0
        // would pass for a result (and be uploaded as one). It fails like a connection that timed
        // out, with the code of the transfer's own failures.
        fail(Error(m_config.type == StageType::Upload ? kUploadFailureCode : kDownloadFailureCode,
                   "No data transferred"));
        return;
    }
    m_ended = true;
    // A server-side result that arrived before the client's own progress reached 1 stops the
    // client calculator.
    if (reading.m_side == static_cast<std::int32_t>(ReadingSide::Server) && reading.m_snapshot &&
        reading.m_snapshot->m_progress < 1.0) {
        m_calculator->requestStop();
    }
    m_suite->onStageResult(reading);
    // The suite lets go of this stage; the listener may start the next one.
    std::shared_ptr<ThreadedStage> self = shared_from_this();
    m_suite->onStageCompleted();
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onStageCompleted(m_suite, reading);
    }
}

void ThreadedStage::fail(const Error& error)
{
    if (m_ended) {
        return;
    }
    // m_ended is set first, so reports arriving during stopLocked are ignored.
    m_ended = true;
    m_error = error;
    // Companions included: nothing of a failed stage keeps running.
    stopLocked();
    // As at completion: the suite lets go of this stage before the listener hears of the end, so
    // a stage that the listener starts is the one the suite then holds (and can cancel).
    std::shared_ptr<ThreadedStage> self = shared_from_this();
    m_suite->onStageCompleted();
    if (std::shared_ptr<IProgressListener> listener = progressListener()) {
        listener->onError(m_suite, m_error);
    }
}

void ThreadedStage::stop()
{
    ScopedLock guard(m_lock);
    m_stopped = true;
    stopLocked();
}

bool ThreadedStage::cancel()
{
    ScopedLock guard(m_lock);
    // The return value tells whether the stage had already been stopped or cancelled before this
    // call.
    const bool before = m_stopped;
    m_stopped = true;
    cancelLocked();
    return before;
}

void ThreadedStage::close()
{
    stop();
}

void ThreadedStage::stopLocked()
{
    // Taken out before the loop: a stage's close may report on this thread, and the report may
    // stop this stage again, under the same (recursive) lock.
    const std::vector<std::shared_ptr<BaseStage>> stages = std::exchange(m_subStages, {});
    for (const std::shared_ptr<BaseStage>& stage : stages) {
        stage->close();
    }
    if (m_companions) {
        m_companions->close();
    }
    // With the count at 0 the started stage counts as finished, and the tick loop exits.
    m_runningCount = 0;
}

void ThreadedStage::cancelLocked()
{
    // Cancel is the same as stopLocked except that each connection and companion is cancelled
    // instead of closed.
    const std::vector<std::shared_ptr<BaseStage>> stages = std::exchange(m_subStages, {});
    for (const std::shared_ptr<BaseStage>& stage : stages) {
        stage->cancel();
    }
    if (m_companions) {
        m_companions->cancel();
    }
    m_runningCount = 0;
}

bool ThreadedStage::isFinished()
{
    ScopedLock guard(m_lock);
    return isFinishedLocked();
}

bool ThreadedStage::isFinishedLocked() const
{
    // A stage that has not started is never finished, even though its running count is 0.
    return m_started && m_runningCount == 0;
}

Error ThreadedStage::error()
{
    ScopedLock guard(m_lock);
    return m_error;
}

}  // namespace Tavro
