#pragma once

#include <map>
#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "stats/AggregatedMeasurement.h"

namespace Tavro::EngineStats {

// The latency result of each latency series that ran with a stage, by latency kind.
class LatencyDetailsStats {
public:
    virtual ~LatencyDetailsStats() = default;

    // Stores a copy under the kind, replacing an earlier one.
    void setDetails(int kind, const LoadedLatency::AggregatedMeasurement& measurement);

    // Writes each valid entry as "tcp" or "udp" under path (at the top of target when the path is
    // empty); a later kind of the same protocol replaces the earlier one. Nothing when empty.
    virtual void toJson(boost::property_tree::ptree& target, const std::string& path) const;

private:
    std::map<int, LoadedLatency::AggregatedMeasurement> m_details;
    mutable std::recursive_mutex m_mutex;
};

}  // namespace Tavro::EngineStats
