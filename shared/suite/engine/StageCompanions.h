#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "config/Stage.h"
#include "config/StageType.h"

namespace Tavro {

class BaseStage;
class IProgressListener;
class IStageSuite;
class ThreadedStage;
class ThroughputCalculator;

// The companions of one threaded stage: stage objects that run beside its connections, each on a
// thread of its own, and never count as connections, running or failed.
//   - server upload statistics: beside an upload with isServerUploadEnabled, with a throughput
//     calculator of its own (server side) that the server's totals feed;
//   - CPU metrics: beside a download or upload with isCpuMetricsEnabled;
//   - loaded latency over TCP (enableTcp) and over UDP (enableUdp, sending for the whole stage,
//     not beside a packet-loss stage): beside a download, upload or packet-loss stage.
//
// Their figures reach the threaded stage through the calculators and the latency reports. Their
// own listener (listener()) forwards what they report to the threaded stage, which it holds
// weakly, and logs their failures as warnings: a companion's end changes nothing of the stage.
// They end with the stage (close, cancel).
//
// Threads: start, close and cancel are called with the threaded stage's lock held (the lock order:
// platform/threads/LockOrder.h); the listener is called on the companions' threads and takes that
// lock inside the threaded stage.
class StageCompanions {
public:
    // Makes a companion's stage object for its configuration (the stage's, with the companion's
    // type) and calculator; empty when there is none.
    using MakeStage = std::function<std::shared_ptr<BaseStage>(const Config::Stage&,
                                                               std::shared_ptr<ThroughputCalculator>)>;
    // Makes a calculator like the stage's own for a stage type, connection count and reading side.
    using MakeCalculator =
        std::function<std::shared_ptr<ThroughputCalculator>(StageType, std::uint8_t, std::int32_t)>;

    StageCompanions(std::weak_ptr<ThreadedStage> stage, MakeStage makeStage, MakeCalculator makeCalculator);
    ~StageCompanions();

    StageCompanions(const StageCompanions&) = delete;
    StageCompanions& operator=(const StageCompanions&) = delete;

    // The own listener of every companion.
    std::shared_ptr<IProgressListener> listener() const { return m_listener; }

    // Starts the companions the configuration asks for beside a stage of its type, with
    // `connections` running; `calculator` is the stage's own, which all but the upload statistics
    // share.
    void start(IStageSuite& suite, const Config::Stage& config,
               std::shared_ptr<ThroughputCalculator> calculator, int connections);
    // The upload-statistics companion's calculator; empty when it was not started.
    std::shared_ptr<ThroughputCalculator> uploadStatsCalculator() const { return m_uploadStatsCalculator; }

    // End every companion (their sockets are shut down at once) and let go of them.
    void close();
    void cancel();

private:
    class Listener;

    void startOne(IStageSuite& suite, const Config::Stage& config,
                  std::shared_ptr<ThroughputCalculator> calculator);

    MakeStage m_makeStage;
    MakeCalculator m_makeCalculator;
    std::shared_ptr<IProgressListener> m_listener;
    std::vector<std::shared_ptr<BaseStage>> m_stages;
    std::shared_ptr<ThroughputCalculator> m_uploadStatsCalculator;
};

}  // namespace Tavro
