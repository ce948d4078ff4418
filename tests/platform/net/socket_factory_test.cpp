/*
 * Checks that SocketFactory hands its system-call object to every socket it builds, wraps existing
 * descriptors, and reports the local interface used to reach a host. The host is resolved through
 * createNameResolver, so UnresolvingFactory overrides that hook to make every lookup fail and
 * leave nothing to connect to.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "SocketTestKit.h"
#include "platform/net/Socket.h"
#include "platform/net/SocketFactory.h"
#include "platform/net/UDPSocket.h"
#include "support/CapturingLogger.h"

using Tavro::SocketFactory;
using Tavro::Testing::Fd;
using Tavro::Testing::Listener;
using Tavro::Testing::resolveNumeric;
using Tavro::Testing::SpySocketApi;

namespace {

using SocketFactoryTest = Tavro::Testing::CapturingLoggerTest;

// A factory whose resolver cannot resolve anything.
class UnresolvingFactory : public SocketFactory {
public:
    std::shared_ptr<Tavro::INameResolver> createNameResolver() override
    {
        // Fails every lookup with EAI_NONAME and an empty list, without any real lookup.
        class Failing : public Tavro::Posix::NameResolver {
            int getAddrInfo(const char*, const char*, const addrinfo*, addrinfo** list) override
            {
                *list = nullptr;
                return EAI_NONAME;
            }
        };
        return std::make_shared<Failing>();
    }
};

TEST_F(SocketFactoryTest, SocketsUseTheFactorysSystemCallObject)
{
    auto api = std::make_shared<SpySocketApi>();
    SocketFactory factory(api);
    Listener listener;

    auto tcp = factory.createSocket(resolveNumeric("127.0.0.1"), listener.port(), 2, -1, -1);
    ASSERT_NE(std::dynamic_pointer_cast<Tavro::Posix::Socket>(tcp), nullptr);
    ASSERT_TRUE(tcp->open().ok);
    Fd accepted = listener.accept();
    EXPECT_TRUE(tcp->isConnected());

    // A UDP open needs no listening peer, so any port works here.
    auto udp = factory.createUdpSocket(resolveNumeric("127.0.0.1"), 9, 1);
    ASSERT_NE(std::dynamic_pointer_cast<Tavro::Posix::UDPSocket>(udp), nullptr);
    ASSERT_TRUE(udp->open().ok);
    // The spy saw both socket() calls, stream then datagram, which shows both sockets went through
    // the factory's api.
    EXPECT_EQ(api->socketTypes(), (std::vector<int>{SOCK_STREAM, SOCK_DGRAM}));

    // The descriptor is made non-blocking first, so the check below shows that wrapping clears
    // O_NONBLOCK.
    const int flags = ::fcntl(accepted.get(), F_GETFL);
    ::fcntl(accepted.get(), F_SETFL, flags | O_NONBLOCK);
    // release() hands the descriptor to the wrapper, so the Fd no longer closes it.
    auto wrapped = factory.createSocketForDescriptor(accepted.release());
    EXPECT_TRUE(wrapped->isConnected());
    EXPECT_EQ(::fcntl(wrapped->descriptor(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(tcp->writeString("x", false).ok);
    char byte = 0;
    EXPECT_EQ(wrapped->read(&byte, 1, false, false).value, 1);
    wrapped->close();
    // The wrapper's close went through the same spy; only a lower bound on the count is checked
    // here.
    EXPECT_GE(api->calls("close"), 1);

    EXPECT_NE(std::dynamic_pointer_cast<Tavro::Posix::NameResolver>(factory.createNameResolver()), nullptr);
}

TEST_F(SocketFactoryTest, LocalInterfaceForALoopbackHost)
{
    SocketFactory factory;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const Tavro::LocalInterface info = factory.localInterfaceFor(host, 443);
        EXPECT_EQ(info.internalIp, "127.0.0.1") << host;
        EXPECT_EQ(info.name, "lo") << host;
        EXPECT_EQ(info.macAddr, "00:00:00:00:00:00") << host;
    }
    const Tavro::LocalInterface v6 = factory.localInterfaceFor("::1", 443);
    EXPECT_EQ(v6.internalIp, "::1");
    EXPECT_EQ(v6.name, "lo");
}

TEST_F(SocketFactoryTest, LocalInterfaceForAnUnresolvableHostIsEmpty)
{
    UnresolvingFactory factory;
    // With no address to connect to, every field is empty and the same Error line that a closed
    // socket's interfaceInfo logs is written.
    const Tavro::LocalInterface info = factory.localInterfaceFor("web.invalid", 443);
    EXPECT_EQ(info.internalIp, "");
    EXPECT_EQ(info.name, "");
    EXPECT_EQ(info.macAddr, "");
    EXPECT_TRUE(m_log->contains("Trying to get interface information on non-initialized socket.",
                                Tavro::LogLevel::Error));
}

}  // namespace
