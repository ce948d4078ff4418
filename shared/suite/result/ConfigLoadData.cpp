/*
 * Serialises the loaded configuration into a property tree whose dotted paths nest, so server.id
 * and server.dns.ip share one server node. Text fields go through CLI::putJsonText and the others
 * through put.
 */
#include "result/ConfigLoadData.h"

#include "platform/host/Terminal.h"
#include "platform/text/JsonHelpers.h"

namespace Tavro::Result {

boost::property_tree::ptree ConfigLoadData::toJson() const
{
    boost::property_tree::ptree t;
    t.put("server.id", serverId);
    CLI::putJsonText(t, "server.selectionMethod", selectionMethod);
    CLI::putJsonText(t, "server.dns.ip", serverIp);
    CLI::putJsonText(t, "testMethod", testMethod);
    CLI::putJsonText(t, "isp", isp);
    CLI::putJsonText(t, "configurationKey", configurationKey);
    t.put("retrievedAt", retrievedAt);
    t.put("download.startConns", downloadStartConns);
    t.put("upload.startConns", uploadStartConns);
    // The value reflects whether the terminal is interactive at the moment toJson runs.
    CLI::putJsonText(t, "initiation", CLI::isInteractive() ? "user" : "background");
    return t;
}

}  // namespace Tavro::Result
