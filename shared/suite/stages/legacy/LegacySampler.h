#pragma once

#include "stages/legacy/LegacyHttpTask.h"

namespace Tavro::Http {

// The sampler thread's body: clears the table, then appends each worker's bytes and elapsed time
// to its row (only when the bytes moved, at most 256 per row) and copies the first worker error,
// once per pass, with the environment's pause between passes. It takes one more pass after it
// sees the running flag clear, so the workers' final figures always get in.
void collectSamples(LegacyHttpFlowState& flow, LegacySampleTable& table);

}  // namespace Tavro::Http
