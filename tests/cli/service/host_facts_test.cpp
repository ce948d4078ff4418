/*
 * Checks the host facts the CLI derives: two identifiers built from a host name, trimmed shell
 * output, the uname summary with its command fallback, the settings directory under HOME, and a
 * device id hashed from the MAC address of the interface that routes to a host. Uname and the
 * socket factory are replaced wherever exact output is needed.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "cli/service/HostFacts.h"
#include "cli/support/CliTestSupport.h"
#include "platform/crypto/Sha256.h"
#include "platform/host/Identity.h"
#include "platform/net/SocketFactory.h"

namespace Tavro::CLI {
namespace {

using ::Linkgauge::CliTest::ScopedEnvironment;

// hid is built byte by byte as the previous hid byte (zero at first) XOR the digest character XOR
// the name character. So it is as long as the name, and an empty name gives an empty hid.
TEST(HostFacts, HostIdsOfAShortName)
{
    const auto [hid, sid] = deriveHostIds("ab");
    EXPECT_EQ(sid, "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
    // 'f' ^ 'a' = 0x07, then 0x07 ^ 'b' ^ 'b' = 0x07.
    EXPECT_EQ(hid, std::string("\x07\x07", 2));

    const auto [emptyHid, emptySid] = deriveHostIds("");
    EXPECT_EQ(emptyHid, "");
    EXPECT_EQ(emptySid, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HostFacts, BeyondTheDigestOnlyTheNameEntersTheAccumulator)
{
    const std::string name(70, 'a');
    const auto [hid, sid] = deriveHostIds(name);
    ASSERT_EQ(hid.size(), 70u);
    ASSERT_EQ(sid.size(), 64u);
    // Past index 63 there is no digest character, so each byte is only the previous one XOR 'a'.
    for (std::size_t i = 64; i < 70; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(hid[i]), static_cast<unsigned char>(hid[i - 1] ^ 'a')) << i;
    }
    EXPECT_EQ(static_cast<unsigned char>(hid[63]), static_cast<unsigned char>(hid[62] ^ sid[63] ^ 'a'));
}

// Surrounding spaces and newlines are stripped and inner ones kept, and a command that prints
// nothing gives an empty string whatever its exit status.
TEST(HostFacts, CommandOutputIsTrimmed)
{
    EXPECT_EQ(commandOutput("printf '  two words \\n\\n'"), "two words");
    EXPECT_EQ(commandOutput("printf 'line\\n'"), "line");
    EXPECT_EQ(commandOutput("true"), "");
    EXPECT_EQ(commandOutput("exit 3"), "");
    // Longer than one read chunk.
    const std::string long_ = commandOutput("seq 1 100");
    EXPECT_EQ(long_.rfind("1\n2\n3\n", 0), 0u);
    EXPECT_EQ(long_.substr(long_.size() - 6), "99\n100");
}

TEST(HostFacts, UnameTextJoinsNameReleaseVersionAndMachine)
{
    {
        // The replacement fills only the four fields that the text uses, and they are joined with
        // single spaces in the order sysname, release, version, machine.
        ScopedUnameFunction fixed([](struct utsname& info) {
            std::memset(&info, 0, sizeof info);
            std::strcpy(info.sysname, "Linux");
            std::strcpy(info.release, "6.1.0-18-amd64");
            std::strcpy(info.version, "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1");
            std::strcpy(info.machine, "x86_64");
            return 0;
        });
        EXPECT_EQ(unameText(), "Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 x86_64");
    }
    // When uname reports failure, unameText runs the uname command instead, so the expected text
    // comes from the real host.
    ScopedUnameFunction failing([](struct utsname&) { return -1; });
    EXPECT_EQ(unameText(), commandOutput("uname -srvpm"));
}

TEST(HostFacts, SettingsDirectoryFollowsHome)
{
    {
        ScopedEnvironment home("HOME", "/home/someone");
        EXPECT_EQ(settingsDirectory(), std::filesystem::path("/home/someone/.config/tavro"));
    }
    {
        // HOME given as nullptr or as an empty string yields an empty path; otherwise the path is
        // HOME followed by .config/tavro.
        ScopedEnvironment home("HOME", nullptr);
        EXPECT_TRUE(settingsDirectory().empty());
    }
    {
        ScopedEnvironment home("HOME", "");
        EXPECT_TRUE(settingsDirectory().empty());
    }
}

// Answers the interface question with a fixed hardware address.
class FixedInterfaceFactory : public SocketFactory {
public:
    explicit FixedInterfaceFactory(std::string mac) : m_mac(std::move(mac)) {}
    // Remembers the host and port it was asked about as host:port, and returns an interface whose
    // only set field is the given MAC text.
    LocalInterface localInterfaceFor(const std::string& host, uint16_t port) override
    {
        m_asked = host + ":" + std::to_string(port);
        LocalInterface info;
        info.macAddr = m_mac;
        return info;
    }
    std::string m_asked;

private:
    std::string m_mac;
};

// deviceId asks for the interface toward the web host on port 9 and hashes its MAC text, whether
// that text is empty or not.
TEST(HostFacts, DeviceIdIsTheDigestOfTheRoutingInterfaceAddress)
{
    FixedInterfaceFactory factory("02:42:AC:11:00:02");
    EXPECT_EQ(deviceId(factory, "web.example"), sha256Hex("02:42:AC:11:00:02"));
    EXPECT_EQ(factory.m_asked, "web.example:9");

    FixedInterfaceFactory none("");
    EXPECT_EQ(deviceId(none, "web.example"), sha256Hex(""));

    // The loopback route, for real.
    const std::string loopback = deviceId("127.0.0.1");
    EXPECT_EQ(loopback.size(), 64u);
    EXPECT_EQ(loopback.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace Tavro::CLI
