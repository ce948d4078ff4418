#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "config/EngineSettings.h"
#include "stages/legacy/LegacyHttpTask.h"

// Turning a phase's sample table into one speed in bytes per second.
namespace Tavro::Http {

// Worker w's bytes at t milliseconds, interpolated linearly between its samples: 0 before the
// first sample, the last sample's bytes after it, 0 for a worker without samples.
std::int64_t bytesAtTime(const LegacySampleTable& table, std::size_t worker, std::int64_t t);

// Orders interval speeds fastest first.
bool compareSpeedsDescending(std::int64_t a, std::int64_t b);

// The mean of the interval speeds of a series after dropping the two fastest and keeping about
// two thirds of the intervals; 0 for 4 points or fewer. Reads at most 256 points.
std::uint64_t trimmedSpeed(std::span<const LegacySample> points);

// The best speed between any two points at least half the span apart (both times divided by
// the span); 0 when no pair qualifies or the span is not positive.
std::uint64_t peakPairSpeed(std::span<const LegacySample> points, std::int64_t spanMs);

// The phase's speed: the larger of the average over the whole phase and the sampled speed of
// the aggregate series (one point every 500 ms, at most 256), which is peakPairSpeed over the
// configured duration when isSuperSpeedEnabled is set and trimmedSpeed otherwise. A phase whose
// workers report no time gives an average of 0.
std::uint64_t computeSpeed(const LegacySampleTable& table, std::size_t workerCount,
                           const Config::EngineSettings& engine);

constexpr std::int64_t kLegacySeriesStepMs = 500;

}  // namespace Tavro::Http
