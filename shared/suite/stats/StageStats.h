#pragma once

#include <memory>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "config/Server.h"
#include "platform/text/JsonSerializable.h"
#include "stats/CpuStageStats.h"
#include "stats/LatencyDetailsStats.h"

namespace Tavro {
class ILock;
class IThreadFactory;
}  // namespace Tavro

namespace Tavro::EngineStats {

class AggregateConnectionStats;
class ConnectionStats;

// The detailed statistics of one stage of a suite.
class StageStats : public JsonSerializable, public CpuStageStats, public LatencyDetailsStats {
public:
    ~StageStats() override = default;

    boost::property_tree::ptree toJson() const override = 0;
    virtual bool hasNewServers() const = 0;
    virtual void setNewServers(bool value) = 0;
    virtual std::vector<Server> servers() const = 0;
};

// Statistics of the idle-latency stage: its ping times and the latency details.
class LatencyStats : public StageStats {
public:
    explicit LatencyStats(const std::shared_ptr<IThreadFactory>& threadFactory);
    ~LatencyStats() override = default;

    void addPing(double milliseconds);

    // "pings" (left out when there are none) and the "tcp"/"udp" details at the top level.
    boost::property_tree::ptree toJson() const override;
    bool hasNewServers() const override { return false; }
    void setNewServers(bool) override {}
    std::vector<Server> servers() const override { return {}; }

private:
    std::shared_ptr<ILock> m_lock;
    std::vector<double> m_pings;
};

// Statistics of a transfer stage: its connections, CPU samples and latency details.
class ThroughputStats : public StageStats {
public:
    explicit ThroughputStats(const std::shared_ptr<IThreadFactory>& threadFactory);
    ~ThroughputStats() override = default;

    std::shared_ptr<ConnectionStats> createConnection();
    std::shared_ptr<AggregateConnectionStats> connectionStats() const { return m_connections; }

    // "servers", "connections", "cpuMetrics" when sampled, then the details under "latency".
    boost::property_tree::ptree toJson() const override;
    bool hasNewServers() const override;
    void setNewServers(bool value) override;
    std::vector<Server> servers() const override;

private:
    std::shared_ptr<AggregateConnectionStats> m_connections;
};

}  // namespace Tavro::EngineStats
