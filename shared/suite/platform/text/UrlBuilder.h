#pragma once

#include <map>
#include <string>

namespace Tavro {

// True when the text begins with http://, https://, ftp:// or ftps:// (or such a line
// follows a line break in it); case-sensitive.
bool isRemoteUrl(const std::string& text);

// Percent-encodes every byte except ASCII letters, digits, "-_.!~*()" and the extra
// safe characters, as "%" and two upper-case hexadecimal digits.
std::string urlEncode(const std::string& text, const std::string& extraSafe = "");

// A base URL (or local file name) and query parameters, joined in ascending key order.
struct UrlBuilder {
    std::string url;
    std::map<std::string, std::string> params;

    explicit UrlBuilder(std::string baseUrl);

    // The base followed by "&key=value" per parameter, keys and values encoded. A remote
    // base without a query gets "?" before its first parameter instead; a local file
    // name keeps "&".
    std::string build() const;
    std::string toString() const;
};

}  // namespace Tavro
