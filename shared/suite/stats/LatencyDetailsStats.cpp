/*
 * Stores latency measurements by kind under a recursive mutex. toJson writes the valid ones into
 * target directly or into a subtree placed at the path.
 */
#include "stats/LatencyDetailsStats.h"

#include "stats/LatencyKind.h"

namespace Tavro::EngineStats {

using boost::property_tree::ptree;

void LatencyDetailsStats::setDetails(int kind, const LoadedLatency::AggregatedMeasurement& measurement)
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_details[kind] = measurement;
}

void LatencyDetailsStats::toJson(ptree& target, const std::string& path) const
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (m_details.empty()) {
        return;
    }
    ptree collected;
    // With a path, entries are gathered separately so that nothing is written at the path when
    // every entry is invalid.
    ptree& tree = path.empty() ? target : collected;
    for (const auto& [kind, measurement] : m_details) {
        if (!measurement.valid) {
            continue;
        }
        // put_child replaces an existing key, so of two kinds with the same protocol, the higher
        // kind in map order wins.
        tree.put_child(latencyKindProtocol(kind), measurement.toJson());
    }
    if (!path.empty() && !collected.empty()) {
        target.put_child(path, collected);
    }
}

}  // namespace Tavro::EngineStats
