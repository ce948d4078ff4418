#pragma once

#include <vector>

namespace Tavro::EngineStats {

// Figures of a set of latency samples, in the samples' unit (milliseconds).
struct LatencyStatistics {
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double median = 0.0;
    double iqm = 0.0;
    double jitter = 0.0;
    bool computed = false;
};

// One computation behind every latency figure: idle latency, each loaded-latency window and a
// server's selection latency. Belongs to one thread.
class LatencySampleSet {
public:
    explicit LatencySampleSet(const std::vector<double>& samples);

    // Computes once and caches; later calls return the cached figures unchanged.
    LatencyStatistics computeStatistics();

    // Mean of the middle half of sorted samples, the two quartile-edge samples weighted.
    static double interquartileMean(const std::vector<double>& sorted);

private:
    LatencyStatistics m_statistics;
    std::vector<double> m_samples;
};

}  // namespace Tavro::EngineStats
