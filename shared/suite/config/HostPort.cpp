/*
 * Splits a host text at the first separator. Only the part before a second separator is taken as
 * the port, and it replaces the default only when it is a complete signed decimal that fits
 * int32_t.
 */
#include "config/HostPort.h"

#include "config/ReadOptional.h"

namespace Tavro {

HostPort splitHostPort(const std::string& text, int32_t defaultPort, char separator)
{
    HostPort result;
    result.port = defaultPort;
    // Empty text gives an empty host and the default port.
    if (text.empty()) {
        return result;
    }
    const std::string::size_type first = text.find(separator);
    result.host = text.substr(0, first);
    if (first == std::string::npos) {
        return result;
    }
    const std::string::size_type portStart = first + 1;
    // Text after a second separator is dropped: "a:81:x" gives host "a" and port 81.
    const std::string::size_type second = text.find(separator, portStart);
    const std::string portText =
        text.substr(portStart, second == std::string::npos ? std::string::npos : second - portStart);
    if (portText.empty()) {
        return result;
    }
    // The whole port part must be one number: optional sign, digits, nothing else.
    const std::string::size_type digits = (portText[0] == '+' || portText[0] == '-') ? 1 : 0;
    // A lone sign fails here because digits then equals the size; "-" keeps the default.
    if (digits == portText.size() || portText.find_first_not_of("0123456789", digits) != std::string::npos) {
        return result;
    }
    if (std::optional<int32_t> port = Config::parseValue<int32_t>(portText)) {
        result.port = *port;
    }
    return result;
}

}  // namespace Tavro
