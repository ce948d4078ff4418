#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Tavro::Config {

// Which connections of a stage a connection strategy serves.
enum class ConnectionScope : int32_t {
    Initial = 0,    // the stage's first connections
    Scaled = 1,     // connections added by scaling
    Reconnect = 2,  // replacements of failed connections
};

// "initial", "scaled" or "reconnect"; any unknown value reads as "initial".
std::string connectionScopeName(ConnectionScope scope);

// Exact, case-sensitive match of the three names.
std::optional<ConnectionScope> parseConnectionScope(const std::string& text);

}  // namespace Tavro::Config
