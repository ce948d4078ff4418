/*
 * Tests UDPSocket against a real loopback peer socket, with a SpySocketApi passed to each socket
 * to record its calls and poll time-outs and to inject failures and delays. The fixture binds the
 * peer and opens sockets aimed at its port, and each test then drives traffic both ways with raw
 * recvfrom and sendto on the peer. The cases cover the datagram exchange, the dropping of
 * datagrams from other senders without restarting the time-out, how the constructor's time-out
 * reaches the socket options, a close from another thread, failures before and during open, and
 * binding to a chosen local address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "SocketTestKit.h"
#include "platform/net/UDPSocket.h"
#include "support/BlockedCall.h"
#include "support/CapturingLogger.h"

using namespace std::chrono_literals;
using Tavro::Posix::UDPSocket;
using Tavro::Testing::expectCloseWakesABlockedRead;
using Tavro::Testing::Fd;
using Tavro::Testing::localPort;
using Tavro::Testing::resolveNumeric;
using Tavro::Testing::sendUdpTo;
using Tavro::Testing::SpySocketApi;

namespace {

// CapturingLoggerTest supplies m_log, which the tests search for the warnings the socket writes.
class UDPSocketTest : public Tavro::Testing::CapturingLoggerTest {
protected:
    // A UDP socket to m_peer, opened.
    std::shared_ptr<UDPSocket> openSocket(uint8_t timeout = 1)
    {
        // Aims the socket at the peer's loopback port, so everything it writes lands on m_peer;
        // the time-out is passed through in seconds.
        auto socket =
            std::make_shared<UDPSocket>(m_api, resolveNumeric("127.0.0.1"), localPort(m_peer.get()), timeout);
        const auto opened = socket->open();
        // EXPECT rather than ASSERT because the helper must still return the socket; the message
        // carries the open error's text.
        EXPECT_TRUE(opened.ok) << opened.error.message;
        return socket;
    }

    // One spy serves every socket a test makes, so its recorded calls and waits build up over the
    // whole test.
    std::shared_ptr<SpySocketApi> m_api = std::make_shared<SpySocketApi>();
    Fd m_peer = Tavro::Testing::udpBound();
};

TEST_F(UDPSocketTest, ExchangesDatagramsWithItsPeer)
{
    auto socket = openSocket();
    EXPECT_TRUE(socket->isOpen());
    EXPECT_FALSE(socket->isConnected()) << "a UDP socket is not connected by open";
    EXPECT_EQ(socket->destinationText(), "127.0.0.1");

    // The result value is the byte count sent, six for "LOSS 1".
    const auto written = socket->writeString("LOSS 1", false);
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.value, 6);
    char received[32] = {0};
    // The peer learns the socket's address from recvfrom, so its reply below can go back to that
    // exact port.
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(::recvfrom(m_peer.get(), received, sizeof received, 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLength),
              6);
    EXPECT_STREQ(received, "LOSS 1");

    ASSERT_EQ(::sendto(m_peer.get(), "RECV 1", 6, 0, reinterpret_cast<sockaddr*>(&from), fromLength), 6);
    char reply[32] = {0};
    // A real reply from the expected peer is delivered, and the result value gives its length so
    // the unterminated buffer can be compared.
    const auto read = socket->read(reply, sizeof reply, false, false);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(std::string(reply, read.value), "RECV 1");
}

TEST_F(UDPSocketTest, DropsDatagramsFromOtherSenders)
{
    auto socket = openSocket(1);
    // The first datagram gives the socket its local port.
    ASSERT_TRUE(socket->writeString("ME", false).ok);
    char first[8];
    ASSERT_EQ(::recv(m_peer.get(), first, sizeof first, 0), 2);
    // The port is read only after the first write, which is when the socket got it.
    const uint16_t ourPort = localPort(socket->descriptor());
    // One forger differs from the peer only by port, the other only by address, so each check in
    // the filter is exercised on its own.
    Fd stranger = Tavro::Testing::udpBound();
    Fd otherHost = Tavro::Testing::udpBound("127.0.0.2");

    sendUdpTo(stranger.get(), ourPort, "forged from another port");
    sendUdpTo(otherHost.get(), ourPort, "forged from another address");
    sendUdpTo(m_peer.get(), ourPort, "genuine");
    char buffer[64] = {0};
    // Both forgeries are queued ahead of the genuine datagram, yet only the genuine one comes
    // back.
    const auto read = socket->read(buffer, sizeof buffer, false, false);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(std::string(buffer, read.value), "genuine");

    // Only foreign datagrams: the read ends at the time-out, as if nothing came.
    sendUdpTo(stranger.get(), ourPort, "forged");
    const auto start = std::chrono::steady_clock::now();
    const auto timedOut = socket->read(buffer, sizeof buffer, false, false);
    // With a one-second time-out, a read that sees only foreign datagrams still lasts at least 900
    // ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    ASSERT_FALSE(timedOut.ok);
    // A time-out with the third argument false is reported as SystemError with EAGAIN, plus a
    // recvfrom warning.
    EXPECT_EQ(timedOut.error.code, Tavro::ErrorCode::SystemError);
    EXPECT_EQ(timedOut.error.subCode, EAGAIN);
    EXPECT_TRUE(m_log->contains("recvfrom failed: ", Tavro::LogLevel::Warning));

    // A foreign datagram late in the wait does not start the time-out over: the wait after it is
    // only for what is left. The forgery is already there, but its receive starts 400 ms into the
    // read, so the wait after it may be 600 ms at most; started over, it would be a whole second.
    // (A busy machine only makes the rest shorter.)
    sendUdpTo(stranger.get(), ourPort, "late forgery");
    // Marks where this read's poll time-outs begin in the spy's list.
    const std::size_t waitsBefore = m_api->pollTimeouts().size();
    // Sleeps 400 ms before recvfrom, so the forgery is received well into the read.
    m_api->runBefore("recvfrom", -1, [] { std::this_thread::sleep_for(400ms); });
    const auto lateStart = std::chrono::steady_clock::now();
    // With the third argument true a time-out ends the read successfully with zero bytes.
    const auto late = socket->read(buffer, sizeof buffer, true, false);
    ASSERT_TRUE(late.ok);
    EXPECT_EQ(late.value, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - lateStart, 900ms);
    const std::vector<int> waits = m_api->pollTimeouts();
    ASSERT_GT(waits.size(), waitsBefore) << "no wait after the forgery";
    // The wait after the forgery is what is left of one second: at most 1000 - 400 = 600 ms.
    EXPECT_GT(waits[waitsBefore], 0);
    EXPECT_LE(waits[waitsBefore], 600) << "the wait ran a second full time-out after the forgery";
}

TEST_F(UDPSocketTest, ReadsTimeOutAfterTheConstructorsTimeout)
{
    // Pairs of constructor time-out and expected seconds: 0 becomes 3 seconds, 1 stays 1.
    for (const auto& [given, expected] : std::vector<std::pair<uint8_t, int>>{{0, 3}, {1, 1}}) {
        auto socket = openSocket(given);
        timeval receive{};
        timeval send{};
        socklen_t length = sizeof receive;
        ::getsockopt(socket->descriptor(), SOL_SOCKET, SO_RCVTIMEO, &receive, &length);
        ::getsockopt(socket->descriptor(), SOL_SOCKET, SO_SNDTIMEO, &send, &length);
        // The same value is set for both the receive and the send time-out.
        EXPECT_EQ(receive.tv_sec, expected);
        EXPECT_EQ(send.tv_sec, expected);
    }
    auto socket = openSocket(1);
    char buffer[8];
    const auto allowed = socket->read(buffer, sizeof buffer, true, false);
    ASSERT_TRUE(allowed.ok);
    EXPECT_EQ(allowed.value, 0);
    EXPECT_TRUE(m_log->contains("Received EAGAIN, not counting as error.", Tavro::LogLevel::Warning));
}

TEST_F(UDPSocketTest, CloseFromAnotherThreadWakesABlockedReader)
{
    auto socket = openSocket(3);
    // Clears earlier warnings, so the count below covers only the close and the woken read.
    m_log->clear();
    expectCloseWakesABlockedRead(*socket);
    // The descriptor is closed exactly once, even though a reader was blocked on it.
    EXPECT_EQ(m_api->calls("close"), 1);
    EXPECT_EQ(m_log->count(Tavro::LogLevel::Warning), 0u);
}

TEST_F(UDPSocketTest, FailuresBeforeAndAtOpen)
{
    // Never opened, so read and write fail with SocketNotOpen and their own messages.
    UDPSocket unopened(m_api, resolveNumeric("127.0.0.1"), 9, 1);
    char byte = 0;
    EXPECT_EQ(unopened.read(&byte, 1, true, false).error.message, "Cannot read from uninitialized socket.");
    EXPECT_EQ(unopened.write(&byte, 1, true, false).error.message, "Cannot write to uninitialized socket.");
    EXPECT_EQ(unopened.read(&byte, 1, true, false).error.code, Tavro::ErrorCode::SocketNotOpen);

    // A null destination makes open fail with NoDestination.
    UDPSocket lost(m_api, nullptr, 9, 1);
    const auto noDestination = lost.open();
    EXPECT_EQ(noDestination.error.code, Tavro::ErrorCode::NoDestination);

    // The injected EMFILE comes back as the subCode, and the logged warning includes its system
    // text.
    m_api->failOn("socket", -1, EMFILE);
    UDPSocket refused(m_api, resolveNumeric("127.0.0.1"), 9, 1);
    const auto opened = refused.open();
    ASSERT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.subCode, EMFILE);
    EXPECT_TRUE(m_log->contains("Error opening UDP socket -- Too many open files", Tavro::LogLevel::Warning));
    // The spy shows that the socket asked for was a datagram socket.
    EXPECT_EQ(m_api->socketTypes().back(), SOCK_DGRAM);
}

TEST_F(UDPSocketTest, BindsTheChosenAddressAndReportsItsInterface)
{
    auto socket = std::make_shared<UDPSocket>(m_api, resolveNumeric("127.0.0.1"), localPort(m_peer.get()), 1);
    socket->setLocalBinding({Tavro::BindSpecKind::Address, "127.0.0.2"});
    ASSERT_TRUE(socket->open().ok);
    ASSERT_TRUE(socket->writeString("x", false).ok);
    char byte;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(::recvfrom(m_peer.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 1);
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");

    // 127.0.0.2 is not an address of any interface, so only the address is known.
    const Tavro::LocalInterface info = socket->interfaceInfo();
    EXPECT_EQ(info.internalIp, "127.0.0.2");
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.macAddr, "");
}

}  // namespace
