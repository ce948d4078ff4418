/*
 * Tests how a connectionStrategies JSON block is read into a map holding one strategy per scope.
 * readBlock starts from the defaults and lets readConnectionStrategies overwrite only the scopes
 * the block names. The tests cover scope names and parsing, the shared default, each strategy type
 * and its settings, the 8-bit wrapping of round-robin numbers, the exact logic_error text for each
 * refused block, and lookup chains with and without cycles.
 */
#include "config/ConnectionStrategy.h"
#include "config/JsonDocument.h"

#include "support/CapturingLogger.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace Tavro::Config {
namespace {

// Parses the JSON and overlays it on the defaults, so any scope the block omits keeps its default
// entry. Parse errors and read errors propagate to the caller.
ConnectionStrategies readBlock(const std::string& json)
{
    const Tree tree = parseJsonDocument(json);
    ConnectionStrategies strategies = defaultConnectionStrategies();
    readConnectionStrategies(OptionalNode(tree), strategies);
    return strategies;
}

TEST(ConnectionScope, NamesAndParsing)
{
    EXPECT_EQ(connectionScopeName(ConnectionScope::Initial), "initial");
    EXPECT_EQ(connectionScopeName(ConnectionScope::Scaled), "scaled");
    EXPECT_EQ(connectionScopeName(ConnectionScope::Reconnect), "reconnect");
    // An out-of-range enum value falls back to the name "initial" instead of failing.
    EXPECT_EQ(connectionScopeName(static_cast<ConnectionScope>(7)), "initial");

    EXPECT_EQ(parseConnectionScope("scaled"), ConnectionScope::Scaled);
    EXPECT_EQ(parseConnectionScope("reconnect"), ConnectionScope::Reconnect);
    // Parsing is exact and case-sensitive. Capitals, a trailing blank and the empty name are all
    // refused.
    EXPECT_FALSE(parseConnectionScope("Initial"));
    EXPECT_FALSE(parseConnectionScope("initial "));
    EXPECT_FALSE(parseConnectionScope(""));
}

TEST(ConnectionStrategies, DefaultsShareOneSingleServerStrategy)
{
    const ConnectionStrategies strategies = defaultConnectionStrategies();
    ASSERT_EQ(strategies.size(), 3u);
    const auto& single = strategies.at(ConnectionScope::Initial);
    EXPECT_EQ(single->kind, ConnectionStrategyKind::SingleServer);
    // All three scopes point to the same strategy object, so the pointers compare equal, not just
    // the kinds.
    EXPECT_EQ(strategies.at(ConnectionScope::Scaled), single);
    EXPECT_EQ(strategies.at(ConnectionScope::Reconnect), single);
}

TEST(ConnectionStrategies, ValidEntries)
{
    ConnectionStrategies strategies = readBlock(R"({"scaled": {"type": "round-robin"}})");
    const auto& roundRobin =
        dynamic_cast<const RoundRobinConnectionStrategy&>(*strategies.at(ConnectionScope::Scaled));
    EXPECT_EQ(roundRobin.kind, ConnectionStrategyKind::RoundRobin);
    // With no numServers or skip given, round-robin takes 10 servers and skips none.
    EXPECT_EQ(roundRobin.numServers, 10);
    EXPECT_EQ(roundRobin.skip, 0);
    EXPECT_EQ(strategies.at(ConnectionScope::Initial)->kind, ConnectionStrategyKind::SingleServer);
    EXPECT_EQ(strategies.at(ConnectionScope::Initial), strategies.at(ConnectionScope::Reconnect));

    strategies = readBlock(R"({"initial": {"type": "round-robin", "numServers": 260, "skip": "-1"},
                               "reconnect": {"use": "initial"}})");
    const auto& narrowed =
        dynamic_cast<const RoundRobinConnectionStrategy&>(*strategies.at(ConnectionScope::Initial));
    // Worked example: 260 kept in 8 bits is 260 - 256 = 4, and the text "-1" becomes 255. Both
    // values wrap instead of being refused.
    EXPECT_EQ(narrowed.numServers, 4);  // kept in 8 bits
    EXPECT_EQ(narrowed.skip, 255);
    const auto& lookup =
        dynamic_cast<const LookupConnectionStrategy&>(*strategies.at(ConnectionScope::Reconnect));
    EXPECT_EQ(lookup.kind, ConnectionStrategyKind::Lookup);
    EXPECT_EQ(lookup.scope, ConnectionScope::Initial);

