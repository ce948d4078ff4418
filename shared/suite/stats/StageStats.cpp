/*
 * Implements the two stage record types. LatencyStats keeps idle ping times under its own lock and
 * writes them together with the shared latency details. ThroughputStats hands connections, servers
 * and the new-servers flag to one AggregateConnectionStats built with the same thread factory. On
 * output it adds the CPU and latency details. Both build the property tree that SuiteStats places
 * under the stage's key.
 */
#include "stats/StageStats.h"

#include "platform/threads/IThreadFactory.h"
#include "platform/threads/ScopedLock.h"
#include "stats/AggregateConnectionStats.h"
#include "stats/ConnectionStats.h"

namespace Tavro::EngineStats {

using boost::property_tree::ptree;

LatencyStats::LatencyStats(const std::shared_ptr<IThreadFactory>& threadFactory)
    : m_lock(threadFactory->createLock(LockLevel::StageStatistics))
{
}

void LatencyStats::addPing(double milliseconds)
{
    ScopedLock guard(m_lock);
    m_pings.push_back(milliseconds);
}

ptree LatencyStats::toJson() const
{
    ScopedLock guard(m_lock);
    ptree t;
    if (!m_pings.empty()) {
        ptree pings;
        for (double ping : m_pings) {
            ptree value;
            value.put_value(ping);
            // Boost's JSON writer turns children with empty keys into a JSON array.
            pings.push_back(std::make_pair(std::string(), value));
        }
        t.put_child("pings", pings);
    }
    // An empty prefix puts the details beside "pings", whereas ThroughputStats nests them under
    // "latency".
    LatencyDetailsStats::toJson(t, std::string());
    return t;
}

ThroughputStats::ThroughputStats(const std::shared_ptr<IThreadFactory>& threadFactory)
    : m_connections(std::make_shared<AggregateConnectionStats>(threadFactory))
{
}

std::shared_ptr<ConnectionStats> ThroughputStats::createConnection()
{
    return m_connections->createConnection();
}

ptree ThroughputStats::toJson() const
{
    // ThroughputStats has no lock of its own; it writes whatever its parts hold at this moment.
    ptree t;
    m_connections->writeJson(t);
    if (hasCpuUsage()) {
        t.put_child("cpuMetrics", cpuMetricsJson());
    }
    LatencyDetailsStats::toJson(t, "latency");
    return t;
}

bool ThroughputStats::hasNewServers() const
{
    return m_connections->hasNewServers();
}

void ThroughputStats::setNewServers(bool value)
{
    m_connections->setNewServers(value);
}

std::vector<Server> ThroughputStats::servers() const
{
    return m_connections->servers();
}

}  // namespace Tavro::EngineStats
