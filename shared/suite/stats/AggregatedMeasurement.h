#pragma once

#include <cstdint>

#include <boost/property_tree/ptree.hpp>

#include "platform/text/JsonSerializable.h"
#include "stats/LatencySampleSet.h"

namespace Tavro::EngineStats::LoadedLatency {

// Latency statistics of a set of samples over a time span (wall-clock milliseconds).
class AggregatedMeasurement : public JsonSerializable {
public:
    AggregatedMeasurement() = default;
    AggregatedMeasurement(int64_t count, int64_t start, int64_t end, const LatencyStatistics& stats);
    AggregatedMeasurement(const AggregatedMeasurement& other) = default;
    AggregatedMeasurement& operator=(const AggregatedMeasurement& other) = default;
    ~AggregatedMeasurement() override = default;

    // Empty when not valid.
    boost::property_tree::ptree toJson() const override;

    int64_t count = 0;
    int64_t start = 0;
    int64_t end = 0;
    double iqm = 0.0;
    double mean = 0.0;
    double median = 0.0;
    double min = 0.0;
    double max = 0.0;
    double jitter = 0.0;
    bool valid = false;
};

}  // namespace Tavro::EngineStats::LoadedLatency
