/*
 * Tests the external-address lookup at three levels. The first is the text parser of a YOURIP
 * reply. The second is IpLookup's handling of the trailing line feed and the letter rotation. The
 * third is a full lookup against a local peer, a scripted server and a port that refuses
 * connections. Each lookup returns an InterfaceInfo: the external address comes from the reply,
 * while the internal address and interface name come from the local end of the connection.
 * Failures leave the affected fields empty and are logged at warning or error level.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/ScriptedServer.h"
#include "peer/Peer.h"
#include "platform/net/NameResolver.h"
#include "platform/net/SocketFactory.h"
#include "stages/IpLookup.h"
#include "support/CapturingLogger.h"
#include "support/HttpTestSupport.h"

namespace Tavro {
namespace {

using Testing::ScriptedServer;

// The reply is split on single spaces and the second piece is returned. The keyword must start the
// text exactly and is case-sensitive. With no second piece the result is nullopt, and an empty
// piece gives an empty string.
TEST(YourIpReply, TheSecondPieceAfterYourIpIsTheAddress)
{
    struct Case {
        std::string text;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases = {
        {"YOURIP 203.0.113.9\n", "203.0.113.9"},
        {"YOURIP 203.0.113.9", "203.0.113.9"},
        {"YOURIP 2001:db8::1 extra words\n", "2001:db8::1"},
        {"YOURIP\n", ""},               // a line end is a separator: an empty second piece
        {"YOURIP  203.0.113.9\n", ""},  // so is each blank
        {"YOURIP", std::nullopt},       // one piece only
        {"", std::nullopt},
        {"yourip 203.0.113.9\n", std::nullopt},
        {"ERROR GETIP refused\r\n", std::nullopt},
        {" YOURIP 203.0.113.9", std::nullopt},
        {"YOURIP\t203.0.113.9", std::nullopt},  // a tab is not a separator
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseYourIpReply(c.text), c.address);
    }
}

// Unlike the bare parser, the lookup drops one trailing line feed before parsing. It also undoes
// the rotation, so a plain reply read with rotation 3 is scrambled and fails.
TEST(YourIpReply, TheLookupDropsTheLineFeedAndUndoesTheRotation)
{
    struct Case {
        std::string reply;
        std::uint8_t rotation;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases = {
        {"YOURIP 198.51.100.4\n", 0, "198.51.100.4"},
        {"YOURIP 198.51.100.4", 0, "198.51.100.4"},  // no line feed: nothing of the address is cut
        {"YOURIP\n", 0, std::nullopt},               // "YOURIP" alone once the line feed is gone
        {"BRXULS 198.51.100.4\n", 3, "198.51.100.4"},
        {"BRXULS 198.51.100.4\n", 29, "198.51.100.4"},  // a whole turn more is the same rotation
        {"YOURIP 198.51.100.4\n", 3, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply + " rotated by " + std::to_string(c.rotation));
        // The rotation is reduced modulo 26 here, before the call, so externalIpFromReply only
        // ever sees values from 0 to 25.
        EXPECT_EQ(IpLookup::externalIpFromReply(c.reply, static_cast<std::uint8_t>(c.rotation % 26)),
                  c.address);
    }
}

class IpLookupTest : public Testing::CapturingLoggerTest {
protected:
    // Resolves the literal address with the platform resolver, giving a loopback target for every
    // lookup in this file.
    static std::shared_ptr<ResolvedAddresses> loopback()
    {
        Posix::NameResolver resolver;
        return resolver.resolve("127.0.0.1");
    }

    static IpLookup lookupAt(std::uint16_t port, std::shared_ptr<ISocketFactory> factory)
    {
        // Server id 1 with an empty URL. Only the address and port matter for the lookup.
        return IpLookup(loopback(), Server(1, "", "127.0.0.1", port), std::move(factory));
    }

    std::shared_ptr<SocketFactory> m_factory = std::make_shared<SocketFactory>();
};

// A real peer listening on an ephemeral port; the externally seen address is the loopback one
// because the peer answers from loopback.
TEST_F(IpLookupTest, AsksThePeerAndKeepsTheLocalFacts)
{
    Peer::PeerOptions options;
    options.listen = {"127.0.0.1:0"};
    Peer::Peer peer(options);
    std::string error;
    ASSERT_TRUE(peer.start(error)) << error;

    // With no failure on the way, all three fields are filled and nothing is logged at warning or
    // error level.
    const InterfaceInfo info = lookupAt(peer.port(), m_factory).lookup();
    EXPECT_EQ(info.externalIp, "127.0.0.1");
    EXPECT_EQ(info.internalIp, "127.0.0.1");
    EXPECT_EQ(info.name, "lo");
    EXPECT_EQ(m_log->count(LogLevel::Warning) + m_log->count(LogLevel::Error), 0u);
}

// The test opens the socket itself and builds IpLookup over it with rotation 3. The server records
// the command rotated, and its rotated reply is turned back into the address.
TEST_F(IpLookupTest, RotatesTheCommandAndTheReply)
{
    ScriptedServer server({"BRXULS 127.0.0.9\n"});
    auto socket = m_factory->createSocket(loopback(), server.port(), 2, -1, -1);
    ASSERT_TRUE(socket->open().ok);
    IpLookup lookup(socket, m_factory, 3);
    EXPECT_EQ(lookup.lookup().externalIp, "127.0.0.9");
    EXPECT_EQ(server.lines(), std::vector<std::string>{"JHWLS\n"});
}

// A bad or ERROR reply logs a warning, and a closed connection logs a read error; in both the
// local fields stay filled because the socket was open. If the socket cannot be opened, or there
// is no factory, the local fields stay empty too.
TEST_F(IpLookupTest, FailuresAreLoggedAndLeaveTheMissingFieldsEmpty)
{
    struct Case {
        const char* name;
        std::vector<std::string> replies;  // empty: nothing listens
        bool withFactory;
        std::string logged;
        int level;
        bool localFacts;  // the local texts are filled
    };
    const std::vector<Case> cases = {
        {"reply without an address",
         {"YOURIP\n"},
         true,
         "Failed parse up lookup response.",
         LogLevel::Warning,
         true},
        {"ERROR reply",
         {"ERROR GETIP refused\r\n"},
         true,
         "Failed parse up lookup response.",
         LogLevel::Warning,
         true},
        {"server closes instead of answering",
         {ScriptedServer::kClose},
         true,
         "Read failed",
         LogLevel::Error,
         true},
        {"nothing listens", {}, true, "Can't open socket", LogLevel::Error, false},
        {"no socket factory",
         {"YOURIP 127.0.0.1\n"},
         false,
         "No socket available for lookup",
         LogLevel::Warning,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        std::optional<ScriptedServer> server;
        std::optional<Linkgauge::Test::RefusingPort> refusing;
        // A case with no replies gets a refusing port instead of a scripted server, and the port
        // below comes from whichever of the two exists.
        if (c.replies.empty()) {
            refusing.emplace();
        } else {
            server.emplace(c.replies);
        }
        const std::uint16_t port = server ? server->port() : refusing->port();
        const InterfaceInfo info = lookupAt(port, c.withFactory ? m_factory : nullptr).lookup();
        EXPECT_TRUE(info.externalIp.empty());
        EXPECT_EQ(!info.internalIp.empty(), c.localFacts);
        EXPECT_EQ(!info.name.empty(), c.localFacts);
        EXPECT_TRUE(m_log->contains(c.logged, c.level)) << c.logged;
    }
}

}  // namespace
}  // namespace Tavro
