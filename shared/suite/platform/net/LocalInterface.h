#pragma once

#include <string>

namespace Tavro {

// The local end of a connection.
struct LocalInterface {
    std::string internalIp;  // numeric local address
    std::string name;        // interface name
    std::string macAddr;     // "XX:XX:XX:XX:XX:XX", upper-case hex

    // Tunnel-like interface names.
    bool isVpn() const;

    // The hardware address takes no part in the comparison.
    bool operator==(const LocalInterface& other) const;
    bool operator!=(const LocalInterface& other) const;
};

}  // namespace Tavro
