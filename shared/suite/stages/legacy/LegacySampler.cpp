/*
 * Runs as a phase's sampler thread, polling each task's figures under the flow mutex and copying
 * them into the caller's table. Between passes it calls the environment's pause, and it returns
 * after the pass that began once running was clear.
 */
#include "stages/legacy/LegacySampler.h"

#include <algorithm>

#include "platform/log/Logger.h"

namespace Tavro::Http {

void collectSamples(LegacyHttpFlowState& flow, LegacySampleTable& table)
{
    table.clear();
    // A workerCount outside 0 to 10 is clamped, so the table's rows are never overrun.
    const auto workers =
        static_cast<std::size_t>(std::clamp<std::int64_t>(flow.workerCount, 0, kLegacyMaxWorkers));
    for (;;) {
        // Read before the pass: a pass that began after the workers ended saw their final figures.
        const bool lastPass = !flow.running.load();
        for (std::size_t w = 0; w < workers; ++w) {
            const LegacyHttpTask* task = flow.tasks[w];
            if (task == nullptr) {
                continue;
            }
            bool appended = false;
            LegacySample taken;
            {
                std::lock_guard<std::mutex> lock(flow.mutex);
                // Every pass looks for an error, also when the worker's bytes stood still.
                if (table.firstError == 0) {
                    // A zero error leaves the slot open, so the first non-zero error seen is kept.
                    table.firstError = task->error;
                }
                std::int32_t& count = table.counts[w];
                // A point is added only to an empty row or when bytes changed, so a stalled worker
                // adds no duplicate points. A full row of 256 takes no more.
                if (count < static_cast<std::int32_t>(kLegacyMaxSamples) &&
                    (count == 0 ||
                     table.sample(w, static_cast<std::size_t>(count) - 1).bytes != task->bytes)) {
                    taken.bytes = task->bytes;
                    taken.elapsedMs = task->elapsedMs;
                    table.sample(w, static_cast<std::size_t>(count)) = taken;
                    ++count;
                    appended = true;
                }
            }
            // Logged after the mutex is released, so the workers are not held up by logging.
            if (appended) {
                TAVRO_LOG(LogLevel::Info, "[%d] collected bytes:%ld after:%ld", static_cast<int>(w),
                          taken.bytes, taken.elapsedMs);
            }
        }
        if (lastPass) {
            return;
        }
        flow.environment.samplerPause();
    }
}

}  // namespace Tavro::Http
