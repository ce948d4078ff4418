#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "engine/IProgressListener.h"
#include "platform/threads/Runnable.h"
#include "platform/time/Stopwatch.h"
#include "stats/Reading.h"

namespace Tavro {

// Sits between a suite and the application's listener and fills the gap that a download or
// upload leaves when it stops before its configured duration (stable speed): such a completion
// is held back, a smoothing thread plays synthetic progress up to 1.0 carrying the final speed
// with a little jitter (at most the window's length, at the suite's update rate), and then
// delivers the completion with progress 1.0. Every other event passes straight through on the
// calling thread; latency results are dropped.
//
// The jitter is reproducible: a 32-bit Mersenne Twister seeded with the final speed's low 32 bits,
// with the uniform draw 0..1000 made by hand, so every platform draws the same sequence.
//
// Threads. Events are forwarded on the reporting engine thread without a lock. The held-back
// completion is handed to the smoothing thread (started through startThread, detached, holding
// this listener) under a small lock of its own. A smoothing thread that finds the suite on another
// stage ends at once, delivering nothing more. Must be created through a shared pointer.
class SmoothingProgressListener : public IProgressListener,
                                  public Runnable,
                                  public std::enable_shared_from_this<SmoothingProgressListener> {
public:
    // The uniform draw: generator output / kDrawDivisor, the quotient 1001 discarded.
    static constexpr std::uint32_t kDrawDivisor = 4'290'676;
    static constexpr int kDrawMax = 1000;

    // jitterPercent: the synthetic speeds stay within ± jitterPercent % of the final speed.
    SmoothingProgressListener(std::shared_ptr<IProgressListener> downstream, std::int64_t maxSmoothingMicros,
                              double jitterPercent);
    // The same with the smoothing thread's pause between updates made by `sleeper` (in place of
    // a real sleep of the update interval).
    SmoothingProgressListener(std::shared_ptr<IProgressListener> downstream, std::int64_t maxSmoothingMicros,
                              double jitterPercent, Stopwatch::Sleeper sleeper);
    ~SmoothingProgressListener() override;

    void onProgress(std::shared_ptr<Suite> suite, const Reading& reading) override;
    // Holds back an early download or upload completion and starts the smoothing thread; passes
    // any other completion on at once.
    void onStageCompleted(std::shared_ptr<Suite> suite, const Reading& reading) override;
    void onError(std::shared_ptr<Suite> suite, const Error& error) override;
    void onInvalidTimestamp(std::shared_ptr<Suite> suite, const InvalidTimestampNotice& notice) override;
    void onConnectionInfo(std::shared_ptr<Suite> suite, const std::string& remoteIp,
                          const InterfaceInfo& interfaceInfo) override;
    void onServerVersion(std::shared_ptr<Suite> suite, int major, int minor, int patch,
                         const std::string& build) override;
    void onCpuMetrics(const Performance::CpuUsage& usage) override;
    void onLatencyProgress(int latencyKind,
                           const EngineStats::LoadedLatency::AggregatedMeasurement& window) override;
    void onLatencyResult(int latencyKind,
                         const EngineStats::LoadedLatency::AggregatedMeasurement& series) override;

    // The smoothing thread's body.
    void run() override;

    // A uniform integer in 0..1000 from the generator.
    static int drawPermille(std::mt19937& generator);

private:
    std::shared_ptr<IProgressListener> m_downstream;
    std::int64_t m_maxSmoothingMicros;
    double m_jitter;
    Stopwatch::Sleeper m_sleeper;
    std::mutex m_heldMutex;  // m_suite and m_reading: written before a smoothing thread starts
    // Until the smoothing thread takes it over (the suite holds this listener).
    std::shared_ptr<Suite> m_suite;
    Reading m_reading;
};

}  // namespace Tavro
