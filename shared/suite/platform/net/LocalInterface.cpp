/*
 * Tests interface names for tunnel markers and compares interfaces by local address and name.
 */
#include "platform/net/LocalInterface.h"

namespace Tavro {

bool LocalInterface::isVpn() const
{
    // This is a substring match, so "utun0" or "ppp1" both count.
    for (const char* marker : {"tun", "ppp", "tap", "ipsec"}) {
        if (name.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool LocalInterface::operator==(const LocalInterface& other) const
{
    return internalIp == other.internalIp && name == other.name;
}

bool LocalInterface::operator!=(const LocalInterface& other) const
{
    return !(*this == other);
}

}  // namespace Tavro
