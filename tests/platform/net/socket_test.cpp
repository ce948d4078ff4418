/*
 * Drives the POSIX TCP Socket, and UDPSocket where the behaviour is shared, against a loopback
 * Listener through SpySocketApi. The spy records system calls, their flags and the socket types
 * created; it can also fail a named call with a chosen errno, or run code just before a call.
 * Tests cover opening (connect, time-outs, binding, option setting), reads and writes with
 * transfer flags, the mapping of failures to ErrorCode plus errno subcodes, close from other
 * threads and interface lookup. Open must come before read and write, while close may arrive from
 * any thread at any time. LocalInterface's VPN test and equality are checked last.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "SocketTestKit.h"
#include "platform/net/LocalInterface.h"
#include "platform/net/Socket.h"
#include "platform/net/TransferFlag.h"
#include "platform/net/UDPSocket.h"
#include "support/BlockedCall.h"
#include "support/CapturingLogger.h"
#include "support/HttpTestSupport.h"

using namespace std::chrono_literals;
using Tavro::BindSpec;
using Tavro::BindSpecKind;
using Tavro::Posix::Socket;
using Tavro::Testing::callWokenByClose;
using Tavro::Testing::CapturingLoggerTest;
using Tavro::Testing::expectCloseWakesABlockedRead;
using Tavro::Testing::Fd;
using Tavro::Testing::FullBacklogListener;
using Tavro::Testing::Listener;
using Tavro::Testing::resolveNumeric;
using Tavro::Testing::SpySocketApi;

namespace {

class SocketTest : public CapturingLoggerTest {
protected:
    // Every socket shares the fixture's spy so tests can count calls. The defaults are a 2 second
    // time-out and -1 for both buffer sizes; explicit sizes are passed only where buffer options
    // are checked.
    std::shared_ptr<Socket> makeSocket(uint16_t port, uint8_t timeout = 2,
                                       const std::string& host = "127.0.0.1", int sendBuffer = -1,
                                       int receiveBuffer = -1)
    {
        return std::make_shared<Socket>(m_api, resolveNumeric(host), port, timeout, sendBuffer,
                                        receiveBuffer);
    }

    // An open socket and the listener's side of the connection.
    std::pair<std::shared_ptr<Socket>, Fd> connectedPair(uint8_t timeout = 2, uint8_t flags = 0)
    {
        auto socket = makeSocket(m_listener.port(), timeout);
        // Flags are set before open, because open applies NoDelay while setting the socket up.
        socket->setTransferFlags(flags);
        const auto opened = socket->open();
        // Non-fatal checks, since ASSERT cannot be used in a function that returns a value; a
        // failed open still returns the pair.
        EXPECT_TRUE(opened.ok) << opened.error.message;
        // Accepting takes the pending connection off the listener, so the peer end can send and
        // receive.
        Fd peer = m_listener.accept();
        EXPECT_GE(peer.get(), 0);
        return {socket, std::move(peer)};
    }

    // Shared by all sockets in a test, so call counts and recorded flags accumulate across them.
    std::shared_ptr<SpySocketApi> m_api = std::make_shared<SpySocketApi>();
    Listener m_listener;
};

// Only whole seconds are returned. The getsockopt result is unchecked, so a failure leaves the
// zeroed value and reads as 0.
int receiveTimeoutSeconds(int fd)
{
    timeval value{};
    socklen_t length = sizeof value;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, &length);
    return static_cast<int>(value.tv_sec);
}

TEST_F(SocketTest, ConnectsAndMovesBytesBothWays)
{
    auto [socket, peer] = connectedPair();
    EXPECT_TRUE(socket->isOpen());
    EXPECT_TRUE(socket->isConnected());
    EXPECT_EQ(socket->destinationText(), "127.0.0.1");
    EXPECT_EQ(socket->port(), m_listener.port());
    EXPECT_GE(socket->descriptor(), 0);

    const auto written = socket->writeString("HI 1\n", false);
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.value, 5);
    char received[16] = {0};
    ASSERT_EQ(::recv(peer.get(), received, sizeof received, 0), 5);
    EXPECT_STREQ(received, "HI 1\n");

    ASSERT_EQ(::send(peer.get(), "HELLO", 5, 0), 5);
    std::vector<uint8_t> reply(5);
    // readInto reads up to the vector's size, here 5 bytes.
    const auto read = socket->readInto(reply, false, false);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value, 5);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "HELLO");

    // A connected socket is left blocking, with its time-outs set.
    EXPECT_EQ(::fcntl(socket->descriptor(), F_GETFL) & O_NONBLOCK, 0);
    // The 2 second time-out given to connectedPair becomes SO_RCVTIMEO.
    EXPECT_EQ(receiveTimeoutSeconds(socket->descriptor()), 2);
}

TEST_F(SocketTest, TimeoutZeroMeansThreeSeconds)
{
    // For example, 0 becomes 3 seconds while 1 and 7 are kept as given; both the receive and the
    // send time-out carry the value.
    for (const auto& [given, expected] : std::vector<std::pair<uint8_t, int>>{{0, 3}, {1, 1}, {7, 7}}) {
        auto [socket, peer] = connectedPair(given);
        EXPECT_EQ(receiveTimeoutSeconds(socket->descriptor()), expected) << int(given);
        timeval sendTimeout{};
        socklen_t length = sizeof sendTimeout;
        ::getsockopt(socket->descriptor(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, &length);
        EXPECT_EQ(sendTimeout.tv_sec, expected) << int(given);
    }
}

TEST_F(SocketTest, RefusedConnectionReportsErrno)
{
    // A port with nothing listening, so the connect is refused.
    const Linkgauge::Test::RefusingPort refusing;
    auto socket = makeSocket(refusing.port());
    const auto opened = socket->open();
    ASSERT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.code, Tavro::ErrorCode::SystemError);
    // The errno of the refusal becomes the subcode.
    EXPECT_EQ(opened.error.subCode, ECONNREFUSED);
    EXPECT_FALSE(socket->isConnected());
    // Either the immediate or the delayed failure path reports it.
    EXPECT_TRUE(m_log->contains("Connection refused", Tavro::LogLevel::Warning));
}

TEST_F(SocketTest, ConnectTimesOutOnAListenerThatNeverAccepts)
{
    // Its backlog is full, so the handshake never completes and connect waits out the whole
    // time-out.
    const FullBacklogListener full;

    // A 1 second time-out keeps the wait short.
    auto socket = makeSocket(full.port(), 1);
    const auto opened = socket->open();
    ASSERT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.code, Tavro::ErrorCode::SocketOpenFailed);
    EXPECT_EQ(opened.error.message, "Timeout occurred in connect.");
    EXPECT_TRUE(m_log->contains("Timeout occurred in connect.", Tavro::LogLevel::Warning));
    // The failed socket keeps its descriptor until it is closed.
    EXPECT_TRUE(socket->isOpen());
    EXPECT_FALSE(socket->isConnected());
}

TEST_F(SocketTest, CloseDuringConnectEndsTheWait)
{
    const FullBacklogListener full;

    auto socket = makeSocket(full.port(), 10);
    // open runs on another thread and close follows after 100 ms; the 2 second limit turns a hang
    // into a failed ASSERT, which is why the result's presence is tested first.
    const auto opened = callWokenByClose([&] { return socket->open(); }, [&] { socket->close(); }, 100ms, 2s);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->ok);
    EXPECT_FALSE(socket->isOpen());
    // Exactly one system close happens: the interrupted open does not close the descriptor a
    // second time.
    EXPECT_EQ(m_api->calls("close"), 1);
}

TEST_F(SocketTest, CloseLateInAnOpenCancelsIt)
{
    // The connection is already up when the close arrives; the open must still report the cancel.
    for (const bool udp : {false, true}) {
        // A fresh spy on each pass keeps the close count separate for each socket type.
        auto api = std::make_shared<SpySocketApi>();
        // A bound UDP descriptor gives the UDP socket a real local port to aim at.
        Fd udpPeer = Tavro::Testing::udpBound();
        std::shared_ptr<Socket> socket;
        if (udp) {
            socket = std::make_shared<Tavro::Posix::UDPSocket>(api, resolveNumeric("127.0.0.1"),
                                                               Tavro::Testing::localPort(udpPeer.get()), 1);
        } else {
            socket = std::make_shared<Socket>(api, resolveNumeric("127.0.0.1"), m_listener.port(), 1, -1, -1);
        }
        // SO_SNDTIMEO is the selector that places the close between a successful connect and the
        // end of open.
        api->runBefore("setsockopt", SO_SNDTIMEO, [&] { socket->close(); });
        const auto opened = socket->open();
        // The TCP connection is accepted so it does not linger in the listener's queue; UDP has no
        // connection to take.
        Fd peer = udp ? Fd() : m_listener.accept(2000);
        ASSERT_FALSE(opened.ok) << udp;
        EXPECT_EQ(opened.error.code, Tavro::ErrorCode::SystemError) << udp;
        EXPECT_EQ(opened.error.subCode, ECANCELED) << udp;
        EXPECT_FALSE(socket->isOpen()) << udp;
        EXPECT_FALSE(socket->isConnected()) << udp;
        EXPECT_EQ(api->calls("close"), 1) << udp;
    }
}

TEST_F(SocketTest, OpenRefusesASecondOpenAndAMissingDestination)
{
    auto [socket, peer] = connectedPair();
    // A second open on a connected socket fails without disturbing the connection already there.
    const auto again = socket->open();
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.error.code, Tavro::ErrorCode::SocketOpenFailed);
    EXPECT_EQ(again.error.message, "Failed to open socket -- socket has already been initialized.");
    EXPECT_TRUE(socket->isConnected());

    // A null address list counts as no destination, and destinationText is then empty.
    Socket lost(m_api, nullptr, 80, 1, -1, -1);
    const auto opened = lost.open();
    ASSERT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.code, Tavro::ErrorCode::NoDestination);
    EXPECT_EQ(opened.error.message, "No destination address provided");
    EXPECT_TRUE(
        m_log->contains("Cannot open connection - no destination address.", Tavro::LogLevel::Warning));
    EXPECT_EQ(lost.destinationText(), "");

    // A destination whose cursor ran out counts as missing too.
    auto exhausted = resolveNumeric("127.0.0.1");
    // One next() exhausts the list, so resolveNumeric yields a single entry.
    exhausted->next();
    Socket past(m_api, exhausted, 80, 1, -1, -1);
    EXPECT_EQ(past.open().error.code, Tavro::ErrorCode::NoDestination);
}

TEST_F(SocketTest, ReceiveTimeoutCountsAsZeroBytesOnlyWhenAllowed)
{
    // A 1 second time-out with no data sent, so each read below ends in EAGAIN after about a
    // second.
    auto [socket, peer] = connectedPair(1);
    char buffer[8];

    // The third argument lets a time-out count as zero bytes read; the fourth selects the transfer
    // flags.
    const auto allowed = socket->read(buffer, sizeof buffer, true, false);
    ASSERT_TRUE(allowed.ok);
    EXPECT_EQ(allowed.value, 0);
    EXPECT_TRUE(m_log->contains("Received EAGAIN, not counting as error.", Tavro::LogLevel::Info));

    const auto refused = socket->read(buffer, sizeof buffer, false, false);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.code, Tavro::ErrorCode::SystemError);
    EXPECT_EQ(refused.error.subCode, EAGAIN);
    // 11 is EAGAIN's value on Linux, printed before the strerror text.
    EXPECT_TRUE(m_log->contains("Receive error: 11 (", Tavro::LogLevel::Warning));
    // A time-out does not drop the connection.
    EXPECT_TRUE(socket->isConnected());
}

TEST_F(SocketTest, PeerCloseReadsAsZeroAndResetAsError)
{
    {
        auto [socket, peer] = connectedPair();
        // An orderly close by the peer: the read sees end of stream and reports 0 bytes as
        // success.
        peer.reset();
        char buffer[8];
        const auto read = socket->read(buffer, sizeof buffer, false, false);
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.value, 0);
    }
    {
        auto [socket, peer] = connectedPair();
        // Linger on with zero seconds makes close send a reset instead of a FIN.
        const linger reset{1, 0};
        ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        peer.reset();
        // Gives the reset time to arrive before the read.
        std::this_thread::sleep_for(20ms);
        char buffer[8];
        const auto read = socket->read(buffer, sizeof buffer, false, false);
        ASSERT_FALSE(read.ok);
        EXPECT_EQ(read.error.code, Tavro::ErrorCode::SystemError);
        EXPECT_EQ(read.error.subCode, ECONNRESET);

        // Writing to a reset connection is an error value, never a SIGPIPE.
        const auto written = socket->writeString("x", false);
        // Every send carries MSG_NOSIGNAL, as the flag table below checks, so the failure comes
        // back through errno.
        EXPECT_FALSE(written.ok);
        EXPECT_EQ(written.error.code, Tavro::ErrorCode::SystemError);
    }
}

TEST_F(SocketTest, TruncatingReadCountsBytesItDiscards)
{
    // Trunc maps to MSG_TRUNC and WaitAll to MSG_WAITALL. On TCP, MSG_TRUNC makes recv discard the
    // bytes yet still return their count, and MSG_WAITALL waits until all 1000 have arrived.
    auto [socket, peer] = connectedPair(2, Tavro::Config::Trunc | Tavro::Config::WaitAll);
    const std::string payload(1000, 'z');
    ASSERT_EQ(::send(peer.get(), payload.data(), payload.size(), 0), 1000);

    // The 0xAA fill shows whether any byte was written into the buffer.
    std::vector<uint8_t> buffer(1000, 0xAA);
    const auto read = socket->readInto(buffer, false, true);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value, 1000);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAA), 1000) << "the kernel must not copy the bytes";

    // Without the transfer flags the same socket copies what it reads.
    ASSERT_EQ(::send(peer.get(), "abc", 3, 0), 3);
    // Passing false for the transfer flags drops MSG_TRUNC, so the bytes land in the buffer.
    const auto copied = socket->readInto(buffer, false, false);
    ASSERT_TRUE(copied.ok);
    EXPECT_EQ(copied.value, 3);
    EXPECT_EQ(buffer[0], 'a');
}

TEST_F(SocketTest, TransferFlagsChooseTheCallFlags)
{
    struct Case {
        uint8_t flags;
        bool useTransferFlags;
        int recvFlags;
        int sendFlags;
    };
    using namespace Tavro::Config;
    // Rows give the flags, whether the call uses them, and the recv and send flags expected.
    // Transfer flags are ignored when not asked for, send always carries MSG_NOSIGNAL, and NoDelay
    // and SchedRt add no call flags. In the last row, WaitAll and Trunc give MSG_WAITALL|MSG_TRUNC
    // to recv, and MsgMore adds MSG_MORE to send.
    const Case cases[] = {
        {0, true, 0, MSG_NOSIGNAL},
        {WaitAll | Trunc | MsgMore, false, 0, MSG_NOSIGNAL},
        {WaitAll, true, MSG_WAITALL, MSG_NOSIGNAL},
        {Trunc, true, MSG_TRUNC, MSG_NOSIGNAL},
        {MsgMore, true, 0, MSG_NOSIGNAL | MSG_MORE},
        {WaitAll | Trunc | MsgMore | NoDelay | SchedRt, true, MSG_WAITALL | MSG_TRUNC,
         MSG_NOSIGNAL | MSG_MORE},
    };
    for (const Case& c : cases) {
        auto [socket, peer] = connectedPair(1, c.flags);
        ASSERT_EQ(::send(peer.get(), "a", 1, 0), 1);
        char byte;
        ASSERT_TRUE(socket->read(&byte, 1, false, c.useTransferFlags).ok);
        ASSERT_TRUE(socket->write("b", 1, false, c.useTransferFlags).ok);
        // back() is the flag set of the newest call, the one just made.
        EXPECT_EQ(m_api->recvFlags().back(), c.recvFlags) << int(c.flags) << " " << c.useTransferFlags;
        EXPECT_EQ(m_api->sendFlags().back(), c.sendFlags) << int(c.flags) << " " << c.useTransferFlags;
    }
}

TEST_F(SocketTest, OpenAppliesNoDelayAndBufferSizes)
{
    // Both pairs are kept alive so their descriptors stay open while the options are read.
    auto plain = connectedPair(1, 0);
    auto quick = connectedPair(1, Tavro::Config::NoDelay);
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(plain.first->descriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    EXPECT_EQ(value, 0);
    ::getsockopt(quick.first->descriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    EXPECT_NE(value, 0);

    // Asks for a 64 KiB send buffer and a 128 KiB receive buffer.
    auto sized = makeSocket(m_listener.port(), 1, "127.0.0.1", 65536, 131072);
    // No accept is needed: the connect completes from the listener's backlog.
    ASSERT_TRUE(sized->open().ok);
    ::getsockopt(sized->descriptor(), SOL_SOCKET, SO_RCVBUF, &value, &length);
    // GE, because Linux doubles the requested size for its bookkeeping, so the value read back
    // exceeds the request.
    EXPECT_GE(value, 131072);
    ::getsockopt(sized->descriptor(), SOL_SOCKET, SO_SNDBUF, &value, &length);
    EXPECT_GE(value, 65536);
    EXPECT_TRUE(m_log->contains("Setting receive buffer size to 131072", Tavro::LogLevel::Info));
    EXPECT_TRUE(m_log->contains("Setting send buffer size to 65536", Tavro::LogLevel::Info));
}

TEST_F(SocketTest, CloseFromAnotherThreadWakesABlockedReader)
{
    auto [socket, peer] = connectedPair(3);
    // Clearing the log lets the final check count only warnings from the close and the calls after
    // it.
    m_log->clear();
    expectCloseWakesABlockedRead(*socket);

    EXPECT_FALSE(socket->isOpen());
    EXPECT_FALSE(socket->isConnected());
    EXPECT_EQ(socket->descriptor(), -1);
    // Exactly one shutdown and one close reach the system.
    EXPECT_EQ(m_api->calls("shutdown"), 1);
    EXPECT_EQ(m_api->calls("close"), 1);
    // The peer sees the connection end.
    char byte;
    ASSERT_TRUE(Tavro::Testing::waitReadable(peer.get(), 1000));
    // EOF (0) or an error (-1) both show that the peer's side has ended.
    EXPECT_LE(::recv(peer.get(), &byte, 1, 0), 0);

    // After the close, reads and writes fail quietly.
    const auto after = socket->read(&byte, 1, false, false);
    EXPECT_EQ(after.error.code, Tavro::ErrorCode::SocketNotOpen);
    EXPECT_EQ(after.error.message, "Cannot read from uninitialized socket.");
    const auto write = socket->writeString("x", false);
    EXPECT_EQ(write.error.message, "Cannot write to uninitialized socket.");
    // Unlike the never-opened socket in UnconnectedSocketRefusesReadAndWriteWithALogLine, a closed
    // one fails without any warning lines.
    EXPECT_EQ(m_log->count(Tavro::LogLevel::Warning), 0u);
}

TEST_F(SocketTest, CloseFromAnotherThreadWakesABlockedWriter)
{
    auto [socket, peer] = connectedPair(3);
    // Small buffers on both sides so that a write blocks soon while the peer reads nothing.
    const int small = 4096;
    ::setsockopt(socket->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    m_log->clear();
    // The writer sends 64 KiB chunks until a write fails or sends nothing. With the peer reading
    // nothing, it blocks once the small buffers fill, and the close after 200 ms must end it.
    const auto written = callWokenByClose(
        [socket = socket] {
            const std::vector<uint8_t> chunk(65536, 'u');
            for (;;) {
                const auto result = socket->writeBytes(chunk, false);
                if (!result.ok || result.value == 0) {
                    return result;
                }
            }
        },
        [socket = socket] { socket->close(); }, 200ms);
    ASSERT_TRUE(written);
    EXPECT_FALSE(written->ok);
    EXPECT_EQ(m_api->calls("close"), 1);
    // A close during a write is not reported as a warning.
    EXPECT_EQ(m_log->count(Tavro::LogLevel::Warning), 0u);
}

TEST_F(SocketTest, ConcurrentClosesCloseTheDescriptorOnce)
{
    // Repeats to give the race between closers more chances to show.
    for (int round = 0; round < 20; ++round) {
        auto [socket, peer] = connectedPair(3);
        const int closesBefore = m_api->calls("close");
        // The reader loops on reads that allow time-outs and stops once a read fails or the socket
        // reports not connected, so it only exits after a close takes effect.
        auto reader = std::async(std::launch::async, [socket = socket] {
            char buffer[16];
            while (socket->read(buffer, sizeof buffer, true, false).ok && socket->isConnected()) {
            }
        });
        std::vector<std::thread> closers;
        // Four threads close the same socket at once.
        for (int i = 0; i < 4; ++i) {
            closers.emplace_back([socket = socket] { socket->close(); });
        }
        for (auto& closer : closers) {
            closer.join();
        }
        ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
        // However many closers race, the descriptor reaches the system close exactly once per
        // round.
        EXPECT_EQ(m_api->calls("close") - closesBefore, 1);
    }
}

TEST_F(SocketTest, UnconnectedSocketRefusesReadAndWriteWithALogLine)
{
    auto socket = makeSocket(m_listener.port());
    char byte;
    // The socket was never opened: both calls fail with SocketNotOpen, and each one logs a
    // warning.
    const auto read = socket->read(&byte, 1, true, false);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error.code, Tavro::ErrorCode::SocketNotOpen);
    const auto write = socket->write(&byte, 1, true, false);
    EXPECT_EQ(write.error.message, "Cannot write to uninitialized socket.");
    EXPECT_TRUE(m_log->contains("Cannot read from uninitialized socket.", Tavro::LogLevel::Warning));
    EXPECT_TRUE(m_log->contains("Cannot write to uninitialized socket.", Tavro::LogLevel::Warning));
}

TEST_F(SocketTest, SocketAroundADescriptorIsConnectedAndBlocking)
{
    auto [opened, peer] = connectedPair();
    // The peer end is made non-blocking and handed over with release(), so the wrapper now owns
    // it.
    const int flags = ::fcntl(peer.get(), F_GETFL);
    ::fcntl(peer.get(), F_SETFL, flags | O_NONBLOCK);
    Socket wrapped(m_api, peer.release());
    EXPECT_TRUE(wrapped.isConnected());
    // A wrapped descriptor has no destination list, so its port is 0 and its destination text is
    // empty.
    EXPECT_EQ(wrapped.port(), 0);
    EXPECT_EQ(wrapped.destinationText(), "");
    EXPECT_EQ(::fcntl(wrapped.descriptor(), F_GETFL) & O_NONBLOCK, 0);

    ASSERT_TRUE(opened->writeString("ping", false).ok);
    char buffer[8] = {0};
    const auto read = wrapped.read(buffer, sizeof buffer, false, false);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(std::string(buffer, read.value), "ping");

    // Interface details come from the descriptor's local address, not from a destination.
    const auto info = wrapped.interfaceInfo();
    EXPECT_EQ(info.internalIp, "127.0.0.1");
    EXPECT_EQ(info.name, "lo");
}

TEST_F(SocketTest, ReadsTcpInfoOnlyWhileConnected)
{
    auto [socket, peer] = connectedPair();
    Tavro::TcpInfoBuffer buffer;
    // The 0xFF fill shows that the call really wrote the buffer.
    buffer.fill(0xFF);
    ASSERT_TRUE(socket->readTcpInfo(buffer));
    EXPECT_EQ(buffer[0], TCP_ESTABLISHED);  // tcpi_state
    socket->close();
    // After close there is no descriptor to ask, so the call returns false.
    EXPECT_FALSE(socket->readTcpInfo(buffer));
}

TEST_F(SocketTest, InterfaceInfoOfALoopbackConnection)
{
    auto [socket, peer] = connectedPair();
    const Tavro::LocalInterface info = socket->interfaceInfo();
    EXPECT_EQ(info.internalIp, "127.0.0.1");
    EXPECT_EQ(info.name, "lo");
    // The loopback interface has an all-zero hardware address.
    EXPECT_EQ(info.macAddr, "00:00:00:00:00:00");

    socket->close();
    const Tavro::LocalInterface closed = socket->interfaceInfo();
    EXPECT_EQ(closed.internalIp, "");
    EXPECT_EQ(closed.name, "");
    EXPECT_EQ(closed.macAddr, "");
    EXPECT_TRUE(m_log->contains("Trying to get interface information on non-initialized socket.",
                                Tavro::LogLevel::Error));
}

TEST_F(SocketTest, InterfaceInfoDegradesWhenItsCallsFail)
{
    {
        // A failed hardware-address request leaves the text empty, never stack contents.
        auto [socket, peer] = connectedPair();
        m_api->failOn("ioctl", SIOCGIFHWADDR, ENODEV);
        const auto info = socket->interfaceInfo();
        EXPECT_EQ(info.internalIp, "127.0.0.1");
        EXPECT_EQ(info.name, "lo");
        EXPECT_EQ(info.macAddr, "");
    }
    {
        auto [socket, peer] = connectedPair();
        // Without the interface list the name cannot be found, but the address from getsockname is
        // still reported; the 12 in the log is ENOMEM.
        m_api->failOn("getifaddrs", -1, ENOMEM);
        const auto info = socket->interfaceInfo();
        EXPECT_EQ(info.internalIp, "127.0.0.1");
        EXPECT_EQ(info.name, "");
        EXPECT_TRUE(m_log->contains("getifaddrs failed: [12] ", Tavro::LogLevel::Warning));
    }
    {
        auto [socket, peer] = connectedPair();
        // Without getsockname the local address is unknown, so the address text is empty.
        m_api->failOn("getsockname", -1, EBADF);
        const auto info = socket->interfaceInfo();
        EXPECT_EQ(info.internalIp, "");
    }
}

TEST_F(SocketTest, BindsToTheChosenLocalAddressOrInterface)
{
    // Plain texts in the table: GCC 12 at -O3 misreads a table of std::string temporaries as
    // maybe-uninitialized.
    struct Case {
        BindSpecKind kind;
        const char* text;
        const char* expectedPeer;
    };
    const Case cases[] = {
        {BindSpecKind::None, "127.0.0.2", "127.0.0.1"},
        {BindSpecKind::Address, "", "127.0.0.1"},
        {BindSpecKind::Address, "127.0.0.2", "127.0.0.2"},
        {BindSpecKind::Interface, "lo", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        auto socket = makeSocket(m_listener.port());
        socket->setLocalBinding({c.kind, c.text});
        const auto opened = socket->open();
        ASSERT_TRUE(opened.ok) << c.text << ": " << opened.error.message;
        std::string peerAddress;
        // accept fills in the connecting side's address, which is the bound source.
        Fd peer = m_listener.accept(2000, &peerAddress);
        EXPECT_EQ(peerAddress, c.expectedPeer) << c.text;
    }
    auto bound = makeSocket(m_listener.port());
    bound->setLocalBinding({BindSpecKind::Address, "127.0.0.2"});
    ASSERT_TRUE(bound->open().ok);
    // The interface lookup reports the bound source address.
    EXPECT_EQ(bound->interfaceInfo().internalIp, "127.0.0.2");
    // At least one binding in this test writes an Error line mentioning bind(.
    EXPECT_TRUE(m_log->contains("bind(", Tavro::LogLevel::Error));
}

TEST_F(SocketTest, BindsAnIpv6AddressWhenTheTextHasAColon)
{
    Listener v6("::1");
    auto socket = makeSocket(v6.port(), 2, "::1");
    // The colon in the text selects an IPv6 bind.
    socket->setLocalBinding({BindSpecKind::Address, "::1"});
    const auto opened = socket->open();
    ASSERT_TRUE(opened.ok) << opened.error.message;
    std::string peerAddress;
    Fd peer = v6.accept(2000, &peerAddress);
    EXPECT_EQ(peerAddress, "::1");
    EXPECT_EQ(socket->destinationText(), "::1");
    EXPECT_EQ(socket->interfaceInfo().name, "lo");
}

TEST_F(SocketTest, BindFailuresFailTheOpen)
{
    struct Case {
        BindSpec binding;
        int expectedErrno;
    };
    // Texts that parse as neither IPv4 nor IPv6 fail with EINVAL, and an address held by no local
    // interface fails with EADDRNOTAVAIL.
    const Case cases[] = {
        {{BindSpecKind::Address, "not-an-address"}, EINVAL},
        {{BindSpecKind::Address, "fe80::zz"}, EINVAL},
        {{BindSpecKind::Address, "192.0.2.213"}, EADDRNOTAVAIL},
        {{BindSpecKind::Address, "::1"}, EAFNOSUPPORT},  // an IPv6 address on an IPv4 connection
    };
    for (const Case& c : cases) {
        errno = EPIPE;  // a stale value must not leak into the error
        auto socket = makeSocket(m_listener.port());
        socket->setLocalBinding(c.binding);
        const auto opened = socket->open();
        ASSERT_FALSE(opened.ok) << c.binding.text;
        EXPECT_EQ(opened.error.code, Tavro::ErrorCode::SystemError) << c.binding.text;
        EXPECT_EQ(opened.error.subCode, c.expectedErrno) << c.binding.text << ": " << opened.error.message;
        EXPECT_TRUE(m_log->contains("Bind failed: [", Tavro::LogLevel::Warning));
    }
}

TEST_F(SocketTest, InterfaceBindFallsBackToTheInterfaceAddress)
{
    {
        // Without the privilege for SO_BINDTODEVICE the interface's own address is bound.
        m_api->failOn("setsockopt", SO_BINDTODEVICE, EPERM);
        auto socket = makeSocket(m_listener.port());
        socket->setLocalBinding({BindSpecKind::Interface, "lo"});
        const auto opened = socket->open();
        ASSERT_TRUE(opened.ok) << opened.error.message;
        std::string peerAddress;
        Fd peer = m_listener.accept(2000, &peerAddress);
        EXPECT_EQ(peerAddress, "127.0.0.1");
        // One ioctl, made to fetch lo's address for the fallback bind.
        EXPECT_EQ(m_api->calls("ioctl"), 1);
    }
    {
        // An unknown interface fails at its address request.
        auto socket = makeSocket(m_listener.port());
        socket->setLocalBinding({BindSpecKind::Interface, "nosuchif0"});
        const auto opened = socket->open();
        ASSERT_FALSE(opened.ok);
        EXPECT_EQ(opened.error.subCode, ENODEV);
    }
    {
        // A name too long for an interface fails without asking for its address.
        const int socketsBefore = static_cast<int>(m_api->socketTypes().size());
        const int ioctlsBefore = m_api->calls("ioctl");
        m_api->failOn("setsockopt", SO_BINDTODEVICE, EPERM);
        auto socket = makeSocket(m_listener.port());
        // The name has 16 characters, which with the terminating NUL does not fit the 16-byte
        // interface name field. The fallback is therefore skipped and the SO_BINDTODEVICE errno is
        // returned.
        socket->setLocalBinding({BindSpecKind::Interface, "sixteen-chars-xx"});
        const auto opened = socket->open();
        ASSERT_FALSE(opened.ok);
        EXPECT_EQ(opened.error.subCode, EPERM);
        // Exactly one socket was created for this open, and no ioctl was made.
        EXPECT_EQ(static_cast<int>(m_api->socketTypes().size()) - socketsBefore, 1);
        EXPECT_EQ(m_api->calls("ioctl"), ioctlsBefore);
    }
}

TEST_F(SocketTest, SystemCallFailuresBecomeErrorsAndLogLines)
{
    struct Case {
        std::string call;
        long selector;
        int error;
        bool openSucceeds;
        std::string logFragment;  // empty: no particular line
    };
    // Rows give the call to fail, its option or request (-1 where a call has none), the errno,
    // whether open still succeeds, and a log fragment. Failures up to and including the connect
    // wait fail the open with the errno as subcode, while NODELAY and buffer-size failures are
    // only logged. The numbers in the texts are Linux errno values: 101 is ENETUNREACH, 12 is
    // ENOMEM and 88 is ENOTSOCK.
    const Case cases[] = {
        {"socket", -1, EMFILE, false, ""},
        {"setsockopt", SO_REUSEADDR, ENOPROTOOPT, false, ""},
        {"fcntl", F_GETFL, EBADF, false, "Error m_socketApi->fcntl(..., F_GETFL) (Bad file descriptor)"},
        {"fcntl", F_SETFL, EINVAL, false, "Error m_socketApi->fcntl(..., F_SETFL) (Invalid argument)"},
        {"connect", -1, ENETUNREACH, false, "Connect failed: [101] Network is unreachable"},
        {"poll", -1, ENOMEM, false, "Error connecting: 12 - Cannot allocate memory"},
        {"getsockopt", SO_ERROR, ENOTSOCK, false,
         "Error in getsockopt() 88 - Socket operation on non-socket"},
        {"setsockopt", SO_RCVTIMEO, EDOM, false,
         "setsockopt rcvtimeo failed (Numerical argument out of domain)"},
        {"setsockopt", SO_SNDTIMEO, EDOM, false,
         "setsockopt sndtimeo failed (Numerical argument out of domain)"},
        {"setsockopt", TCP_NODELAY, ENOPROTOOPT, true, "Error setting TCP NODELAY (Protocol not available)"},
        {"setsockopt", SO_RCVBUF, ENOBUFS, true,
         "Error setting receive buffer size (No buffer space available)"},
        {"setsockopt", SO_SNDBUF, ENOBUFS, true,
         "Error setting send buffer size (No buffer space available)"},
    };
    for (const Case& c : cases) {
        auto api = std::make_shared<SpySocketApi>();
        // Set on every row so that the connect wait, with its poll and SO_ERROR read, is reached.
        api->connectInProgress = true;
        api->failOn(c.call, c.selector, c.error);
        m_log->clear();
        // The 4096-byte buffer sizes and NoDelay below make open issue the buffer and TCP_NODELAY
        // calls that the last three rows fail.
        Socket socket(api, resolveNumeric("127.0.0.1"), m_listener.port(), 2, 4096, 4096);
        socket.setTransferFlags(Tavro::Config::NoDelay);
        const auto opened = socket.open();
        // For failed opens, a short accept wait just drains any connection that got through.
        Fd peer = m_listener.accept(c.openSucceeds ? 2000 : 50);
        EXPECT_EQ(opened.ok, c.openSucceeds) << c.call << " " << c.selector;
        if (!c.openSucceeds) {
            EXPECT_EQ(opened.error.code, Tavro::ErrorCode::SystemError) << c.call;
            EXPECT_EQ(opened.error.subCode, c.error) << c.call << " " << c.selector;
        }
        if (!c.logFragment.empty()) {
            EXPECT_TRUE(m_log->contains(c.logFragment, Tavro::LogLevel::Warning))
                << c.call << " " << c.selector << ": " << ::testing::PrintToString(m_log->texts());
        }
    }
}

TEST(LocalInterface, VpnNamesAndEquality)
{
    // The listed tun, utun, ppp, tap and ipsec names count as VPN. Matching is case-sensitive, as
    // TUN0 shows, and an empty name is not a VPN.
    const std::pair<const char*, bool> names[] = {
        {"utun3", true}, {"tun0", true},  {"ppp0", true}, {"tap1", true}, {"ipsec0", true},
        {"eth0", false}, {"TUN0", false}, {"lo", false},  {"", false},
    };
    for (const auto& [name, vpn] : names) {
        Tavro::LocalInterface local{"10.0.0.2", name, ""};
        EXPECT_EQ(local.isVpn(), vpn) << name;
    }
    const Tavro::LocalInterface a{"10.0.0.2", "eth0", "AA:BB:CC:DD:EE:FF"};
    // Equality ignores the hardware address but compares the address and the name.
    EXPECT_EQ(a, (Tavro::LocalInterface{"10.0.0.2", "eth0", ""}));
    EXPECT_NE(a, (Tavro::LocalInterface{"10.0.0.3", "eth0", "AA:BB:CC:DD:EE:FF"}));
    EXPECT_NE(a, (Tavro::LocalInterface{"10.0.0.2", "eth1", "AA:BB:CC:DD:EE:FF"}));
}

}  // namespace
