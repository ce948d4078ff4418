#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/IProgressListener.h"

namespace Tavro {
class ISemaphore;
class IStageFactory;
class SuiteContext;
}  // namespace Tavro

namespace Tavro::Result {
struct TestResult;
struct StageResult;
}  // namespace Tavro::Result

namespace Tavro::Linkgauge {

class IEventListener;
class Options;

// Runs the TCP test suite for the Runner and turns the engine's events into outputter calls and
// test-result entries.
namespace TCPTest {

// Exit status when a stage fails during the test.
inline constexpr int kStageErrorStatus = 2;
// The smoothing listener's window for an outputter that wants smoothed progress, and its jitter
// in percent of the final speed.
inline constexpr std::int64_t kSmoothingWindowMicros = 1'000'000;
inline constexpr double kSmoothingJitterPercent = 0.05;

// Builds the suite from the context's configuration (test id = the run id), starts its first
// stage and blocks until the last stage has completed; then records the local interface toward
// the server in the result's end record. Returns 0, or 1 without a test result. A stage error
// never returns: the process ends with status 2 from the engine thread that reported it.
// `stageFactory` replaces the engine's stages (tests); empty keeps them.
int run(std::shared_ptr<IEventListener> outputter, SuiteContext& context, Result::TestResult* result,
        const std::string& runId, const Options* options,
        std::shared_ptr<IStageFactory> stageFactory = nullptr);

// The application's listener behind the smoothing listener. Events arrive on engine threads, and a
// held-back completion on the smoothing listener's own thread, so the writes into the test result
// are made under m_resultMutex (a leaf: the outputter and the suite are called outside it). The
// main thread reads the result only after the completion semaphore was posted.
class ProgressListener : public IProgressListener {
public:
    ProgressListener(std::shared_ptr<IEventListener> outputter, Result::TestResult* result,
                     std::shared_ptr<ISemaphore> done);
    ~ProgressListener() override;

    void onProgress(std::shared_ptr<Suite> suite, const Reading& reading) override;
    // Stores the reading in the result, tells the outputter, then starts the next stage or, after
    // the last one, stores the suite statistics and posts the semaphore.
    void onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading) override;
    // Prints the message through the outputter, flushes and ends the process with status 2.
    void onError(std::shared_ptr<Suite> suite, const Error& error) override;
    void onConnectionInfo(std::shared_ptr<Suite> suite, const std::string& remoteIp,
                          const InterfaceInfo& interfaceInfo) override;
    void onCpuMetrics(const Performance::CpuUsage& usage) override;
    void onLatencyProgress(int latencyKind,
                           const EngineStats::LoadedLatency::AggregatedMeasurement& window) override;

    // The reading's figures in a stage result.
    static void fillStageResult(Result::StageResult& stage, const Reading& reading);
    // The reading's packet counts and loss in the test result.
    static void storePacketLoss(Result::TestResult& result, const Reading& reading);

private:
    // The reading's figures in the test result, by its stage type.
    void storeReading(const Reading& reading);

    std::shared_ptr<IEventListener> m_outputter;
    std::mutex m_resultMutex;
    Result::TestResult* m_result;
    std::shared_ptr<ISemaphore> m_done;
};

}  // namespace TCPTest

}  // namespace Tavro::Linkgauge
