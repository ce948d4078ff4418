#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "config/SuiteContext.h"
#include "http/IFactory.h"
#include "result/TestResult.h"
#include "stages/legacy/LegacyHttpTask.h"

// The legacy HTTP test, run by the application when the selected server's record carries a URL:
// first CreateHTTPLatencyTestFlow, then CreateHTTPThreadsFlow. Both take the first server of the
// context's selection result, write their figures into the test result and print them on
// standard output whatever the output format.
namespace Tavro::Http {

// The application's calls. They return 0; any failure ends the process with its status
// (LegacyExit) after flushing the standard streams.
std::int32_t CreateHTTPLatencyTestFlow(SuiteContext& context, std::shared_ptr<IFactory> factory,
                                       Result::TestResult& result);
// Uses the table that installLegacySampleTable put in g_legacyHttpSamples (installing it when main
// did not; a failure is logged as "Memory allocation failed." and ends the process with status 1).
std::int32_t CreateHTTPThreadsFlow(SuiteContext& context, std::shared_ptr<IFactory> factory,
                                   Result::TestResult& result);

// The flows themselves: they print on `out` and return how they ended instead of ending the
// process.

// Times pingCount requests of "latency.txt" next to the server URL; prints "latency: %d\n" and
// stores the average as the result's latency in milliseconds.
LegacyExit runHTTPLatencyTestFlow(SuiteContext& context, std::shared_ptr<IFactory> factory,
                                  Result::TestResult& result, const LegacyHttpEnvironment& environment,
                                  std::FILE* out);

// Runs the download phase and the upload phase (upload first when isUploadFirst is set), each
// with threadCount workers (at most 10) sampled into `table`; after each phase stores its speed
// and prints "download: %ld\n" or "upload: %ld\n" in kilobits per second.
LegacyExit runHTTPThreadsFlow(SuiteContext& context, std::shared_ptr<IFactory> factory,
                              Result::TestResult& result, LegacySampleTable& table,
                              const LegacyHttpEnvironment& environment, std::FILE* out);

// Flushes standard output and standard error and ends the process with the status.
[[noreturn]] void endLegacyTest(LegacyExit status);

// Parts of a phase, for the flows and their tests.

// Connects first when the task asks for it, then runs its stage on the calling thread.
void runTask(LegacyHttpTask& task);
// A worker thread's body: runTask, then one post of the flow's done semaphore.
void runTaskThread(LegacyHttpTask& task);
// Starts a worker per task and the sampler, waits for the workers, then finishPhase. The tasks
// in flow.tasks carry the phase's stage.
LegacyExit runPhase(LegacyHttpFlowState& flow, LegacySampleTable& table, std::FILE* out);
// Joins the sampler; a worker's fatal failure comes first, then a recorded worker error
// ("Error during the test").
LegacyExit finishPhase(LegacyHttpFlowState& flow, LegacySampleTable& table,
                       const std::shared_ptr<IThread>& sampler);

constexpr const char* kLegacyDownloadFile = "random4000x4000.jpg";

}  // namespace Tavro::Http
