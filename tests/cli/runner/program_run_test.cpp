#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/runner/Program.h"
#include "cli/support/CliTestSupport.h"
#include "cli/support/ProgramProcesses.h"
#include "support/HttpTestSupport.h"

// End-to-end runs of the whole program against linkgauge-peer, each in a process of its own.
//
// The test program plays linkgauge when started with kProgramChild set: it runs the program's
// start-up and Runner on its own arguments, with the configuration location taken from that
// variable in place of the built-in one (whose host is the maker's), and ends before any test.

namespace {

constexpr const char* kProgramChild = "LINKGAUGE_PROGRAM_CONFIG_URL";

[[maybe_unused]] const bool g_ranAsProgram = [] {
    const char* configUrl = std::getenv(kProgramChild);
    if (configUrl == nullptr) {
        return false;
    }
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    static auto& arguments = *new std::vector<std::string>();
    std::istringstream words(text);
    for (std::string word; std::getline(words, word, '\0');) {
        arguments.push_back(word);
    }
    static auto& argv = *new std::vector<char*>();
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // The device is named by the route to a loopback address: nothing outside is looked up.
    const int status =
        Tavro::Linkgauge::runProgram(static_cast<int>(arguments.size()), argv.data(), configUrl, "127.0.0.1");
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}();

}  // namespace

namespace Linkgauge::CliTest {
namespace {

constexpr std::chrono::seconds kRunLimit{60};

// One run's folders: HOME (the settings file) and the working directory ("settings.json").
class ProgramRunTest : public ::testing::Test {
protected:
    Finished run(const std::string& configUrl, std::vector<std::string> arguments,
                 std::chrono::milliseconds limit = kRunLimit)
    {
        arguments.insert(arguments.begin(), "linkgauge");
        return runToEnd("/proc/self/exe", std::move(arguments),
                        {{kProgramChild, configUrl}, {"HOME", m_home.path().string()}}, m_work.path(), limit);
    }

    std::vector<std::string> withCa(std::vector<std::string> arguments) const
    {
        arguments.push_back("--ca-certificate=" + m_certificate.string());
        return arguments;
    }

    std::vector<std::string> peerArguments(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> arguments{"--listen",
                                           "127.0.0.1:0",
                                           "--listen",
                                           "127.0.0.1:0",
                                           "--services",
                                           "127.0.0.1:0",
                                           "--services-certificate",
                                           m_certificate.string(),
                                           "--config-transfer-seconds",
                                           "2"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    TemporaryDirectory m_home;
    TemporaryDirectory m_work;
    TemporaryDirectory m_files;
    std::filesystem::path m_certificate = m_files.path() / "services.pem";
};

TEST_F(ProgramRunTest, ServersListsTheConfiguredServersAndEndsWithZero)
{
    PeerProcess peer(peerArguments());
    const Finished finished = run(peer.configUrl(), withCa({"--servers"}));
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out.rfind("Closest servers:\n\n", 0), 0u) << finished.out;
    for (const char* row : {"     1  linkgauge-peer                 Local test server 1  Local\n",
                            "     2  linkgauge-peer                 Local test server 2  Local\n"}) {
        EXPECT_NE(finished.out.find(row), std::string::npos) << finished.out;
    }
}

TEST_F(ProgramRunTest, UnknownServerChoicesEndWithTheirFatalReport)
{
    PeerProcess peer(peerArguments());
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"--server-id=99"}, "Configuration - Cannot find serverid in configuration (NoSpecifiedServerId)"},
        {{"--host=127.0.0.1:1"}, "Configuration - Cannot find host in configuration (NoSpecifiedHost)"},
    };
    for (const Case& c : cases) {
        const Finished finished = run(peer.configUrl(), withCa(c.arguments));
        EXPECT_EQ(finished.status, 2) << c.message;
        EXPECT_NE(finished.err.find("[error] " + c.message), std::string::npos) << finished.err;
        EXPECT_EQ(finished.out, "\n   Linkgauge by Tavro\n\n") << c.message;  // the banner, nothing after it
    }
}

TEST_F(ProgramRunTest, UnreachableConfigurationServiceFallsBackToSettingsJson)
{
    ::Linkgauge::Test::RefusingPort refusing;
    const std::string downUrl = refusing.url("/api/cli/config");
    PeerProcess peer(peerArguments({"--services-config-file", (m_work.path() / "settings.json").string()}));

    Finished finished = run(downUrl, {"--servers"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_NE(finished.out.find("Local test server 2"), std::string::npos) << finished.out;

    std::filesystem::remove(m_work.path() / "settings.json");
    finished = run(downUrl, {"--servers"});
    EXPECT_EQ(finished.status, 2);
    EXPECT_NE(finished.err.find("[error] Configuration - Could not retrieve or read configuration "
                                "(ConfigurationError)"),
              std::string::npos)
        << finished.err;
    EXPECT_LT(finished.seconds, 20) << "the fallback must not wait";
}

}  // namespace
}  // namespace Linkgauge::CliTest
