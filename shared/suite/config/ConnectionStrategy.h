#pragma once

#include "config/ConnectionScope.h"
#include "config/ReadOptional.h"

#include <cstdint>
#include <map>
#include <memory>

namespace Tavro::Config {

enum class ConnectionStrategyKind : int32_t {
    Lookup = 0,
    SingleServer = 1,
    RoundRobin = 2,
    SameServer = 3,
};

// How a stage picks the server of a connection; one per connection scope.
class ConnectionStrategy {
public:
    explicit ConnectionStrategy(ConnectionStrategyKind kind) : kind(kind) {}
    virtual ~ConnectionStrategy() = default;

    ConnectionStrategyKind kind;
};

// Use whatever strategy is configured for another scope.
class LookupConnectionStrategy : public ConnectionStrategy {
public:
    explicit LookupConnectionStrategy(ConnectionScope scope)
        : ConnectionStrategy(ConnectionStrategyKind::Lookup), scope(scope)
    {
    }

    ConnectionScope scope;
};

class SingleServerConnectionStrategy : public ConnectionStrategy {
public:
    SingleServerConnectionStrategy() : ConnectionStrategy(ConnectionStrategyKind::SingleServer) {}
};

class RoundRobinConnectionStrategy : public ConnectionStrategy {
public:
    RoundRobinConnectionStrategy(uint8_t numServers, uint8_t skip)
        : ConnectionStrategy(ConnectionStrategyKind::RoundRobin), numServers(numServers), skip(skip)
    {
    }

    uint8_t numServers;
    uint8_t skip;
};

class SameServerConnectionStrategy : public ConnectionStrategy {
public:
    SameServerConnectionStrategy() : ConnectionStrategy(ConnectionStrategyKind::SameServer) {}
};

using ConnectionStrategies = std::map<ConnectionScope, std::shared_ptr<ConnectionStrategy>>;

// Every scope mapped to one shared single-server strategy.
ConnectionStrategies defaultConnectionStrategies();

// Reads one entry of "connectionStrategies"; throws std::logic_error on an invalid entry.
std::shared_ptr<ConnectionStrategy> readConnectionStrategy(ConnectionScope scope, const Tree& entry);

// Reads the "connectionStrategies" block into the map: scopes it names are replaced, the others
// keep what they had. Throws std::logic_error on an invalid scope, an invalid entry, or lookups
// that lead back to where they started.
void readConnectionStrategies(const OptionalNode& node, ConnectionStrategies& strategies);

}  // namespace Tavro::Config
