/*
 * Computes min, max, mean, median, interquartile mean and jitter of a vector of latency samples.
 * The constructor copies the samples. computeStatistics measures jitter in arrival order, then
 * sorts the copy in place and derives the other figures from the sorted order. It caches the
 * result through the computed flag. interquartileMean is static and needs input already sorted
 * ascending.
 */
#include "stats/LatencySampleSet.h"

#include <algorithm>
#include <cmath>

namespace Tavro::EngineStats {

LatencySampleSet::LatencySampleSet(const std::vector<double>& samples) : m_samples(samples) {}

LatencyStatistics LatencySampleSet::computeStatistics()
{
    if (m_statistics.computed) {
        return m_statistics;
    }
    LatencyStatistics stats;
    const size_t n = m_samples.size();

    // Jitter follows the order of arrival, so it is taken before sorting.
    if (n > 1) {
        double sum = 0.0;
        for (size_t i = 1; i < n; ++i) {
            sum += std::fabs(m_samples[i] - m_samples[i - 1]);
        }
        // This is the mean absolute step between neighbours: samples 10, 14, 12 give (4 + 2) / 2 =
        // 3.
        stats.jitter = sum / static_cast<double>(n - 1);
    }

    // Sorting reorders m_samples for good; a second call returns the cache before jitter could be
    // taken again.
    std::sort(m_samples.begin(), m_samples.end());
    if (n > 0) {
        stats.min = m_samples.front();
        stats.max = m_samples.back();
        double sum = 0.0;
        for (double s : m_samples) {
            sum += s;
        }
        stats.mean = sum / static_cast<double>(n);
    }
    stats.iqm = interquartileMean(m_samples);
    // With one or two samples the median equals the mean; with none, both stay 0.
    if (n <= 2) {
        stats.median = stats.mean;
    } else {
        const size_t h = n / 2;
        // An even count averages the two middle samples, so 4 sorted samples use indexes 1 and 2.
        stats.median = (n % 2 == 1) ? m_samples[h] : (m_samples[h - 1] + m_samples[h]) / 2.0;
    }
    stats.computed = true;
    m_statistics = stats;
    return m_statistics;
}

double LatencySampleSet::interquartileMean(const std::vector<double>& s)
{
    const size_t n = s.size();
    if (n == 0) {
        return 0.0;
    }
    if (n == 1) {
        return s[0];
    }
    if (n == 2) {
        return (s[0] + s[1]) * 0.5;
    }
    // The middle half covers n/2 samples: whole samples lo..hi-1 plus the edge samples s[lo-1] and
    // s[hi] at weight w. For n = 5: lo = 2, hi = 3, w = 0.75, so the sum is s[2] + 0.75*(s[1] +
    // s[3]), divided by 2.5. For n = 4, w is 0 and the edges drop out.
    const double upper = static_cast<double>(n) * 0.75;
    const auto lo = static_cast<size_t>(std::ceil(static_cast<double>(n) * 0.25));
    const auto hi = static_cast<size_t>(std::trunc(upper));
    const double w = std::fmod(upper, 1.0);
    double sum = 0.0;
    for (size_t i = lo; i < hi; ++i) {
        sum += s[i];
    }
    sum += (s[lo - 1] + s[hi]) * w;
    return sum / (static_cast<double>(n) * 0.5);
}

}  // namespace Tavro::EngineStats
