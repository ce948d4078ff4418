/*
 * Reads the status and header lines of the raw download's response. Every helper works on
 * string_view without copying, and matches letters without regard to case.
 */
#include "stages/legacy/LegacyResponseHead.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace Tavro::Http {

namespace {

// The unsigned char cast keeps tolower defined for bytes above 0x7f.
char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text)
{
    // Only spaces and tabs count as blanks here.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

bool isOkStatusLine(std::string_view line)
{
    constexpr std::string_view kPrefix = "HTTP/1.";
    // At least "HTTP/1." plus a version digit, a blank and three status digits (12 characters)
    // must be present.
    if (line.size() < kPrefix.size() + 5 || line.substr(0, kPrefix.size()) != kPrefix ||
        !std::isdigit(static_cast<unsigned char>(line[kPrefix.size()]))) {
        return false;
    }
    const std::string_view rest = line.substr(kPrefix.size() + 1);
    // "HTTP/1.1 200 OK" and "HTTP/1.0 200" pass; "HTTP/1.1 2000" fails, because the character
    // after "200" is not a blank.
    return rest.substr(0, 4) == " 200" && (rest.size() == 4 || rest[4] == ' ');
}

std::optional<std::string_view> headerValue(std::string_view line, std::string_view name)
{
    // The line splits at its first colon, so a value holding colons stays whole.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), name)) {
        return std::nullopt;
    }
    return trimmed(line.substr(colon + 1));
}

std::int64_t parseContentLength(std::string_view value)
{
    if (value.empty() || !std::isdigit(static_cast<unsigned char>(value.front()))) {
        return 0;
    }
    std::int64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // Any trailing text fails: "12 abc" gives 0, as do overflow and "0".
    if (error != std::errc() || end != value.data() + value.size() || length < 1) {
        return 0;
    }
    return length;
}

bool hasControlCharacters(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool asksToClose(std::string_view value)
{
    constexpr std::string_view kClose = "close";
    // Searches every position, so "keep-alive, Close" is found.
    for (std::size_t i = 0; i + kClose.size() <= value.size(); ++i) {
        if (equalsIgnoringCase(value.substr(i, kClose.size()), kClose)) {
            return true;
        }
    }
    return false;
}

}  // namespace Tavro::Http
