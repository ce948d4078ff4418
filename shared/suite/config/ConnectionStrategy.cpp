/*
 * Reads the connection strategy of each scope from a configuration tree, starting from defaults in
 * which all three scopes share one single-server strategy. A scope's entry either points with
 * "use" to another scope or names a type. readConnectionStrategies replaces the named scopes'
 * entries first and then walks each lookup chain to reject cycles. Because of that order, the map
 * may already be changed when a std::logic_error leaves.
 */
#include "config/ConnectionStrategy.h"

#include "config/ValueMending.h"

#include <set>
#include <stdexcept>
#include <string>

namespace Tavro::Config {

ConnectionStrategies defaultConnectionStrategies()
{
    const auto single = std::make_shared<SingleServerConnectionStrategy>();
    return {
        {ConnectionScope::Initial, single},
        {ConnectionScope::Scaled, single},
        {ConnectionScope::Reconnect, single},
    };
}

std::shared_ptr<ConnectionStrategy> readConnectionStrategy(ConnectionScope scope, const Tree& entry)
{
    const OptionalNode node(entry);
    const std::string scopeName = connectionScopeName(scope);

    // "use" takes precedence: when it is present, any "type" in the same entry is ignored.
    if (hasKey(node, "use")) {
        const std::string target = readOptional<std::string>("use", node, "");
        const std::optional<ConnectionScope> targetScope = parseConnectionScope(target);
        if (!targetScope) {
            throw std::logic_error("Connection strategy '" + scopeName + "': invalid scope '" + target + "'");
        }
        return std::make_shared<LookupConnectionStrategy>(*targetScope);
    }
    if (!hasKey(node, "type")) {
        throw std::logic_error("Connection strategy '" + scopeName + "': no type provided");
    }
    const std::string type = readOptional<std::string>("type", node, "");
    if (type == "single-server") {
        return std::make_shared<SingleServerConnectionStrategy>();
    }
    if (type == "round-robin") {
        const int32_t skip = readOptional<int32_t>("skip", node, 0);
        const int32_t numServers = readOptional<int32_t>("numServers", node, 10);
        // numServers is narrowed to 8 bits before the check, so 256 becomes 0 and is mended to 1,
        // while 300 becomes 44.
        auto window = static_cast<uint8_t>(numServers);
        if (window == 0) {
            // The round-robin cursor divides by its window.
            warnMendedValue("connectionStrategies." + scopeName + ".numServers", std::to_string(numServers),
                            "1");
            window = 1;
        }
        return std::make_shared<RoundRobinConnectionStrategy>(window, static_cast<uint8_t>(skip));
    }
    if (type == "same-server") {
        if (scope != ConnectionScope::Reconnect) {
            throw std::logic_error("Connection strategy 'same-server' is only valid for the reconnect scope");
        }
        return std::make_shared<SameServerConnectionStrategy>();
    }
    throw std::logic_error("Connection strategy '" + scopeName + "': invalid type '" + type + "'");
}

void readConnectionStrategies(const OptionalNode& node, ConnectionStrategies& strategies)
{
    // An absent block leaves the map exactly as given.
    if (!node) {
        return;
    }
    for (const auto& [key, entry] : *node) {
        const std::optional<ConnectionScope> scope = parseConnectionScope(key);
        if (!scope) {
            throw std::logic_error("connectionStrategies: invalid scope '" + key + "'");
        }
        // Each named scope is replaced whole, and scopes not named keep their entry, so a lookup
        // may target a default.
        strategies[*scope] = readConnectionStrategy(*scope, entry);
    }

    // A lookup chain that returns to a scope it already passed would never reach a strategy.
    for (const auto& [start, strategy] : strategies) {
        // For example, if initial uses scaled and scaled uses initial, then starting at initial
        // gives visited {initial}. Scaled is inserted next, and initial then fails to insert, so
        // the reader throws.
        std::set<ConnectionScope> visited{start};
        std::shared_ptr<ConnectionStrategy> current = strategy;
        while (current && current->kind == ConnectionStrategyKind::Lookup) {
            // The kind check above makes this downcast to LookupConnectionStrategy match the
            // object's real type.
            const ConnectionScope next = static_cast<const LookupConnectionStrategy&>(*current).scope;
            if (!visited.insert(next).second) {
                throw std::logic_error("Connection strategy '" + connectionScopeName(start) +
                                       "': lookup leads back to '" + connectionScopeName(next) + "'");
            }
            const auto found = strategies.find(next);
            // A lookup to a scope that is absent from the map ends the walk without an error.
            current = found == strategies.end() ? nullptr : found->second;
        }
    }
}

}  // namespace Tavro::Config
