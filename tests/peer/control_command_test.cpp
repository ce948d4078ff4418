/*
 * Checks parseControlCommand and formatControlCommand against a table of wire lines. For each line
 * it compares the kind, the error text and the validity, then the canonical formatted line. Every
 * valid command must also parse back from that canonical form to an equal command.
 */
#include <gtest/gtest.h>

#include <string>

#include "peer/ControlCommand.h"

namespace {

using Tavro::Peer::CommandKind;
using Tavro::Peer::ControlCommand;
using Tavro::Peer::formatControlCommand;
using Tavro::Peer::parseControlCommand;

TEST(ControlCommand, ParsesEachCommandWithRangeChecksAndFormatsItBack)
{
    struct Case {
        const char* line;
        // The kind is expected even when the line is rejected, as with "HI a b"; only an
        // unrecognised first word, including lowercase "ping", gives Unknown.
        CommandKind kind;
        const char* error;      // empty: valid
        const char* canonical;  // the formatted line of a valid command
    };
    // Numeric cases sit on their bounds: 9223372036854775808 is one past the largest 64-bit signed
    // value, and 2147483648 is one past the largest 32-bit one. Formatting drops leading zeros
    // ("PING -007" gives "PING -7"), the "\r" before a line end, and the words PLOSS ignores.
    const Case cases[] = {
        {"HI\n", CommandKind::Hi, "", "HI\n"},
        {"HI 3F2504E0-4F89-41D3-9A0C-0305E82C3301\r\n", CommandKind::Hi, "",
         "HI 3F2504E0-4F89-41D3-9A0C-0305E82C3301\n"},
        {"HI a b\n", CommandKind::Hi, "invalid greeting", ""},
        {"HI a\x01z\n", CommandKind::Hi, "invalid greeting", ""},  // control bytes in the id
        {"PING\n", CommandKind::Ping, "", "PING\n"},
        {"PING -007\n", CommandKind::Ping, "", "PING -7\n"},
        {"PING 9223372036854775808\n", CommandKind::Ping, "invalid PING", ""},
        {"PING  5\n", CommandKind::Ping, "invalid PING", ""},  // two blanks: an empty word
        {"DOWNLOAD 1099511627776\n", CommandKind::Download, "", "DOWNLOAD 1099511627776\n"},
        {"DOWNLOAD 1099511627777\n", CommandKind::Download, "invalid DOWNLOAD", ""},
        {"DOWNLOAD +5\n", CommandKind::Download, "invalid DOWNLOAD", ""},
        {"UPLOAD 10000 15000 16\n", CommandKind::Upload, "", "UPLOAD 10000 15000 16\n"},
        {"UPLOAD 10000 86400001 16\n", CommandKind::Upload, "invalid UPLOAD", ""},
        {"UPLOAD_STATS 15000 16 41\n", CommandKind::UploadStats, "", "UPLOAD_STATS 15000 16 41\n"},
        {"UPLOAD_STATS 15000 0 41\n", CommandKind::UploadStats, "invalid UPLOAD_STATS", ""},
        {"ME 5555 5555\n", CommandKind::Me, "", "ME 5555 5555\n"},
        {"ME 5555 x\n", CommandKind::Me, "invalid ME", ""},
        {"ME 2147483648 1\n", CommandKind::Me, "invalid ME", ""},
        {"TRACEROUTE example.test\n", CommandKind::Traceroute, "", "TRACEROUTE example.test\n"},
        {"TRACEROUTE 192.0.2.1 CONFIG max-hops 5\n", CommandKind::Traceroute, "",
         "TRACEROUTE 192.0.2.1 CONFIG max-hops 5\n"},
        {"TRACEROUTE\n", CommandKind::Traceroute, "missing host", ""},
        {"TRACEROUTE a;b\n", CommandKind::Traceroute, "invalid TRACEROUTE", ""},
        {"TRACEROUTE a OPTIONS x\n", CommandKind::Traceroute, "invalid TRACEROUTE", ""},
        {"CAPABILITIES\n", CommandKind::Capabilities, "", "CAPABILITIES\n"},
        {"PLOSS extra words\n", CommandKind::Ploss, "", "PLOSS\n"},
        {"ping 5\n", CommandKind::Unknown, "unknown command", ""},
        {"\n", CommandKind::Unknown, "unknown command", ""},
    };
    for (const auto& c : cases) {
        // PrintToString escapes control bytes and line ends, so a failing case names its line
        // readably.
        SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
        ControlCommand command = parseControlCommand(c.line);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.error, c.error);
        EXPECT_EQ(command.valid, std::string(c.error).empty());
        // A rejected command formats to an empty string, so its canonical field is empty and it
        // skips the round trip below.
        EXPECT_EQ(formatControlCommand(command), c.canonical);
        if (command.valid) {
            EXPECT_EQ(parseControlCommand(formatControlCommand(command)), command);
        }
    }
}

}  // namespace
