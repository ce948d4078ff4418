/*
 * Percent-encodes text and joins a base address with its query parameters, taken in sorted key
 * order, into one URL string.
 */
#include "platform/text/UrlBuilder.h"

#include <utility>

#include <boost/regex.hpp>

namespace Tavro {

namespace {

bool isAsciiAlphanumeric(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isRemoteUrl(const std::string& text)
{
    // Compiled once, on the first call, and reused afterwards.
    static const boost::regex pattern("^(http|ftp)s?://", boost::regex::perl);
    return boost::regex_search(text, pattern);
}

std::string urlEncode(const std::string& text, const std::string& extraSafe)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string safe = extraSafe + "-_.!~*()";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A NUL byte is always encoded, even when extraSafe holds one. A space becomes "%20".
        if (isAsciiAlphanumeric(byte) || (c != '\0' && safe.find(c) != std::string::npos)) {
            encoded += c;
        } else {
            encoded += '%';
            // Upper-case digits: byte 0x2F gives "%2F".
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

UrlBuilder::UrlBuilder(std::string baseUrl) : url(std::move(baseUrl)) {}

std::string UrlBuilder::build() const
{
    std::string text = url;
    // The "?" goes before our own first parameter: an "&" that the base itself holds
    // (in its path) is part of the address and stays.
    const bool query = !params.empty() && isRemoteUrl(url) && url.find('?') == std::string::npos;
    bool first = true;
    for (const auto& [key, value] : params) {
        text += (first && query) ? '?' : '&';
        text += urlEncode(key);
        text += '=';
        text += urlEncode(value);
        first = false;
    }
    return text;
}

std::string UrlBuilder::toString() const
{
    return build();
}

}  // namespace Tavro
