/*
 * Tests the peer's command-line parsing and usage text: the defaults, each option in both its
 * "--name value" and "--name=value" forms, refusal of bad values with a non-empty error, and the
 * services options. Every case goes through parse, which builds an argv-style list and reads back
 * a ParsedOptions carrying error, help and the parsed options. Two tests tie the usage text to the
 * code: its loss example must match what LossTable actually counts, and every option it lists must
 * be one the parser accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/LossTable.h"
#include "peer/PeerOptions.h"

namespace {

using Tavro::Peer::MalformedHello;
using Tavro::Peer::ParsedOptions;

// The vector is taken by value, so inserting the program name changes only this copy;
// parsePeerOptions sees it as argv[0] and reads options from index 1.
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
    // Only the relation between the two connection limits is checked, not their values.
    EXPECT_LT(parsed.options.maxConnectionsPerAddress, parsed.options.maxConnections);
}

TEST(PeerOptions, ReadsEverySwitchInBothSpellings)
{
    // Each kind of option appears in both forms. The repeated --listen values keep their order,
    // and the repeated --error-on values collect into a set.
    ParsedOptions parsed =
        parse({"--listen", "127.0.0.1:0", "--listen=[::1]:9000", "--refuse-encryption", "--no-upload-stats",
               "--ping-delay=250", "--udp-drop-rate", "0.25", "--udp-duplicate-rate=0.5",
               "--close-after-download", "100000", "--malformed-hello=two-part-version", "--error-on", "PING",
               "--error-on=INITPLOSS", "--silent", "--max-connections-per-address", "8"});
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
    EXPECT_EQ(o.maxConnectionsPerAddress, 8u);
}

TEST(PeerOptions, RefusesBadValuesWithAReason)
{
    // Each list is parsed on its own, so each error comes from that one option. The cases cover a
    // negative value, a unit suffix, a number too large for any integer type, rates outside 0..1
    // or not a number, an empty value, a zero, an unknown keyword or command, a switch given a
    // value, and an unknown option.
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
        {"--max-connections-per-address", "0"},
        {"--max-connections-per-address", "257"},
        {"--frobnicate"},
    };
    for (const auto& args : refused) {
        // Names the option in a failure message, since the loop reports every case at the same
        // place.
        SCOPED_TRACE(args.front());
        EXPECT_FALSE(parse(args).error.empty());
    }
    EXPECT_TRUE(parse({"--help"}).help);
}

TEST(PeerOptions, HelpSaysHowDropAndDuplicateCountsCombineWithAnExampleTheTableKeeps)
{
    // Run the help's example through the loss table, so the text cannot drift from the counting.
    Tavro::Peer::LossTable table(0.25, 0.5);
    // Only an announced token is counted. A non-empty result from record means the datagram was
    // kept, which feeds the kept total.
    auto announcement = table.announce("T");
    std::int64_t kept = 0;
    for (int sequence = 0; sequence < 100; ++sequence) {
        kept += table.record("T", 1, sequence, false).empty() ? 0 : 1;
    }
    auto counts = table.counts("T", 1);

    // The usage wraps its lines: compare with the blanks and line breaks folded.
    std::string help;
    // Collapses each run of blanks and line breaks into one space and drops leading ones, so "a \n
    // b" becomes "a b".
    for (char c : Tavro::Peer::peerUsage()) {
        if (c == '\n' || c == ' ') {
            if (!help.empty() && help.back() != ' ') {
                help += ' ';
            }
        } else {
            help += c;
        }
    }
    EXPECT_NE(help.find("the received count includes them; the client subtracts the duplicates."),
              std::string::npos)
        << help;
    // The sentence is built from the counts the table just produced, so the help must quote
    // exactly those numbers.
    std::string example = "100 sent with drop 0.25 and duplicate 0.5: " + std::to_string(kept) +
                          " kept, received " + std::to_string(counts.received) + " with " +
                          std::to_string(counts.duplicates) + " duplicates, so " +
                          std::to_string(counts.received - counts.duplicates) + " count as arrived.";
    EXPECT_NE(help.find(example), std::string::npos) << example;
}

}  // namespace

TEST(PeerOptions, ServicesSwitchesAndTheirLimits)
{
    ParsedOptions parsed =
        parse({"--services", "127.0.0.1:0", "--services-certificate=/tmp/c.pem", "--services-config-file",
               "/tmp/settings.json", "--config-transfer-seconds=2", "--config-result-format", "json",
               "--config-consent-days=30", "--result-status", "404", "--result-garbage"});
    ASSERT_TRUE(parsed.error.empty()) << parsed.error;
    const auto& s = parsed.options.services;
    EXPECT_EQ(s.listen, "127.0.0.1:0");
    EXPECT_EQ(s.certificateFile, "/tmp/c.pem");
    EXPECT_EQ(s.configFile, "/tmp/settings.json");
    EXPECT_EQ(s.transferSeconds, 2);
    EXPECT_EQ(s.resultFormat, "json");
    EXPECT_EQ(s.consentDays, 30);
    EXPECT_EQ(s.resultStatus, 404);
    EXPECT_TRUE(s.resultGarbage);
    // Without --services the services listen address stays empty.
    EXPECT_TRUE(parse({}).options.services.listen.empty());

    const std::vector<std::vector<const char*>> refused = {
        {"--services", ""},
        {"--config-transfer-seconds", "0"},
        {"--config-transfer-seconds", "61"},
        {"--config-result-format", "xml"},
        {"--config-consent-days", "-1"},
        {"--result-status", "99"},
        {"--result-garbage=1"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.front());
        EXPECT_FALSE(parse(args).error.empty());
    }
}

TEST(PeerOptions, EveryOptionTheHelpNamesIsRead)
{
    const std::string usage = Tavro::Peer::peerUsage();
    std::size_t named = 0;
    // Finds each usage line that starts with two spaces and "--". start skips the line break and
    // both spaces, and the name runs to the next blank or line break: "\n  --silent  ..." gives
    // "--silent".
    for (std::size_t at = usage.find("\n  --"); at != std::string::npos; at = usage.find("\n  --", at + 1)) {
        const std::size_t start = at + 3;
        const std::string name = usage.substr(start, usage.find_first_of(" \n", start) - start);
        SCOPED_TRACE(name);
        ++named;
        // A switch is taken as it is; an option with a value asks for it.
        const std::string error = parse({name.c_str()}).error;
        // An unknown name would give some other error, so this catches usage entries the parser
        // does not read.
        EXPECT_TRUE(error.empty() || error == "missing value for " + name) << error;
    }
    // Stops the test from passing when the scan matches nothing, for example after the usage
    // layout changes.
    EXPECT_GE(named, 20u);
}
