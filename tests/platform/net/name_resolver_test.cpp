/*
 * Exercises the POSIX name resolver and the address list it returns. NameResolver::resolve either
 * yields a shared ResolvedAddresses cursor, or nullptr with lastError() filled in and a warning
 * logged. ScriptedResolver overrides the getAddrInfo hook so each failure path can be forced
 * without any real lookup. ResolvedAddresses is walked with current, next and reset, and its
 * currentText, currentSockaddr and logAll all read from the entry under the cursor.
 * socketAddressText turns a raw socket address into text, and the fixture captures log lines so
 * tests can check their level and wording.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/net/NameResolver.h"
#include "platform/net/ResolvedAddresses.h"
#include "support/CapturingLogger.h"

using Tavro::ResolvedAddresses;
using Tavro::Posix::NameResolver;

namespace {

using ResolverTest = Tavro::Testing::CapturingLoggerTest;

// Answers every lookup with a chosen resolver result and errno.
class ScriptedResolver : public NameResolver {
public:
    // Both values are stored and replayed on every call, so one object gives the same outcome for
    // any host it is asked about.
    ScriptedResolver(int result, int error) : m_result(result), m_error(error) {}
    // Empties the output list so the caller sees no entries. Sets errno before returning because
    // for EAI_SYSTEM the resolver takes its subcode from errno: the third table row expects
    // ECONNREFUSED there, and the fourth expects 0 and UnknownError.
    int getAddrInfo(const char*, const char*, const addrinfo*, addrinfo** list) override
    {
        *list = nullptr;
        errno = m_error;
        return m_result;
    }

private:
    int m_result;
    int m_error;
};

// A real result list with several entries: one numeric address, every socket type.
std::shared_ptr<ResolvedAddresses> threeEntries()
{
    // Zeroed hints leave ai_socktype at 0, so getaddrinfo returns one entry per socket type for
    // the single numeric address; the cursor test relies on there being exactly three.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    // EXPECT rather than ASSERT, because fatal gtest assertions can only be used in functions
    // returning void.
    EXPECT_EQ(getaddrinfo("127.0.0.1", nullptr, &hints, &list), 0);
    return std::make_shared<ResolvedAddresses>(list);
}

TEST_F(ResolverTest, ResolvesNumericAddressesOfBothFamilies)
{
    NameResolver resolver;
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        auto addresses = resolver.resolve(host);
        ASSERT_NE(addresses, nullptr) << host;
        ASSERT_NE(addresses->current(), nullptr);
        const auto text = addresses->currentText();
        ASSERT_TRUE(text.ok);
        // localhost may resolve to either family, so for it the value is compared with itself and
        // only the ok flag above really counts; numeric hosts must come back as the very same
        // text.
        EXPECT_EQ(text.value, std::strcmp(host, "localhost") == 0 ? text.value : std::string(host));
        // The entry under the cursor is a stream entry, the type a TCP connection needs.
        EXPECT_EQ(addresses->current()->ai_socktype, SOCK_STREAM);
    }
    // resolve logs each entry at Info as "Resolved address N: text", numbering from 1.
    EXPECT_TRUE(m_log->contains("Resolved address 1: 127.0.0.1", Tavro::LogLevel::Info));
    EXPECT_TRUE(m_log->contains("Resolved address 1: ::1", Tavro::LogLevel::Info));
    EXPECT_FALSE(resolver.lastError().isError());
}

TEST_F(ResolverTest, WithAAAADisabledAnIpv6OnlyHostFails)
{
    NameResolver resolver;
    EXPECT_FALSE(resolver.isAAAADisabled());
    resolver.setAAAADisabled(true);
    EXPECT_TRUE(resolver.isAAAADisabled());
    // With AAAA lookups off, an address that exists only as IPv6 yields no entries, so resolve
    // returns nullptr.
    EXPECT_EQ(resolver.resolve("::1"), nullptr);
    EXPECT_TRUE(m_log->contains("Disabling AAAA DNS records", Tavro::LogLevel::Info));
    EXPECT_EQ(resolver.lastError().code, Tavro::ErrorCode::ResolverError);
    // The subcode carries the resolver's own nonzero failure code, the same value the warning
    // prints inside the brackets.
    EXPECT_NE(resolver.lastError().subCode, 0);
    EXPECT_TRUE(m_log->contains("Failed to resolve host ::1: : [", Tavro::LogLevel::Warning));

    // A later success leaves the last error in place.
    ASSERT_NE(resolver.resolve("127.0.0.1"), nullptr);
    EXPECT_EQ(resolver.lastError().code, Tavro::ErrorCode::ResolverError);
}

TEST_F(ResolverTest, FailureCodesBecomeErrors)
{
    struct Case {
        int result;
        int error;
        int code;
        int subCode;
        std::string message;
    };
    // Each row pairs a forced getAddrInfo result and errno with the error expected. Plain resolver
    // failures keep their EAI code as subcode and gai_strerror as text. EAI_SYSTEM switches to
    // errno, and with errno 0 there is nothing to report, so the code becomes UnknownError with
    // subcode 0.
    const Case cases[] = {
        {EAI_NONAME, 0, Tavro::ErrorCode::ResolverError, EAI_NONAME, gai_strerror(EAI_NONAME)},
        {EAI_AGAIN, 0, Tavro::ErrorCode::ResolverError, EAI_AGAIN, gai_strerror(EAI_AGAIN)},
        {EAI_SYSTEM, ECONNREFUSED, Tavro::ErrorCode::SystemError, ECONNREFUSED, "Connection refused"},
        {EAI_SYSTEM, 0, Tavro::ErrorCode::UnknownError, 0, "Unknown error"},
    };
    for (const Case& c : cases) {
        ScriptedResolver resolver(c.result, c.error);
        // Cleared per row so that exactly one warning belongs to this resolve.
        m_log->clear();
        EXPECT_EQ(resolver.resolve("server.invalid"), nullptr);
        EXPECT_EQ(resolver.lastError().code, c.code) << c.result;
        EXPECT_EQ(resolver.lastError().subCode, c.subCode) << c.result;
        EXPECT_EQ(resolver.lastError().message, c.message) << c.result;
        const auto warnings = m_log->texts(Tavro::LogLevel::Warning);
        ASSERT_EQ(warnings.size(), 1u);
        // For the EAI_AGAIN row, the expected line is the host, then the EAI_AGAIN number in
        // brackets, then its gai_strerror text.
        EXPECT_EQ(warnings[0], "Failed to resolve host server.invalid: : [" + std::to_string(c.subCode) +
                                   "] " + c.message);
    }
}

TEST_F(ResolverTest, CursorWalksResetsAndRunsOut)
{
    auto addresses = threeEntries();
    const addrinfo* first = addresses->current();
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(addresses->isExhausted());
    const addrinfo* second = addresses->next();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    ASSERT_NE(addresses->next(), nullptr);
    // The fourth next() runs off the end of the three entries; from then on next() and current()
    // stay nullptr.
    EXPECT_EQ(addresses->next(), nullptr);
    EXPECT_TRUE(addresses->isExhausted());
    EXPECT_EQ(addresses->next(), nullptr);
    EXPECT_EQ(addresses->current(), nullptr);

    // With no current entry the socket address comes back all zero, whatever port is given, and an
    // Error line is logged.
    const sockaddr_storage none = addresses->currentSockaddr(8080);
    const sockaddr_storage zero{};
    EXPECT_EQ(std::memcmp(&none, &zero, sizeof none), 0);
    EXPECT_TRUE(m_log->contains("No current address.", Tavro::LogLevel::Error));
    const auto text = addresses->currentText();
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.error.code, Tavro::ErrorCode::NoAddress);
    EXPECT_EQ(text.error.message, "No address available");

    addresses->reset();
    EXPECT_EQ(addresses->current(), first);
    EXPECT_FALSE(addresses->isExhausted());

    // logAll reports every entry from the cursor on and puts the cursor back at the start.
    addresses->next();
    m_log->clear();
    addresses->logAll();
    // The cursor stood on entry 2 of 3, so two lines are logged, numbered from 1 relative to the
    // cursor. Both show the same address because every entry holds 127.0.0.1.
    EXPECT_EQ(m_log->texts(Tavro::LogLevel::Info),
              (std::vector<std::string>{"Resolved address 1: 127.0.0.1", "Resolved address 2: 127.0.0.1"}));
    EXPECT_EQ(addresses->current(), first);

    // A null list is exhausted from the start, and reset cannot change that.
    ResolvedAddresses empty(nullptr);
    EXPECT_TRUE(empty.isExhausted());
    EXPECT_EQ(empty.next(), nullptr);
    empty.reset();
    EXPECT_TRUE(empty.isExhausted());
}

TEST_F(ResolverTest, CurrentSockaddrSetsThePortInNetworkOrder)
{
    NameResolver resolver;
    const sockaddr_storage v4 = resolver.resolve("127.0.0.1")->currentSockaddr(8080);
    ASSERT_EQ(v4.ss_family, AF_INET);
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(v4);
    // The port is stored with htons, so comparing against htons(8080) keeps the check independent
    // of host byte order.
    EXPECT_EQ(in4.sin_port, htons(8080));
    EXPECT_EQ(in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // The same call fills a sockaddr_in6 when the entry is IPv6.
    const sockaddr_storage v6 = resolver.resolve("::1")->currentSockaddr(5060);
    ASSERT_EQ(v6.ss_family, AF_INET6);
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(v6);
    EXPECT_EQ(in6.sin6_port, htons(5060));
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr));
}

TEST(SocketAddressText, ConvertsIpAddressesAndRefusesOtherFamilies)
{
    sockaddr_storage storage{};
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &in4.sin_addr);
    EXPECT_EQ(Tavro::socketAddressText(storage).value, "192.0.2.7");

    storage = {};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::42", &in6.sin6_addr);
    // The sockaddr pointer overload gives the same text as the storage overload.
    EXPECT_EQ(Tavro::socketAddressText(reinterpret_cast<const sockaddr*>(&storage)).value, "2001:db8::42");

    storage = {};
    // AF_UNSPEC has no text form; the failure is reported as a resolver error with EAI_FAMILY and
    // an empty value.
    storage.ss_family = AF_UNSPEC;
    const auto failed = Tavro::socketAddressText(storage);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "");
    EXPECT_EQ(failed.error.code, Tavro::ErrorCode::ResolverError);
    EXPECT_EQ(failed.error.subCode, EAI_FAMILY);
}

}  // namespace
