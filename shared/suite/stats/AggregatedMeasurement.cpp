/*
 * Copies a latency summary and marks it valid when its count is nonzero. toJson writes nothing for
 * an invalid measurement.
 */
#include "stats/AggregatedMeasurement.h"

#include "platform/text/NumberText.h"

namespace Tavro::EngineStats::LoadedLatency {

AggregatedMeasurement::AggregatedMeasurement(int64_t count_, int64_t start_, int64_t end_,
                                             const LatencyStatistics& stats)
    : count(count_),
      start(start_),
      end(end_),
      iqm(stats.iqm),
      mean(stats.mean),
      median(stats.median),
      min(stats.min),
      max(stats.max),
      jitter(stats.jitter),
      valid(count_ != 0)
{
}

boost::property_tree::ptree AggregatedMeasurement::toJson() const
{
    boost::property_tree::ptree t;
    if (!valid) {
        return t;
    }
    // Dotted keys nest the five values under one "rtt" object.
    t.put("rtt.iqm", positiveFixed3(iqm));
    t.put("rtt.mean", positiveFixed3(mean));
    t.put("rtt.median", positiveFixed3(median));
    t.put("rtt.min", positiveFixed3(min));
    t.put("rtt.max", positiveFixed3(max));
    t.put("jitter", positiveFixed3(jitter));
    t.put("count", count);
    // elapsed uses the same units as start and end.
    t.put("elapsed", end - start);
    t.put("timestamp", start);
    return t;
}

}  // namespace Tavro::EngineStats::LoadedLatency
