#pragma once

#include "config/ReadOptional.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace Tavro {

// One test server, copied by value wherever it is needed.
class Server {
public:
    Server() = default;
    Server(const std::string& url, const std::string& host, uint16_t port);
    Server(int32_t id, const std::string& url, const std::string& host, uint16_t port);
    // Reads one element of the configuration's "servers" array; never fails.
    Server(const Config::Tree& element, bool isIPv6Enabled);

    bool ipv6Disabled = false;
    uint8_t connectTimeoutSeconds = 3;
    uint8_t maxConnectAttempts = 3;
    uint16_t port = 0;
    int32_t verifyByConnecting = 1;
    int32_t id = -1;
    std::string url;
    std::string host;
    std::string name;
    std::string sponsor;
    std::string country;
    int32_t rank = 0;
    float lat = 0;
    float lon = 0;
    bool isSponsored = false;
    int64_t sponsorAdjustment = 0;
};

std::ostream& operator<<(std::ostream& stream, const Server& server);

}  // namespace Tavro
