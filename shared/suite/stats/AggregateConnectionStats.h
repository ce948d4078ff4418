#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "config/Server.h"
#include "platform/text/JsonSerializable.h"

namespace Tavro {
class ILock;
class IThreadFactory;
}  // namespace Tavro

namespace Tavro::EngineStats {

class ConnectionStats;

// The connections of one transfer stage and the distinct servers they used.
class AggregateConnectionStats : public JsonSerializable,
                                 public std::enable_shared_from_this<AggregateConnectionStats> {
public:
    explicit AggregateConnectionStats(std::shared_ptr<IThreadFactory> threadFactory);
    ~AggregateConnectionStats() override = default;

    // Needs this record to be owned by a shared pointer (throws std::bad_weak_ptr otherwise).
    std::shared_ptr<ConnectionStats> createConnection();

    // Records a server the first time its id is seen and raises the new-server flag.
    void addServer(const Server& server);
    // The distinct servers in ascending id order.
    std::vector<Server> servers() const;
    std::deque<std::shared_ptr<ConnectionStats>> connections() const;
    bool isEmpty() const;

    bool hasNewServers() const { return m_newServers.load(); }
    void setNewServers(bool value) { m_newServers.store(value); }

    // "servers" (per-server byte totals) then "connections"; open connections and connections
    // without bytes do not count. Empty arrays are left out.
    void writeJson(boost::property_tree::ptree& target) const;
    boost::property_tree::ptree toJson() const override;

private:
    std::shared_ptr<ILock> m_lock;
    std::deque<std::shared_ptr<ConnectionStats>> m_connections;
    std::map<int, Server> m_servers;
    std::shared_ptr<IThreadFactory> m_threadFactory;
    std::atomic<bool> m_newServers{false};
};

}  // namespace Tavro::EngineStats
