/*
 * Tests the Server record and the host, port and URL splitting it relies on. readServer parses a
 * JSON element and builds a Server from it; its flag ends up inverted in ipv6Disabled. Tables
 * check each way a host and port can be given, the record fields and their fallbacks for odd
 * values, the stream text form, splitHostPort's handling of bad ports, and parseUrl's accepted
 * shapes, refused shapes and length bound.
 */
#include "config/Server.h"
#include "config/HostPort.h"
#include "config/JsonDocument.h"
#include "config/UrlParts.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace Tavro {
namespace {

// IPv6 is enabled unless the caller passes false, so ipv6Disabled comes out false by default.
Server readServer(const std::string& json, bool isIPv6Enabled = true)
{
    return Server(Config::parseJsonDocument(json), isIPv6Enabled);
}

TEST(Server, DefaultsAndConstructors)
{
    const Server server;
    EXPECT_FALSE(server.ipv6Disabled);
    // The verification defaults are a 3-second timeout, 3 attempts and verifyByConnecting set to
    // 1. id defaults to -1.
    EXPECT_EQ(server.connectTimeoutSeconds, 3);
    EXPECT_EQ(server.maxConnectAttempts, 3);
    EXPECT_EQ(server.port, 0);
    EXPECT_EQ(server.verifyByConnecting, 1);
    EXPECT_EQ(server.id, -1);
    EXPECT_EQ(server.rank, 0);
    EXPECT_EQ(server.lat, 0.0f);
    EXPECT_FALSE(server.isSponsored);
    EXPECT_EQ(server.sponsorAdjustment, 0);
    EXPECT_TRUE(server.url.empty() && server.host.empty() && server.name.empty());

    // The URL, host and port constructor leaves id at -1. The four-argument form takes the id
    // first.
    const Server byUrl("http://h/x/", "h", 81);
    EXPECT_EQ(byUrl.id, -1);
    EXPECT_EQ(byUrl.port, 81);
    const Server byId(12, "", "h", 82);
    EXPECT_EQ(byId.id, 12);
    EXPECT_EQ(byId.host, "h");
}

TEST(Server, EndpointForms)
{
    struct Case {
        const char* element;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {R"({"host": "name:5060"})", "name", 5060},
        {R"({"host": "name"})", "name", 8080},
        {R"({"host": "name:"})", "name", 8080},
        {R"({"host": "name:abc"})", "name", 8080},
        {R"({"host": "name:70000"})", "name", 70000 & 0xffff},
        {R"({"host": "name:-1"})", "name", 65535},
        {R"({"host": "", "hostname": "other", "port": 9})", "", 8080},
        {R"({"hostname": "other", "port": 9000})", "other", 9000},
        {R"({"hostname": "other", "port": "9000"})", "other", 9000},
        {R"({"hostname": "other", "port": "+9000"})", "other", 9000},
        {R"({"hostname": "other", "port": "-1"})", "other", 65535},
        {R"({"hostname": "other", "port": "70000"})", "other", 8080},
        {R"({"hostname": "other", "port": "90x"})", "other", 8080},
        {R"({"hostname": "other", "port": " 90"})", "other", 8080},
        {R"({"hostname": "other", "port": ""})", "other", 8080},
        {R"({"hostname": "other"})", "other", 8080},
        {R"({"hostname": "other", "port": null})", "other", 8080},
        // A null "host" counts as missing, so "hostname" applies.
        {R"({"host": null, "hostname": "other", "port": 7})", "other", 7},
        {R"({})", "", 8080},
    };
    for (const Case& c : cases) {
        const Server server = readServer(c.element);
        EXPECT_EQ(server.host, c.host) << c.element;
        EXPECT_EQ(server.port, c.port) << c.element;
    }
}

TEST(Server, RecordFields)
{
    // Values given as text, such as "3" and "-4.5", are converted. Passing false sets
    // ipv6Disabled.
    const Server server = readServer(R"({"id": 7, "url": "", "name": "Alpha", "sponsor": "Net Co",
        "country": "NL", "rank": "3", "lat": 52.25, "lon": "-4.5", "sponsored": true,
        "adjustment": -5, "host": "alpha.example:5060"})",
                                     false);
    EXPECT_EQ(server.id, 7);
    EXPECT_EQ(server.name, "Alpha");
    EXPECT_EQ(server.sponsor, "Net Co");
    EXPECT_EQ(server.country, "NL");
    EXPECT_EQ(server.rank, 3);
    EXPECT_FLOAT_EQ(server.lat, 52.25f);
    EXPECT_FLOAT_EQ(server.lon, -4.5f);
    EXPECT_TRUE(server.isSponsored);
    EXPECT_EQ(server.sponsorAdjustment, -5);
    EXPECT_TRUE(server.ipv6Disabled);
    // No key of the document changes the verification settings.
    EXPECT_EQ(server.connectTimeoutSeconds, 3);
    EXPECT_EQ(server.maxConnectAttempts, 3);
    EXPECT_EQ(server.verifyByConnecting, 1);

    const Server odd = readServer(R"({"id": "x", "rank": "3abc", "sponsored": "1", "url": null,
        "connectTimeoutSeconds": 9, "maxConnectAttempts": 9, "verifyByConnecting": 0})");
    // Unreadable values fall back: "x" gives id -1 and "3abc" gives rank 0. "1" reads as true,
    // following the boolean rule of words or the digits 1 and 0.
    EXPECT_EQ(odd.id, -1);
    EXPECT_EQ(odd.rank, 0);
    EXPECT_TRUE(odd.isSponsored);
    // A null URL must not switch the run to the legacy test.
    EXPECT_TRUE(odd.url.empty());
    EXPECT_FALSE(odd.ipv6Disabled);
    // The verification keys in the document are ignored even when present.
    EXPECT_EQ(odd.connectTimeoutSeconds, 3);
    EXPECT_EQ(odd.maxConnectAttempts, 3);
    EXPECT_EQ(odd.verifyByConnecting, 1);

    EXPECT_TRUE(readServer(R"({"sponsored": "true"})").isSponsored);
    EXPECT_TRUE(readServer(R"({"sponsored": 1})").isSponsored);
    EXPECT_FALSE(readServer(R"({"sponsored": 0})").isSponsored);
    // "yes" is not a boolean word, so isSponsored stays false.
    EXPECT_FALSE(readServer(R"({"sponsored": "yes"})").isSponsored);
}

