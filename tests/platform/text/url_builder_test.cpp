/*
 * Checks urlEncode, isRemoteUrl and UrlBuilder. UrlBuilder holds a base url and a params map.
 * build() and toString() append the parameters sorted by key, each key and value encoded, and
 * start with '?' or '&' depending on the base, while url itself stays unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/UrlBuilder.h"

TEST(UrlEncode, KeepsUnreservedAndEscapesEverythingElseInUpperCaseHex)
{
    struct Case {
        std::string text;
        std::string encoded;
    };
    // Letters, digits and -_.!~*() pass as they are. Every other byte, zero and non-ASCII bytes
    // included, becomes '%' plus two upper-case hex digits. The second argument lists more
    // characters to keep, and "" keeps none.
    const std::vector<Case> cases = {
        {"AZaz09", "AZaz09"},
        {"-_.!~*()", "-_.!~*()"},
        {"x y", "x%20y"},
        {"a/b", "a%2Fb"},
        {"+=&?#%'", "%2B%3D%26%3F%23%25%27"},
        {"Linux 6.1.0 #1 SMP", "Linux%206.1.0%20%231%20SMP"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("a\0b\n\x7F", 5), "a%00b%0A%7F"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(Tavro::urlEncode(c.text, ""), c.encoded);
    }
    // The default second argument escapes '/' and ':' as well; passing "/:" keeps both of them.
    EXPECT_EQ(Tavro::urlEncode("a/b c:d"), "a%2Fb%20c%3Ad");
    EXPECT_EQ(Tavro::urlEncode("a/b c:d", "/:"), "a/b%20c:d");
}

TEST(IsRemoteUrl, SchemesAtTheStartOfALine)
{
    struct Case {
        std::string text;
        bool remote;
    };
    // Only lower-case http, https, ftp and ftps followed by "://" count, either at the start of
    // the text or at the start of a line after a newline.
    const std::vector<Case> cases = {
        {"https://example.test/api", true},
        {"http://127.0.0.1:8080", true},
        {"ftp://host/file", true},
        {"ftps://host/file", true},
        {"HTTPS://example.test/api", false},
        {"file:///etc/passwd", false},
        {"settings.json", false},
        {"httpss://x", false},
        {"https:/x", false},
        {" https://x", false},
        {"see\nhttps://x", true},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Tavro::isRemoteUrl(c.text), c.remote);
    }
}

TEST(UrlBuilder, JoinsParametersInKeyOrderWithTheRightFirstSeparator)
{
    struct Case {
        std::string base;
        std::vector<std::pair<std::string, std::string>> params;
        std::string expected;
    };
    // The first separator is '&' when the base already has a '?' or is not a remote url; an '&'
    // inside the path does not count. Keys sort byte-wise, so "" comes before "B" and "B" before
    // "a", and keys are encoded like values.
    const std::vector<Case> cases = {
        {"https://cfg.example.test/api/cli/config",
         {{"b", "2"}, {"a", "x y"}},
         "https://cfg.example.test/api/cli/config?a=x%20y&b=2"},
        {"https://h.test/p?fixed=1", {{"b", "2"}, {"a", "1"}}, "https://h.test/p?fixed=1&a=1&b=2"},
        {"https://h.test/p", {}, "https://h.test/p"},
        {"settings.json", {{"k", "v"}, {"j", "w"}}, "settings.json&j=w&k=v"},
        {"ftp://h.test/", {{"k~*(", "+="}}, "ftp://h.test/?k~*(=%2B%3D"},
        {"https://h.test/a&b", {{"k", "v"}}, "https://h.test/a&b?k=v"},
        {"https://h.test/", {{"B", "1"}, {"a", "2"}, {"", "3"}}, "https://h.test/?=3&B=1&a=2"},
        {"http://h.test/", {{"q", "?"}}, "http://h.test/?q=%3F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Tavro::UrlBuilder builder(c.base);
        for (const auto& [key, value] : c.params) {
            builder.params[key] = value;
        }
        EXPECT_EQ(builder.build(), c.expected);
        EXPECT_EQ(builder.toString(), c.expected);
    }
}

TEST(UrlBuilder, SettingAKeyAgainReplacesItsValue)
{
    Tavro::UrlBuilder builder("https://h.test/x");
    // params is a map keyed by name, so the second assignment replaces the first.
    builder.params["sid"] = "first";
    builder.params["sid"] = "second";
    EXPECT_EQ(builder.build(), "https://h.test/x?sid=second");
    // Building leaves the base url untouched.
    EXPECT_EQ(builder.url, "https://h.test/x");
}
