/*
 * Starts the companion stages of a threaded stage: for each, a copy of the stage's configuration
 * with another stage type is built by the makeStage callback and run on its own thread from the
 * suite's thread factory. Which companions start depends on the stage type and the suite and stage
 * settings, checked in start. The built stages are kept in m_stages so close or cancel can end
 * them all together. The nested Listener forwards events only while the threaded stage it holds
 * weakly still exists.
 */
#include "engine/StageCompanions.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/IProgressListener.h"
#include "engine/IStageSuite.h"
#include "engine/ThreadedStage.h"
#include "engine/ThroughputCalculator.h"
#include "platform/log/Logger.h"
#include "platform/threads/StartThread.h"
#include "stages/framework/BaseStage.h"

namespace Tavro {

// Forwards to the threaded stage while it exists. Completion and progress are dropped: the
// companions' figures travel through the calculators, and their end is not the stage's.
class StageCompanions::Listener : public IProgressListener {
public:
    explicit Listener(std::weak_ptr<ThreadedStage> stage) : m_stage(std::move(stage)) {}

    void onProgress(std::shared_ptr<Suite>, const Reading&) override {}
    void onStageCompleted(std::shared_ptr<Suite>, const Reading&) override {}
    void onError(std::shared_ptr<Suite>, const Error& error) override
    {
        // Errors are logged as warnings while the stage exists and are never passed on to it.
        if (m_stage.lock()) {
            error.logWarning();
        }
    }
    void onInvalidTimestamp(std::shared_ptr<Suite> suite, const InvalidTimestampNotice& notice) override
    {
        if (std::shared_ptr<ThreadedStage> stage = m_stage.lock()) {
            stage->onInvalidTimestamp(std::move(suite), notice);
        }
    }
    void onConnectionInfo(std::shared_ptr<Suite> suite, const std::string& remoteIp,
                          const InterfaceInfo& interfaceInfo) override
    {
        if (std::shared_ptr<ThreadedStage> stage = m_stage.lock()) {
            stage->onConnectionInfo(std::move(suite), remoteIp, interfaceInfo);
        }
    }
    void onServerVersion(std::shared_ptr<Suite> suite, int major, int minor, int patch,
                         const std::string& build) override
    {
        if (std::shared_ptr<ThreadedStage> stage = m_stage.lock()) {
            stage->onServerVersion(std::move(suite), major, minor, patch, build);
        }
    }
    void onCpuMetrics(const Performance::CpuUsage& usage) override
    {
        if (std::shared_ptr<ThreadedStage> stage = m_stage.lock()) {
            stage->forwardCpuMetrics(usage);
        }
    }
    void onLatencyProgress(int latencyKind,
                           const EngineStats::LoadedLatency::AggregatedMeasurement& window) override
    {
        if (std::shared_ptr<ThreadedStage> stage = m_stage.lock()) {
            stage->onLatencyProgress(latencyKind, window);
        }
    }
    void onLatencyResult(int latencyKind,
                         const EngineStats::LoadedLatency::AggregatedMeasurement& series) override
    {
        if (std::shared_ptr<ThreadedStage> stage = m_stage.lock()) {
            stage->onLatencyResult(latencyKind, series);
        }
    }

private:
    // Weak, so the listener never keeps the threaded stage alive and each event checks that it
    // still exists.
    std::weak_ptr<ThreadedStage> m_stage;
};

// The callbacks are stored for every later startOne; none of them is called here.
StageCompanions::StageCompanions(std::weak_ptr<ThreadedStage> stage, MakeStage makeStage,
                                 MakeCalculator makeCalculator)
    : m_makeStage(std::move(makeStage)),
      m_makeCalculator(std::move(makeCalculator)),
      m_listener(std::make_shared<Listener>(std::move(stage)))
{
}

StageCompanions::~StageCompanions() = default;

void StageCompanions::start(IStageSuite& suite, const Config::Stage& config,
                            std::shared_ptr<ThroughputCalculator> calculator, int connections)
{
    const bool transfer = config.type == StageType::Download || config.type == StageType::Upload;
    // An upload whose server counts its bytes too gets a Metadata companion with its own
    // calculator on the server side; the connection count is capped at 255 to fit the calculator's
    // 8-bit count, so 300 connections pass 255.
    if (config.type == StageType::Upload && config.isServerUploadEnabled) {
        Config::Stage metadata = config;
        metadata.type = StageType::Metadata;
        m_uploadStatsCalculator =
            m_makeCalculator(StageType::Metadata, static_cast<std::uint8_t>(std::min(connections, 255)),
                             static_cast<std::int32_t>(ReadingSide::Server));
        startOne(suite, metadata, m_uploadStatsCalculator);
    }
    // The CPU companion shares the stage's own calculator.
    if (transfer && config.isCpuMetricsEnabled) {
        Config::Stage cpu = config;
        cpu.type = StageType::CpuMetrics;
        startOne(suite, cpu, calculator);
    }
    // Past this point only downloads, uploads and packet loss go on, to the loaded-latency
    // companions.
    if (!transfer && config.type != StageType::PacketLoss) {
        return;
    }
    const Config::LoadedLatencySettings& loadedLatency = suite.config().loadedLatency();
    if (loadedLatency.enableTcp) {
        Config::Stage tcp = config;
        tcp.type = StageType::LoadedLatencyTcp;
        startOne(suite, tcp, calculator);
    }
    // Packet loss gets the TCP loaded-latency companion but never the UDP one.
    if (loadedLatency.enableUdp && config.type != StageType::PacketLoss) {
        Config::Stage udp = config;
        udp.type = StageType::LoadedLatencyUdp;
        udp.packetLossSendCutoffPercentage = 1.0;  // it sends for the whole stage
        startOne(suite, udp, calculator);
    }
}

void StageCompanions::startOne(IStageSuite& suite, const Config::Stage& config,
                               std::shared_ptr<ThroughputCalculator> calculator)
{
    // A null stage from the callback means no companion of that type: nothing is kept or logged.
    std::shared_ptr<BaseStage> stage = m_makeStage(config, std::move(calculator));
    if (!stage) {
        return;
    }
    // Kept before its thread starts, so close and cancel reach it even when the start fails below.
    m_stages.push_back(stage);
    std::shared_ptr<IThreadFactory> factory = suite.threadFactory();
    // Without a thread factory no thread is made and only the warning follows.
    std::shared_ptr<IThread> thread = factory ? startThread(*factory, stage) : nullptr;
    if (!thread || !thread->started()) {
        TAVRO_LOG(LogLevel::Warning, "Cannot start a companion of stage type %d.",
                  static_cast<int>(config.type));
    }
}

void StageCompanions::close()
{
    // Clearing after the loop releases this object's references, so a second close or cancel does
    // nothing.
    for (const std::shared_ptr<BaseStage>& stage : m_stages) {
        stage->close();
    }
    m_stages.clear();
}

void StageCompanions::cancel()
{
    for (const std::shared_ptr<BaseStage>& stage : m_stages) {
        stage->cancel();
    }
    m_stages.clear();
}

}  // namespace Tavro
