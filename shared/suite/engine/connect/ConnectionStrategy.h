#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/ConnectionScope.h"
#include "config/Server.h"
#include "config/Stage.h"
#include "engine/connect/ConnectionChoice.h"
#include "platform/threads/ILock.h"
#include "platform/threads/IThreadFactory.h"

namespace Tavro {

// Decides which server each new connection of a stage goes to. The stage-instance threads of a
// stage share one strategy through their resolver, so every choice is made under m_lock.
class ConnectionStrategy {
public:
    ConnectionStrategy(const std::vector<Server>& servers, std::shared_ptr<ILock> lock);
    ConnectionStrategy(const Server& server, std::shared_ptr<ILock> lock);
    virtual ~ConnectionStrategy();

    ConnectionStrategy(const ConnectionStrategy&) = delete;
    ConnectionStrategy& operator=(const ConnectionStrategy&) = delete;

    // The server for a new connection.
    virtual ConnectionChoice nextServer() = 0;
    // The server for the replacement of a connection that went to `previous`.
    virtual ConnectionChoice reconnect(const Server& previous) = 0;

    // Replace the list; a round-robin cursor keeps its position.
    void setServers(const std::vector<Server>& servers);
    void setServer(const Server& server);

protected:
    std::vector<Server> m_servers;
    std::shared_ptr<ILock> m_lock;
};

// Cycles a cursor over the window [offset, offset + window size) of the server list. A window that
// reaches past the end of the list hands out the last server for every position beyond it; a
// window of one at offset 0 is the single-server kind.
class RoundRobinConnectionStrategy : public ConnectionStrategy {
public:
    // A window size of 0 would divide by zero when the cursor advances; it counts as 1.
    RoundRobinConnectionStrategy(const std::vector<Server>& servers, std::shared_ptr<ILock> lock,
                                 uint8_t windowSize, uint8_t windowOffset);
    RoundRobinConnectionStrategy(const Server& server, std::shared_ptr<ILock> lock, uint8_t windowSize,
                                 uint8_t windowOffset);

    // Code 14 "No servers" for an empty list (the cursor stays); otherwise the server under the
    // cursor, which then advances.
    ConnectionChoice nextServer() override;
    // Ignores `previous`: the same as nextServer, on the same cursor.
    ConnectionChoice reconnect(const Server& previous) override;

private:
    uint8_t m_windowSize;
    uint8_t m_windowOffset;
    uint8_t m_cursor;
};

// Sends a replacement connection back to the server of the connection it replaces; it has no
// answer for a new connection. Keeps no mutable state and takes no lock.
class SameServerConnectionStrategy : public ConnectionStrategy {
public:
    SameServerConnectionStrategy(const std::vector<Server>& servers, std::shared_ptr<ILock> lock);

    // Always refuses with code 17.
    ConnectionChoice nextServer() override;
    ConnectionChoice reconnect(const Server& previous) override;
};

// The strategy that a stage configuration names for a scope, over `servers`, with a new lock from
// the thread factory (no lock without one). A lookup entry builds the strategy of the scope it
// names, as a separate object with its own cursor. Throws std::logic_error "No connection strategy
// defined for scope <name>" when the scope, or the target of a lookup, has no entry, and when a
// chain of lookups returns to a scope it already passed.
std::shared_ptr<ConnectionStrategy> createConnectionStrategy(
    const Config::Stage& stage, Config::ConnectionScope scope, const std::vector<Server>& servers,
    const std::shared_ptr<IThreadFactory>& threadFactory);

}  // namespace Tavro