TEST(Server, TextForm)
{
    Server server(7, "http://u/", "h", 8080);
    server.name = "N";
    server.sponsor = "S";
    server.country = "C";
    server.rank = 2;
    server.lat = 1.5f;
    server.lon = -2.25f;
    server.isSponsored = true;
    server.sponsorAdjustment = -5;
    std::ostringstream text;
    text << server;
    // The expected text has no blank between the id value and "port:", and isSponsored is printed
    // as 1.
    EXPECT_EQ(text.str(),
              " id: 7port: 8080 url: http://u/ host: h name: N sponsor: S country: C rank: 2 "
              "lat: 1.5 lon: -2.25 isSponsored: 1 sponsorAdjustment: -5");
}

TEST(SplitHostPort, Forms)
{
    struct Case {
        const char* text;
        char separator;
        const char* host;
        int32_t port;
    };
    // Each bad port gives the fallback 99: missing, empty, non-numeric, followed by a blank, or
    // beyond 32 bits. "name:12:34" gives 12, the part between the first and second separator. The
    // port is int32_t here, so -12 is kept.
    const Case cases[] = {
        {"name:5060", ':', "name", 5060},
        {"name", ':', "name", 99},
        {"name:", ':', "name", 99},
        {"name:abc", ':', "name", 99},
        {"name:12:34", ':', "name", 12},
        {"name:+12", ':', "name", 12},
        {"name:-12", ':', "name", -12},
        {"name:12 ", ':', "name", 99},
        {"name:99999999999", ':', "name", 99},
        {":5060", ':', "", 5060},
        {"", ':', "", 99},
        {"name/81", '/', "name", 81},
    };
    for (const Case& c : cases) {
        const HostPort split = splitHostPort(c.text, 99, c.separator);
        EXPECT_EQ(split.host, c.host) << c.text;
        EXPECT_EQ(split.port, c.port) << c.text;
    }
}

