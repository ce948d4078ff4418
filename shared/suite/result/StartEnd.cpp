#include "result/StartEnd.h"

namespace Tavro::Result {

boost::property_tree::ptree StartEnd::toJson() const
{
    boost::property_tree::ptree t;
    if (!interfaceInfo.internalIp.empty()) {
        t.put("network.deviceIpAddress", interfaceInfo.internalIp);
    }
    if (!interfaceInfo.name.empty()) {
        t.put("connectivity.isVPN", interfaceInfo.isVpn());
        t.put("network.interface", interfaceInfo.name);
    }
    if (!interfaceInfo.macAddr.empty()) {
        t.put("network.macAddress", interfaceInfo.macAddr);
    }
    if (!interfaceInfo.externalIp.empty()) {
        t.put("network.externalIpAddress", interfaceInfo.externalIp);
    }
    return t;
}

}  // namespace Tavro::Result
