#pragma once

#include "config/InterfaceInfo.h"
#include "config/Server.h"
#include "platform/errors/Error.h"
#include "platform/text/JsonSerializable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

// The latency result of one candidate server during server selection.
class PingDetails : public JsonSerializable {
public:
    PingDetails() = default;
    PingDetails(const PingDetails&) = default;
    PingDetails(PingDetails&&) = default;
    PingDetails& operator=(const PingDetails&) = default;
    PingDetails& operator=(PingDetails&&) = default;
    ~PingDetails() override = default;

    boost::property_tree::ptree toJson() const override;

    // Ranking: successful candidates first, then the lower latency.
    bool operator<(const PingDetails& other) const;
    bool operator>(const PingDetails& other) const;
    bool operator<=(const PingDetails& other) const;
    bool operator>=(const PingDetails& other) const;

    Server server;
    double latency = 0;  // ms, including the sponsor adjustment
    double jitter = 0;   // ms
    InterfaceInfo interfaceInfo;
    std::string remoteIp;
    std::vector<double> pings;  // ms
    bool success = false;
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    std::string build;
    Error error;
    int32_t transport = 0;  // 0 pings on the control connection, 1 HTTP; not written to JSON
    Error readingError;     // not written to JSON
};

}  // namespace Tavro
