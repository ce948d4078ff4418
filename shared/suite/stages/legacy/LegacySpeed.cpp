/*
 * Reduces a phase's per-worker byte samples to one speed in bytes per second. computeSpeed merges
 * the workers into one aggregate series by interpolating each worker with bytesAtTime at every 500
 * ms step. It then scores that series with peakPairSpeed or trimmedSpeed and keeps the larger of
 * that score and the plain phase average. Every interval speed goes through speedOver, and every
 * table read is bounded by sampleCount.
 */
#include "stages/legacy/LegacySpeed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/log/Logger.h"

namespace Tavro::Http {

namespace {

// Bytes per second over an interval, truncated; 0 for an interval without time.
std::int64_t speedOver(std::int64_t bytes, std::int64_t ms)
{
    if (ms <= 0) {
        return 0;
    }
    // Example: 1,000 bytes over 500 ms gives 1000 / 0.5 = 2,000 bytes per second.
    const double speed = static_cast<double>(bytes) / (static_cast<double>(ms) / 1000.0);
    constexpr double kLimit = 9.2e18;  // below the 64-bit maximum, so the conversion is defined
    return static_cast<std::int64_t>(std::clamp(speed, -kLimit, kLimit));
}

std::size_t sampleCount(const LegacySampleTable& table, std::size_t worker)
{
    // A negative count reads as 0 and a count above kLegacyMaxSamples reads as the maximum, so no
    // loop indexes past the worker's row.
    return static_cast<std::size_t>(std::clamp<std::int32_t>(table.counts[worker], 0, kLegacyMaxSamples));
}

}  // namespace

std::int64_t bytesAtTime(const LegacySampleTable& table, std::size_t worker, std::int64_t t)
{
    const std::size_t count = sampleCount(table, worker);
    // A time before the first sample counts as nothing transferred yet.
    if (count == 0 || t < table.sample(worker, 0).elapsedMs) {
        return 0;
    }
    for (std::size_t k = 1; k < count; ++k) {
        const LegacySample& after = table.sample(worker, k);
        if (t < after.elapsedMs) {
            // Every earlier sample is at or before t, so the interval has time.
            const LegacySample& before = table.sample(worker, k - 1);
            // Example: samples (1,000 ms, 100 bytes) and (2,000 ms, 300 bytes) at t = 1,500 give
            // share 0.5, so 100 + 0.5 × 200 = 200 bytes.
            const double share = static_cast<double>(t - before.elapsedMs) /
                                 static_cast<double>(after.elapsedMs - before.elapsedMs);
            return before.bytes +
                   static_cast<std::int64_t>(share * static_cast<double>(after.bytes - before.bytes));
        }
    }
    // At or after the last sample, the worker's bytes stay at its final value.
    return table.sample(worker, count - 1).bytes;
}

bool compareSpeedsDescending(std::int64_t a, std::int64_t b)
{
    return a > b;
}

std::uint64_t trimmedSpeed(std::span<const LegacySample> points)
{
    const std::size_t n = std::min(points.size(), kLegacyMaxSamples);
    // The n - 1 interval speeds and one slot left at 0.
    std::array<std::int64_t, kLegacyMaxSamples> slots{};
    for (std::size_t i = 1; i < n; ++i) {
        slots[i - 1] =
            speedOver(points[i].bytes - points[i - 1].bytes, points[i].elapsedMs - points[i - 1].elapsedMs);
    }
    // The sort covers all n slots, so the unused zero slot is included.
    std::sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n), compareSpeedsDescending);
    if (n <= 4) {
        return 0;
    }
    const std::size_t m = n - 2;
    // Example: 10 points give 9 interval speeds, m = 8, and k = min(8, ceil(5.3336)) = 6.
    const std::size_t k = std::min(m, static_cast<std::size_t>(std::ceil(static_cast<double>(m) * 0.6667)));
    if (k == 0) {
        TAVRO_LOG(LogLevel::Error, "%s", "division by zero");
        return 0;
    }
    std::int64_t sum = 0;
    // Skips slots[0] and slots[1], the two fastest, and sums the next k slots. Since k ≤ n - 2,
    // the last index read is at most n - 1, which is inside the sorted part.
    for (std::size_t i = 2; i <= k + 1; ++i) {
        sum += slots[i];
    }
    // A negative sum, as from falling byte counts, gives 0.
    return sum > 0 ? static_cast<std::uint64_t>(sum) / k : 0;
}

std::uint64_t peakPairSpeed(std::span<const LegacySample> points, std::int64_t spanMs)
{
    if (points.size() <= 1 || spanMs <= 0) {
        return 0;
    }
    const double span = static_cast<double>(spanMs);
    std::int64_t best = 0;
    for (std::size_t a = 0; a < points.size(); ++a) {
        for (std::size_t b = a + 1; b < points.size(); ++b) {
            // Example: with a 10,000 ms span, points at 500 ms and 5,500 ms map to 0.05 and 0.55.
            // Their difference of 0.5 qualifies.
            if (static_cast<double>(points[b].elapsedMs) / span -
                    static_cast<double>(points[a].elapsedMs) / span <
                0.5) {
                continue;
            }
            best = std::max(best, speedOver(points[b].bytes - points[a].bytes,
                                            points[b].elapsedMs - points[a].elapsedMs));
        }
    }
    return static_cast<std::uint64_t>(best);
}

std::uint64_t computeSpeed(const LegacySampleTable& table, std::size_t workerCount,
                           const Config::EngineSettings& engine)
{
    // Workers beyond the table's capacity are ignored.
    const std::size_t workers = std::min(workerCount, kLegacyMaxWorkers);
    std::int64_t lastTime = 0;
    std::int64_t lastBytes = 0;
    for (std::size_t w = 0; w < workers; ++w) {
        const std::size_t count = sampleCount(table, w);
        if (count == 0) {
            continue;
        }
        lastTime = std::max(lastTime, table.sample(w, count - 1).elapsedMs);
        // A worker's last sample holds its running total, the same value bytesAtTime returns after
        // that sample.
        lastBytes += table.sample(w, count - 1).bytes;
    }

    // A phase longer than 256 steps keeps its first 256 points: the series is a fixed table.
    std::array<LegacySample, kLegacyMaxSamples> series{};
    std::size_t n = 0;
    // Steps stop strictly before lastTime. Example: a lastTime of 2,200 ms gives points at 500,
    // 1,000, 1,500 and 2,000 ms. Those 4 points make trimmedSpeed return 0, so the average
    // decides.
    for (std::int64_t t = kLegacySeriesStepMs; t < lastTime && n < series.size(); t += kLegacySeriesStepMs) {
        std::int64_t bytes = 0;
        for (std::size_t w = 0; w < workers; ++w) {
            bytes += bytesAtTime(table, w, t);
        }
        series[n].bytes = bytes;
        series[n].elapsedMs = t;
        ++n;
    }
    const std::span<const LegacySample> points(series.data(), n);
    const std::uint64_t sampled = engine.isSuperSpeedEnabled
                                      ? peakPairSpeed(points, std::int64_t{engine.testDurationSeconds} * 1000)
                                      : trimmedSpeed(points);
    // Example: 5,000,000 bytes by 2,000 ms gives 5,000,000 / 2 = 2,500,000 bytes per second.
    const std::uint64_t average = lastTime > 0 && lastBytes > 0
                                      ? static_cast<std::uint64_t>(static_cast<double>(lastBytes) /
                                                                   (static_cast<double>(lastTime) / 1000.0))
                                      : 0;
    return std::max(sampled, average);
}

}  // namespace Tavro::Http
