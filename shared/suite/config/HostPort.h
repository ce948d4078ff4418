#pragma once

#include <cstdint>
#include <string>

namespace Tavro {

// A host text of the form name:port, split.
struct HostPort {
    std::string host;
    int32_t port = 0;
};

// Splits "name:port" at the separator. A missing, empty or non-numeric port part keeps the
// default port; nothing is ever thrown.
HostPort splitHostPort(const std::string& text, int32_t defaultPort, char separator = ':');

}  // namespace Tavro
