/*
 * Tests the traceroute stage. A table checks how parseTracerouteReply tells an ERROR reply from a
 * result and when it drops a line end, and how commandLine builds the request. A fixture then runs
 * a real StageTraceroute against a local peer on its own thread. Each case checks the recording
 * listener and the captured log, for the successful runs and for each failure's code and message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TransferTestSupport.h"
#include "peer/Peer.h"
#include "stages/StageTraceroute.h"
#include "support/CapturingLogger.h"

namespace Tavro {
namespace {

using Testing::RecordingListener;

// The table gives the rule: a reply is an error only when it starts with "ERROR", so a leading
// space or an empty reply is not one. Only a trailing "\r\n" is removed, so "ERROR\n" keeps its
// "\n". A result is returned unchanged.
TEST(TracerouteReplyTest, AnErrorLosesItsLineEndOnlyWhenItHasOne)
{
    struct Case {
        std::string decoded;
        bool isError;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"ERROR no route\r\n", true, "ERROR no route"},
        {"ERROR no route", true, "ERROR no route"},  // encrypted: the decoder took the line end
        {"ERROR\n", true, "ERROR\n"},
        {"ERROR", true, "ERROR"},
        {"TRACEROUTE 192.0.2.1 1 hop 0.100 ms\n", false, "TRACEROUTE 192.0.2.1 1 hop 0.100 ms\n"},
        {" ERROR", false, " ERROR"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decoded);
        const TracerouteReply reply = parseTracerouteReply(c.decoded);
        EXPECT_EQ(reply.isError, c.isError);
        EXPECT_EQ(reply.text, c.text);
    }
    // " CONFIG " and the text are added only when the configuration text is non-empty, and the
    // line always ends in "\n".
    EXPECT_EQ(StageTraceroute::commandLine("192.0.2.1", ""), "TRACEROUTE 192.0.2.1\n");
    EXPECT_EQ(StageTraceroute::commandLine("192.0.2.1", "max=5"), "TRACEROUTE 192.0.2.1 CONFIG max=5\n");
}

class TracerouteTest : public Testing::CapturingLoggerTest {
protected:
    // One traceroute stage run to its end on its own thread.
    std::shared_ptr<RecordingListener> runStage(std::uint16_t port, const std::string& host,
                                                const std::string& text, bool encrypted)
    {
        Config::Stage config = Config::Traceroute(host, text);
        // A short timeout keeps the silent-peer case from holding the test for long.
        config.networkTimeout = 1;
        auto suite = Testing::makeSuite(Testing::localSuiteConfig(port, {config}));
        if (encrypted) {
            // With a command cipher the commands go out encrypted, and the parser sees the reply
            // already decoded.
            suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
        auto listener = std::make_shared<RecordingListener>();
        auto resolver = suite->createConnectionResolver(suite->config().servers(), config,
                                                        Config::ConnectionScope::Initial);
        auto stage = std::make_shared<StageTraceroute>(suite, config, resolver, nullptr, listener);
        // The thread is joined before the listener is returned, so the test reads the listener
        // only after the stage has stopped touching it.
        std::thread thread([stage] { stage->run(); });
        thread.join();
        return listener;
    }
};

TEST_F(TracerouteTest, AsksThePeerAndLogsItsAnswer)
{
    struct Case {
        const char* what;
        bool encrypted;
        bool refuseEncryption;
        std::string config;
    };
    const std::vector<Case> cases = {
        {"plain", false, false, ""},
        {"encrypted, with a configuration text", true, false, "max=5"},
        {"encryption refused", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the shared log makes contains() match only this case's output.
        m_log->clear();
        Peer::PeerOptions options;
        options.refuseEncryption = c.refuseEncryption;
        auto peer = Testing::startLocalPeer(options);
        auto listener = runStage(peer->port(), "192.0.2.1", c.config, c.encrypted);
        EXPECT_TRUE(listener->errors().empty());
        EXPECT_EQ(listener->completions().size(), 1u);
        EXPECT_TRUE(
            m_log->contains("Traceroute result: TRACEROUTE 192.0.2.1 1 hop 0.100 ms", LogLevel::Info));
    }
}

TEST_F(TracerouteTest, FailuresCarryTheirCodes)
{
    Peer::PeerOptions refusing;
    refusing.errorCommands = {"TRACEROUTE"};
    auto refusingPeer = Testing::startLocalPeer(refusing);
    Peer::PeerOptions silent;
    silent.silent = true;
    auto silentPeer = Testing::startLocalPeer(silent);
    struct Case {
        const char* what;
        std::uint16_t port;
        std::string host;
        bool encrypted;
        int code;
        std::string message;  // the start of it
    };
    // The empty host fails with code 8 before any request is sent. A line end in the host would
    // end the request line early and start a second command, so the stage rejects it with code 6.
    const std::vector<Case> cases = {
        {"no destination", refusingPeer->port(), "", false, 8, "Missing traceroute destination host."},
        {"a line end in the destination", refusingPeer->port(), "192.0.2.1\nDOWNLOAD 1000", false, 6,
         "Invalid traceroute destination host or configuration."},
        {"ERROR, plain", refusingPeer->port(), "192.0.2.1", false, 6, "ERROR TRACEROUTE refused"},
        {"ERROR, encrypted", refusingPeer->port(), "192.0.2.1", true, 6, "ERROR TRACEROUTE refused"},
        {"a silent server", silentPeer->port(), "192.0.2.1", false, 6, "Cannot read from socket: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto listener = runStage(c.port, c.host, "", c.encrypted);
        EXPECT_TRUE(listener->completions().empty());
        ASSERT_EQ(listener->errors().size(), 1u);
        EXPECT_EQ(listener->errors().front().code, c.code);
        // rfind(prefix, 0) == 0 checks that the message starts with the expected text, because the
        // socket error's tail varies.
        EXPECT_EQ(listener->errors().front().message.rfind(c.message, 0), 0u)
            << listener->errors().front().message;
        // For ERROR replies the whole message must match, which shows that the "\r\n" was dropped
        // on both the plain and the encrypted path.
        if (c.code == 6 && c.message.rfind("ERROR", 0) == 0) {
            EXPECT_EQ(listener->errors().front().message, c.message);  // no line end left
        }
    }
}

}  // namespace
}  // namespace Tavro
