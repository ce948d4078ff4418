/*
 * Picks servers for new connections and for reconnections. The base class keeps the server list,
 * replaced under its lock by setServers and setServer. Round robin walks a cursor over a window of
 * that list; same-server only repeats the previous server on reconnect. createConnectionStrategy
 * follows a stage's per-scope configuration, through lookup entries, to the strategy it builds.
 */
#include "engine/connect/ConnectionStrategy.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/threads/ScopedLock.h"

namespace Tavro {

ConnectionStrategy::ConnectionStrategy(const std::vector<Server>& servers, std::shared_ptr<ILock> lock)
    : m_servers(servers), m_lock(std::move(lock))
{
}

ConnectionStrategy::ConnectionStrategy(const Server& server, std::shared_ptr<ILock> lock)
    : m_servers{server}, m_lock(std::move(lock))
{
}

ConnectionStrategy::~ConnectionStrategy() = default;

void ConnectionStrategy::setServers(const std::vector<Server>& servers)
{
    ScopedLock guard(m_lock);
    m_servers = servers;
}

void ConnectionStrategy::setServer(const Server& server)
{
    ScopedLock guard(m_lock);
    m_servers = {server};
}

// A window size of 0 is taken as 1, so the modulo in nextServer never divides by zero; the cursor
// starts at the offset.
RoundRobinConnectionStrategy::RoundRobinConnectionStrategy(const std::vector<Server>& servers,
                                                           std::shared_ptr<ILock> lock, uint8_t windowSize,
                                                           uint8_t windowOffset)
    : ConnectionStrategy(servers, std::move(lock)),
      m_windowSize(std::max<uint8_t>(windowSize, 1)),
      m_windowOffset(windowOffset),
      m_cursor(windowOffset)
{
}

RoundRobinConnectionStrategy::RoundRobinConnectionStrategy(const Server& server, std::shared_ptr<ILock> lock,
                                                           uint8_t windowSize, uint8_t windowOffset)
    : ConnectionStrategy(server, std::move(lock)),
      m_windowSize(std::max<uint8_t>(windowSize, 1)),
      m_windowOffset(windowOffset),
      m_cursor(windowOffset)
{
}

ConnectionChoice RoundRobinConnectionStrategy::nextServer()
{
    ScopedLock guard(m_lock);
    if (m_servers.empty()) {
        return ConnectionChoice(false, Server(), Error(ErrorCode::NoServers, "No servers"));
    }
    const auto count = static_cast<int32_t>(m_servers.size());
    const int32_t cursor = m_cursor;
    // A cursor beyond the list picks the last server, e.g. with 3 servers a cursor of 3 or 5 gives
    // index 2.
    const std::size_t index = static_cast<std::size_t>(std::min(cursor, count - 1));

    // Signed arithmetic kept in 8 bits, as the cursor is stored. The cursor may also stop on the
    // position just past the list, which hands out the last server once more.
    const int32_t offset = m_windowOffset;
    // The cursor steps through [offset, offset + window) and wraps: with 3 servers, window 3 and
    // offset 0 the cursors run 0, 1, 2, then (2 + 1) % 3 gives 0 again.
    const auto advanced =
        static_cast<uint8_t>(offset + (cursor + 1 - offset) % static_cast<int32_t>(m_windowSize));
    // Window 4, offset 0, 3 servers: cursor 3 is kept (3 is not above 3), so the servers run 0, 1,
    // 2, 2. With window 5 the next step gives 4 > 3, so the cursor returns to the offset.
    m_cursor = advanced > count ? m_windowOffset : advanced;

    // The choice holds a copy, so a later setServers does not change a server already handed out.
    return ConnectionChoice(true, m_servers[index], Error());
}

ConnectionChoice RoundRobinConnectionStrategy::reconnect(const Server&)
{
    // The previous server is ignored: a reconnect takes the next cursor position like a new
    // connection.
    return nextServer();
}

SameServerConnectionStrategy::SameServerConnectionStrategy(const std::vector<Server>& servers,
                                                           std::shared_ptr<ILock> lock)
    : ConnectionStrategy(servers, std::move(lock))
{
}

ConnectionChoice SameServerConnectionStrategy::nextServer()
{
    // Every new connection is refused with NotSupported, so a stage that uses it for first
    // connections gets no server.
    return ConnectionChoice(
        false, Server(),
        Error(ErrorCode::NotSupported, "SameServerConnectionStrategy may only be used to reconnect"));
}

ConnectionChoice SameServerConnectionStrategy::reconnect(const Server& previous)
{
    // Hands back the previous server whatever the list holds; neither method takes the lock or
    // reads the list.
    return ConnectionChoice(true, previous, Error());
}

std::shared_ptr<ConnectionStrategy> createConnectionStrategy(
    const Config::Stage& stage, Config::ConnectionScope scope, const std::vector<Server>& servers,
    const std::shared_ptr<IThreadFactory>& threadFactory)
{
    // Records each scope already reached, so a lookup chain that comes back to one of them throws
    // instead of looping forever.
    std::set<Config::ConnectionScope> visited;
    Config::ConnectionScope current = scope;
    while (true) {
        const auto found = stage.connectionStrategies.find(current);
        // A missing scope or an empty entry throws a logic_error, also when it is reached through
        // a lookup.
        if (found == stage.connectionStrategies.end() || !found->second) {
            throw std::logic_error("No connection strategy defined for scope " +
                                   Config::connectionScopeName(current));
        }
        visited.insert(current);
        const Config::ConnectionStrategy& entry = *found->second;
        // Each strategy built gets its own lock at the ConnectionChoice level; without a thread
        // factory the lock is empty.
        std::shared_ptr<ILock> lock =
            threadFactory ? threadFactory->createLock(LockLevel::ConnectionChoice) : nullptr;
        switch (entry.kind) {
            case Config::ConnectionStrategyKind::SingleServer:
                // Window 1 and offset 0: every choice is the first server of the list.
                return std::make_shared<RoundRobinConnectionStrategy>(servers, lock, 1, 0);
            case Config::ConnectionStrategyKind::RoundRobin: {
                const auto& roundRobin = static_cast<const Config::RoundRobinConnectionStrategy&>(entry);
                // The configured server count becomes the window and skip becomes the starting
                // offset.
                return std::make_shared<RoundRobinConnectionStrategy>(servers, lock, roundRobin.numServers,
                                                                      roundRobin.skip);
            }
            case Config::ConnectionStrategyKind::SameServer:
                return std::make_shared<SameServerConnectionStrategy>(servers, lock);
            case Config::ConnectionStrategyKind::Lookup:
                break;
        }
        // Any kind the switch does not handle is reported as undefined rather than followed.
        if (entry.kind != Config::ConnectionStrategyKind::Lookup) {
            throw std::logic_error("No connection strategy defined for scope " +
                                   Config::connectionScopeName(current));
        }
        // E.g. scope A looks up B, which looks up A: at B, A is already in visited, so it throws;
        // a scope that looks up itself throws at once.
        const Config::ConnectionScope target =
            static_cast<const Config::LookupConnectionStrategy&>(entry).scope;
        if (visited.count(target) != 0) {
            // The configuration loader rejects such chains; a stage built in code may still hold one.
            throw std::logic_error("Connection strategy '" + Config::connectionScopeName(current) +
                                   "': lookup leads back to '" + Config::connectionScopeName(target) + "'");
        }
        current = target;
    }
}

}  // namespace Tavro
