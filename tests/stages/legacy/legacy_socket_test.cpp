/*
 * Tests of the legacy HTTP socket helpers: line reading, sending to a closed peer, connecting with
 * a time limit, the receive time-out derived from the time left, the mapping of connect errors to
 * logged failure names, and which descriptors a task owns. FaultySocketApi sits over
 * CountingSocketApi, which records opened and closed descriptors. It makes one chosen call fail
 * with a set errno, or moves a SteppingClock during the wait, so each branch of connectWithTimeout
 * runs without real delays. Tests connect to a loopback Listener that never accepts, or read
 * through socketpairs whose write side has been shut down.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "LegacyTestSupport.h"
#include "platform/net/NameResolver.h"
#include "stages/legacy/LegacySocket.h"
#include "support/CapturingLogger.h"
#include "support/HttpTestSupport.h"
#include "support/LoopbackListener.h"

namespace {

using LegacyTest::CountingSocketApi;
using LegacyTest::SteppingClock;
using Tavro::Http::connectTask;
using Tavro::Http::connectWithTimeout;
using Tavro::Http::LegacyExit;
using Tavro::Http::readLine;
using Tavro::Http::receiveTimeoutFor;
using Tavro::Http::sendText;
// A listening loopback socket; the tests never accept: connects to it succeed.
using Tavro::Testing::Listener;

// Makes one chosen call of the connect fail, or moves the clock while waiting.
class FaultySocketApi : public CountingSocketApi {
public:
    // Each value selects the single call that misbehaves; None passes everything through to
    // CountingSocketApi.
    enum class Fault {
        None,
        SetFlags,
        SocketError,
        ReceiveTimeout,
        PollError,
        PollTimeout,
        SlowConnect,
        Connect
    };

    // connectError is used only by Fault::Connect, as the errno its failing connect reports; the
    // other faults set fixed errno values.
    FaultySocketApi(Fault fault, SteppingClock& clock, int connectError = 0)
        : m_fault(fault), m_clock(clock), m_connectError(connectError)
    {
    }

    int fcntl(int fd, int command, int argument) override
    {
        // Only F_SETFL fails, so reading the flags with F_GETFL still works, and the connect fails
        // at the point that logs "cannot set socket flags".
        if (m_fault == Fault::SetFlags && command == F_SETFL) {
            errno = EBADF;
            return -1;
        }
        return CountingSocketApi::fcntl(fd, command, argument);
    }
    int connect(int fd, const sockaddr* address, socklen_t length) override
    {
        if (m_fault == Fault::Connect) {
            errno = m_connectError;
            return -1;
        }
        return CountingSocketApi::connect(fd, address, length);
    }
    int getsockopt(int fd, int level, int name, void* value, socklen_t* length) override
    {
        // Only reading SO_ERROR fails, the call made after the wait to learn how the non-blocking
        // connect ended.
        if (m_fault == Fault::SocketError && name == SO_ERROR) {
            errno = ENOPROTOOPT;
            return -1;
        }
        return CountingSocketApi::getsockopt(fd, level, name, value, length);
    }
    int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override
    {
        // The value is recorded before the fault check, so a test can read the time-out the
        // connect asked for even when the call is refused.
        if (name == SO_RCVTIMEO) {
            receiveTimeout = *static_cast<const timeval*>(value);
            if (m_fault == Fault::ReceiveTimeout) {
                errno = EINVAL;
                return -1;
            }
        }
        return CountingSocketApi::setsockopt(fd, level, name, value, length);
    }
    int poll(pollfd* descriptors, nfds_t count, int timeout) override
    {
        // The wait fails outright, which the connect reports as "select error".
        if (m_fault == Fault::PollError) {
            errno = ENOMEM;
            return -1;
        }
        // Returning 0 means nothing became ready; the clock jumps by the same amount as
        // SlowConnect, so the time limit is spent and the connect ends with ETIMEDOUT.
        if (m_fault == Fault::PollTimeout) {
            m_clock.advanceMonotonic(10'000'000);
            return 0;
        }
        // SlowConnect lets the real poll report the connection, then spends the time, so
        // connecting succeeds with no time left for the receive time-out.
        const int ready = CountingSocketApi::poll(descriptors, count, timeout);
        if (m_fault == Fault::SlowConnect) {
            m_clock.advanceMonotonic(10'000'000);  // the connect used up the whole 10 seconds
        }
        return ready;
    }

    // {-1, -1} marks that no SO_RCVTIMEO was set; the tests expect 10 s, or the minimum when no
    // time is left.
    timeval receiveTimeout{-1, -1};

private:
    Fault m_fault;
    SteppingClock& m_clock;
    int m_connectError;
};

std::shared_ptr<Tavro::ResolvedAddresses> loopback()
{
    Tavro::Posix::NameResolver resolver;
    return resolver.resolve("127.0.0.1");
}

class LegacySocketTest : public Tavro::Testing::CapturingLoggerTest {
protected:
    // The clock moves only when FaultySocketApi advances it, so the time left after a connect is
    // exact.
    SteppingClock m_clock{100'000};
};

TEST_F(LegacySocketTest, ReadLineReadsUpToALineFeedAndDropsCarriageReturns)
{
    struct Case {
        const char* name;
        std::string input;
        std::size_t maximum;
        std::int64_t count;
        std::string line;
    };
    // count is the bytes consumed, carriage return and line feed included: "HTTP/1.1 200 OK\r\n"
    // is 15 + 2 = 17. A line cut at the maximum returns that maximum, a close mid-line returns the
    // negated count (-3), and a close before any byte returns 0.
    const Case cases[] = {
        {"status line", "HTTP/1.1 200 OK\r\nNext", 1023, 17, "HTTP/1.1 200 OK"},
        {"empty line", "\r\n", 1023, 2, ""},
        {"cut at the maximum", "abcdefgh\n", 5, 5, "abcde"},
        {"connection closed mid-line", "abc", 1023, -3, "abc"},
        {"connection closed", "", 1023, 0, ""},
    };
    Tavro::Posix::SocketApi api;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(::write(pair[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::shutdown(pair[1], SHUT_WR);
        // Starting from a non-empty string shows that readLine replaces the line rather than
        // appending to it.
        std::string line = "left over";
        EXPECT_EQ(readLine(pair[0], line, c.maximum, api), c.count);
        EXPECT_EQ(line, c.line);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

TEST_F(LegacySocketTest, SendingToAClosedConnectionFailsWithoutSigpipe)
{
    int pair[2];
    // The peer end is closed before the send, so the write meets a connection that is already
    // gone.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    Tavro::Posix::SocketApi api;
    EXPECT_FALSE(sendText(pair[0], "GET / HTTP/1.1\r\n\r\n", api));  // a plain send would end the process
    ::close(pair[0]);
}

TEST_F(LegacySocketTest, ConnectsBlockingWithTheRestOfTenSecondsAsReceiveTimeout)
{
    Listener listener;
    FaultySocketApi api(FaultySocketApi::Fault::None, m_clock);
    const int fd = connectWithTimeout(loopback(), listener.port(), api, m_clock);
    ASSERT_GE(fd, 0);
    // The socket is non-blocking only while connecting; the returned descriptor is back in
    // blocking mode.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(api.receiveTimeout.tv_sec, 10);  // the clock stood still while connecting
    // Only the connected descriptor is still open; no other socket was created along the way.
    EXPECT_EQ(api.openDescriptors(), std::set<int>{fd});
    EXPECT_TRUE(m_log->contains("socket connected: " + std::to_string(fd)));
    api.close(fd);
}

TEST_F(LegacySocketTest, AConnectThatUsedUpTheTimeStillGetsAReceiveTimeout)
{
    Listener listener;
    FaultySocketApi api(FaultySocketApi::Fault::SlowConnect, m_clock);
    const int fd = connectWithTimeout(loopback(), listener.port(), api, m_clock);
    ASSERT_GE(fd, 0);
    // Zero would mean that reads never time out.
    EXPECT_EQ(api.receiveTimeout.tv_sec, 0);
    // With no time left, the connect sets the minimum receive time-out instead of 0.
    EXPECT_EQ(api.receiveTimeout.tv_usec, Tavro::Http::kLegacyMinReceiveTimeoutMicros);
    api.close(fd);

    // Zero or negative time left maps to the minimum; 2'500'000 µs splits into 2 s and 500'000 µs.
    EXPECT_EQ(receiveTimeoutFor(0).tv_usec, Tavro::Http::kLegacyMinReceiveTimeoutMicros);
    EXPECT_EQ(receiveTimeoutFor(-20).tv_usec, Tavro::Http::kLegacyMinReceiveTimeoutMicros);
    EXPECT_EQ(receiveTimeoutFor(2'500'000).tv_sec, 2);
    EXPECT_EQ(receiveTimeoutFor(2'500'000).tv_usec, 500'000);
}

TEST_F(LegacySocketTest, AFailedConnectReturnsMinusOneWithErrnoAndClosesItsSocket)
{
    using Fault = FaultySocketApi::Fault;
    Listener listener;
    // A port on which connects are refused, for the ECONNREFUSED case.
    Linkgauge::Test::RefusingPort refusing;
    struct Case {
        const char* name;
        Fault fault;
        std::uint16_t port;
        int error;
        const char* logged;
    };
    const Case cases[] = {
        {"refused", Fault::None, refusing.port(), ECONNREFUSED, "connect"},  // at once or after the wait
        {"flags not set", Fault::SetFlags, listener.port(), EBADF, "cannot set socket flags"},
        {"socket error unreadable", Fault::SocketError, listener.port(), ENOPROTOOPT,
         "cannot get socket error"},
        {"receive timeout refused", Fault::ReceiveTimeout, listener.port(), EINVAL, "cannot setsockopt"},
        {"wait failed", Fault::PollError, listener.port(), ENOMEM, "select error"},
        {"timed out", Fault::PollTimeout, listener.port(), ETIMEDOUT, "connect timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        FaultySocketApi api(c.fault, m_clock);
        errno = 0;
        EXPECT_EQ(connectWithTimeout(loopback(), c.port, api, m_clock), -1);
        EXPECT_EQ(errno, c.error);
        // Each failing connect opened exactly one socket and closed it before returning -1.
        EXPECT_EQ(api.openedCount(), 1);
        EXPECT_TRUE(api.openDescriptors().empty());
        EXPECT_TRUE(m_log->contains(c.logged));
    }
    FaultySocketApi api(Fault::None, m_clock);
    // Without addresses the connect fails before opening any socket.
    EXPECT_EQ(connectWithTimeout(nullptr, listener.port(), api, m_clock), -1);
    EXPECT_EQ(api.openedCount(), 0);
}

TEST_F(LegacySocketTest, ConnectTaskNamesTheFailureAfterTheSystemError)
{
    using Fault = FaultySocketApi::Fault;
    Listener listener;
    struct Case {
        Fault fault;
        int connectError;
        const char* code;
    };
    const Case cases[] = {
        {Fault::Connect, ECONNREFUSED, "ConnectionRefusedException"},
        {Fault::Connect, EHOSTUNREACH, "NoRouteToHostException"},
        {Fault::PollTimeout, 0, "TimeoutException"},
        {Fault::Connect, ENETUNREACH, "UnknownException"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        m_log->clear();
        auto environment = Tavro::Http::LegacyHttpEnvironment::platform();
        environment.clock = std::make_shared<SteppingClock>(100'000);
        auto api = std::make_shared<FaultySocketApi>(c.fault, static_cast<SteppingClock&>(*environment.clock),
                                                     c.connectError);
        environment.socketApi = api;
        Tavro::Http::LegacyHttpFlowState flow(environment);
        Tavro::Http::LegacyHttpTask task;
        task.flow = &flow;
        task.addresses = loopback();
        task.port = listener.port();

        // Every failure maps to Fatal, raises the flow's stop flag and leaves the task without a
        // socket; ENETUNREACH has no name of its own and is logged as UnknownException.
        EXPECT_EQ(connectTask(task), LegacyExit::Fatal);
        EXPECT_EQ(task.status, LegacyExit::Fatal);
        EXPECT_TRUE(flow.stopRequested);
        EXPECT_EQ(task.socket, -1);
        // The PollTimeout case has connectError 0, but the connect itself ends with ETIMEDOUT, so
        // that is the text expected in the log.
        const int error = c.fault == Fault::PollTimeout ? ETIMEDOUT : c.connectError;
        EXPECT_TRUE(m_log->contains("Connection - " + Tavro::systemErrorText(error) + " (" + c.code + ")",
                                    Tavro::LogLevel::Error));
    }
}

TEST_F(LegacySocketTest, ATaskWithoutConnectionHoldsMinusOneAndAReconnectClosesTheOldOne)
{
    Listener listener;
    auto environment = Tavro::Http::LegacyHttpEnvironment::platform();
    auto api = std::make_shared<CountingSocketApi>();
    environment.socketApi = api;
    environment.clock = std::make_shared<SteppingClock>(100'000);
    Tavro::Http::LegacyHttpFlowState flow(environment);
    {
        Tavro::Http::LegacyHttpTask task;
        EXPECT_EQ(task.socket, -1);
        task.flow = &flow;
        task.addresses = loopback();
        task.port = listener.port();
        ASSERT_EQ(connectTask(task), LegacyExit::Success);
        const int first = task.socket;
        // Connecting again closes the first descriptor and keeps only the new one.
        ASSERT_EQ(connectTask(task), LegacyExit::Success);
        EXPECT_EQ(api->closedDescriptors(), std::vector<int>{first});
        EXPECT_EQ(api->openDescriptors(), std::set<int>{task.socket});
    }
    EXPECT_TRUE(api->openDescriptors().empty());  // the task closed its connection
    {
        // A task that never connected still holds -1, so its destruction adds no close to the two
        // already counted.
        Tavro::Http::LegacyHttpTask unconnected;
        unconnected.socketApi = api;
    }
    EXPECT_EQ(api->closedDescriptors().size(), 2u);  // never descriptor 0
}

}  // namespace
