/*
 * Owns the connection records of one stage and the distinct servers they reported, all under one
 * aggregate-level lock. createConnection hands each new record a weak pointer back to this object
 * and its own connection-level lock. Each record then calls addServer as it samples. writeJson
 * works on a copy of the connection list, so each connection's lock is taken without this lock
 * held. It sums bytes per server id from the closed connections.
 */
#include "stats/AggregateConnectionStats.h"

#include "platform/text/JsonHelpers.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/threads/ScopedLock.h"
#include "stats/ConnectionStats.h"

namespace Tavro::EngineStats {

using boost::property_tree::ptree;

AggregateConnectionStats::AggregateConnectionStats(std::shared_ptr<IThreadFactory> threadFactory)
    : m_lock(threadFactory->createLock(LockLevel::AggregateStatistics)),
      m_threadFactory(std::move(threadFactory))
{
}

std::shared_ptr<ConnectionStats> AggregateConnectionStats::createConnection()
{
    // shared_from_this is taken before locking. The weak pointer lets a connection reach this
    // record without an ownership cycle with m_connections.
    std::weak_ptr<AggregateConnectionStats> self = shared_from_this();
    ScopedLock guard(m_lock);
    auto connection =
        std::make_shared<ConnectionStats>(self, ConnectionStats::kSampleIntervalMicros,
                                          m_threadFactory->createLock(LockLevel::ConnectionStatistics));
    m_connections.push_back(connection);
    return connection;
}

void AggregateConnectionStats::addServer(const Server& server)
{
    ScopedLock guard(m_lock);
    // A repeated id keeps the first Server stored and does not raise the flag again.
    if (m_servers.find(server.id) == m_servers.end()) {
        m_servers.emplace(server.id, server);
        m_newServers.store(true);
    }
}

std::vector<Server> AggregateConnectionStats::servers() const
{
    ScopedLock guard(m_lock);
    std::vector<Server> result;
    result.reserve(m_servers.size());
    for (const auto& entry : m_servers) {
        result.push_back(entry.second);
    }
    return result;
}

std::deque<std::shared_ptr<ConnectionStats>> AggregateConnectionStats::connections() const
{
    ScopedLock guard(m_lock);
    // Returns a copy so that callers iterate without holding the lock.
    return m_connections;
}

bool AggregateConnectionStats::isEmpty() const
{
    ScopedLock guard(m_lock);
    return m_connections.empty();
}

void AggregateConnectionStats::writeJson(ptree& target) const
{
    struct ServerTotal {
        Server server;
        int64_t bytes = 0;
    };
    // Copied first so that no connection lock is taken while this record's lock is held.
    const std::deque<std::shared_ptr<ConnectionStats>> all = connections();
    std::map<int, ServerTotal> totals;
    ptree connectionArray;
    for (const auto& connection : all) {
        // A closedAt of 0 marks a connection that is still open.
        if (connection->closedAt() == 0) {
            continue;
        }
        ptree json = connection->toJson();
        // The "bytes" value is the connection's totalBytes, pending bytes included.
        const auto bytes = json.get<int64_t>("bytes", 0);
        if (bytes <= 0) {
            continue;
        }
        connectionArray.push_back(std::make_pair(std::string(), json));
        const Server server = connection->server();
        // Totals are keyed by id, so servers come out in ascending id order. The stored Server is
        // the last copy seen for that id.
        ServerTotal& total = totals[server.id];
        total.server = server;
        total.bytes += bytes;
    }
    ptree serverArray;
    for (const auto& entry : totals) {
        ptree s;
        s.put("id", entry.second.server.id);
        CLI::putJsonText(s, "hostname", entry.second.server.host);
        s.put("port", entry.second.server.port);
        s.put("bytes", entry.second.bytes);
        serverArray.push_back(std::make_pair(std::string(), s));
    }
    if (!serverArray.empty()) {
        target.put_child("servers", serverArray);
    }
    if (!connectionArray.empty()) {
        target.put_child("connections", connectionArray);
    }
}

ptree AggregateConnectionStats::toJson() const
{
    ptree t;
    writeJson(t);
    return t;
}

}  // namespace Tavro::EngineStats
