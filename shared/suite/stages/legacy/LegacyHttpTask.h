#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/ResolvedAddresses.h"
#include "platform/net/SocketApi.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/time/ISystemClock.h"

// The legacy HTTP test, for servers that speak only HTTP: a latency flow of timed GET requests,
// then a threads flow that downloads over raw sockets and uploads by POST with up to ten worker
// threads, sampled twice a second into a table that main allocates.
//
// No function here ends the process. A failure is logged where it is met and travels as a
// LegacyExit value up to the flows' thin wrappers (LegacyHttpFlows.h), which exit with it.
namespace Tavro::Http {

class LegacyTestStage;

// How a legacy flow ended; every value but Success is the process exit status it ends with.
enum class LegacyExit : std::int32_t {
    Success = 0,
    WorkerError = 1,    // a worker recorded an error ("Error during the test")
    Fatal = 2,          // a fatal report: resolution, connection, request or response failure
    SemaphoreWait = 3,  // waiting for the workers failed
};

constexpr std::size_t kLegacyMaxWorkers = 10;
constexpr std::size_t kLegacyMaxSamples = 256;  // per worker, and points of the aggregate series

struct LegacySample {
    std::int64_t reserved0 = 0;
    std::int64_t reserved1 = 0;
    std::int64_t bytes = 0;
    std::int64_t elapsedMs = 0;
};

// The block main allocates before anything else runs: each worker's samples of the running phase
// (worker w's at w * 256 + i, oldest first), their counts, and the first worker error the
// sampler saw.
struct LegacySampleTable {
    std::array<LegacySample, kLegacyMaxWorkers * kLegacyMaxSamples> samples{};
    std::array<std::int32_t, kLegacyMaxWorkers> counts{};
    std::int32_t firstError = 0;

    void clear()
    {
        samples.fill(LegacySample{});
        counts.fill(0);
        firstError = 0;
    }

    const LegacySample& sample(std::size_t worker, std::size_t i) const
    {
        return samples[worker * kLegacyMaxSamples + i];
    }
    LegacySample& sample(std::size_t worker, std::size_t i)
    {
        return samples[worker * kLegacyMaxSamples + i];
    }
};
static_assert(sizeof(LegacySampleTable) == 81968, "the sample table keeps its fixed size");

// The process-wide table; null until installLegacySampleTable succeeded. Never freed: the sampler
// thread writes it.
extern LegacySampleTable* g_legacyHttpSamples;
// Allocates the table once (zeroed); false when the memory is not there.
bool installLegacySampleTable();

// The latency stage's average request time in milliseconds.
extern std::atomic<std::int32_t> g_legacyHttpLatency;

// What the flows take from the platform, replaceable by tests.
struct LegacyHttpEnvironment {
    std::shared_ptr<ISystemClock> clock;            // time of day of the stage durations
    std::shared_ptr<Posix::SocketApi> socketApi;    // calls of the raw download connection
    std::shared_ptr<IThreadFactory> threadFactory;  // workers, the sampler, the done semaphore
    std::function<void()> samplerPause;             // between two sampling passes

    static constexpr int kSamplerPauseMicros = 500'000;
    // The system clock and sockets, POSIX threads and a 500 ms sampler pause.
    static LegacyHttpEnvironment platform();
};

struct LegacyHttpTask;

// The state one flow shares with its workers and its sampler.
struct LegacyHttpFlowState {
    explicit LegacyHttpFlowState(LegacyHttpEnvironment environment);

    LegacyHttpEnvironment environment;
    // Guards every task's bytes, elapsedMs, downloadSpeed, uploadSpeed and error.
    std::mutex mutex;
    // Set while a phase's workers run; the sampler polls it without the mutex.
    std::atomic<bool> running{false};
    // Set when a worker met a fatal failure: the other workers end at their next step.
    std::atomic<bool> stopRequested{false};
    std::array<LegacyHttpTask*, kLegacyMaxWorkers> tasks{};
    std::array<std::shared_ptr<IThread>, kLegacyMaxWorkers> threads;
    std::int64_t workerCount = 0;
    std::shared_ptr<ISemaphore> done;  // one post per finished worker
};

// The work of one worker thread (or of the latency flow).
struct LegacyHttpTask {
    LegacyHttpTask() = default;
    ~LegacyHttpTask();  // closes the raw connection
    LegacyHttpTask(const LegacyHttpTask&) = delete;
    LegacyHttpTask& operator=(const LegacyHttpTask&) = delete;

    std::int32_t connectFirst = 0;  // 1: open the raw connection before the stage runs
    std::int32_t index = 0;
    std::int32_t socket = -1;  // the raw connection; -1 when none (0 is standard input)
    std::int32_t error = 0;    // first error recorded for this worker; 0 = none
    std::int64_t downloadSpeed = 0;
    std::int64_t uploadSpeed = 0;
    std::int64_t bytes = 0;
    std::int64_t elapsedMs = 0;  // since the stage started; the latency stage's sum of request times
    std::int64_t durationSeconds = 0;
    std::int64_t requestCount = 0;
    std::string downloadFile;
    std::string baseUrl;
    std::string url;
    std::int32_t port = 80;
    std::shared_ptr<LegacyTestStage> stage;
    std::shared_ptr<ResolvedAddresses> addresses;

    LegacyHttpFlowState* flow = nullptr;          // the flow's mutex, stop flag and platform
    LegacyExit status = LegacyExit::Success;      // Fatal once the stage met a fatal failure
    std::shared_ptr<Posix::SocketApi> socketApi;  // who opened `socket`, so it closes it the same way
};

// Logs "%s - %s (%s)" (category, message, code) at error level, as the fatal report does, and
// returns LegacyExit::Fatal for the caller to hand up.
LegacyExit logFatalReport(const std::string& code, const std::string& message, const std::string& category);

// Records a worker error: logs the first text, then the second one with the error number and its
// system text when the number is positive; stores the number (or -1 when it is not positive) in
// the task's error under the flow mutex. Returns -1.
int reportTaskError(LegacyHttpTask& task, const std::string& first, const std::string& second,
                    int errorNumber);

// Marks the task as failed fatally and asks the flow's other workers to stop.
void failTask(LegacyHttpTask& task, LegacyExit status);

// Closes the task's raw connection, if any, and forgets its number.
void closeTaskSocket(LegacyHttpTask& task);

}  // namespace Tavro::Http
