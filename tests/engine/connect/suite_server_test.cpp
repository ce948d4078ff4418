/*
 * Checks how a SuiteServer turns a server's host name into one address it will use. It looks the
 * host up once through the factory's resolver, optionally proves each address by opening a TCP
 * connection to a local listener, and records every attempt in an AddressResolutionReport. The
 * fixture builds each SuiteServer from a fresh lock, the shared ScriptedSocketFactory and that
 * factory's resolver, so the factory's recorded lookups and connection requests show what
 * resolution did. Resolution ends in Resolved or Failed and stays there: later resolve calls, from
 * one thread or many, neither look up nor connect again. The last test checks the report entries'
 * own equality and success rules.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConnectTestKit.h"
#include "engine/connect/AddressResolutionReport.h"
#include "engine/connect/SuiteServer.h"
#include "platform/net/SocketTestKit.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/CapturingLogger.h"

namespace Tavro {
namespace {

using Testing::Listener;
using Testing::ScriptedSocketFactory;
using Testing::serverAt;

using Entry = AddressResolutionReport::ReportEntry;

// Fixture owning a loopback Listener and a ScriptedSocketFactory; endpoint reads m_factory when it
// is called, so a test that replaces m_factory must do so before building its SuiteServer.
class SuiteServerTest : public Testing::CapturingLoggerTest {
protected:
    // The resolver comes from the same factory that makes the verification sockets, so lookups and
    // connects are both recorded by m_factory; the lock is created at LockLevel::ServerResolution.
    std::shared_ptr<SuiteServer> endpoint(const Server& server, const BindSpec& bindSpec = BindSpec())
    {
        return std::make_shared<SuiteServer>(Posix::ThreadFactory().createLock(LockLevel::ServerResolution),
                                             m_factory, m_factory->createNameResolver(), server, bindSpec);
    }

    // Replaced per case inside loops so that lookup and request counts start from zero for each
    // case.
    std::shared_ptr<ScriptedSocketFactory> m_factory = std::make_shared<ScriptedSocketFactory>();
    // Only 127.0.0.1 listens on this port; every other loopback address refuses it.
    Listener m_listener;
};

// Reduces a report to address and error-code pairs so a whole case table compares in one
// EXPECT_EQ, ignoring messages and sub-codes.
std::vector<std::pair<std::string, int>> entrySummary(const AddressResolutionReport& report)
{
    std::vector<std::pair<std::string, int>> summary;
    for (const Entry& entry : report.entries) {
        summary.emplace_back(entry.address, entry.error.code);
    }
    return summary;
}

TEST_F(SuiteServerTest, VerificationTriesAddressesUntilOneAccepts)
{
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        uint8_t maxConnectAttempts;
        int32_t verifyByConnecting;
        SuiteServer::ResolutionState state;
        std::vector<std::pair<std::string, int>> entries;
        std::size_t connectionsTried;
        const char* acceptedAddress;  // null unless Resolved
    };
    // A refused verification connect is expected to show up as SystemError, with ECONNREFUSED as
    // its sub-code, checked further down.
    const int refused = ErrorCode::SystemError;
    const int none = ErrorCode::None;
    const std::vector<Case> cases = {
        {"third address accepts",
         {"127.0.0.2", "127.0.0.3", "127.0.0.1"},
         3,
         1,
         SuiteServer::Resolved,
         {{"127.0.0.2", refused}, {"127.0.0.3", refused}, {"127.0.0.1", none}},
         3,
         "127.0.0.1"},
        {"first address accepts",
         {"127.0.0.1", "127.0.0.2"},
         3,
         1,
         SuiteServer::Resolved,
         {{"127.0.0.1", none}},
         1,
         "127.0.0.1"},
        {"single address refuses",
         {"127.0.0.2"},
         3,
         1,
         SuiteServer::Failed,
         {{"127.0.0.2", refused}},
         1,
         nullptr},
        {"attempts run out before the listening address",
         {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.1"},
         3,
         1,
         SuiteServer::Failed,
         {{"127.0.0.2", refused}, {"127.0.0.3", refused}, {"127.0.0.4", refused}},
         3,
         nullptr},
        {"no attempts allowed", {"127.0.0.1"}, 0, 1, SuiteServer::Failed, {}, 0, nullptr},
        {"verification off takes the first address unchecked",
         {"127.0.0.2", "127.0.0.1"},
         3,
         0,
         SuiteServer::Resolved,
         {{"127.0.0.2", none}},
         0,
         "127.0.0.2"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // A fresh factory per case keeps the lookup count at one per case; it must be set before
        // endpoint, which captures m_factory.
        m_factory = std::make_shared<ScriptedSocketFactory>();
        m_factory->script->set("multi.test", each.addresses);
        Server server = serverAt("multi.test", m_listener.port());
        server.maxConnectAttempts = each.maxConnectAttempts;
        server.verifyByConnecting = each.verifyByConnecting;
        auto suiteServer = endpoint(server);

        // resolve returns the state it ends in, and state() must agree afterwards.
        EXPECT_EQ(suiteServer->resolve(), each.state);
        EXPECT_EQ(suiteServer->state(), each.state);
        const AddressResolutionReport report = suiteServer->report();
        EXPECT_EQ(entrySummary(report), each.entries);
        // requests counts verification connections only, which is zero with verification off even
        // though a success entry is written.
        EXPECT_EQ(m_factory->requests().size(), each.connectionsTried);
        if (each.acceptedAddress != nullptr) {
            ASSERT_NE(suiteServer->addresses(), nullptr);
            // Trying stops at the first acceptance, so the accepted address is both the first
            // success and the last entry of the report.
            EXPECT_EQ(suiteServer->addresses()->currentText().value, each.acceptedAddress);
            ASSERT_NE(report.firstSuccess(), nullptr);
            EXPECT_EQ(report.firstSuccess()->address, each.acceptedAddress);
            EXPECT_TRUE(report.lastEntry()->isSuccess());
        } else {
            EXPECT_EQ(suiteServer->addresses(), nullptr);
            EXPECT_EQ(report.firstSuccess(), nullptr);
        }
        for (const Entry& entry : report.entries) {
            if (entry.error.isError()) {
                EXPECT_EQ(entry.error.subCode, ECONNREFUSED);
            }
        }
        // A verification connection reached the listener only when the listening address was tried.
        const bool reached = each.acceptedAddress != nullptr && each.verifyByConnecting != 0;
        // A timeout of 0 checks that no connection is pending when none is expected; 2000 gives a
        // real one time to arrive.
        Testing::Fd verification = m_listener.accept(reached ? 2000 : 0);
        EXPECT_EQ(verification.get() >= 0, reached);

        // The end state is final: no second lookup, no further attempt.
        EXPECT_EQ(suiteServer->resolve(), each.state);
        EXPECT_EQ(m_factory->script->lookups("multi.test"), 1);
        EXPECT_EQ(m_factory->requests().size(), each.connectionsTried);
        // The report is compared entry by entry with the one taken before the repeated resolve.
        EXPECT_EQ(suiteServer->report(), report);
    }
}

// The verification connect must take its timeout from connectTimeoutSeconds and bind its local end
// to the suite's BindSpec address, which the listener then sees as the peer.
TEST_F(SuiteServerTest, VerificationConnectionUsesTheServersTimeoutAndTheSuitesBinding)
{
    m_factory->script->set("bound.test", {"127.0.0.1"});
    Server server = serverAt("bound.test", m_listener.port());
    server.connectTimeoutSeconds = 7;
    auto suiteServer = endpoint(server, BindSpec{BindSpecKind::Address, "127.0.0.5"});

    ASSERT_EQ(suiteServer->resolve(), SuiteServer::Resolved);
    std::string peer;
    Testing::Fd verification = m_listener.accept(2000, &peer);
    ASSERT_GE(verification.get(), 0);
    EXPECT_EQ(peer, "127.0.0.5");

    const auto requests = m_factory->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].tcp);
    EXPECT_EQ(requests[0].port, m_listener.port());
    EXPECT_EQ(requests[0].timeoutSeconds, 7);
    EXPECT_EQ(requests[0].sendBufferSize, -1);
    EXPECT_EQ(requests[0].receiveBufferSize, -1);
    EXPECT_TRUE(m_log->contains("Opening socket to '127.0.0.1'", LogLevel::Info));

    // The verification connection is closed once the address is accepted.
    char byte = 0;
    ASSERT_TRUE(Testing::waitReadable(verification.get(), 2000));
    // A recv result of 0 or less after the socket turns readable means the SuiteServer closed its
    // end of the verification connection.
    EXPECT_LE(::recv(verification.get(), &byte, 1, 0), 0);
}

// Each failure here happens before any socket is opened, so every entry carries an empty address.
TEST_F(SuiteServerTest, FailuresBeforeAnyConnectionAreRecordedWithoutAnAddress)
{
    // An empty host: no lookup at all.
    auto noHost = endpoint(serverAt("", m_listener.port()));
    EXPECT_EQ(noHost->resolve(), SuiteServer::Failed);
    EXPECT_EQ(noHost->report().entries,
              (std::vector<Entry>{{"", Error(ErrorCode::NoAddress, "Host name is empty.")}}));
    // No lookup is counted, so the empty-host check runs before the resolver is asked.
    EXPECT_EQ(m_factory->script->totalLookups(), 0);

    // A failed lookup keeps the resolver's error, and is not repeated.
    auto unknown = endpoint(serverAt("unknown.test", m_listener.port()));
    EXPECT_EQ(unknown->resolve(), SuiteServer::Failed);
    EXPECT_EQ(unknown->resolve(), SuiteServer::Failed);
    const AddressResolutionReport report = unknown->report();
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(report.entries[0].address, "");
    EXPECT_EQ(report.entries[0].error.code, ErrorCode::ResolverError);
    // The resolver's EAI_NONAME sub-code is kept in the entry rather than replaced.
    EXPECT_EQ(report.entries[0].error.subCode, EAI_NONAME);
    EXPECT_EQ(m_factory->script->lookups("unknown.test"), 1);

    // A lookup that yields an empty list, with verification off.
    m_factory->script->set("empty.test", {});
    Server empty = serverAt("empty.test", m_listener.port());
    // With verification off an empty list still fails, with NoDestination, and no socket is
    // requested.
    empty.verifyByConnecting = 0;
    auto emptyList = endpoint(empty);
    EXPECT_EQ(emptyList->resolve(), SuiteServer::Failed);
    EXPECT_EQ(emptyList->report().entries,
              (std::vector<Entry>{{"", Error(ErrorCode::NoDestination, "Empty address list")}}));
    EXPECT_TRUE(m_factory->requests().empty());
}

// refuseSockets makes socket creation fail; each address then gets a SocketOpenFailed entry, and a
// failure to create a socket does not stop the next address from being tried.
TEST_F(SuiteServerTest, NoVerificationSocketIsAFailedAttempt)
{
    m_factory->refuseSockets = true;
    m_factory->script->set("multi.test", {"127.0.0.1", "127.0.0.2"});
    auto suiteServer = endpoint(serverAt("multi.test", m_listener.port()));
    EXPECT_EQ(suiteServer->resolve(), SuiteServer::Failed);
    const Error noSocket(ErrorCode::SocketOpenFailed, "Cannot create socket");
    EXPECT_EQ(suiteServer->report().entries,
              (std::vector<Entry>{{"127.0.0.1", noSocket}, {"127.0.0.2", noSocket}}));
}

// The first loop checks that the scripted resolver records the flag for each lookup; the second
// uses the real SocketFactory against a listener on ::1, where disabling IPv6 must leave that
// literal without an address.
TEST_F(SuiteServerTest, Ipv6DisabledRecordsResolveForIpv4Only)
{
    // The flag reaches the resolver before each lookup.
    for (bool disabled : {true, false}) {
        m_factory->script->set("flag.test", {"127.0.0.1"});
        Server server = serverAt("flag.test", m_listener.port());
        server.ipv6Disabled = disabled;
        // The temporary SuiteServer is discarded; only the flag the script recorded is checked.
        endpoint(server)->resolve();
    }
    EXPECT_EQ(m_factory->script->aaaaDisabled(), (std::vector<bool>{true, false}));

    // With the system's resolver, an IPv6-only host then has no address.
    auto system = std::make_shared<SocketFactory>();
    Listener v6("::1");
    for (bool disabled : {true, false}) {
        Server server = serverAt("::1", v6.port());
        server.ipv6Disabled = disabled;
        // Built directly with the system factory instead of through endpoint, so m_factory's
        // script plays no part.
        SuiteServer suiteServer(Posix::ThreadFactory().createLock(LockLevel::ServerResolution), system,
                                system->createNameResolver(), server);
        if (disabled) {
            EXPECT_EQ(suiteServer.resolve(), SuiteServer::Failed);
            ASSERT_NE(suiteServer.report().lastEntry(), nullptr);
            EXPECT_EQ(suiteServer.report().lastEntry()->error.code, ErrorCode::ResolverError);
        } else {
            EXPECT_EQ(suiteServer.resolve(), SuiteServer::Resolved);
            EXPECT_EQ(suiteServer.addresses()->currentText().value, "::1");
        }
    }
}

TEST_F(SuiteServerTest, NothingIsReportedBeforeTheFirstResolve)
{
    m_factory->script->set("later.test", {"127.0.0.1"});
    // The third serverAt argument is expected to become the server's id, checked below as 17.
    Server server = serverAt("later.test", m_listener.port(), 17);
    server.name = "Later";
    auto suiteServer = endpoint(server);
    // Construction alone performs no lookup, leaves the report empty and gives no addresses.
    EXPECT_EQ(suiteServer->state(), SuiteServer::Unresolved);
    EXPECT_TRUE(suiteServer->report().entries.empty());
    EXPECT_EQ(suiteServer->report().lastEntry(), nullptr);
    EXPECT_EQ(suiteServer->addresses(), nullptr);
    EXPECT_EQ(suiteServer->server().id, 17);
    EXPECT_EQ(suiteServer->server().name, "Later");
    EXPECT_EQ(m_factory->script->totalLookups(), 0);
}

TEST_F(SuiteServerTest, ConcurrentCallersShareOneResolution)
{
    constexpr int kThreads = 8;
    m_factory->script->set("shared.test", {"127.0.0.2", "127.0.0.1"});
    auto suiteServer = endpoint(serverAt("shared.test", m_listener.port()));
    std::vector<SuiteServer::ResolutionState> states(kThreads, SuiteServer::Unresolved);
    std::vector<std::string> addresses(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            start.arrive_and_wait();
            states[thread] = suiteServer->resolve();
            // addresses() is dereferenced unchecked, so each resolve call must return only after
            // the shared result is in place.
            addresses[thread] = suiteServer->addresses()->currentText().value;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(states, std::vector<SuiteServer::ResolutionState>(kThreads, SuiteServer::Resolved));
    EXPECT_EQ(addresses, std::vector<std::string>(kThreads, "127.0.0.1"));
    EXPECT_EQ(m_factory->script->lookups("shared.test"), 1);
    EXPECT_EQ(m_factory->requests().size(), 2u);
    EXPECT_EQ(suiteServer->report().entries.size(), 2u);
}

TEST(AddressResolutionReportTest, EntriesCompareByAddressAndError)
{
    const Error refused(ErrorCode::SystemError, ECONNREFUSED, "Connection refused");
    const Error refusedWithCause(ErrorCode::SystemError, ECONNREFUSED, "Connection refused",
                                 Error(1, "cause"));
    // The chained cause passed as the last argument does not take part in entry equality.
    EXPECT_EQ((Entry{"127.0.0.1", refused}), (Entry{"127.0.0.1", refusedWithCause}));
    EXPECT_NE((Entry{"127.0.0.1", refused}), (Entry{"127.0.0.2", refused}));
    // Same code and message but sub-code 0 instead of ECONNREFUSED makes the entries unequal.
    EXPECT_NE((Entry{"127.0.0.1", refused}),
              (Entry{"127.0.0.1", Error(ErrorCode::SystemError, 0, "Connection refused")}));

    // A success needs an address and no error.
    EXPECT_TRUE((Entry{"127.0.0.1", Error()}).isSuccess());
    EXPECT_FALSE((Entry{"", Error()}).isSuccess());
    EXPECT_FALSE((Entry{"127.0.0.1", refused}).isSuccess());

    AddressResolutionReport first;
    first.entries = {{"127.0.0.2", refused}, {"127.0.0.1", Error()}};
    AddressResolutionReport second = first;
    EXPECT_EQ(first, second);
    second.entries.pop_back();
    EXPECT_NE(first, second);
    // With its only success dropped, the report's firstSuccess is null.
    EXPECT_EQ(second.firstSuccess(), nullptr);
    EXPECT_EQ(first.firstSuccess()->address, "127.0.0.1");

    // The handed-out entries are copies.
    first.lastEntry()->address = "changed";
    EXPECT_EQ(first.entries.back().address, "127.0.0.1");
}

}  // namespace
}  // namespace Tavro
