#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/PeerOptions.h"

namespace {

using Tavro::Peer::MalformedHello;
using Tavro::Peer::ParsedOptions;

ParsedOptions parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "linkgauge-peer");
    return Tavro::Peer::parsePeerOptions(static_cast<int>(args.size()), args.data());
}

TEST(PeerOptions, DefaultsListenOnLoopback8080WithNoFaults)
{
    ParsedOptions parsed = parse({});
    ASSERT_TRUE(parsed.error.empty());
    EXPECT_EQ(parsed.options.listen, std::vector<std::string>{"127.0.0.1:8080"});
    EXPECT_FALSE(parsed.options.refuseEncryption);
    EXPECT_FALSE(parsed.options.silent);
    EXPECT_TRUE(parsed.options.errorCommands.empty());
    EXPECT_EQ(parsed.options.malformedHello, MalformedHello::None);
}

TEST(PeerOptions, ReadsEverySwitchInBothSpellings)
{
    ParsedOptions parsed =
        parse({"--listen", "127.0.0.1:0", "--listen=[::1]:9000", "--refuse-encryption", "--no-upload-stats",
               "--ping-delay=250", "--udp-drop-rate", "0.25", "--udp-duplicate-rate=0.5",
               "--close-after-download", "100000", "--malformed-hello=two-part-version", "--error-on", "PING",
               "--error-on=INITPLOSS", "--silent"});
    ASSERT_TRUE(parsed.error.empty()) << parsed.error;
    const auto& o = parsed.options;
    EXPECT_EQ(o.listen, (std::vector<std::string>{"127.0.0.1:0", "[::1]:9000"}));
    EXPECT_TRUE(o.refuseEncryption);
    EXPECT_TRUE(o.noUploadStats);
    EXPECT_EQ(o.pingDelayMs, 250);
    EXPECT_DOUBLE_EQ(o.udpDropRate, 0.25);
    EXPECT_DOUBLE_EQ(o.udpDuplicateRate, 0.5);
    EXPECT_EQ(o.closeAfterDownloadBytes, 100000);
    EXPECT_EQ(o.malformedHello, MalformedHello::TwoPartVersion);
    EXPECT_EQ(o.errorCommands, (std::set<std::string>{"PING", "INITPLOSS"}));
    EXPECT_TRUE(o.silent);
}

TEST(PeerOptions, RefusesBadValuesWithAReason)
{
    const std::vector<std::vector<const char*>> refused = {
        {"--listen"},  // missing value
        {"--ping-delay", "-5"},
        {"--ping-delay", "12ms"},
        {"--ping-delay", "99999999999999999999"},
        {"--udp-drop-rate", "1.5"},
        {"--udp-duplicate-rate", "nan"},
        {"--udp-drop-rate", ""},
        {"--close-after-download", "0"},
        {"--malformed-hello", "four-tokens"},
        {"--error-on", "REBOOT"},
        {"--silent=yes"},
        {"--frobnicate"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.front());
        EXPECT_FALSE(parse(args).error.empty());
    }
    EXPECT_TRUE(parse({"--help"}).help);
}

}  // namespace