TEST(ParseUrl, Shapes)
{
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        int32_t port;
        const char* path;
        const char* file;
        const char* baseUrl;
    };
    const Case cases[] = {
        {"http://legacy.example/dir/upload.php", "http", "legacy.example", 80, "/dir/", "upload.php",
         "http://legacy.example/dir/"},
        {"http://legacy.example:8080/dir/upload.php?x=1/y", "http", "legacy.example", 8080, "/dir/",
         "upload.php", "http://legacy.example:8080/dir/"},
        {"https://legacy.example/a/b/", "https", "legacy.example", 80, "/a/b/", "",
         "https://legacy.example/a/b/"},
        {"http://up.example/up", "http", "up.example", 80, "/", "up", "http://up.example/"},
        {"http://legacy.example:99999999999/x", "http", "legacy.example", 80, "/", "x",
         "http://legacy.example:99999999999/"},
    };
    for (const Case& c : cases) {
        const UrlParts parts = parseUrl(c.url, 81);
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.path, c.path) << c.url;
        EXPECT_EQ(parts.file, c.file) << c.url;
        EXPECT_EQ(parts.baseUrl, c.baseUrl) << c.url;
    }
}

TEST(ParseUrl, RefusedShapesGiveEmptyPartsAndTheDefaultPort)
{
    // Each refused URL gives empty text parts and the fallback port 81 rather than 80. Blanks and
    // control characters (tab, CR, LF, DEL) are refused in both the host and the path.
    const char* refused[] = {
        "http://legacy.example",              // no "/" after the host
        "legacy.example/dir/file",            // no scheme
        "",                                   //
        "http://legacy example/dir/x",        // blank in the host
        "http://legacy.example/d ir/x",       // blank in the path
        "http://legacy.example/d\r\nX: y/x",  // line break in the path
        "http://legacy.example\t/dir/x",      // control character in the host
        "http://legacy.example/\x7f/x",       // DEL in the path
    };
    for (const char* url : refused) {
        const UrlParts parts = parseUrl(url, 81);
        EXPECT_EQ(parts.port, 81) << url;
        EXPECT_TRUE(parts.scheme.empty() && parts.host.empty() && parts.path.empty() && parts.file.empty() &&
                    parts.baseUrl.empty())
            << url;
    }
    // The file part never reaches a request line; a blank there is kept.
    EXPECT_EQ(parseUrl("http://h/dir/a b", 80).file, "a b");
}

TEST(ParseUrl, LengthIsBoundedBeforeMatching)
{
    const std::string start = "http://h/d/";
    struct Case {
        std::string url;
        bool parsed;
    };
    // start is 11 bytes, so the first URL is exactly kMaxUrlLength bytes and parses. One byte more
    // is refused.
    const Case cases[] = {
        {start + std::string(kMaxUrlLength - start.size(), 'f'), true},
        {start + std::string(kMaxUrlLength - start.size() + 1, 'f'), false},
        {start + std::string(1 << 20, 'f'), false},
        {"http://" + std::string(1 << 20, 'h'), false},  // slow for the pattern: no "/" after the host
        {"http://h" + std::string(kMaxUrlLength - 8, '/'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 16) + "... of " + std::to_string(c.url.size()) + " bytes");
        const UrlParts parts = parseUrl(c.url, 81);
        // An empty host marks a refused URL, and a refused URL falls back to 81.
        EXPECT_EQ(parts.host.empty(), !c.parsed);
        EXPECT_EQ(parts.port, c.parsed ? 80 : 81);
        if (c.parsed) {
            // For a parsed URL with no query, baseUrl followed by file rebuilds the whole input.
            EXPECT_EQ(parts.baseUrl + parts.file, c.url);
        }
    }
}

}  // namespace
}  // namespace Tavro
