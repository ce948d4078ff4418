#pragma once

#include <deque>
#include <map>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "platform/text/JsonSerializable.h"
#include "stats/AggregatedMeasurement.h"
#include "stats/StageStats.h"

namespace Tavro {
class ILock;
class IThreadFactory;
}  // namespace Tavro

namespace Tavro::EngineStats {

// The statistics of one suite: a record per stage type and the loaded-latency graph samples per
// latency kind. Its lock is always taken before a stage record's own locks.
class SuiteStats : public JsonSerializable {
public:
    explicit SuiteStats(std::shared_ptr<IThreadFactory> threadFactory);
    ~SuiteStats() override = default;

    // Both return the new record; the map keeps an earlier record of the same stage type.
    std::shared_ptr<LatencyStats> createLatencyStats(int stageType);
    std::shared_ptr<ThroughputStats> createThroughputStats(int stageType);
    std::shared_ptr<StageStats> stats(int stageType) const;

    void setGraphSamples(int kind, const std::deque<LoadedLatency::AggregatedMeasurement>& windows);

    // Each stage record with content under its stage-type name, then the graph samples under
    // their dotted paths.
    boost::property_tree::ptree toJson() const override;
    // The graph samples under their latency-kind names.
    boost::property_tree::ptree graphSamplesJson() const;

private:
    void store(int stageType, const std::shared_ptr<StageStats>& record);

    std::shared_ptr<IThreadFactory> m_threadFactory;
    std::shared_ptr<ILock> m_lock;
    std::map<int, std::shared_ptr<StageStats>> m_stages;
    std::map<int, std::deque<LoadedLatency::AggregatedMeasurement>> m_graphSamples;
};

}  // namespace Tavro::EngineStats
