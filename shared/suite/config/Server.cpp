/*
 * Builds Server values, either directly from address parts or from one element of the
 * configuration's servers list, and prints them for logs. The configuration constructor reads each
 * field with readOptional and its own fallback. It takes the address from "host" when that key is
 * present and not null, and otherwise from "hostname" and "port". Both routes fall back to port
 * 8080.
 */
#include "config/Server.h"

#include "config/HostPort.h"

namespace Tavro {

namespace {

constexpr uint16_t kDefaultPort = 8080;

// Port text beside "hostname": optional sign, then digits only; a minus negates modulo 65536.
uint16_t readPortText(const std::string& text)
{
    std::string::size_type start = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        start = 1;
    }
    if (start == text.size() || text.find_first_not_of("0123456789", start) != std::string::npos) {
        return kDefaultPort;
    }
    // parseValue rejects anything above 65535, so "70000" keeps 8080.
    const std::optional<uint16_t> value = Config::parseValue<uint16_t>(text.substr(start));
    if (!value) {
        return kDefaultPort;
    }
    // The minus wraps like unsigned arithmetic: "-1" gives 65535 and "-0" gives 0.
    return negative ? static_cast<uint16_t>(-static_cast<uint32_t>(*value)) : *value;
}

}  // namespace

Server::Server(const std::string& url, const std::string& host, uint16_t port)
    : port(port), url(url), host(host)
{
}

Server::Server(int32_t id, const std::string& url, const std::string& host, uint16_t port)
    : port(port), id(id), url(url), host(host)
{
}

Server::Server(const Config::Tree& element, bool isIPv6Enabled)
{
    using Config::readOptional;
    const Config::OptionalNode node(element);

    ipv6Disabled = !isIPv6Enabled;
    port = kDefaultPort;
    id = readOptional<int32_t>("id", node, -1);
    url = readOptional<std::string>("url", node, "");
    name = readOptional<std::string>("name", node, "");
    sponsor = readOptional<std::string>("sponsor", node, "");
    country = readOptional<std::string>("country", node, "");
    rank = readOptional<int32_t>("rank", node, 0);
    lat = readOptional<float>("lat", node, 0.0f);
    lon = readOptional<float>("lon", node, 0.0f);
    isSponsored = readOptional<bool>("sponsored", node, false);
    // The field is int64_t but is read as int32_t, so text outside the int32_t range keeps 0.
    sponsorAdjustment = readOptional<int32_t>("adjustment", node, 0);

    if (Config::hasKey(node, "host")) {
        const HostPort split = splitHostPort(readOptional<std::string>("host", node, ""), kDefaultPort, ':');
        host = split.host;
        // split.port is int32_t and the cast keeps its low 16 bits, so "h:70000" gives 4464 and
        // "h:-1" gives 65535.
        port = static_cast<uint16_t>(split.port);
    } else {
        host = readOptional<std::string>("hostname", node, "");
        // A missing port key uses the text "8080", which readPortText parses to the same default.
        port = readPortText(readOptional<std::string>("port", node, "8080"));
    }
}

std::ostream& operator<<(std::ostream& stream, const Server& server)
{
    return stream << " id: " << server.id << "port: " << server.port << " url: " << server.url
                  << " host: " << server.host << " name: " << server.name << " sponsor: " << server.sponsor
                  << " country: " << server.country << " rank: " << server.rank << " lat: " << server.lat
                  << " lon: " << server.lon << " isSponsored: " << (server.isSponsored ? 1 : 0)
                  << " sponsorAdjustment: " << server.sponsorAdjustment;
}

}  // namespace Tavro
