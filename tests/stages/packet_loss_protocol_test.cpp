/*
 * Tests the text protocol of the packet-loss measurement. It covers parsing a server's PLOSS reply
 * into counts or a rejection reason, parsing RECV echoes, formatting outgoing LOSS datagrams, and
 * reading one reply line from a stream socket. The parser tests are table-driven and only inspect
 * return values. The reply-line tests use a fixture that gives each test a fresh local socket
 * pair, one end wrapped as an engine socket and the other written raw by the test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/LoadedLatencySettings.h"
#include "platform/net/SocketFactory.h"
#include "platform/time/SuiteClock.h"
#include "stages/LossDatagramSender.h"
#include "stages/PacketLossProtocol.h"
#include "support/FakeSystemClock.h"

namespace Tavro {
namespace {

using namespace std::chrono_literals;

TEST(PacketLossProtocolTest, PlossRepliesAreReadWholeOrRejectedByReason)
{
    struct Case {
        std::string reply;
        PlossReply::Status status;
        PacketLossCounts counts;
    };
    // Trailing counts may be absent and then read as -1: "PLOSS 12" gives {12, -1, -1}. Values
    // span the full int32 range, so 2147483647 is kept and 2147483648 is InvalidValue. A leading
    // '+' is rejected while -1 is accepted.
    const std::vector<Case> cases = {
        {"PLOSS 97 2 99\n", PlossReply::Ok, {97, 2, 99}},
        {"PLOSS 12", PlossReply::Ok, {12, -1, -1}},
        {"PLOSS 12\r\n", PlossReply::Ok, {12, -1, -1}},
        {"PLOSS -1 -1 -1\n", PlossReply::Ok, {-1, -1, -1}},
        {"PLOSS 2147483647 0 2147483647\n", PlossReply::Ok, {2147483647, 0, 2147483647}},
        // The same count with a second blank is a piece too many.
        {"PLOSS  12\n", PlossReply::PieceCount, {}},
        {"PLOSS \n", PlossReply::PieceCount, {}},
        {"PLOSS 1 2\n", PlossReply::PieceCount, {}},
        {"PLOSS 1 2 3 4\n", PlossReply::PieceCount, {}},
        {"PLOSS abc\n", PlossReply::InvalidValue, {}},
        {"PLOSS 2147483648 0 1\n", PlossReply::InvalidValue, {}},
        {"PLOSS 5 0 x\n", PlossReply::InvalidValue, {}},
        {"PLOSS +5\n", PlossReply::InvalidValue, {}},
        {"PLOSS 5x\n", PlossReply::InvalidValue, {}},
        {"PLOSS\n", PlossReply::NotPloss, {}},
        {"ploss 1\n", PlossReply::NotPloss, {}},
        {"ERROR unknown command\r\n", PlossReply::NotPloss, {}},
        {"", PlossReply::NotPloss, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const PlossReply parsed = parsePlossReply(c.reply);
        EXPECT_EQ(parsed.status, c.status);
        // Counts are compared even for rejected replies, so a failed parse must leave them equal
        // to a default-constructed PacketLossCounts.
        EXPECT_EQ(parsed.counts.received, c.counts.received);
        EXPECT_EQ(parsed.counts.duplicates, c.counts.duplicates);
        EXPECT_EQ(parsed.counts.highestId, c.counts.highestId);
    }
}

TEST(PacketLossProtocolTest, RecvEchoesNeedEveryFieldInPlace)
{
    struct Case {
        std::string datagram;
        std::optional<RecvEcho> echo;
    };
    // RecvEcho fields are id, stamp, received, highestId, duplicates. The id is an int32
    // (2147483648 fails) and the stamp an int64 (9223372036854775808 fails). A missing bracket or
    // trailing words fail the whole echo.
    const std::vector<Case> cases = {
        // Note the order inside the brackets: received, highest id, duplicates.
        {"RECV 4 123456789 [10 12 1]\n", RecvEcho{4, 123456789, 10, 12, 1}},
        {"RECV 4 123456789 [10 12 1]", RecvEcho{4, 123456789, 10, 12, 1}},
        {"RECV 0 9223372036854775807 [2147483647 -1 0]\r\n", RecvEcho{0, INT64_MAX, INT32_MAX, -1, 0}},
        {"RECV 4 123 [10 12]\n", std::nullopt},
        {"RECV 4 123 10 12 1\n", std::nullopt},
        {"RECV 4 123 [10 12 1\n", std::nullopt},
        {"RECV 4 123 [10 12 1] extra\n", std::nullopt},
        {"RECV 2147483648 1 [1 1 0]\n", std::nullopt},
        {"RECV 4 9223372036854775808 [1 1 0]\n", std::nullopt},
        {"RECV 4 x [1 1 0]\n", std::nullopt},
        {"LOSS 4 123 [10 12 1]\n", std::nullopt},
        {"RECV", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        const std::optional<RecvEcho> echo = parseRecvEcho(c.datagram);
        // This is an ASSERT so that c.echo is never dereferenced when it is empty. A mismatch ends
        // the test instead of reading a disengaged optional.
        ASSERT_EQ(echo.has_value(), c.echo.has_value());
        if (echo) {
            EXPECT_EQ(echo->id, c.echo->id);
            EXPECT_EQ(echo->stamp, c.echo->stamp);
            EXPECT_EQ(echo->received, c.echo->received);
            EXPECT_EQ(echo->highestId, c.echo->highestId);
            EXPECT_EQ(echo->duplicates, c.echo->duplicates);
        }
    }
}

TEST(PacketLossProtocolTest, LossDatagramsCarryTheClockOnlyForUdpLatency)
{
    auto system = std::make_shared<Testing::FakeSystemClock>();
    // This fixed monotonic value, 987654321, is what the stamped datagram must end with.
    system->setMonotonicMicros(987654321);
    SuiteClock clock(SuiteClock::Monotonic, system);
    Config::LoadedLatencySettings plain;
    Config::LoadedLatencySettings stamped;
    stamped.enableUdp = true;
    char buffer[LossDatagramSender::kDatagramBytes];

    // The client id 1234567 comes first, then the sequence 0, then the token. Without enableUdp no
    // clock value is appended.
    int length = LossDatagramSender::format(&clock, 1234567, buffer, 0, "TOKEN-1", plain);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), "LOSS 1234567 0 TOKEN-1\n");
    length = LossDatagramSender::format(&clock, 7, buffer, 41, "TOKEN-1", stamped);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)), "LOSS 7 41 TOKEN-1 987654321\n");

    // A token that does not fit reports the length it would have needed; nothing is overrun.
    const std::string longToken(2000, 'T');
    // A 2000-byte token cannot fit. The result is the full length it would have needed, which is
    // at least sizeof buffer. The buffer itself holds exactly sizeof buffer - 1 characters plus a
    // terminator.
    length = LossDatagramSender::format(&clock, 7, buffer, 1, longToken, plain);
    EXPECT_GE(length, static_cast<int>(sizeof buffer));
    EXPECT_EQ(std::strlen(buffer), sizeof buffer - 1);
}

// One end of a local stream pair as an engine socket; the test writes the server's side.
class ReplyLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        // fds[1] stays raw for the test to write the server side; fds[0] becomes the engine's
        // socket.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        m_server = fds[1];
        m_socket = SocketFactory().createSocketForDescriptor(fds[0]);
    }
    void TearDown() override
    {
        m_socket->close();
        // A test may already have closed and cleared m_server, so it is closed only when still
        // open.
        if (m_server >= 0) {
            ::close(m_server);
        }
    }
    void send(const std::string& bytes)
    {
        // The whole string must go out in one write, so each test knows exactly what bytes are
        // waiting.
        ASSERT_EQ(::write(m_server, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    int m_server = -1;
    std::shared_ptr<ISocket> m_socket;
};

TEST_F(ReplyLineTest, ALineArrivingInPiecesIsOneReply)
{
    send("PLOSS 1");
    // The read runs on another thread and sees only "PLOSS 1" at first. It has to wait across the
    // 50 ms pause to get the rest of the line.
    auto reply = std::async(std::launch::async, [this] { return readReplyLine(*m_socket, 1024); });
    std::this_thread::sleep_for(50ms);
    send("0 0 9\nPLOSS");
    const Outcome<std::vector<std::uint8_t>> got = reply.get();
    ASSERT_TRUE(got.ok) << got.error.message;
    // The reply stops at the first newline. The "PLOSS" sent after it is not part of this line.
    EXPECT_EQ(std::string(got.value.begin(), got.value.end()), "PLOSS 10 0 9\n");
}

TEST_F(ReplyLineTest, ALineLongerThanTheCapIsAProtocolError)
{
    // Exactly 1024 bytes with no line end reach the cap of 1024 without ending a line, which makes
    // a ProtocolError.
    send(std::string(1024, 'P'));
    const Outcome<std::vector<std::uint8_t>> got = readReplyLine(*m_socket, 1024);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error.code, ErrorCode::ProtocolError);

    // Exactly the cap with its line end still fits.
    send(std::string(1023, 'Q') + "\n");
    // 1023 characters plus the newline make 1024 bytes. The cap includes the line end.
    const Outcome<std::vector<std::uint8_t>> fits = readReplyLine(*m_socket, 1024);
    ASSERT_TRUE(fits.ok);
    EXPECT_EQ(fits.value.size(), 1024u);
}

TEST_F(ReplyLineTest, AClosedConnectionEndsTheReply)
{
    send("PLOSS 3");
    ::close(std::exchange(m_server, -1));
    // The peer closes after a partial line, and the bytes before the close are returned as the
    // reply without a newline.
    const Outcome<std::vector<std::uint8_t>> partial = readReplyLine(*m_socket, 1024);
    ASSERT_TRUE(partial.ok);
    EXPECT_EQ(std::string(partial.value.begin(), partial.value.end()), "PLOSS 3");
    // Nothing at all: a failure, never an empty reply that a caller would wait on again.
    const Outcome<std::vector<std::uint8_t>> nothing = readReplyLine(*m_socket, 1024);
    EXPECT_FALSE(nothing.ok);
}

}  // namespace
}  // namespace Tavro
