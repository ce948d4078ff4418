/*
 * Tests the connection strategies that choose a server for each connection.
 * RoundRobinConnectionStrategy walks a cursor, shared by all callers, over a window of its list
 * starting at an offset. SameServerConnectionStrategy only hands back the server it is given on
 * reconnect. createConnectionStrategy builds a strategy from a stage's per-scope entries and
 * follows lookup entries to other scopes. The cases pin exact id sequences for window and offset
 * combinations, empty and replaced lists, concurrent callers, and the configuration errors thrown
 * as std::logic_error.
 */
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/ConnectionScope.h"
#include "config/ConnectionStrategy.h"
#include "config/Stage.h"
#include "engine/connect/ConnectionStrategy.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/CapturingLogger.h"

namespace Tavro {
namespace {

using Config::ConnectionScope;
using StrategyTest = Testing::CapturingLoggerTest;

// Servers whose id is their index in the list.
std::vector<Server> numberedServers(int count)
{
    std::vector<Server> servers;
    for (int index = 0; index < count; ++index) {
        // Each id equals its index, so the ids handed out read directly as list positions.
        servers.emplace_back(index, "", "server" + std::to_string(index) + ".test", 8080);
    }
    return servers;
}

// Collects the id of each choice and fails the test on any refused one; callers compare the whole
// sequence.
std::vector<int32_t> handOut(ConnectionStrategy& strategy, int calls)
{
    std::vector<int32_t> ids;
    for (int call = 0; call < calls; ++call) {
        const ConnectionChoice choice = strategy.nextServer();
        EXPECT_TRUE(choice.ok);
        EXPECT_FALSE(choice.error.isError());
        ids.push_back(choice.server.id);
    }
    return ids;
}

std::shared_ptr<ILock> newLock()
{
    // Each strategy gets a lock of its own from a short-lived thread factory.
    return Posix::ThreadFactory().createLock(LockLevel::ConnectionChoice);
}

TEST_F(StrategyTest, RoundRobinCyclesItsWindow)
{
    struct Case {
        const char* name;
        int servers;
        uint8_t window;
        uint8_t offset;
        std::vector<int32_t> expected;
    };
    // Worked examples: window 2 with offset 1 over five servers stays on 1 and 2; window 10 over
    // three servers gives 0, 1, 2 and then 2 again before wrapping; an offset past the end pins
    // the last server.
    const std::vector<Case> cases = {
        {"single server", 4, 1, 0, {0, 0, 0, 0, 0}},
        {"window past the end repeats the last server", 3, 10, 0, {0, 1, 2, 2, 0, 1, 2, 2, 0}},
        {"window inside a long list", 20, 10, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1}},
        {"window with an offset", 5, 2, 1, {1, 2, 1, 2, 1}},
        {"window ending on the last server", 4, 3, 1, {1, 2, 3, 1, 2, 3}},
        {"offset past the end", 3, 10, 5, {2, 2, 2, 2}},
        {"window 0 acts as 1", 3, 0, 0, {0, 0, 0}},
        {"window 0 with an offset", 5, 0, 3, {3, 3, 3}},
    };
    for (const Case& each : cases) {
        RoundRobinConnectionStrategy strategy(numberedServers(each.servers), newLock(), each.window,
                                              each.offset);
        EXPECT_EQ(handOut(strategy, static_cast<int>(each.expected.size())), each.expected) << each.name;
    }
}

TEST_F(StrategyTest, RoundRobinWithoutServersRefusesUntilItHasSome)
{
    // Window 10 and offset 1 over an empty list.
    RoundRobinConnectionStrategy strategy(std::vector<Server>(), newLock(), 10, 1);
    for (int call = 0; call < 2; ++call) {
        const ConnectionChoice choice = strategy.nextServer();
        EXPECT_FALSE(choice.ok);
        EXPECT_EQ(choice.error.code, ErrorCode::NoServers);
        EXPECT_EQ(choice.error.message, "No servers");
        EXPECT_EQ(choice.server.id, -1);
        EXPECT_TRUE(choice.server.host.empty());
    }
    // The refusals left the cursor on the offset.
    strategy.setServers(numberedServers(3));
    // Offset 1 over three servers with window 10 gives 1 and 2, then 2 again for the repeated last
    // server.
    EXPECT_EQ(handOut(strategy, 3), (std::vector<int32_t>{1, 2, 2}));
}

TEST_F(StrategyTest, ListChangesKeepTheCursor)
{
    RoundRobinConnectionStrategy strategy(numberedServers(3), newLock(), 10, 0);
    EXPECT_EQ(handOut(strategy, 2), (std::vector<int32_t>{0, 1}));
    // The list grows while the cursor sits at position 2, so the longer list carries on from
    // server 2: 2, 3, 4, then 4 again and a wrap to 0.
    strategy.setServers(numberedServers(5));
    EXPECT_EQ(handOut(strategy, 5), (std::vector<int32_t>{2, 3, 4, 4, 0}));

    // setServer replaces the whole list with this one server.
    strategy.setServer(Server(42, "", "only.test", 9000));
    const ConnectionChoice only = strategy.nextServer();
    EXPECT_TRUE(only.ok);
    EXPECT_EQ(only.server.id, 42);
    EXPECT_EQ(only.server.port, 9000);

    // The single-server constructor behaves as a list of one: every call returns id 7.
    RoundRobinConnectionStrategy fromOne(Server(7, "", "one.test", 1), newLock(), 10, 0);
    EXPECT_EQ(handOut(fromOne, 3), (std::vector<int32_t>{7, 7, 7}));
}

TEST_F(StrategyTest, RoundRobinReconnectAdvancesTheSameCursor)
{
    // reconnect on round robin ignores the previous server and takes the next step of the cursor
    // that nextServer also uses.
    RoundRobinConnectionStrategy strategy(numberedServers(4), newLock(), 4, 0);
    const Server previous(3, "", "elsewhere.test", 1);
    EXPECT_EQ(strategy.nextServer().server.id, 0);
    EXPECT_EQ(strategy.reconnect(previous).server.id, 1);
    EXPECT_EQ(strategy.reconnect(previous).server.id, 2);
    EXPECT_EQ(strategy.nextServer().server.id, 3);
}

TEST_F(StrategyTest, SameServerOnlyReconnectsToThePreviousServer)
{
    // No list and no lock: it never reads the one nor takes the other.
    SameServerConnectionStrategy strategy(std::vector<Server>(), nullptr);

    const ConnectionChoice refused = strategy.nextServer();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.code, ErrorCode::NotSupported);
    EXPECT_EQ(refused.error.message, "SameServerConnectionStrategy may only be used to reconnect");
    EXPECT_EQ(refused.server.id, -1);

