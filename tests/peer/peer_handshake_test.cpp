/*
 * Starts a peer for each test and drives it over TCP with TestClient, in plain, letter-rotated or
 * encrypted mode, checking the greeting, how the first line fixes a connection's mode, and the
 * effect of each PeerOptions switch: refused encryption, malformed HELLO, per-command errors, PING
 * delay and silence. It also checks that garbage lines get errors instead of ending the session,
 * the CRLF ending of error texts, the IPv6 listener, and that stop() returns while sessions are
 * blocked. splitEachSeparator and clientAcceptsHello copy the client's HELLO check, so a reply is
 * judged by the rule the client applies. isFramed checks that an encrypted reply is a single line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PeerTestClient.h"
#include "platform/text/LetterRotation.h"

namespace {

using PeerTest::TestClient;
using Tavro::Peer::MalformedHello;
using Tavro::Peer::PeerOptions;

std::vector<std::string> splitEachSeparator(const std::string& text)
{
    // The client's HELLO split: every blank and every line end is a separator of its own.
    std::vector<std::string> tokens(1);
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            tokens.emplace_back();
        } else {
            tokens.back() += c;
        }
    }
    return tokens;
}

// What the client accepts as HELLO: four tokens or more, the third a parenthesised version of at
// least three decimal parts.
bool clientAcceptsHello(const std::string& decoded)
{
    auto tokens = splitEachSeparator(decoded);
    // A trailing line end counts as a fourth, empty token: "HELLO 1.0 (1.0.0)\n" would pass, while
    // "HELLO 1.0 (1.0.0)" gives three tokens and fails.
    if (tokens.size() < 4) {
        return false;
    }
    std::string version = tokens[2];
    // Strips the surrounding parentheses: "(1.0.0)" becomes "1.0.0". A token made only of
    // parentheses ends up empty, because npos + 1 wraps to 0 on the second erase.
    version.erase(0, version.find_first_not_of("()"));
    version.erase(version.find_last_not_of("()") + 1);
    // Splits on dots, keeping empty parts: "1.x.0" gives "1", "x", "0"; "1.0" gives only two
    // parts; "1..0" has an empty middle part.
    std::vector<std::string> parts(1);
    for (char c : version) {
        if (c == '.') {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    // Only the first three parts must be non-empty and all digits; any further parts are not
    // checked.
    return parts.size() >= 3 && std::all_of(parts.begin(), parts.begin() + 3, [](const std::string& p) {
               return !p.empty() && std::all_of(p.begin(), p.end(), ::isdigit);
           });
}

bool isFramed(const std::string& wire)
{
    // An encrypted reply must end in its single line end, and no earlier byte may be NUL, LF, CR
    // or 0x16, so the client's line reader sees the whole reply as one line.
    if (wire.empty() || wire.back() != '\n') {
        return false;
    }
    return std::none_of(wire.begin(), wire.end() - 1,
                        [](char c) { return c == '\x00' || c == '\x0A' || c == '\x0D' || c == '\x16'; });
}

TEST(PeerHandshake, GreetsPlainAndEncryptedClientsAndKeepsTheirMode)
{
    auto peer = PeerTest::startPeer();
    for (bool encrypted : {false, true}) {
        // The bare greeting and the greeting carrying an id must both be answered with the same
        // HELLO.
        for (const char* greeting : {"HI\n", "HI 3F2504E0-4F89-41D3-9A0C-0305E82C3301\n"}) {
            SCOPED_TRACE(testing::Message() << (encrypted ? "encrypted " : "plain ") << greeting);
            TestClient client(peer->port(), encrypted);
            client.sendLine(greeting);
            std::string wire = client.readWireLine();
            if (encrypted) {
                EXPECT_TRUE(isFramed(wire));
                EXPECT_EQ(wire.find("HELLO"), std::string::npos);  // not readable on the wire
            } else {
                EXPECT_EQ(wire, "HELLO 1.0 (1.0.0) linkgauge-peer\n");
            }
            // Decoding with the client's own encryptor works in both modes, so the same HELLO
            // check covers plain and encrypted replies.
            std::string hello = client.encryptor().decode(wire, true);
            EXPECT_TRUE(clientAcceptsHello(hello)) << hello;

            // The connection stays in the mode of its first line.
            EXPECT_EQ(client.request("PING 1700000000000001\n"), "PONG 1700000000000001");
            EXPECT_EQ(client.request("GETIP\n"), "YOURIP 127.0.0.1");
        }
    }
}

TEST(PeerHandshake, FirstLineSettlesTheModeEvenWhenAnIvLooksLikeAGreeting)
{
    auto peer = PeerTest::startPeer();
    // The IV's first three bytes read as "AB ", like the start of a plain command; the rest is
    // padded with 0x80 up to kIvSize.
    std::vector<std::uint8_t> agreeingIv{'A', 'B', ' '};
    agreeingIv.resize(Tavro::CommandEncryptor::kIvSize, 0x80);
    std::string binaryLine = "AB ";
    // The bytes 0x80 to 0x97 are 24 non-ASCII bytes, so "AB " plus these plus a line end is binary
    // and long enough to be taken as an IV.
    for (int byte = 0x80; byte <= 0x97; ++byte) {
        binaryLine += static_cast<char>(byte);
    }
    binaryLine += "\n";

    struct Case {
        const char* name;
        bool encrypted;
        std::uint8_t rotation;
        std::string wire;   // empty: the client encodes "HI 42\n" in its mode
        const char* reply;  // how the decoded reply starts
    };
    const Case cases[] = {
        {"plain", false, 0, "", "HELLO "},
        {"rotated", false, 3, "", "HELLO "},
        {"encrypted", true, 0, "", "HELLO "},
        {"encrypted, IV starting \"AB \"", true, 0, "HI 42", "HELLO "},
        // Not a command under any reading: the line is binary and long enough for an IV, so the
        // error goes out encrypted instead of a rotated HELLO.
        {"\"AB \" and binary", true, 0, binaryLine, "ERROR unknown command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClient client(peer->port(), c.encrypted);
        // Rotation 3 makes the client rotate its letters, a third wire form the peer must
        // recognise from the first line.
        client.encryptor().setMode(c.encrypted, c.rotation);
        if (c.wire.empty()) {
            client.sendLine("HI 42\n");
        } else if (c.wire == "HI 42") {
            client.sendRaw(PeerTest::encryptedLine(client.encryptor(), agreeingIv, "HI 42"));
        } else {
            // The key the peer takes from the line's first 16 bytes.
            client.encryptor().sessionKey(std::vector<std::uint8_t>(c.wire.begin(), c.wire.begin() + 16));
            client.sendRaw(c.wire);
        }
        std::string wire = client.readWireLine();
        std::string readAsPlain = wire;
        Tavro::unrotateLetters(readAsPlain, c.rotation);
        // For the plain and rotated cases, the unrotated wire must start with the expected reply;
        // for the encrypted ones it must not, which shows the reply left encrypted.
        EXPECT_EQ(readAsPlain.rfind(c.reply, 0) != 0, c.encrypted) << wire;
        EXPECT_EQ(client.encryptor().decode(wire, true).rfind(c.reply, 0), 0u);
        EXPECT_EQ(client.request("PING 5\n"), "PONG 5");  // the mode holds for the next lines
    }
}

TEST(PeerHandshake, RefusedEncryptionAnswersPlainErrorAndTakesThePlainRetry)
{
    PeerOptions options;
    options.refuseEncryption = true;
    auto peer = PeerTest::startPeer(options);

    TestClient client(peer->port(), true);
    client.sendLine("HI 42\n");
    std::string refusal = client.readWireLine();
    EXPECT_EQ(refusal.rfind("ERROR", 0), 0u) << "raw reply must start with ERROR";
    // The refusal is sent in plain text and ends in CRLF, even though the client greeted in
    // encrypted mode.
    EXPECT_EQ(refusal.substr(refusal.size() - 2), "\r\n");

    // Retries on the same connection: a refused encrypted greeting must not fix the connection's
    // mode.
    client.encryptor().setEncrypted(false);  // what the client does on that answer
    EXPECT_TRUE(clientAcceptsHello(client.request("HI 42\n")));
    EXPECT_EQ(client.request("PING 9\n"), "PONG 9");

    // A plain client is not bothered by the switch.
    TestClient plain(peer->port(), false);
    EXPECT_TRUE(clientAcceptsHello(plain.request("HI 43\n")));
}

TEST(PeerHandshake, MalformedHelloSwitchBreaksEachCheckOfTheClient)
{
    struct Case {
        MalformedHello kind;
        std::string wire;  // plain form
    };
    const Case cases[] = {
        {MalformedHello::ThreeTokens, "HELLO 1.0 (1.0.0)"},
        {MalformedHello::TwoPartVersion, "HELLO 1.0 (1.0) linkgauge-peer\n"},
        {MalformedHello::NonNumericVersion, "HELLO 1.0 (1.x.0) linkgauge-peer\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        PeerOptions options;
        options.malformedHello = c.kind;
        auto peer = PeerTest::startPeer(options);

        TestClient plain(peer->port(), false);
        plain.sendLine("HI\n");
        // readSome returns the reply as it arrives, so the ThreeTokens case can be checked without
        // a line end. With a line end, the empty fourth token would make the client accept it.
        std::string reply = plain.readSome();
        EXPECT_EQ(reply, c.wire);
        EXPECT_FALSE(clientAcceptsHello(reply));

        TestClient encrypted(peer->port(), true);
        encrypted.sendLine("HI\n");
        EXPECT_FALSE(clientAcceptsHello(encrypted.encryptor().decode(encrypted.readWireLine(), true)));
    }
}

TEST(PeerHandshake, CapabilitiesOfferUploadStatsUnlessSwitchedOff)
{
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered);
        PeerOptions options;
        options.noUploadStats = !offered;
        auto peer = PeerTest::startPeer(options);
        TestClient client(peer->port(), true);
        client.request("HI\n");
        // Padding with spaces on both sides makes find match UPLOAD_STATS only as a whole word,
        // including when it is the first or last word.
        std::string words = " ";
        words += client.request("CAPABILITIES\n");
        words += ' ';
        EXPECT_EQ(words.find(" UPLOAD_STATS ") != std::string::npos, offered) << words;
        // The command itself must also be refused when not offered, not just left out of the list.
        std::string stats = client.request("UPLOAD_STATS 15000 16 0\n");
        EXPECT_EQ(stats.rfind("ERROR", 0) == 0, !offered) << stats;
    }
}

TEST(PeerHandshake, ErrorSwitchAnswersTheChosenCommandAndNothingElse)
{
    struct Case {
        const char* command;
        const char* line;
    };
    const Case cases[] = {
        {"HI", "HI 1\n"},
        {"CAPABILITIES", "CAPABILITIES\n"},
        {"GETIP", "GETIP\n"},
        {"PING", "PING 5\n"},
        {"DOWNLOAD", "DOWNLOAD 10\n"},
        {"UPLOAD_STATS", "UPLOAD_STATS 1000 16 0\n"},
        {"INITPLOSS", "INITPLOSS\n"},
        {"ME", "ME 5 5\n"},
        {"PLOSS", "PLOSS\n"},
        {"TRACEROUTE", "TRACEROUTE example.test\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        PeerOptions options;
        // Only the named command is switched to an error, and the greeting still runs first unless
        // HI is the command under test.
        options.errorCommands.insert(c.command);
        auto peer = PeerTest::startPeer(options);
        TestClient client(peer->port(), true);
        if (std::string(c.command) != "HI") {
            EXPECT_TRUE(clientAcceptsHello(client.request("HI 1\n")));
        }
        EXPECT_EQ(client.request(c.line).rfind("ERROR", 0), 0u);
        // The connection goes on, and other commands are answered as usual.
        EXPECT_EQ(client.request(std::string(c.command) == "PING" ? "GETIP\n" : "PING 6\n").rfind("ERROR", 0),
                  std::string::npos);
    }
}

TEST(PeerHandshake, PingDelaySwitchHoldsEachReply)
{
    PeerOptions options;
    options.pingDelayMs = 120;
    auto peer = PeerTest::startPeer(options);
    TestClient client(peer->port(), false);
    client.request("HI\n");
    auto start = std::chrono::steady_clock::now();
    // Two pipelined PINGs with a 120 ms delay each: at least 240 ms in total shows the delays run
    // one after the other, once per reply.
    client.sendRaw("PING 1\nPING 2\n");
    EXPECT_EQ(client.readReply(), "PONG 1");
    EXPECT_EQ(client.readReply(), "PONG 2");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(240));
}

TEST(PeerHandshake, StopDoesNotWaitOutAPingDelay)
{
    PeerOptions options;
    options.pingDelayMs = 60'000;
    auto peer = PeerTest::startPeer(options);
    TestClient client(peer->port(), false);
    client.request("HI\n");
    client.sendLine("PING 1\n");
    // The sleep lets the session reach its 60-second delay before stop() is called, so the test
    // shows stop() ends the delay early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the session is in the delay

    // Run asynchronously so a hanging stop() fails after 10 seconds instead of blocking the test
    // run.
    auto stopped = std::async(std::launch::async, [&] { peer->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "stop waits for the delayed PING reply";
    EXPECT_TRUE(client.closedByPeer());
}

TEST(PeerHandshake, SilentPeerAcceptsAndNeverAnswers)
{
    PeerOptions options;
    options.silent = true;
    auto peer = PeerTest::startPeer(options);
    TestClient client(peer->port(), false);
    client.sendLine("HI\n");
    client.sendLine("PING 1\n");
    // Passes only if no bytes arrive within 300 ms and the peer has not closed the connection.
    EXPECT_TRUE(client.staysQuiet(300));  // no reply, and the connection is still open
}

TEST(PeerHandshake, PipelinedPingsAreAnsweredOncePerPingInOrder)
{
    auto peer = PeerTest::startPeer();
    TestClient client(peer->port(), true);
    client.request("HI\n");
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 5; ++i) {
        auto wire = client.encode("PING " + std::to_string(1000 + i) + "\n");
        burst.insert(burst.end(), wire.begin(), wire.end());
    }
    // All five encoded lines go in one send, so the peer must split several lines out of a single
    // read.
    client.sendBytes(burst.data(), burst.size());  // one write, as a burst often arrives
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client.readReply(), "PONG " + std::to_string(1000 + i));
    }
}

TEST(PeerHandshake, GarbageGetsErrorsNotACrash)
{
    auto peer = PeerTest::startPeer();
    const char* refused[] = {
        "FROBNICATE\n",
        "\n",
        "PING abc\n",
        "PING 1 2\n",
        "DOWNLOAD\n",
        "DOWNLOAD -1\n",
        "DOWNLOAD 99999999999999999999999\n",
        "DOWNLOAD 12abc\n",
        "ME 1\n",
        "ME x y\n",
        "TRACEROUTE\n",
        "TRACEROUTE bad;host\n",
        "UPLOAD_STATS 1 0 0\n",  // a zero interval would spin
        "\x01\x02\xff\xfe binary\n",
    };
    TestClient client(peer->port(), false);
    client.request("HI\n");
    for (const char* line : refused) {
        SCOPED_TRACE(line);
        EXPECT_EQ(client.request(line).rfind("ERROR", 0), 0u);
    }
    EXPECT_EQ(client.request("PING 3\n"), "PONG 3");  // still serving

    // An id beyond the limit is refused; a line beyond the limit ends the connection.
    EXPECT_EQ(client.request("HI " + std::string(300, 'x') + "\n").rfind("ERROR", 0), 0u);
    // 20000 bytes with no line end exceed the line limit: the peer sends an error and closes,
    // because it cannot tell where the next line starts.
    client.sendRaw(std::string(20000, 'A'));
    EXPECT_EQ(client.readReply().rfind("ERROR", 0), 0u);
    EXPECT_TRUE(client.closedByPeer());

    // An UPLOAD whose count cannot be read cannot be followed: error, then close.
    TestClient upload(peer->port(), false);
    // Without a readable byte count, the peer cannot know where the payload ends and the next
    // command begins, so it closes.
    EXPECT_EQ(upload.request("UPLOAD lots 1 1\n").rfind("ERROR", 0), 0u);
    EXPECT_TRUE(upload.closedByPeer());

    // A garbled encrypted line decodes to nonsense and is refused like any unknown command.
    TestClient encrypted(peer->port(), true);
    encrypted.request("HI\n");
    // 40 bytes of 0x7f followed by a line end: an encrypted line whose content decodes to no known
    // command.
    std::string wire(40, '\x7f');
    wire += '\n';
    encrypted.sendRaw(wire);
    EXPECT_EQ(encrypted.readReply().rfind("ERROR", 0), 0u);
}

TEST(PeerHandshake, TracerouteAnswersAShortText)
{
    auto peer = PeerTest::startPeer();
    TestClient client(peer->port(), true);
    client.request("HI\n");
    for (const char* line : {"TRACEROUTE example.test\n", "TRACEROUTE 192.0.2.1 CONFIG max-hops 5\n"}) {
        std::string text = client.request(line);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text.rfind("ERROR", 0), 0u) << text;
    }
    // The client strips two characters from an error text: the text it decodes ends with
    // "\r\n" whether the connection is plain or encrypted.
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TestClient failing(peer->port(), encrypted);
        failing.request("HI\n");
        failing.sendLine("TRACEROUTE\n");
        std::string text = failing.encryptor().decode(failing.readWireLine(), true);
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        EXPECT_EQ(text.substr(0, text.size() - 2), "ERROR missing host");
    }
}

TEST(PeerHandshake, ListensOnIpv6LoopbackToo)
{
    PeerOptions options;
    options.listen = {"127.0.0.1:0", "[::1]:0"};
    Tavro::Peer::Peer peer(options);
    std::string error;
    // Hosts without an IPv6 loopback skip the test instead of failing it.
    if (!peer.start(error)) {
        GTEST_SKIP() << "no IPv6 loopback here: " << error;
    }
    ASSERT_EQ(peer.boundAddresses().size(), 2u);
    EXPECT_EQ(Tavro::Peer::endpointText(peer.boundAddresses()[1]).rfind("[::1]:", 0), 0u);

    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    // port(1) is the second listen entry, the [::1] listener.
    address.sin6_port = htons(peer.port(1));
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char getip[] = "GETIP\n";
    // sizeof includes the terminating NUL, so 6 bytes are sent: "GETIP\n".
    ASSERT_EQ(::send(fd, getip, sizeof getip - 1, 0), 6);
    ASSERT_TRUE(PeerTest::waitReadable(fd, PeerTest::kReadTimeoutMs));
    // Zero-filled, and recv reads at most 127 bytes, so the reply stays NUL-terminated for
    // EXPECT_STREQ.
    char reply[128] = {};
    ::recv(fd, reply, sizeof reply - 1, 0);
    // The IPv6 address is reported without brackets or a port.
    EXPECT_STREQ(reply, "YOURIP ::1\n");
    ::close(fd);
}

TEST(PeerHandshake, StopEndsBlockedConnectionsAndRefusesBadAddresses)
{
    auto peer = PeerTest::startPeer();
    TestClient idle(peer->port(), false);
    TestClient streaming(peer->port(), false);
    idle.request("HI\n");
    streaming.request("HI\n");
    // A transfer of about 1 GB that is never read fills the socket buffers, so the session ends up
    // blocked in a write.
    streaming.sendLine("DOWNLOAD 1000000000\n");  // never read: the peer blocks in its write
    // Reading the first 1000 bytes confirms the download has started before stop() is called.
    ASSERT_FALSE(streaming.readExactly(1000).empty());
    peer->stop();  // must return although both sessions are blocked
    EXPECT_TRUE(idle.closedByPeer());

    // Missing port, port above 65535, non-numeric port, unclosed bracket, and a host name instead
    // of an address: start() must reject each with an error text.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:abc", "[::1:80", "peer.example:80"}) {
        PeerOptions options;
        options.listen = {bad};
        Tavro::Peer::Peer refused(options);
        std::string error;
        EXPECT_FALSE(refused.start(error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
