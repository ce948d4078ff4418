/*
 * Splits a server URL into scheme, host, port, directory path and file with one regular
 * expression. Before matching it refuses over-long input and drops any query. Every failure
 * returns empty texts and the caller's default port.
 */
#include "config/UrlParts.h"

#include "config/ReadOptional.h"

#include <boost/regex.hpp>

#include <algorithm>

namespace Tavro {

namespace {

// These texts end up in a hand-written HTTP request line.
bool isUnsafeForRequestLine(const std::string& text)
{
    // Any byte at or below 0x20 (space and the control characters) or equal to DEL counts as
    // unsafe.
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

}  // namespace

UrlParts parseUrl(const std::string& url, int32_t defaultPort)
{
    // Allocated once and never destroyed: exit() may run while a stage thread parses a URL.
    static const boost::regex& pattern =
        *new boost::regex(R"(^([a-zA-Z]+):\/\/([^\/:]+)[:]?(\d*)((?:[^\/]*\/)+)(.*)$)", boost::regex::perl);
    UrlParts parts;
    parts.port = defaultPort;
    if (url.size() > kMaxUrlLength) {
        return parts;
    }

    // Everything from the first '?' onward is dropped, so the query never reaches the pattern or
    // baseUrl.
    const std::string working = url.substr(0, url.find('?'));
    boost::smatch match;
    bool matched = false;
    try {
        // A regex engine exception, such as one for matching that gets too complex, is treated as
        // no match.
        matched = boost::regex_match(working, match, pattern);
    } catch (const std::exception&) {
        matched = false;
    }
    if (!matched) {
        return parts;
    }
    const std::string host = match[2].str();
    const std::string path = match[4].str();
    if (isUnsafeForRequestLine(host) || isUnsafeForRequestLine(path)) {
        return parts;
    }
    parts.scheme = match[1].str();
    parts.host = host;
    // An unusable port group gives 80, not defaultPort; defaultPort only survives when the parse
    // fails as a whole.
    parts.port = Config::parseValue<int32_t>(match[3].str()).value_or(80);
    parts.path = path;
    parts.file = match[5].str();
    parts.baseUrl = working.substr(0, working.size() - parts.file.size());
    return parts;
}

}  // namespace Tavro
