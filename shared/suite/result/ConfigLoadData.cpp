#include "result/ConfigLoadData.h"

#include "platform/host/Terminal.h"

namespace Tavro::Result {

boost::property_tree::ptree ConfigLoadData::toJson() const
{
    boost::property_tree::ptree t;
    t.put("server.id", serverId);
    t.put("server.selectionMethod", selectionMethod);
    t.put("server.dns.ip", serverIp);
    t.put("testMethod", testMethod);
    t.put("isp", isp);
    t.put("configurationKey", configurationKey);
    t.put("retrievedAt", retrievedAt);
    t.put("download.startConns", downloadStartConns);
    t.put("upload.startConns", uploadStartConns);
    t.put("initiation", CLI::isInteractive() ? "user" : "background");
    return t;
}

}  // namespace Tavro::Result
