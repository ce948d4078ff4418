#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/DynamicSettings.h"
#include "config/Stage.h"
#include "engine/ConnectionScalingModel.h"
#include "engine/IProgressListener.h"
#include "engine/IRunningStage.h"
#include "platform/errors/Error.h"
#include "platform/threads/ILock.h"
#include "platform/threads/IThread.h"
#include "stages/framework/BaseStage.h"
#include "stats/Reading.h"

namespace Tavro {

class ConnectionResolver;
class IStageFactory;
class StageCompanions;
class ThroughputCalculator;

namespace EngineStats {
class StageStats;
class SuiteStats;
}  // namespace EngineStats

// Runs one configured stage of a suite: threadCount stage objects (connections), each on a
// thread of its own, the companions beside a transfer (StageCompanions: server upload statistics,
// CPU metrics, loaded latency over TCP and UDP), and for download and upload a tick thread that
// merges the connections' bytes into one reading, reports progress once per update interval, ends
// the stage when it is complete or stable, and adds connections when scaling asks for them. A
// failed transfer connection is replaced while the failures stay within the connection count; any
// other failure ends the stage.
//
// The suite listener receives exactly one onStageCompleted or onError per stage, whichever of
// the tick, the last connection and a final failure gets there first. Companions report their
// end to a listener of their own: they never count as connections, running or failed. With the
// upload statistics, the reading is the merge of the client's and the server's (mergeReadings).
//
// Threads: the connections and companions report on their own threads; the tick thread calls
// tick; start comes from the suite's caller (the application, or a previous stage's completion);
// stop and cancel from the suite (cancelCurrentStage) or from the stage's own end.
//
// Locks. The stage lock (recursive) guards the stage objects, the counts, the completion and
// every report forwarded to the suite listener: progress, completion, errors, clock notices,
// connection facts, the server's version, loaded-latency windows and the CPU companion's samples.
// So the listener never sees two reports of one stage at once. It is the first lock of the lock
// order (platform/threads/LockOrder.h). Taking it on a reporting thread cannot deadlock: stages
// report while holding no lock of their own (the latency series call back outside theirs), and
// nothing done under the stage lock waits for a reporting thread (close and cancel set flags and
// shut sockets; they never join).
//
// Zero: a running count of 0 after start means finished; an error code ErrorCode::None means the
// stage has not failed.
class ThreadedStage : public IProgressListener,
                      public IRunningStage,
                      public BaseStage,
                      public std::enable_shared_from_this<ThreadedStage> {
public:
    // An empty factory makes the engine's own stages. The resolvers may be empty only when the
    // factory's stages do not connect.
    ThreadedStage(std::shared_ptr<Suite> suite, const Config::Stage& config,
                  std::shared_ptr<ConnectionResolver> initialResolver,
                  std::shared_ptr<ConnectionResolver> scaledResolver,
                  std::shared_ptr<EngineStats::SuiteStats> suiteStats,
                  std::shared_ptr<IStageFactory> stageFactory = nullptr);
    ~ThreadedStage() override;

    // What the stage objects (connections) report.
    void onProgress(std::shared_ptr<Suite> suite, const Reading& reading) override;
    void onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading) override;
    void onError(std::shared_ptr<Suite> suite, const Error& error) override;
    void onInvalidTimestamp(std::shared_ptr<Suite> suite, const InvalidTimestampNotice& notice) override;
    void onConnectionInfo(std::shared_ptr<Suite> suite, const std::string& remoteIp,
                          const InterfaceInfo& interfaceInfo) override;
    void onServerVersion(std::shared_ptr<Suite> suite, int major, int minor, int patch,
                         const std::string& build) override;
    void onLatencyProgress(int latencyKind,
                           const EngineStats::LoadedLatency::AggregatedMeasurement& window) override;
    // Not forwarded: a TCP series beside the transfer becomes the reading's latency and the stage
    // statistics' latency details.
    void onLatencyResult(int latencyKind,
                         const EngineStats::LoadedLatency::AggregatedMeasurement& series) override;
    // The CPU-metrics companion's samples, forwarded to the suite listener. (onCpuMetrics keeps
    // the interface's empty default: connections report none.)
    void forwardCpuMetrics(const Performance::CpuUsage& usage);

    // The tick loop (download and upload only).
    void run() override;
    // stop().
    void close() override;
    // Cancels every stage object; returns whether the stage had been stopped or cancelled before.
    bool cancel() override;
    std::shared_ptr<IProgressListener> progressListener() override;

    // Starts the connections, companions and tick thread, once. `self` keeps the stage alive
    // during the call.
    void start(const std::shared_ptr<ThreadedStage>& self);
    // Closes every stage object: their sockets are shut down at once.
    void stop();
    bool isFinished() override;
    std::shared_ptr<ThroughputCalculator> calculator() const { return m_calculator; }
    // The merged reading of the stage as the listener would get it now.
    Reading buildReading();
    // Adds connections when the running count is below what the scaling model suggests for the
    // reading's speed and the latency stage's result; only while progress is at most 0.5, and at
    // most once per half second of elapsed time.
    void checkScaling(const Reading& reading);
    // One round of the tick loop.
    void tick();
    // The error that ended the stage (ErrorCode::None while none did).
    Error error();

protected:
    // The stage object for a configuration (a connection, or a companion when the type differs
    // from the stage's own); empty when there is none.
    virtual std::shared_ptr<BaseStage> createStage(const Config::Stage& config,
                                                   std::shared_ptr<ThroughputCalculator> calculator,
                                                   bool scaled);

private:
    // Each runs with the stage lock held.
    bool addConnection(bool scaled);
    void complete(const Reading& reading);
    void fail(const Error& error);
    void stopLocked();
    void cancelLocked();
    bool isFinishedLocked() const;
    bool isTransfer() const;
    std::shared_ptr<ThroughputCalculator> makeCalculator(StageType type, std::uint8_t threadCount,
                                                         std::int32_t side) const;

    std::shared_ptr<ConnectionResolver> m_initialResolver;
    std::shared_ptr<ConnectionResolver> m_scaledResolver;
    std::shared_ptr<ILock> m_lock;
    std::vector<std::shared_ptr<BaseStage>> m_subStages;
    int m_runningCount = 0;
    bool m_started = false;
    bool m_stopped = false;
    // The suite listener has had this stage's one end report.
    bool m_ended = false;
    bool m_stableStopEnabled = false;
    Error m_error;
    std::shared_ptr<IThread> m_tickThread;
    Config::ScalingSettings m_scaling;
    ConnectionScalingModel m_scalingModel;
    StageStartTime m_startTime;
    std::int64_t m_scalingChecks = 0;
    // The upload-statistics companion's calculator; empty without that companion.
    std::shared_ptr<ThroughputCalculator> m_companionCalculator;
    std::shared_ptr<EngineStats::SuiteStats> m_suiteStats;
    std::shared_ptr<EngineStats::StageStats> m_stageStats;
    std::shared_ptr<IStageFactory> m_stageFactory;
    std::shared_ptr<StageCompanions> m_companions;  // made by start
};

}  // namespace Tavro
