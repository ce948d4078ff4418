/*
 * Turns one snapshot of the interface facts into JSON members, writing each text only when it is
 * not empty.
 */
#include "result/StartEnd.h"

#include "platform/text/JsonHelpers.h"

namespace Tavro::Result {

boost::property_tree::ptree StartEnd::toJson() const
{
    boost::property_tree::ptree t;
    if (!interfaceInfo.internalIp.empty()) {
        CLI::putJsonText(t, "network.deviceIpAddress", interfaceInfo.internalIp);
    }
    if (!interfaceInfo.name.empty()) {
        // The VPN flag is written only when an interface name is known, so it is omitted whenever
        // the name is empty.
        t.put("connectivity.isVPN", interfaceInfo.isVpn());
        CLI::putJsonText(t, "network.interface", interfaceInfo.name);
    }
    if (!interfaceInfo.macAddr.empty()) {
        CLI::putJsonText(t, "network.macAddress", interfaceInfo.macAddr);
    }
    if (!interfaceInfo.externalIp.empty()) {
        CLI::putJsonText(t, "network.externalIpAddress", interfaceInfo.externalIp);
    }
    return t;
}

}  // namespace Tavro::Result
