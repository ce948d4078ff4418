#include "config/ServerSelectionResult.h"

#include "platform/text/JsonHelpers.h"

namespace Tavro {

boost::property_tree::ptree ServerSelectionResult::toJson() const
{
    boost::property_tree::ptree tree;
    if (!servers.empty()) {
        tree.put("closestServerId", servers.front().id);
    }
    if (!pings.empty()) {
        boost::property_tree::ptree details;
        for (const PingDetails& ping : pings) {
            details.push_back({"", ping.toJson()});
        }
        tree.add_child("closestPingDetails", details);
    }
    tree.put("elapsed", elapsed);
    CLI::putJsonText(tree, "timestamp", timestamp);
    return tree;
}

std::string ServerSelectionResult::toJsonText() const
{
    boost::property_tree::ptree tree;
    tree.add_child("serverSelection", toJson());
    // The ping details mark their texts (addresses, names) to stay strings; the fix-up removes
    // the marks.
    return CLI::fixJsonText(writeJsonText(tree, false));
}

}  // namespace Tavro
