#pragma once

#include <string>

namespace Tavro {

// How a latency figure is summarised from its samples.
enum class LatencyMethod { Mean = 0, TrimmedMean = 1, Min = 2, Median = 3 };

// Lower-cases text in place, then maps "min", "mean", "trimmedmean" and "median";
// any other text gives Mean.
LatencyMethod parseLatencyMethod(std::string& text);

// "mean", "trimmedMean" ("mean" when trimmedAsMean), "min", "median"; "unknown" for
// a value outside the enumeration.
std::string latencyMethodName(LatencyMethod method, bool trimmedAsMean);

}  // namespace Tavro
