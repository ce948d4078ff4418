#pragma once

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "platform/text/JsonSerializable.h"

namespace Tavro::Result {

// What the run took from its configuration and server choice.
class ConfigLoadData : public JsonSerializable {
public:
    ~ConfigLoadData() override = default;

    // "server", "testMethod", "isp", "configurationKey", "retrievedAt", "download", "upload",
    // "initiation" ("user" when a standard stream is a terminal, else "background").
    boost::property_tree::ptree toJson() const override;

    int32_t serverId = 0;
    std::string isp;
    std::string configurationKey;
    std::string selectionMethod;
    std::string testMethod;
    std::string serverIp;  // the test server's address as resolved for its connections
    int32_t downloadStartConns = 0;
    int32_t uploadStartConns = 0;
    int64_t retrievedAt = 0;  // seconds since the epoch
};

}  // namespace Tavro::Result
