#pragma once

#include "config/PingDetails.h"
#include "config/Server.h"
#include "platform/text/JsonSerializable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

// The ranked outcome of server selection: candidates best first, with their latency results.
class ServerSelectionResult : public JsonSerializable {
public:
    ServerSelectionResult() = default;
    ServerSelectionResult(const ServerSelectionResult&) = default;
    ServerSelectionResult(ServerSelectionResult&&) = default;
    ServerSelectionResult& operator=(const ServerSelectionResult&) = default;
    ServerSelectionResult& operator=(ServerSelectionResult&&) = default;
    ~ServerSelectionResult() override = default;

    bool hasServers() const { return !servers.empty(); }

    boost::property_tree::ptree toJson() const override;
    // {"serverSelection": toJson()} as JSON text.
    std::string toJsonText() const;

    std::vector<Server> servers;
    std::vector<PingDetails> pings;
    std::string timestamp;
    int64_t elapsed = 0;  // ms
};

}  // namespace Tavro