    strategies = readBlock(R"({"reconnect": {"type": "same-server"}, "scaled": {"type": "single-server"}})");
    // same-server is accepted here because the scope is reconnect.
    EXPECT_EQ(strategies.at(ConnectionScope::Reconnect)->kind, ConnectionStrategyKind::SameServer);
    EXPECT_EQ(strategies.at(ConnectionScope::Scaled)->kind, ConnectionStrategyKind::SingleServer);

    // "use" wins over "type"; a null "use" counts as absent.
    strategies = readBlock(
        R"({"scaled": {"use": "reconnect", "type": "bogus"}, "initial": {"use": null, "type": "round-robin"}})");
    EXPECT_EQ(strategies.at(ConnectionScope::Scaled)->kind, ConnectionStrategyKind::Lookup);
    // "use" applies even when the type is unknown, and a null "use" lets "type" decide.
    EXPECT_EQ(strategies.at(ConnectionScope::Initial)->kind, ConnectionStrategyKind::RoundRobin);
}

TEST(ConnectionStrategies, RoundRobinWindowOfZeroBecomesOne)
{
    Testing::ScopedCapturingLogger log;
    // In 8 bits, 0, 256 and 512 all come out as 0. A window of 0 is then raised to 1, and a
    // warning is logged for each case.
    for (const char* numServers : {"0", "256", "512"}) {
        log->clear();
        const ConnectionStrategies strategies = readBlock(
            std::string(R"({"scaled": {"type": "round-robin", "numServers": )") + numServers + "}}");
        EXPECT_EQ(dynamic_cast<const RoundRobinConnectionStrategy&>(*strategies.at(ConnectionScope::Scaled))
                      .numServers,
                  1)
            << numServers;
        // The warning must name the full key path, scope included.
        EXPECT_TRUE(log->contains("connectionStrategies.scaled.numServers", LogLevel::Warning)) << numServers;
    }
}

TEST(ConnectionStrategies, InvalidEntriesThrowTheirTexts)
{
    struct Case {
        const char* block;
        const char* message;
    };
    // Each case pairs a whole block with its exact message. The array form has no key, so its
    // scope name is printed as empty.
    const Case cases[] = {
        {R"({"primary": {"type": "single-server"}})", "connectionStrategies: invalid scope 'primary'"},
        {R"([{"type": "single-server"}])", "connectionStrategies: invalid scope ''"},
        {R"({"reconnect": {"use": "later"}})", "Connection strategy 'reconnect': invalid scope 'later'"},
        {R"({"initial": {}})", "Connection strategy 'initial': no type provided"},
        {R"({"scaled": {"type": null}})", "Connection strategy 'scaled': no type provided"},
        {R"({"initial": {"type": "same-server"}})",
         "Connection strategy 'same-server' is only valid for the reconnect scope"},
        {R"({"scaled": {"type": "same-server"}})",
         "Connection strategy 'same-server' is only valid for the reconnect scope"},
        {R"({"scaled": {"type": "random"}})", "Connection strategy 'scaled': invalid type 'random'"},
        {R"({"initial": {"use": "initial"}})",
         "Connection strategy 'initial': lookup leads back to 'initial'"},
        {R"({"initial": {"use": "scaled"}, "scaled": {"use": "initial"}})",
         "Connection strategy 'initial': lookup leads back to 'initial'"},
        {R"({"initial": {"use": "scaled"}, "scaled": {"use": "reconnect"}, "reconnect": {"use": "scaled"}})",
         "Connection strategy 'initial': lookup leads back to 'scaled'"},
    };
    for (const Case& c : cases) {
        try {
            readBlock(c.block);
            // Reached only when readBlock did not throw.
            ADD_FAILURE() << "no error for " << c.block;
        } catch (const std::logic_error& error) {
            EXPECT_STREQ(error.what(), c.message) << c.block;
        }
    }
}

TEST(ConnectionStrategies, ChainedLookupsWithoutCycleAreAccepted)
{
    // The chain reconnect, scaled, initial ends at a real strategy, so no cycle is reported and
    // initial keeps its single-server default.
    const ConnectionStrategies strategies =
        readBlock(R"({"reconnect": {"use": "scaled"}, "scaled": {"use": "initial"}})");
    EXPECT_EQ(strategies.at(ConnectionScope::Reconnect)->kind, ConnectionStrategyKind::Lookup);
    EXPECT_EQ(strategies.at(ConnectionScope::Initial)->kind, ConnectionStrategyKind::SingleServer);
}

}  // namespace
}  // namespace Tavro::Config
