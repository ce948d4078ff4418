/*
 * Runs the configured TCP test suite on engine threads while the calling thread blocks on a
 * semaphore, and gathers what the engine reports. run() copies the suite configuration from the
 * context, applies the CPU-metrics and TCP-info options, and starts the first stage.
 * ProgressListener is reached through a SmoothingProgressListener. It forwards events to the
 * outputter, writes readings into the shared TestResult under its mutex, and chains stage after
 * stage until the last one posts the semaphore. A stage error ends the whole process from the
 * reporting thread instead of returning to run().
 */
#include "cli/runner/TCPTest.h"

#include <cstdio>
#include <cstdlib>

#include "cli/options/Options.h"
#include "cli/output/IEventListener.h"
#include "config/StageType.h"
#include "config/SuiteContext.h"
#include "engine/SmoothingProgressListener.h"
#include "engine/Suite.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/log/Logger.h"
#include "platform/process/ProcessEnd.h"
#include "platform/threads/ISemaphore.h"
#include "result/TestResult.h"
#include "stages/framework/StageFactory.h"

namespace Tavro::Linkgauge::TCPTest {

int run(std::shared_ptr<IEventListener> outputter, SuiteContext& context, Result::TestResult* result,
        const std::string& runId, const Options* options, std::shared_ptr<IStageFactory> stageFactory)
{
    if (result == nullptr) {
        return 1;
    }
    // The semaphore starts at 0, so the wait below blocks until onStageCompleted posts it after
    // the last stage.
    std::shared_ptr<ISemaphore> done = context.threadFactory()->createSemaphore(0);

    // The suite configuration is a copy, so the option changes below affect only this run and not
    // the context.
    Config::Suite config = context.getSuite();
    config.setTestId(runId);
    if (options != nullptr && options->cpuMetrics()) {
        std::vector<Config::Stage> stages = config.stages();
        for (Config::Stage& stage : stages) {
            // CPU metrics are turned on only for download and upload stages; other stages keep
            // their setting.
            if (stage.type == StageType::Download || stage.type == StageType::Upload) {
                stage.isCpuMetricsEnabled = true;
            }
        }
        config.setStages(stages);
    }
    if (options != nullptr && options->tcpInfo()) {
        Config::EngineSettings engine = config.engine();
        engine.enableTcpInfo = true;
        config.setEngine(engine);
    }

    std::shared_ptr<Suite> suite = Suite::create(context, config);
    if (stageFactory) {
        suite->setStageFactory(std::move(stageFactory));
    }
    suite->setCommandCipher(std::make_shared<AESEncryptor>());

    auto listener = std::make_shared<ProgressListener>(outputter, result, done);
    const bool smoothed = outputter && outputter->wantsSmoothedProgress();
    // An outputter that does not want smoothed progress gets a window of 0; the jitter value is
    // passed either way.
    suite->setProgressListener(std::make_shared<SmoothingProgressListener>(
        listener, smoothed ? kSmoothingWindowMicros : 0, kSmoothingJitterPercent));

    const Server& server = suite->config().server();
    TAVRO_LOG(LogLevel::Info, "Running Linkgauge against host:port %s:%d", server.host.c_str(), server.port);

    // Only the first stage is started here; each following stage is started from onStageCompleted
    // on an engine thread.
    suite->startNextStage();
    done->wait();

    // The probe runs after the wait, when no stage writes into the result any more, so these
    // writes take no lock.
    const LocalInterface local = suite->probeLocalInterface();
    result->end.interfaceInfo.internalIp = local.internalIp;
    result->end.interfaceInfo.name = local.name;
    result->end.interfaceInfo.macAddr = local.macAddr;
    return 0;
}

ProgressListener::ProgressListener(std::shared_ptr<IEventListener> outputter, Result::TestResult* result,
                                   std::shared_ptr<ISemaphore> done)
    : m_outputter(std::move(outputter)), m_result(result), m_done(std::move(done))
{
}

ProgressListener::~ProgressListener() = default;

void ProgressListener::onProgress(std::shared_ptr<Suite>, const Reading& reading)
{
    if (m_outputter) {
        m_outputter->onProgress(reading);
    }
}

void ProgressListener::fillStageResult(Result::StageResult& stage, const Reading& reading)
{
    stage.speed = reading.m_speed;
    stage.elapsedMicros = reading.m_elapsedMicros;
    stage.startTime = reading.startTimeText();
    stage.endTime = reading.endTimeText();
    stage.bytes = reading.m_bytes;
    stage.connections = static_cast<std::uint8_t>(reading.m_connectionCount);
    stage.completion = reading.m_completion;
    stage.samples = reading.m_samples;
}

void ProgressListener::storePacketLoss(Result::TestResult& result, const Reading& reading)
{
    result.packetLoss.sent = reading.m_packetsSent;
    result.packetLoss.received = reading.m_packetsReceived;
    result.packetLoss.maxId = reading.m_packetMaxId;
    result.packetLoss.duplicates = reading.m_packetsDuplicated;
    result.packetLoss.lossPercent = reading.packetLossPercent();
}

void ProgressListener::onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading)
{
    storeReading(reading);
    if (m_outputter) {
        m_outputter->onStageCompleted(reading);
    }

    // A stage is the last when its index plus one equals the stage count. With three stages, index
    // 2 posts the semaphore, while indexes 0 and 1 start the next stage.
    if (suite->currentStageIndex() + 1 == static_cast<int>(suite->config().stages().size())) {
        std::shared_ptr<EngineStats::SuiteStats> stats = suite->suiteStats();
        {
            // The statistics are fetched before the lock is taken and moved in under it, so the
            // suite call stays outside the mutex.
            std::lock_guard<std::mutex> guard(m_resultMutex);
            m_result->suiteStats = std::move(stats);
        }
        m_done->post();
    } else {
        suite->startNextStage();
    }
}

