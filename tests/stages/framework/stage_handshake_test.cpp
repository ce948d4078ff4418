/*
 * Tests of a stage's connection handshake: connect, the HI greeting and its HELLO reply, the
 * fallback from encryption to plain, the capability query, and the error texts and reports of each
 * failure. Each test points a fresh suite at a local peer or a ScriptedServer through useServer,
 * builds a ProbeStage with makeStage, then drives connect, hello and commands itself before
 * closing the stage. useServer has to come before makeStage, because makeStage reads m_suite.
 * Failures a stage reports land in the shared RecordingListener, which the tests inspect for
 * counts and order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ScriptedServer.h"
#include "engine/StableStop.h"
#include "engine/Suite.h"
#include "engine/ThroughputCalculator.h"
#include "engine/connect/ConnectionResolver.h"
#include "engine/protocol/CommandEncryptor.h"
#include "peer/Peer.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/net/SocketApi.h"
#include "platform/net/SocketFactory.h"
#include "platform/text/Base64.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stages/framework/Stage.h"
#include "support/CapturingLogger.h"
#include "support/HttpTestSupport.h"
#include "support/LocalPeer.h"
#include "support/StageTestSupport.h"

namespace Tavro {
namespace {

using Testing::RecordingListener;
using Testing::ScriptedServer;
using Testing::startLocalPeer;

// The smallest connection stage: the test drives connect, hello and the commands itself.
class ProbeStage : public Stage {
public:
    using Stage::Stage;
    // Empty, so the stage never sends traffic on its own and only the calls a test makes reach the
    // server.
    void run() override {}
    // The tests below expect this value as the code of failed hello and connect calls, so changing
    // it means changing those expectations.
    int errorCode() const override { return 3; }
};

class StageHandshakeTest : public Testing::CapturingLoggerTest {
protected:
    // Replaces m_suite on every call, so each loop iteration gets a new suite. An encrypted suite
    // gets an AES command cipher, and testId becomes the suite's id, which hello falls back on
    // when given no id of its own.
    void useServer(std::uint16_t port, bool encrypted, const std::string& testId = "TEST-RUN-ID")
    {
        m_suite = Testing::makeSuite(Testing::localSuiteConfig(port, {}, testId));
        if (encrypted) {
            m_suite->setCommandCipher(std::make_shared<AESEncryptor>());
        }
    }

    // The resolver is built from the suite's configured servers, so the stage connects to the port
    // last given to useServer. A small networkTimeout keeps a silent server from holding up a
    // test.
    std::shared_ptr<ProbeStage> makeStage(StageType type = StageType::Download)
    {
        Config::Stage config = Testing::stageConfig(type);
        config.networkTimeout = 2;
        auto resolver = m_suite->createConnectionResolver(m_suite->config().servers(), config,
                                                          Config::ConnectionScope::Initial);
        // Required by the stage's constructor; none of these tests read the calculator, and one
        // below passes nullptr instead.
        auto calculator = std::make_shared<ThroughputCalculator>(
            m_suite->threadFactory(), m_suite->clock(),
            std::make_shared<StableStop>(Config::StableStopSettings()), 0, 15, 5, 1,
            static_cast<std::int32_t>(type), false, 100, 1);
        // The stage reports into m_listener as it is at this moment, so a test that swaps the
        // listener has to do so before calling this.
        return std::make_shared<ProbeStage>(m_suite, config, resolver, calculator, m_listener,
                                            StageStartTime(), false);
    }

    void TearDown() override
    {
        m_suite.reset();
        CapturingLoggerTest::TearDown();
    }

    std::shared_ptr<Suite> m_suite;
    // A new listener for each test, so counts of reported errors start at zero.
    std::shared_ptr<RecordingListener> m_listener = std::make_shared<RecordingListener>();
};

// One peer serves both runs; only the suite, and so the stage's cipher, changes between them.
TEST_F(StageHandshakeTest, GreetsThePeerPlainAndEncrypted)
{
    auto peer = startLocalPeer();
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        useServer(peer->port(), encrypted);
        auto stage = makeStage();
        ASSERT_FALSE(stage->connect().isError());
        const Error greeted = stage->hello("");
        EXPECT_FALSE(greeted.isError()) << greeted.message;
        // The local peer answers with version 1.0.0 and build "linkgauge-peer".
        EXPECT_EQ(stage->serverMajor(), 1);
        EXPECT_EQ(stage->serverMinor(), 0);
        EXPECT_EQ(stage->serverPatch(), 0);
        EXPECT_EQ(stage->serverBuild(), "linkgauge-peer");
        // The stage's encryptor takes its mode from the suite's command cipher.
        EXPECT_EQ(stage->encryptor()->isEncrypted(), encrypted);
        // The connection carries commands in the same mode afterwards.
        EXPECT_EQ(stage->queryCapabilities(),
                  (std::set<std::string>{"CAPABILITIES", "PLOSS", "TRACEROUTE", "UPLOAD_STATS"}));
        // A successful handshake reports nothing.
        EXPECT_TRUE(m_listener->errors().empty());
        stage->close();
    }
}

// A non-empty caller id wins, an empty one falls back to the suite's id, and with both empty the
// greeting is a bare "HI".
TEST_F(StageHandshakeTest, GreetingCarriesTheTestIdOrNothing)
{
    struct Case {
        std::string suiteTestId;
        std::string id;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"RUN-1", "", "HI RUN-1\n"},
        {"RUN-1", "TOKEN-7", "HI TOKEN-7\n"},
        {"", "", "HI\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // The version in parentheses supplies the parts, so "(2.5.17)" gives major 2 and patch 17;
        // only the patch tells it apart from the leading "2.5".
        ScriptedServer server({"HELLO 2.5 (2.5.17) scripted\n"});
        useServer(server.port(), false, c.suiteTestId);
        auto stage = makeStage();
        ASSERT_FALSE(stage->connect().isError());
        EXPECT_FALSE(stage->hello(c.id).isError());
        // No wait is needed: the server records each line before replying, and hello returns only
        // after the reply has arrived.
        EXPECT_EQ(server.lines(), std::vector<std::string>{c.sent});
        EXPECT_EQ(stage->serverMajor(), 2);
        EXPECT_EQ(stage->serverPatch(), 17);
        stage->close();
    }
}

// Falling back is suite-wide state: stages made after it start plain, while one made earlier
// starts encrypted and falls back when its own handshake is refused.
TEST_F(StageHandshakeTest, RefusedEncryptionFallsBackToPlainForThisAndEveryLaterConnection)
{
    Peer::PeerOptions options;
    options.refuseEncryption = true;
    auto peer = startLocalPeer(options);
    useServer(peer->port(), true);
    // Both stages are made before any handshake, so both start out encrypted.
    auto early = makeStage();  // made while the suite still talks encrypted
    auto first = makeStage();
    ASSERT_TRUE(early->encryptor()->isEncrypted());

    ASSERT_FALSE(first->connect().isError());
    const Error greeted = first->hello("");
    EXPECT_FALSE(greeted.isError()) << greeted.message;
    EXPECT_FALSE(first->encryptor()->isEncrypted());
    EXPECT_EQ(first->serverBuild(), "linkgauge-peer");
    // After the fallback, commands on the same connection work in plain form.
    EXPECT_EQ(first->queryCapabilities().count("PLOSS"), 1u);

    // Every connection made afterwards starts plain.
    auto later = makeStage();
    // Checked before connecting, so the plain mode comes from the suite and not from a refusal on
    // this connection.
    EXPECT_FALSE(later->encryptor()->isEncrypted());
    ASSERT_FALSE(later->connect().isError());
    EXPECT_FALSE(later->hello("").isError());

    // One made before the fallback falls back on its own connection.
    ASSERT_FALSE(early->connect().isError());
    EXPECT_FALSE(early->hello("").isError());
    EXPECT_FALSE(early->encryptor()->isEncrypted());
    EXPECT_TRUE(m_listener->errors().empty());
    for (auto& stage : {early, first, later}) {
        stage->close();
    }
}

TEST_F(StageHandshakeTest, PlainRetryKeepsTheCallersId)
{
    for (const std::string& id : {std::string("UDP-TOKEN-42"), std::string()}) {
        SCOPED_TRACE(id);
        // The first reply refuses the encrypted greeting and the second answers the plain retry,
        // so exactly two lines reach the server.
        ScriptedServer server({"ERROR encryption not supported\r\n", "HELLO 1.0 (1.0.0) scripted\n"});
        useServer(server.port(), true, "RUN-9");
        auto stage = makeStage();
        ASSERT_FALSE(stage->connect().isError());
        EXPECT_FALSE(stage->hello(id).isError());
        // With "UDP-TOKEN-42" the greeting is "HI UDP-TOKEN-42"; with an empty id it is "HI
        // RUN-9", the suite's id.
        const std::string greeting = "HI " + (id.empty() ? std::string("RUN-9") : id);
        const std::vector<std::string> lines = server.lines();
        ASSERT_EQ(lines.size(), 2u);
        // The first greeting went out encrypted: it is not the plain line, and a reader that takes
        // its key from the line's IV, as a server does, reads the greeting back under the key the
        // stage itself used.
        EXPECT_NE(lines[0], greeting + "\n");
        CommandEncryptor reader(std::make_shared<AESEncryptor>(), std::make_shared<Posix::ThreadFactory>(),
                                1);
        // Put into encrypted mode so that decode treats the line as encrypted.
        reader.setMode(true, 0);
        EXPECT_EQ(reader.decode(lines[0], true), greeting);
        EXPECT_EQ(reader.storedSessionKey(), stage->encryptor()->storedSessionKey());
        // The retry carries the same id as the encrypted attempt, now in plain form.
        EXPECT_EQ(lines[1], greeting + "\n");
        stage->close();
    }
}

TEST_F(StageHandshakeTest, MalformedHelloIsTheProtocolError)
{
    struct Case {
        const char* name;
        Peer::MalformedHello peerFault;  // None: the scripted reply below
        std::string reply;
    };
    // Peer faults carry an empty reply, so only the scripted replies are checked against the full
    // message text. 4294967296 is 2^32, one past the largest 32-bit value, so a part that large
    // must be rejected.
    const std::vector<Case> cases = {
        {"three tokens", Peer::MalformedHello::ThreeTokens, ""},
        {"two-part version", Peer::MalformedHello::TwoPartVersion, ""},
        {"letters in the version", Peer::MalformedHello::NonNumericVersion, ""},
        {"doubled blank shifts the tokens", Peer::MalformedHello::None, "HELLO  1.0 (1.0.0) build\n"},
        {"version beyond 32 bits", Peer::MalformedHello::None, "HELLO 1.0 (4294967296.0.0) build\n"},
        {"empty version part", Peer::MalformedHello::None, "HELLO 1.0 (1..0) build\n"},
        {"sign before a part", Peer::MalformedHello::None, "HELLO 1.0 (+1.0.0) build\n"},
        {"letters after a part", Peer::MalformedHello::None, "HELLO 1.0 (1.0.0rc1) build\n"},
        {"a plain error reply", Peer::MalformedHello::None, "ERROR unknown command\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only one of the two servers is started for each case; the other pointer stays empty.
        std::unique_ptr<Peer::Peer> peer;
        std::unique_ptr<ScriptedServer> scripted;
        std::uint16_t port = 0;
        std::string wire = c.reply;
        if (c.peerFault != Peer::MalformedHello::None) {
            Peer::PeerOptions options;
            options.malformedHello = c.peerFault;
            peer = startLocalPeer(options);
            port = peer->port();
        } else {
            scripted = std::make_unique<ScriptedServer>(std::vector<std::string>{c.reply});
            port = scripted->port();
        }
        // Replaced before makeStage, so the stage reports into this listener and the count below
        // sees only this case.
        m_listener = std::make_shared<RecordingListener>();
        useServer(port, false);
        auto stage = makeStage();
        ASSERT_FALSE(stage->connect().isError());
        const Error failed = stage->hello("");
        EXPECT_EQ(failed.code, 3);
        const std::string prefix = "Protocol error: Did not receive HELLO; input:";
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with the prefix.
        EXPECT_EQ(failed.message.rfind(prefix, 0), 0u) << failed.message;
        if (!wire.empty()) {
            const std::string encoded = base64EncodeText(wire);
            // On a plain connection the received input and the decoded result are the same bytes,
            // both shown in Base64, and the key field stays empty.
            EXPECT_EQ(failed.message, prefix + encoded + " result:" + encoded + " key:");
        }
        ASSERT_EQ(m_listener->errors().size(), 1u);
        EXPECT_EQ(m_listener->errors()[0], failed);
        stage->close();
    }
}

// The reply comes from the peer under encryption; the message may show the reply but must not show
// the key.
TEST_F(StageHandshakeTest, ProtocolErrorOfAnEncryptedReplyNeverShowsTheSessionKey)
{
    Peer::PeerOptions options;
    options.malformedHello = Peer::MalformedHello::TwoPartVersion;
    auto peer = startLocalPeer(options);
    useServer(peer->port(), true);
    auto stage = makeStage();
    ASSERT_FALSE(stage->connect().isError());
    const Error failed = stage->hello("");
    const std::vector<std::uint8_t>& key = stage->encryptor()->storedSessionKey();
    // A key of full size did exist, so its absence from the message below is not due to there
    // being no key.
    ASSERT_EQ(key.size(), CommandEncryptor::kKeySize);
    const std::vector<std::uint8_t> keyText = base64Encode(key);
    EXPECT_EQ(failed.message.find(std::string(keyText.begin(), keyText.end())), std::string::npos);
    const std::string tail = " key:";
    // The message still ends with the key label, now with nothing after it.
    EXPECT_EQ(failed.message.substr(failed.message.size() - tail.size()), tail);
    stage->close();
}

// Sends fewer bytes than asked, or fails, for the one connection it is given to.
class FaultySendApi : public Posix::SocketApi {
public:
    explicit FaultySendApi(bool shortWrite) : m_shortWrite(shortWrite) {}
    // A short write passes one byte fewer than asked to the real send. A failing write sends
    // nothing at all.
    ssize_t send(int fd, const void* buffer, size_t length, int flags) override
    {
        if (m_shortWrite) {
            return Posix::SocketApi::send(fd, buffer, length - 1, flags);
        }
        // errno is set because the caller takes the error's text and subCode from it, as the
        // checks on EPIPE below show.
        errno = EPIPE;
        return -1;
    }

private:
    bool m_shortWrite;
};

TEST_F(StageHandshakeTest, SendAndReceiveFailuresCarryTheirTexts)
{
    auto peer = startLocalPeer();
    useServer(peer->port(), false);

    // No connection yet.
    auto unconnected = makeStage();
    // A send without a socket fails with its own code and text.
    const Outcome<std::int64_t> noSocket = unconnected->sendCommand("PING 1\n");
    EXPECT_EQ(noSocket.error.code, ErrorCode::SocketNotOpen);
    EXPECT_EQ(noSocket.error.message, "Socket not open");
    // hello wraps the send failure: the stage's code 3, a "Cannot write to socket: " prefix, and
    // the original error kept as cause.
    const Error noGreeting = unconnected->hello("");
    EXPECT_EQ(noGreeting.code, 3);
    EXPECT_EQ(noGreeting.message, "Cannot write to socket: Socket not open");
    ASSERT_TRUE(noGreeting.cause);
    EXPECT_EQ(noGreeting.cause->code, ErrorCode::SocketNotOpen);

    // A write that moves fewer bytes than the command has, and one that fails.
    auto shortWriter = makeStage();
    // The custom factory makes this stage's socket send through FaultySendApi, while every other
    // stage keeps the real socket calls.
    ASSERT_FALSE(shortWriter->connect(std::make_shared<SocketFactory>(std::make_shared<FaultySendApi>(true)))
                     .isError());
    const Outcome<std::int64_t> partial = shortWriter->sendCommand("CAPABILITIES\n");
    EXPECT_FALSE(partial.ok);
    EXPECT_EQ(partial.error.code, ErrorCode::IncompleteSend);
    EXPECT_EQ(partial.error.message, "Failed to completely send command");
    // A capability query whose send fails gives an empty set and reports nothing.
    EXPECT_TRUE(shortWriter->queryCapabilities().empty());

    auto failingWriter = makeStage();
    ASSERT_FALSE(
        failingWriter->connect(std::make_shared<SocketFactory>(std::make_shared<FaultySendApi>(false)))
            .isError());
    const Error writeFailed = failingWriter->hello("");
    // For a failed write, the system's text for errno follows the prefix, and the cause keeps the
    // errno itself as subCode.
    EXPECT_EQ(writeFailed.message, "Cannot write to socket: " + systemErrorText(EPIPE));
    ASSERT_TRUE(writeFailed.cause);
    EXPECT_EQ(writeFailed.cause->subCode, EPIPE);

    // Each failure of the handshake was reported once, in order; the send of CAPABILITIES
    // reports nothing.
    const std::vector<Error> reported = m_listener->errors();
    // Only hello failures are reported; sendCommand returns its failure without reporting it.
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0], noGreeting);
    EXPECT_EQ(reported[1], writeFailed);
    for (auto& stage : {unconnected, shortWriter, failingWriter}) {
        stage->close();
    }
}

TEST_F(StageHandshakeTest, RawCommandBytesGoOutAsTheyAreWithTheSameChecks)
{
    // With no replies scripted, every line gets no answer and the connection stays open.
    ScriptedServer server({});
    useServer(server.port(), true);  // the text form would be encrypted
    const std::string line = "RAW 1\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());

    auto stage = makeStage();
    ASSERT_FALSE(stage->connect().isError());
    // The byte form of sendCommand sends the bytes unchanged even though the suite encrypts the
    // text form.
    const Outcome<std::int64_t> sent = stage->sendCommand(bytes, line.size());
    ASSERT_TRUE(sent.ok) << sent.error.message;
    // The value is the number of bytes sent.
    EXPECT_EQ(sent.value, static_cast<std::int64_t>(line.size()));
    // The raw send does not wait for a reply, so the test polls until the server has recorded the
    // line.
    ASSERT_TRUE(Testing::waitUntil([&] { return !server.lines().empty(); }));
    EXPECT_EQ(server.lines(), std::vector<std::string>{line});
    stage->close();

    struct Case {
        const char* what;
        std::shared_ptr<Posix::SocketApi> api;  // empty: no connection at all
        int code;
        std::string message;
    };
    // Same failures as the text form; a failed raw write carries SystemError with just the system
    // text, without hello's prefix.
    const std::vector<Case> cases = {
        {"no connection", nullptr, ErrorCode::SocketNotOpen, "Socket not open"},
        {"short write", std::make_shared<FaultySendApi>(true), ErrorCode::IncompleteSend,
         "Failed to completely send command"},
        {"failed write", std::make_shared<FaultySendApi>(false), ErrorCode::SystemError,
         systemErrorText(EPIPE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto faulty = makeStage();
        if (c.api) {
            ASSERT_FALSE(faulty->connect(std::make_shared<SocketFactory>(c.api)).isError());
        }
        const Outcome<std::int64_t> failed = faulty->sendCommand(bytes, line.size());
        EXPECT_FALSE(failed.ok);
        EXPECT_EQ(failed.error.code, c.code);
        EXPECT_EQ(failed.error.message, c.message);
        faulty->close();
    }
    // Nothing else reached the server, and sending reported nothing.
    EXPECT_EQ(server.lines(), std::vector<std::string>{line});
    EXPECT_TRUE(m_listener->errors().empty());
}

TEST_F(StageHandshakeTest, ServerThatClosesOrStaysSilent)
{
    {
        // The server reads the greeting and then closes the connection without replying.
        ScriptedServer server({ScriptedServer::kClose});
        useServer(server.port(), false);
        auto stage = makeStage();
        ASSERT_FALSE(stage->connect().isError());
        const Error closed = stage->hello("");
        EXPECT_EQ(closed.code, 3);
        // The peer's close shows up as a read of zero bytes.
        EXPECT_EQ(closed.message, "Cannot read from socket (0 bytes read)");
        stage->close();
    }
    {
        Peer::PeerOptions options;
        options.silent = true;
        auto peer = startLocalPeer(options);
        useServer(peer->port(), false);
        Config::Stage config = Testing::stageConfig(StageType::Download);
        config.networkTimeout = 1;
        auto resolver = m_suite->createConnectionResolver(m_suite->config().servers(), config,
                                                          Config::ConnectionScope::Initial);
        // Built by hand to use a timeout of 1 rather than makeStage's 2, and with no calculator at
        // all.
        auto stage = std::make_shared<ProbeStage>(m_suite, config, resolver, nullptr, m_listener,
                                                  StageStartTime(), false);
        ASSERT_FALSE(stage->connect().isError());
        const Error timedOut = stage->hello("");
        // A read that times out surfaces as EAGAIN, in both the text and the cause's subCode.
        EXPECT_EQ(timedOut.message, "Cannot read from socket: " + systemErrorText(EAGAIN));
        ASSERT_TRUE(timedOut.cause);
        EXPECT_EQ(timedOut.cause->subCode, EAGAIN);
        stage->close();
    }
}

TEST_F(StageHandshakeTest, ConnectFailureCarriesTheStageCodeAndTheResolversError)
{
    // Nothing accepts on this port, so the resolver's connect fails.
    const Linkgauge::Test::RefusingPort refusing;
    useServer(refusing.port(), false);
    auto stage = makeStage();
    const Error failed = stage->connect();
    EXPECT_EQ(failed.code, 3);
    ASSERT_TRUE(failed.cause);
    // The stage puts its own code on the failure but keeps the resolver's message and error as its
    // cause.
    EXPECT_EQ(failed.message, failed.cause->message);
    EXPECT_NE(failed.cause->code, ErrorCode::None);
    ASSERT_EQ(m_listener->errors().size(), 1u);
    // A failed connect leaves the stage with no socket.
    EXPECT_EQ(stage->socket(), nullptr);
}

TEST_F(StageHandshakeTest, AStageClosedWhileConnectingKeepsNoOpenSocket)
{
    auto peer = startLocalPeer();
    useServer(peer->port(), false);
    auto stage = makeStage();
    // Closing first stands for a stop that arrives before the connection is made.
    stage->close();  // as a stop that comes before the connection is made
    // connect still succeeds, but the socket it leaves behind is not connected, so the greeting
    // cannot be written.
    ASSERT_FALSE(stage->connect().isError());
    ASSERT_NE(stage->socket(), nullptr);
    EXPECT_FALSE(stage->socket()->isConnected());
    const Error greeted = stage->hello("");
    EXPECT_EQ(greeted.message.rfind("Cannot write to socket: ", 0), 0u) << greeted.message;
    EXPECT_TRUE(m_listener->errors().empty());  // a closed stage reports nothing
}

TEST_F(StageHandshakeTest, CapabilitiesFollowThePeersOffer)
{
    Peer::PeerOptions options;
    // The peer leaves UPLOAD_STATS out of its offer, and the stage's set follows the offer
    // exactly.
    options.noUploadStats = true;
    auto peer = startLocalPeer(options);
    useServer(peer->port(), true);
    auto stage = makeStage();
    ASSERT_FALSE(stage->connect().isError());
    ASSERT_FALSE(stage->hello("").isError());
    EXPECT_EQ(stage->queryCapabilities(), (std::set<std::string>{"CAPABILITIES", "PLOSS", "TRACEROUTE"}));
    stage->close();
    // Once the stage is closed, the query gives an empty set.
    EXPECT_TRUE(stage->queryCapabilities().empty());
    EXPECT_TRUE(m_listener->errors().empty());
}

TEST_F(StageHandshakeTest, ErrorReplyIsRecognisedRawOrDecoded)
{
    auto peer = startLocalPeer();
    useServer(peer->port(), true);
    auto stage = makeStage();
    const std::string plain = "ERROR refused\r\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
    // With the flag true the bytes are checked as they are; four bytes ("ERRO") are too short, and
    // a negative length never matches.
    EXPECT_TRUE(stage->isErrorReply(bytes, static_cast<std::int64_t>(plain.size()), true));
    EXPECT_FALSE(stage->isErrorReply(bytes, 4, true));
    EXPECT_FALSE(stage->isErrorReply(bytes, -1, true));

    // The same reply encrypted: only the decoded form reads as "ERROR".
    CommandEncryptor server(std::make_shared<AESEncryptor>(), m_suite->threadFactory(), 11);
    server.setMode(true, 0);
    const std::vector<std::uint8_t> wire = server.encode(plain.data(), plain.size(), true);
    EXPECT_FALSE(stage->isErrorReply(wire.data(), static_cast<std::int64_t>(wire.size()), true));
    // With the flag false the bytes are decoded first, and the decoded text starts with ERROR.
    EXPECT_TRUE(stage->isErrorReply(wire.data(), static_cast<std::int64_t>(wire.size()), false));
}

}  // namespace
}  // namespace Tavro
