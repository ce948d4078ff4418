/*
 * Runs the legacy HTTP latency test and the threaded HTTP throughput test against the first
 * selected server. Both flows resolve the target once and fill tasks that share one flow state.
 * The latency flow runs a single task on the calling thread and reads the measured latency from a
 * global. The threaded flow runs a download phase and an upload phase, in an order set by
 * isUploadFirst. Each phase starts one thread per worker plus a sampler, waits on the done
 * semaphore once per started worker, joins them all and turns the sample table into a speed. The
 * public entry points end the process with the exit status on any failure.
 */
#include "stages/legacy/LegacyHttpFlows.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "config/UrlParts.h"
#include "platform/log/Logger.h"
#include "platform/net/NameResolver.h"
#include "platform/process/ProcessEnd.h"
#include "platform/threads/PosixSemaphore.h"
#include "platform/threads/StartThread.h"
#include "stages/legacy/LegacyResponseHead.h"
#include "stages/legacy/LegacySampler.h"
#include "stages/legacy/LegacySpeed.h"
#include "stages/legacy/LegacyTestStage.h"

namespace Tavro::Http {

namespace {

// The server both flows measure, with its URL cut into pieces and its host resolved.
struct LegacyTarget {
    Server server;
    UrlParts parts;
    // Resolved once here and shared by every task filled from this target.
    std::shared_ptr<ResolvedAddresses> addresses;
};

// Chooses only the log text written when the host does not resolve.
enum class FlowKind { Latency, Threads };

// Only the front server is used; an empty list, a URL with no host, control characters or a port
// outside 1–65535, or a failed resolution each give Fatal.
LegacyExit findTarget(SuiteContext& context, FlowKind kind, LegacyTarget& target)
{
    const auto& servers = context.serverSelectionResult().servers;
    if (servers.empty()) {
        TAVRO_LOG(LogLevel::Error, "%s", "No server selected for the HTTP test");
        return LegacyExit::Fatal;
    }
    target.server = servers.front();
    target.parts = parseUrl(target.server.url, 80);
    // The URL's pieces end up in request lines and in the Host header.
    if (target.parts.host.empty() || hasControlCharacters(target.server.url) || target.parts.port < 1 ||
        target.parts.port > 65535) {
        TAVRO_LOG(LogLevel::Error, "%s",
                  "HTTP test server URL refused: no host, control characters or an unusable port");
        return LegacyExit::Fatal;
    }
    std::shared_ptr<INameResolver> resolver;
    // Uses the context's socket factory resolver when one exists, and falls back to the Posix
    // resolver otherwise.
    if (const auto& sockets = context.socketFactory()) {
        resolver = sockets->createNameResolver();
    }
    if (!resolver) {
        resolver = std::make_shared<Posix::NameResolver>();
    }
    target.addresses = resolver->resolve(target.parts.host);
    // A result that holds no current address counts as unresolved.
    if (!target.addresses || target.addresses->current() == nullptr) {
        if (kind == FlowKind::Latency) {
            TAVRO_LOG(LogLevel::Error, "HTTP Latency resolve fail: %s", target.parts.host.c_str());
        } else {
            TAVRO_LOG(LogLevel::Error, "DNS resolve fail: %s", target.parts.host.c_str());
        }
        return LegacyExit::Fatal;
    }
    return LegacyExit::Success;
}

// task.flow keeps a raw pointer to the flow state, so the flow must outlive the task.
void fillTask(LegacyHttpTask& task, const LegacyTarget& target, const Config::EngineSettings& engine,
              LegacyHttpFlowState& flow)
{
    task.durationSeconds = engine.testDurationSeconds;
    task.requestCount = engine.pingCount;
    task.downloadFile = kLegacyDownloadFile;
    task.baseUrl = target.parts.baseUrl;
    task.url = target.server.url;
    // The URL's own port; parseUrl gives 80 when it names none.
    task.port = target.parts.port;
    task.addresses = target.addresses;
    task.flow = &flow;
}

// The speed is clamped before narrowing: a value above INT64_MAX is stored as INT64_MAX. The
// figure is printed as kbps and flushed at once.
void recordPhase(Result::TestResult& result, bool download, std::uint64_t speed, std::FILE* out)
{
    const auto bytesPerSecond = static_cast<std::int64_t>(std::min<std::uint64_t>(speed, INT64_MAX));
    if (download) {
        result.download.speed = bytesPerSecond;
        std::fprintf(out, "download: %ld\n", result.downloadKbps());
    } else {
        // This test measures the upload itself; there is no server figure to prefer.
        result.clientUpload.speed = bytesPerSecond;
        result.uploadMeasureMethod = 1;
        std::fprintf(out, "upload: %ld\n", result.uploadKbps());
    }
    std::fflush(out);
}

}  // namespace

// With connectFirst set, a failed connect returns without running the stage.
void runTask(LegacyHttpTask& task)
{
    if (task.connectFirst != 0 && connectTask(task) != LegacyExit::Success) {
        return;
    }
    task.stage->run(&task);
}

// Posts done whatever the task's outcome, so runPhase receives exactly one post per started
// thread.
void runTaskThread(LegacyHttpTask& task)
{
    TAVRO_LOG(LogLevel::Info, "Started thread %d", task.index);
    runTask(task);
    task.flow->done->post();
}

// The sampler is joined before results are read. The first task whose status is not Success
// decides the result; only after that does a sampler error give WorkerError.
LegacyExit finishPhase(LegacyHttpFlowState& flow, LegacySampleTable& table,
                       const std::shared_ptr<IThread>& sampler)
{
    if (sampler) {
        sampler->join();
    }
    for (std::int64_t i = 0; i < flow.workerCount; ++i) {
        if (flow.tasks[i] != nullptr && flow.tasks[i]->status != LegacyExit::Success) {
            return flow.tasks[i]->status;  // its fatal report was logged where it was met
        }
    }
    if (table.firstError != 0) {
        TAVRO_LOG(LogLevel::Error, "%s", "Error during the test");
        return LegacyExit::WorkerError;
    }
    TAVRO_LOG(LogLevel::Info, "%d threads completed successfully", static_cast<int>(flow.workerCount));
    return LegacyExit::Success;
}

// The steps run in this order: start the workers, set running under the mutex, start the sampler,
// wait once per started worker, join the workers and clear running.
LegacyExit runPhase(LegacyHttpFlowState& flow, LegacySampleTable& table, std::FILE* out)
{
    IThreadFactory& threads = *flow.environment.threadFactory;
    std::int64_t started = 0;
    bool startFailed = false;
    for (std::int64_t i = 0; i < flow.workerCount; ++i) {
        LegacyHttpTask* task = flow.tasks[i];
        flow.threads[i] = startMethodThread(threads, [task] { runTaskThread(*task); });
        // A thread that fails to start ends the loop, and started counts only the threads that
        // really run.
        if (!flow.threads[i] || !flow.threads[i]->started()) {
            flow.threads[i].reset();
            startFailed = true;
            break;
        }
        ++started;
    }
    {
        std::lock_guard<std::mutex> lock(flow.mutex);
        flow.running = true;
    }
    std::shared_ptr<IThread> sampler;
    if (!startFailed) {
        sampler = startMethodThread(threads, [&flow, &table] { collectSamples(flow, table); });
        if (!sampler || !sampler->started()) {
            sampler.reset();
            startFailed = true;
        }
    }
    if (startFailed) {
        flow.stopRequested = true;  // the phase cannot be measured: let the started workers end early
    }

    bool waitFailed = false;
    for (std::int64_t i = 0; i < started; ++i) {
        // A failed wait sets the stop flag, and the join loop still follows, so no worker outlives
        // the flow state.
        if (flow.done->wait() != 0) {
            waitFailed = true;
            flow.stopRequested = true;
            break;
        }
    }
    for (std::int64_t i = 0; i < started; ++i) {
        flow.threads[i]->join();
        flow.threads[i].reset();
    }
    {
        std::lock_guard<std::mutex> lock(flow.mutex);
        flow.running = false;
    }

    // On these paths finishPhase is not reached, so the sampler is joined here.
    if (waitFailed || startFailed) {
        if (sampler) {
            sampler->join();
        }
        if (waitFailed) {
            std::fprintf(out, "sem_wait failed HTTPThreadsFlow:\n");
            std::fflush(out);
            return LegacyExit::SemaphoreWait;
        }
        return logFatalReport("THREAD_ERROR", "Could not create thread", "HTTPTest");
    }
    return finishPhase(flow, table, sampler);
}

// The single task runs on the calling thread; flow.tasks[0] points at a local that lives only for
// this call.
LegacyExit runHTTPLatencyTestFlow(SuiteContext& context, std::shared_ptr<IFactory> factory,
                                  Result::TestResult& result, const LegacyHttpEnvironment& environment,
                                  std::FILE* out)
{
    LegacyTarget target;
    if (const LegacyExit status = findTarget(context, FlowKind::Latency, target);
        status != LegacyExit::Success) {
        return status;
    }
    LegacyHttpFlowState flow(environment);
    LegacyHttpTask task;
    fillTask(task, target, context.m_config.engine(), flow);
    task.stage = std::make_shared<LegacyHttpTestStage>(&runLatency, std::move(factory));
    flow.tasks[0] = &task;
    flow.workerCount = 1;

    runTask(task);
    if (task.status != LegacyExit::Success) {
        return task.status;
    }
    // The latency comes from the global g_legacyHttpLatency, not from the task.
    const std::int32_t latency = g_legacyHttpLatency;
    std::fprintf(out, "latency: %d\n", latency);
    std::fflush(out);
    result.latency.latency = latency;
    return LegacyExit::Success;
}

LegacyExit runHTTPThreadsFlow(SuiteContext& context, std::shared_ptr<IFactory> factory,
                              Result::TestResult& result, LegacySampleTable& table,
                              const LegacyHttpEnvironment& environment, std::FILE* out)
{
    LegacyTarget target;
    if (const LegacyExit status = findTarget(context, FlowKind::Threads, target);
        status != LegacyExit::Success) {
        return status;
    }
    const Config::EngineSettings& engine = context.m_config.engine();
    LegacyHttpFlowState flow(environment);
    // Ten worker slots; the configuration already makes the count at least 1.
    flow.workerCount = std::clamp<std::int64_t>(engine.threadCount, 1, kLegacyMaxWorkers);
    flow.done = environment.threadFactory->createSemaphore(0);
    // Validity is checked only for a Posix semaphore; any other kind needs only to be non-null.
    const auto* posixSemaphore = dynamic_cast<const Posix::Semaphore*>(flow.done.get());
    if (!flow.done || (posixSemaphore != nullptr && !posixSemaphore->valid())) {
        return logFatalReport("SEMAPHORE_ERROR", "Could not create semaphore", "HTTPTest");
    }

    // Each stage object is shared by all tasks in its phase.
    const auto upload = std::make_shared<LegacyHttpTestStage>(&runUpload, factory);
    const auto download = std::make_shared<LegacyHttpTestStage>(&runDownload, factory);
    // Declared after the flow state: the tasks close their connections first.
    std::array<std::unique_ptr<LegacyHttpTask>, kLegacyMaxWorkers> tasks;
    for (std::int64_t i = 0; i < flow.workerCount; ++i) {
        tasks[i] = std::make_unique<LegacyHttpTask>();
        tasks[i]->index = static_cast<std::int32_t>(i);
        fillTask(*tasks[i], target, engine, flow);
        flow.tasks[i] = tasks[i].get();
    }

    // With isUploadFirst false the list is {true, false}, so download runs first; with it true,
    // upload runs first.
    for (const bool isDownload : {!engine.isUploadFirst, engine.isUploadFirst}) {
        for (std::int64_t i = 0; i < flow.workerCount; ++i) {
            LegacyHttpTask& task = *tasks[i];
            // These are reset before each phase so the second phase's figures do not carry the
            // first phase's bytes.
            task.bytes = 0;
            task.elapsedMs = 0;
            task.stage = isDownload ? std::static_pointer_cast<LegacyTestStage>(download) : upload;
            // Download tasks connect before the stage runs; upload tasks do not.
            task.connectFirst = isDownload ? 1 : 0;
        }
        if (const LegacyExit status = runPhase(flow, table, out); status != LegacyExit::Success) {
            return status;
        }
        recordPhase(result, isDownload,
                    computeSpeed(table, static_cast<std::size_t>(flow.workerCount), engine), out);
    }
    return LegacyExit::Success;
}

void endLegacyTest(LegacyExit status)
{
    endProcess(static_cast<int>(status));
}

// Returns 0 on success; on failure endLegacyTest ends the process with the status as its exit
// code.
std::int32_t CreateHTTPLatencyTestFlow(SuiteContext& context, std::shared_ptr<IFactory> factory,
                                       Result::TestResult& result)
{
    const LegacyExit status = runHTTPLatencyTestFlow(context, std::move(factory), result,
                                                     LegacyHttpEnvironment::platform(), stdout);
    if (status != LegacyExit::Success) {
        endLegacyTest(status);
    }
    return 0;
}

std::int32_t CreateHTTPThreadsFlow(SuiteContext& context, std::shared_ptr<IFactory> factory,
                                   Result::TestResult& result)
{
    // The sample table must be installed before the threaded flow runs; if it cannot be, the
    // process ends with WorkerError.
    if (!installLegacySampleTable()) {
        TAVRO_LOG(LogLevel::Error, "%s", "Memory allocation failed.");
        endLegacyTest(LegacyExit::WorkerError);
    }
    const LegacyExit status = runHTTPThreadsFlow(context, std::move(factory), result, *g_legacyHttpSamples,
                                                 LegacyHttpEnvironment::platform(), stdout);
    if (status != LegacyExit::Success) {
        endLegacyTest(status);
    }
    return 0;
}

}  // namespace Tavro::Http
