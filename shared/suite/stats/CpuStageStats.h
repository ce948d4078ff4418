#pragma once

#include <deque>

#include <boost/property_tree/ptree.hpp>

#include "platform/host/PerformanceQuery.h"

namespace Tavro::EngineStats {

// CPU-usage samples taken beside a stage. Only the CPU-metrics stage appends, once a second while
// it runs; the JSON is read after the stage, so there is no lock.
class CpuStageStats {
public:
    virtual ~CpuStageStats() = default;

    void addCpuUsage(const Performance::CpuUsage& usage);
    bool hasCpuUsage() const { return !m_cpuUsage.empty(); }

    // An array with one object per sample in the order taken. Named apart from the records'
    // toJson so that a class with both bases overrides neither by accident.
    virtual boost::property_tree::ptree cpuMetricsJson() const;

private:
    std::deque<Performance::CpuUsage> m_cpuUsage;
};

}  // namespace Tavro::EngineStats