void ProgressListener::storeReading(const Reading& reading)
{
    std::lock_guard<std::mutex> guard(m_resultMutex);
    switch (static_cast<StageType>(reading.m_stageType)) {
        case StageType::Latency:
            // The engine reports microseconds and the result stores milliseconds, so 15300 becomes
            // 15.3.
            m_result->latency.latency = static_cast<double>(reading.m_latencyMicros) / 1000.0;
            m_result->latency.jitter = static_cast<double>(reading.m_jitterMicros) / 1000.0;
            m_result->latency.elapsedMicros = reading.m_elapsedMicros;
            m_result->latency.startTime = reading.startTimeText();
            m_result->latency.endTime = reading.endTimeText();
            break;
        case StageType::Download:
            fillStageResult(m_result->download, reading);
            // Packet loss is stored from both download and upload readings, so the upload's
            // figures replace the download's.
            storePacketLoss(*m_result, reading);
            break;
        case StageType::Upload: {
            m_result->uploadMeasureMethod = reading.m_side;
            // The reading's side picks which upload result gets the measured figures. A snapshot,
            // when present, fills the other side's result; without one, that result stays as it
            // was.
            const bool clientSide = reading.m_side == static_cast<std::int32_t>(ReadingSide::Client);
            Result::StageResult& measured = clientSide ? m_result->clientUpload : m_result->serverUpload;
            Result::StageResult& other = clientSide ? m_result->serverUpload : m_result->clientUpload;
            fillStageResult(measured, reading);
            if (reading.m_snapshot) {
                fillStageResult(other, *reading.m_snapshot);
            }
            storePacketLoss(*m_result, reading);
            break;
        }
        // Other stage types leave the result unchanged.
        default:
            break;
    }
}

void ProgressListener::onError(std::shared_ptr<Suite> suite, const Error& error)
{
    if (m_outputter) {
        // The stage the suite runs, not the last one that reported: a transfer may fail before its
        // first progress report.
        std::int32_t stageType = 0;
        if (suite) {
            const std::vector<Config::Stage>& stages = suite->config().stages();
            const int index = suite->currentStageIndex();
            // Without a suite, or with an index outside the stage list, the outputter gets stage
            // type 0.
            if (index >= 0 && static_cast<std::size_t>(index) < stages.size()) {
                stageType = static_cast<std::int32_t>(stages[static_cast<std::size_t>(index)].type);
            }
        }
        m_outputter->onStageError(stageType, error.message);
    }
    // Ends the process from this engine thread, while others still run.
    endProcess(kStageErrorStatus);
}

void ProgressListener::onConnectionInfo(std::shared_ptr<Suite>, const std::string& remoteIp,
                                        const InterfaceInfo& interfaceInfo)
{
    {
        // The lock is needed because the event arrives on an engine thread; the outputter is
        // called only after the lock is released.
        std::lock_guard<std::mutex> guard(m_resultMutex);
        m_result->start.interfaceInfo = interfaceInfo;
        m_result->configLoad.serverIp = remoteIp;
    }
    if (m_outputter) {
        m_outputter->onTestStart(remoteIp, interfaceInfo);
    }
}

void ProgressListener::onCpuMetrics(const Performance::CpuUsage& usage)
{
    if (m_outputter) {
        m_outputter->onCpuMetrics(usage);
    }
}

void ProgressListener::onLatencyProgress(int latencyKind,
                                         const EngineStats::LoadedLatency::AggregatedMeasurement& window)
{
    if (m_outputter) {
        m_outputter->onLatencyProgress(latencyKind, window);
    }
}

}  // namespace Tavro::Linkgauge::TCPTest
