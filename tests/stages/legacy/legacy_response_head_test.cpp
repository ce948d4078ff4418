/*
 * Checks the small parsers used to read an HTTP response head. They cover the strict 200
 * status-line test, header lookup by name in any letter case with a trimmed value, a
 * Content-Length that must be one whole positive number, and the test for a Connection value that
 * asks to close.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "stages/legacy/LegacyResponseHead.h"

namespace {

using Tavro::Http::asksToClose;
using Tavro::Http::headerValue;
using Tavro::Http::isOkStatusLine;
using Tavro::Http::parseContentLength;

TEST(LegacyResponseHead, OnlyAStatusOf200IsOk)
{
    // Only "HTTP/1.x" followed by exactly the code 200 passes. Two-digit and four-digit codes,
    // "HTTP/2", text that merely contains 200, and an empty line all fail.
    const std::pair<const char*, bool> cases[] = {
        {"HTTP/1.1 200 OK", true},
        {"HTTP/1.0 200", true},
        {"HTTP/1.1 404 Not Found", false},
        {"HTTP/1.1 500 Internal Server Error", false},
        {"HTTP/1.1 2000 OK", false},
        {"HTTP/1.1 20 OK", false},
        {"HTTP/2 200", false},
        {"<html>200</html>", false},
        {"", false},
    };
    for (const auto& [line, ok] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(isOkStatusLine(line), ok);
    }
}

TEST(LegacyResponseHead, HeaderNamesMatchInAnyLetterCase)
{
    // The name must be followed directly by a colon, so "Content-Length-Extra" and "Content-Length
    // 5" match nothing. Spaces and tabs around the value are trimmed.
    const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
        {"Content-Length: 42", "Content-Length", "42"},
        {"content-length:42", "Content-Length", "42"},
        {"CONTENT-LENGTH: \t42  ", "Content-Length", "42"},
        {"connection: Close", "Connection", "Close"},
        {"Content-Length-Extra: 5", "Content-Length", std::nullopt},
        {"Content-Type: image/jpeg", "Content-Length", std::nullopt},
        {"Content-Length 5", "Content-Length", std::nullopt},
    };
    for (const auto& [line, name, value] : cases) {
        SCOPED_TRACE(line);
        const auto found = headerValue(line, name);
        EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, value);
    }
}

TEST(LegacyResponseHead, ContentLengthIsOneWholePositiveNumber)
{
    // 0 means both "zero" and "not valid". INT64_MAX is accepted, while a longer number overflows
    // to 0, as do signs and embedded spaces.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"42", 42},
        {"9223372036854775807", INT64_MAX},
        {"0", 0},
        {"-5", 0},
        {"+5", 0},
        {"12abc", 0},  // a scan for a number would take the 12
        {"4 2", 0},
        {"", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& [value, length] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parseContentLength(value), length);
    }
}

TEST(LegacyResponseHead, ConnectionCloseInAnyLetterCase)
{
    // "close" counts in any letter case and as any item of a comma-separated list. An empty value
    // does not count.
    EXPECT_TRUE(asksToClose("close"));
    EXPECT_TRUE(asksToClose("CLOSE"));
    EXPECT_TRUE(asksToClose("Keep-Alive, Close"));
    EXPECT_FALSE(asksToClose("keep-alive"));
    EXPECT_FALSE(asksToClose(""));
}

}  // namespace
