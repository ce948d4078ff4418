/*
 * Keeps CPU-usage samples in the order added and renders them as a JSON array, one converted
 * object per sample.
 */
#include "stats/CpuStageStats.h"

namespace Tavro::EngineStats {

void CpuStageStats::addCpuUsage(const Performance::CpuUsage& usage)
{
    m_cpuUsage.push_back(usage);
}

boost::property_tree::ptree CpuStageStats::cpuMetricsJson() const
{
    boost::property_tree::ptree array;
    for (const Performance::CpuUsage& usage : m_cpuUsage) {
        array.push_back(std::make_pair(std::string(), Performance::Query::toPtree(usage)));
    }
    return array;
}

}  // namespace Tavro::EngineStats