    // Extra fields are set to show that reconnect returns the whole previous record, not just its
    // id and address.
    Server previous(12, "", "sticky.test", 5060);
    previous.sponsor = "Sponsor";
    previous.ipv6Disabled = true;
    for (int call = 0; call < 3; ++call) {
        const ConnectionChoice again = strategy.reconnect(previous);
        EXPECT_TRUE(again.ok);
        EXPECT_EQ(again.error.code, ErrorCode::None);
        EXPECT_EQ(again.server.id, 12);
        EXPECT_EQ(again.server.host, "sticky.test");
        EXPECT_EQ(again.server.port, 5060);
        EXPECT_EQ(again.server.sponsor, "Sponsor");
        EXPECT_TRUE(again.server.ipv6Disabled);
    }
    // Neither the refusal nor the reconnects wrote anything to the log.
    EXPECT_EQ(m_log->count(), 0u);
}

TEST_F(StrategyTest, ThreadsShareOneCursorWithoutLosingAStep)
{
    // Window 10 over three servers hands out 0, 1, 2, 2 per cycle: any lost or doubled step of
    // the cursor shows in the totals.
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 2000;
    RoundRobinConnectionStrategy strategy(numberedServers(3), newLock(), 10, 0);
    std::vector<std::map<int32_t, int>> counts(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            start.arrive_and_wait();
            for (int call = 0; call < kCallsPerThread; ++call) {
                ++counts[thread][strategy.nextServer().server.id];
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::map<int32_t, int> total;
    for (const auto& perThread : counts) {
        for (const auto& [id, count] : perThread) {
            total[id] += count;
        }
    }
    // Each cycle is four calls, so 8 × 2000 / 4 = 4000 cycles: 4000 each for servers 0 and 1 and
    // 8000 for server 2.
    constexpr int kCycles = kThreads * kCallsPerThread / 4;
    EXPECT_EQ(total, (std::map<int32_t, int>{{0, kCycles}, {1, kCycles}, {2, 2 * kCycles}}));
    // The cycle is complete, so the next call starts it again.
    EXPECT_EQ(strategy.nextServer().server.id, 0);
}

TEST_F(StrategyTest, StageConfigurationBuildsOneStrategyPerScope)
{
    auto threads = std::make_shared<Posix::ThreadFactory>();
    const std::vector<Server> servers = numberedServers(4);

    // Defaults: every scope is single-server, each built as an object of its own.
    const Config::Stage defaults;
    for (ConnectionScope scope :
         {ConnectionScope::Initial, ConnectionScope::Scaled, ConnectionScope::Reconnect}) {
        // Each call returns a new object, and the default entries behave as a window of one, so
        // every call returns server 0.
        auto strategy = createConnectionStrategy(defaults, scope, servers, threads);
        ASSERT_NE(dynamic_cast<RoundRobinConnectionStrategy*>(strategy.get()), nullptr);
        EXPECT_EQ(handOut(*strategy, 3), (std::vector<int32_t>{0, 0, 0}));
    }

    Config::Stage stage;
    stage.connectionStrategies[ConnectionScope::Initial] =
        std::make_shared<Config::RoundRobinConnectionStrategy>(3, 1);
    stage.connectionStrategies[ConnectionScope::Scaled] =
        std::make_shared<Config::LookupConnectionStrategy>(ConnectionScope::Initial);
    stage.connectionStrategies[ConnectionScope::Reconnect] =
        std::make_shared<Config::SameServerConnectionStrategy>();

    auto initial = createConnectionStrategy(stage, ConnectionScope::Initial, servers, threads);
    auto scaled = createConnectionStrategy(stage, ConnectionScope::Scaled, servers, threads);
    EXPECT_NE(initial, scaled);
    EXPECT_EQ(handOut(*initial, 2), (std::vector<int32_t>{1, 2}));
    // The lookup's strategy has a cursor of its own.
    EXPECT_EQ(handOut(*scaled, 4), (std::vector<int32_t>{1, 2, 3, 1}));
    // Initial continues with 3, 1 after its own 1, 2, because scaled's four calls did not move its
    // cursor.
    EXPECT_EQ(handOut(*initial, 2), (std::vector<int32_t>{3, 1}));

    auto reconnect = createConnectionStrategy(stage, ConnectionScope::Reconnect, servers, threads);
    EXPECT_EQ(reconnect->nextServer().error.code, ErrorCode::NotSupported);
    EXPECT_EQ(reconnect->reconnect(servers[2]).server.id, 2);

    // A scope that looks up a same-server entry refuses every new connection.
    stage.connectionStrategies[ConnectionScope::Initial] =
        std::make_shared<Config::LookupConnectionStrategy>(ConnectionScope::Reconnect);
    // Scaled leads to Initial, which leads to Reconnect, so the chain ends in the same-server
    // strategy.
    auto refusing = createConnectionStrategy(stage, ConnectionScope::Scaled, servers, threads);
    EXPECT_EQ(refusing->nextServer().error.code, ErrorCode::NotSupported);
}

TEST_F(StrategyTest, MissingEntriesAndLookupLoopsAreLogicErrors)
{
    auto threads = std::make_shared<Posix::ThreadFactory>();
    const std::vector<Server> servers = numberedServers(2);
    auto lookup = [](ConnectionScope target) {
        return std::make_shared<Config::LookupConnectionStrategy>(target);
    };
    // Returns the logic_error text, or "no error" when the build succeeds.
    auto message = [&](const Config::Stage& stage, ConnectionScope scope) {
        try {
            createConnectionStrategy(stage, scope, servers, threads);
        } catch (const std::logic_error& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };

    Config::Stage withoutScaled;
    withoutScaled.connectionStrategies.erase(ConnectionScope::Scaled);
    EXPECT_EQ(message(withoutScaled, ConnectionScope::Scaled),
              "No connection strategy defined for scope scaled");
    // A missing entry fails only a scope that needs it; Initial still builds.
    EXPECT_EQ(message(withoutScaled, ConnectionScope::Initial), "no error");

    // A lookup to a scope without an entry names that scope.
    Config::Stage lookupToMissing;
    lookupToMissing.connectionStrategies.erase(ConnectionScope::Reconnect);
    lookupToMissing.connectionStrategies[ConnectionScope::Initial] = lookup(ConnectionScope::Reconnect);
    EXPECT_EQ(message(lookupToMissing, ConnectionScope::Initial),
              "No connection strategy defined for scope reconnect");

    Config::Stage emptyEntry;
    // An entry that is present but null is reported the same way as a missing one.
    emptyEntry.connectionStrategies[ConnectionScope::Initial] = nullptr;
    EXPECT_EQ(message(emptyEntry, ConnectionScope::Initial),
              "No connection strategy defined for scope initial");

    // The loader rejects loops; a stage built in code ends in an error instead of looping.
    Config::Stage loop;
    loop.connectionStrategies[ConnectionScope::Initial] = lookup(ConnectionScope::Scaled);
    loop.connectionStrategies[ConnectionScope::Scaled] = lookup(ConnectionScope::Reconnect);
    loop.connectionStrategies[ConnectionScope::Reconnect] = lookup(ConnectionScope::Initial);
    // Starting from scaled, the chain runs scaled, reconnect, initial and back to scaled; the
    // message names the entry that closes the loop.
    EXPECT_EQ(message(loop, ConnectionScope::Scaled),
              "Connection strategy 'initial': lookup leads back to 'scaled'");
}

}  // namespace
}  // namespace Tavro
