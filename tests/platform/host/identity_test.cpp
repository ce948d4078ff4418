/*
 * Tests the client identity texts and the host description built from uname. The fixed version,
 * build and platform texts are checked along with the strings composed from them. uname is called
 * through a replaceable function that ScopedUnameFunction installs for one scope, so fake hosts, a
 * failing call and fields without terminators can be fed to unameFields and platformText, and the
 * real call answers again once the scope ends.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/Identity.h"

namespace {

// A uname that reports a chosen host.
Tavro::CLI::UnameFunction fakeHost(const std::string& name, const std::string& machine,
                                   const std::string& release, const std::string& version)
{
    // Copies at most size minus one characters into each field, leaving the last byte as the
    // caller set it; the other utsname fields are not written.
    return [=](struct utsname& info) {
        std::strncpy(info.sysname, name.c_str(), sizeof info.sysname - 1);
        std::strncpy(info.machine, machine.c_str(), sizeof info.machine - 1);
        std::strncpy(info.release, release.c_str(), sizeof info.release - 1);
        std::strncpy(info.version, version.c_str(), sizeof info.version - 1);
        return 0;
    };
}

int failingUname(struct utsname&)
{
    errno = EFAULT;
    return -1;
}

}  // namespace

TEST(Identity, FixedTextsAndTheTextsBuiltFromThem)
{
    using namespace Tavro::CLI;
    EXPECT_EQ(clientKind(), "cli");
    EXPECT_EQ(clientVersion(), "1.2.0.84");
    EXPECT_EQ(clientVersionCopy(), "1.2.0.84");
    EXPECT_EQ(buildHash(), "ea6b6773cf");
    EXPECT_EQ(engineBuildText(), "1.ea6b6773cf");
    // versionText joins clientVersion and engineBuildText with a hyphen, engineBuildText is "1."
    // followed by buildHash, and userAgent ends with platformSuffix, the platform name in
    // parentheses after a space.
    EXPECT_EQ(versionText(), "1.2.0.84-1.ea6b6773cf");
    EXPECT_EQ(versionLine(), "1.2.0.84 (ea6b6773cf)");
    EXPECT_EQ(platformName(), "linkgauge-cli-linux-x86_64");
    EXPECT_EQ(platformSuffix(), " (linkgauge-cli-linux-x86_64)");
    EXPECT_EQ(userAgent(), "tavro-cli/1.2.0.84-1.ea6b6773cf (linkgauge-cli-linux-x86_64)");
}

TEST(Identity, PlatformTextNamesTheHostAndMarksOtherMachines)
{
    struct Case {
        std::string machine;
        std::string expected;
    };
    // platformText is sysname, a slash, a fixed target name, the release and a fixed machine name;
    // a slash and the host machine follow only when that machine differs from the fixed name in an
    // exact comparison, so a trailing space counts as different.
    const std::vector<Case> cases = {
        {"x86_64", "Linux/x86_64-linux-musl 5.15.0 x86_64"},
        {"aarch64", "Linux/x86_64-linux-musl 5.15.0 x86_64/aarch64"},
        {"x86_64 ", "Linux/x86_64-linux-musl 5.15.0 x86_64/x86_64 "},  // only an exact match counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        Tavro::CLI::ScopedUnameFunction host(fakeHost("Linux", c.machine, "5.15.0", "#1 SMP"));
        EXPECT_EQ(Tavro::CLI::platformText(), c.expected);
    }
}

TEST(Identity, FailedUnameLeavesFieldsUntouchedAndPlatformTextEmptyParts)
{
    Tavro::CLI::ScopedUnameFunction host(failingUname);
    std::string name = "n", machine = "m", release = "r", version = "v";
    EXPECT_FALSE(Tavro::CLI::unameFields(name, machine, release, version));
    EXPECT_EQ(name + machine + release + version, "nmrv");
    // With every field empty the parts still join: two spaces surround the empty release, and a
    // trailing slash appears because an empty machine differs from the fixed one.
    EXPECT_EQ(Tavro::CLI::platformText(), "/x86_64-linux-musl  x86_64/");
}

TEST(Identity, UnameFieldsComeInNameMachineReleaseVersionOrder)
{
    {
        Tavro::CLI::ScopedUnameFunction host(fakeHost("Linux", "riscv64", "6.1.0-9", "#1 SMP Debian"));
        std::string name, machine, release, version;
        ASSERT_TRUE(Tavro::CLI::unameFields(name, machine, release, version));
        EXPECT_EQ(name, "Linux");
        EXPECT_EQ(machine, "riscv64");
        EXPECT_EQ(release, "6.1.0-9");
        EXPECT_EQ(version, "#1 SMP Debian");
    }
    // Out of scope the real system answers again.
    struct utsname real;
    ASSERT_EQ(::uname(&real), 0);
    std::string name, machine, release, version;
    ASSERT_TRUE(Tavro::CLI::unameFields(name, machine, release, version));
    EXPECT_EQ(name, real.sysname);
    EXPECT_EQ(release, real.release);
}

TEST(Identity, FieldWithoutTerminatorIsReadOnlyToItsEnd)
{
    Tavro::CLI::ScopedUnameFunction host([](struct utsname& info) {
        std::memset(&info, 'A', sizeof info);
        return 0;
    });
    std::string name, machine, release, version;
    ASSERT_TRUE(Tavro::CLI::unameFields(name, machine, release, version));
    // Unterminated fields are read to the full length of their own array and no further into the
    // next field.
    EXPECT_EQ(name, std::string(sizeof(utsname::sysname), 'A'));
    EXPECT_EQ(version, std::string(sizeof(utsname::version), 'A'));
}
