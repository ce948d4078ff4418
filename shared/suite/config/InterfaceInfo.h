#pragma once

#include "platform/net/LocalInterface.h"

#include <string>

namespace Tavro {

// The local interface of a control connection plus the external address the server saw.
struct InterfaceInfo : LocalInterface {
    std::string externalIp;

    // Compares internal address, interface name and external address; never the MAC address.
    bool operator==(const InterfaceInfo& other) const;
    bool operator!=(const InterfaceInfo& other) const;
};

}  // namespace Tavro
