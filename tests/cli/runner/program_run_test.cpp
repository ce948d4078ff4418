#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/runner/Program.h"
#include "cli/support/CliTestSupport.h"
#include "cli/support/ProgramProcesses.h"
#include "engine/protocol/CommandEncryptor.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/process/ProcessEnd.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/HttpTestSupport.h"
#include "support/LoopbackListener.h"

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
    Tavro::endProcess(status);
}();

}  // namespace

namespace Linkgauge::CliTest {
namespace {

// Only ends a run that hangs: a whole run in a sanitizer build on a busy machine can take a minute.
constexpr std::chrono::seconds kRunLimit{120};

// The environment of a program child. A run ends right after its last HTTPS request, whose thread
// may still hold OpenSSL's state when the process exits; scripts/test tells the leak check to let
// that go, and so do these runs when the test program is started by hand.
std::map<std::string, std::string> programEnvironment(const std::string& configUrl,
                                                      const std::filesystem::path& home)
{
    const char* lsan = std::getenv("LSAN_OPTIONS");
    return {{kProgramChild, configUrl},
            {"HOME", home.string()},
            {"LSAN_OPTIONS", lsan != nullptr ? lsan
                                             : "suppressions=" LINKGAUGE_SOURCE_DIR
                                               "/scripts/lsan.supp:print_suppressions=0"}};
}

// One run's folders: HOME (the settings file) and the working directory ("settings.json").
class ProgramRunTest : public ::testing::Test {
protected:
    Finished run(const std::string& configUrl, std::vector<std::string> arguments,
                 std::chrono::milliseconds limit = kRunLimit)
    {
        arguments.insert(arguments.begin(), "linkgauge");
        return runToEnd("/proc/self/exe", std::move(arguments), programEnvironment(configUrl, m_home.path()),
                        m_work.path(), limit);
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
                                           "1"};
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

TEST_F(ProgramRunTest, SelectionDetailsNameEachMeasuredServer)
{
    PeerProcess peer(peerArguments());
    const Finished finished = run(peer.configUrl(), withCa({"--selection-details", "--servers"}));
    EXPECT_EQ(finished.status, 0);
    // "--servers" ends before the selection: no details.
    EXPECT_EQ(finished.out.find("Selecting server:"), std::string::npos);

    const Finished selecting = run(peer.configUrl(), withCa({"--selection-details"}));
    const std::regex measured(R"(\n {10}[12]: +\d+\.\d\d ms; linkgauge-peer - Local test server [12])");
    std::size_t lines = 0;
    for (std::sregex_iterator match(selecting.out.begin(), selecting.out.end(), measured), end; match != end;
         ++match) {
        ++lines;
    }
    EXPECT_NE(selecting.out.find("\nSelecting server:\n"), std::string::npos) << selecting.out;
    EXPECT_EQ(lines, 2u) << selecting.out;
    EXPECT_NE(selecting.out.find("      Server: linkgauge-peer - Local test server "), std::string::npos);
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
    // The fallback does not wait: the refused connection itself ended the request, not its
    // 30 s time-out, and nothing was asked twice.
    EXPECT_FALSE(finished.timedOut);
    const std::string refused = "[error] Configuration - ";
    const std::size_t first = finished.err.find(refused);
    ASSERT_NE(first, std::string::npos) << finished.err;
    EXPECT_NE(finished.err.find("(Network is unreachable)\n", first), std::string::npos) << finished.err;
    EXPECT_EQ(finished.err.find("TimeoutException"), std::string::npos) << finished.err;
    EXPECT_EQ(
        finished.err.find("(Network is unreachable)", finished.err.find("(Network is unreachable)") + 1),
        std::string::npos)
        << finished.err;
}

// What a finished run prints on standard output, in order.
void expectFullResult(const Finished& finished, const std::string& servicesUrl, bool saved = true)
{
    const std::string& out = finished.out;
    std::size_t at = 0;
    for (const std::string& part :
         {std::string("\n   Linkgauge by Tavro\n\n"), std::string("      Server: linkgauge-peer - "),
          std::string("         ISP: Loopback\n"), std::string("Idle Latency: "),
          std::string("\r    Download: "), std::string("(data used: "), std::string("\r      Upload: "),
          std::string("(data used: "), std::string(" Packet Loss: ")}) {
        const std::size_t found = out.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing [" << part << "] in:\n"
                                            << out << "\n"
                                            << finished.err;
        at = found + part.size();
    }
    const std::string shareLine = "  Result URL: " + servicesUrl + "/results/";
    EXPECT_EQ(out.find(shareLine) != std::string::npos, saved) << out;
}

TEST_F(ProgramRunTest, FullRunPrintsTheFiguresAndTheShareUrl)
{
    PeerProcess peer(peerArguments());
    const Finished finished = run(peer.configUrl(), withCa({}));
    EXPECT_EQ(finished.status, 0) << finished.err;
    expectFullResult(finished, peer.servicesUrl());
    EXPECT_EQ(finished.err, "");  // nothing to warn about, and no progress without a terminal
    EXPECT_EQ(finished.out.find('['), std::string::npos) << finished.out;

    // The seed-encoded JSON document reads at the service too: it answers with the run's id.
    PeerProcess jsonPeer(peerArguments({"--config-result-format", "json"}));
    const Finished json = run(jsonPeer.configUrl(), withCa({}));
    EXPECT_EQ(json.status, 0) << json.err;
    expectFullResult(json, jsonPeer.servicesUrl());

    // A machine format: one document on standard output, nothing else there. (The certificate file
    // is the last peer's.)
    const Finished machine = run(jsonPeer.configUrl(), withCa({"--format=json"}));
    EXPECT_EQ(machine.status, 0) << machine.err;
    const nlohmann::json document = nlohmann::json::parse(machine.out);
    EXPECT_EQ(document.at("type"), "result");
    EXPECT_GT(document.at("download").at("bandwidth").get<std::int64_t>(), 0);
    EXPECT_GT(document.at("upload").at("bandwidth").get<std::int64_t>(), 0);
    EXPECT_EQ(document.at("result").at("persisted"), true);
    EXPECT_EQ(
        document.at("result").at("url").get<std::string>().rfind(jsonPeer.servicesUrl() + "/results/", 0),
        0u);
}

TEST_F(ProgramRunTest, FullRunOverIpv6Loopback)
{
    // Two IPv6 control endpoints and the services on [::1]: the configuration document names
    // each endpoint so that its address's colons are not taken for the port's.
    PeerProcess peer({"--listen", "[::1]:0", "--listen", "[::1]:0", "--services", "[::1]:0",
                      "--services-certificate", m_certificate.string(), "--config-transfer-seconds", "1"});
    ASSERT_EQ(peer.servicesUrl().rfind("https://[::1]:", 0), 0u) << peer.servicesUrl();
    const Finished finished = run(peer.configUrl(), withCa({"--selection-details"}));
    EXPECT_EQ(finished.status, 0) << finished.err;
    expectFullResult(finished, peer.servicesUrl());
    const Finished machine = run(peer.configUrl(), withCa({"--format=json"}));
    ASSERT_EQ(machine.status, 0) << machine.err;
    const nlohmann::json document = nlohmann::json::parse(machine.out);
    EXPECT_EQ(document.at("server").at("host"), "::1");
    EXPECT_GT(document.at("download").at("bandwidth").get<std::int64_t>(), 0);
    EXPECT_GT(document.at("upload").at("bandwidth").get<std::int64_t>(), 0);
}

TEST_F(ProgramRunTest, RunStartedWithStandardOutputClosedKeepsItsOutputOffItsSockets)
{
    // Without descriptor 1 the output fails at once, or, once a socket has taken the number, goes
    // into a connection of the test. With /dev/null there the run goes on as usual.
    PeerProcess peer(peerArguments());
    for (const std::string format : {"human-readable", "json"}) {
        const Finished finished = runToEnd("/proc/self/exe", withCa({"linkgauge", "--format=" + format}),
                                           programEnvironment(peer.configUrl(), m_home.path()), m_work.path(),
                                           kRunLimit, "/dev/null", StandardOutput::Closed);
        EXPECT_FALSE(finished.timedOut) << format;
        EXPECT_EQ(finished.status, 0) << format << "\n" << finished.err;
        EXPECT_EQ(finished.err, "") << format;
    }
}

TEST(StandardStreams, EachClosedOneIsOpenedOnDevNullAndOpenOnesStay)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto target = [](int fd) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
    };
    EXPECT_EXIT(
        {
            const std::string out = target(1);
            ::close(0);
            ::close(2);
            const bool opened = Tavro::CLI::openMissingStandardStreams();
            const bool ok =
                opened && target(0) == "/dev/null" && target(1) == out && target(2) == "/dev/null";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StandardStreams, WithoutANullDeviceTheStartEndsWithTwoTouchingNoStream)
{
    // The start-up check runs before the iostreams exist, so its end must not flush them: text
    // left in the stream buffers stays unwritten.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again: it takes the file's name from the parent's environment.
    const char* given = std::getenv("LINKGAUGE_TEST_STREAMS_FILE");
    const std::filesystem::path written =
        given != nullptr
            ? std::filesystem::path(given)
            : std::filesystem::temp_directory_path() / ("linkgauge-streams-" + std::to_string(::getpid()));
    ::setenv("LINKGAUGE_TEST_STREAMS_FILE", written.c_str(), 1);
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            std::cout.flush();
            const int file = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (file < 0 || ::dup2(file, 1) < 0) {
                std::_Exit(10);
            }
            ::close(file);
            std::printf("pending stdio text");
            std::cout << "pending stream text";
            ::close(0);
            Tavro::CLI::openMissingStandardStreamsOrEnd("/nonexistent/linkgauge-null");
            std::_Exit(11);  // it must not return
        },
        ::testing::ExitedWithCode(Tavro::kOutputFailedStatus), "");
    std::ifstream file(written);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
    std::filesystem::remove(written);
    ::unsetenv("LINKGAUGE_TEST_STREAMS_FILE");
}

TEST_F(ProgramRunTest, OutputThatCannotBeWrittenEndsWithTwoAndOneErrorLine)
{
    PeerProcess peer(peerArguments());
    const std::vector<std::string> cases[] = {
        {"--version"},
        {"--servers", "--format=json-pretty"},
        {"--format=human-readable"},  // fails at the banner
        {"--format=legacy"},          // at the selected server
        {"--format=json"},            // at the end, after the whole test
        {"--format=csv"},
    };
    for (const auto& arguments : cases) {
        const std::string name = ::testing::PrintToString(arguments);
        std::vector<std::string> command = withCa(arguments);
        command.insert(command.begin(), "linkgauge");
        const Finished finished =
            runToEnd("/proc/self/exe", command, programEnvironment(peer.configUrl(), m_home.path()),
                     m_work.path(), kRunLimit, "/dev/null", StandardOutput::Full);
        EXPECT_FALSE(finished.timedOut) << name;
        EXPECT_EQ(finished.status, 2) << name << "\n" << finished.err;
        EXPECT_EQ(finished.err, "Error: cannot write to standard output: No space left on device\n") << name;
    }
}

TEST_F(ProgramRunTest, PacketLossAtTheServerShowsInTheResult)
{
    std::vector<std::string> arguments = peerArguments();
    // Transfers of 4 s: the report asked for during the upload comes long before its end, and
    // long after the last datagram sent during the download, on a busy machine too.
    arguments.back() = "4";
    arguments.insert(arguments.end(), {"--udp-drop-rate", "0.25"});  // every fourth datagram
    PeerProcess peer(arguments);
    // The log (standard error, at info level) tells how many datagrams were sent: as many as the
    // time allowed.
    const Finished finished = run(peer.configUrl(), withCa({"-vv"}));
    EXPECT_EQ(finished.status, 0) << finished.err;
    expectFullResult(finished, peer.servicesUrl());
    std::smatch counts;
    std::string lastCounts;
    const std::regex countsLine(R"(Packet loss sent=(\d+), received=(\d+),)");
    for (auto it = std::sregex_iterator(finished.err.begin(), finished.err.end(), countsLine);
         it != std::sregex_iterator(); ++it) {
        lastCounts = it->str();
    }
    ASSERT_TRUE(std::regex_search(lastCounts, counts, countsLine)) << finished.err;
    const int sent = std::stoi(counts[1]);
    const int received = std::stoi(counts[2]);
    ASSERT_GE(sent, 8) << finished.err;
    // The peer counts every datagram that arrived before it was asked, so only the dropped ones
    // are missing, and the figure is exactly theirs.
    EXPECT_EQ(received, sent - sent / 4) << finished.err;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.1f", (sent / 4) * 100.0 / sent);
    const std::string figurePattern = std::regex_replace(figure, std::regex(R"(\.)"), R"(\.)");
    EXPECT_TRUE(std::regex_search(finished.out, std::regex(R"(\n Packet Loss: +)" + figurePattern + "%\n")))
        << figure << "\n"
        << finished.out;
}

TEST_F(ProgramRunTest, ExplicitChoicesRunOnTheChosenServer)
{
    // The second server on a loopback address of its own: a host choice names the host, not the
    // port.
    std::vector<std::string> arguments = peerArguments();
    arguments[3] = "127.0.0.2:0";
    PeerProcess peer(arguments);
    for (const std::string& choice : {std::string("--server-id=2"), std::string("--host=127.0.0.2")}) {
        const Finished finished = run(peer.configUrl(), withCa({choice}));
        EXPECT_EQ(finished.status, 0) << choice << finished.err;
        EXPECT_NE(finished.out.find("Local test server 2 (id: 2)\n"), std::string::npos) << finished.out;
        expectFullResult(finished, peer.servicesUrl());
    }
}

TEST_F(ProgramRunTest, PeerKilledDuringATransferEndsWithTwoAndTheFailedStage)
{
    for (const std::string label : {"    Download", "      Upload"}) {
        std::vector<std::string> arguments = peerArguments();
        arguments.back() = "4";  // transfers long enough to be cut
        PeerProcess peer(arguments);
        // With the progress line on, the transfer's first progress shows that its bytes flow.
        RunningProgram running("/proc/self/exe", withCa({"linkgauge", "--server-id=1", "--progress=yes"}),
                               programEnvironment(peer.configUrl(), m_home.path()), m_work.path());
        ASSERT_TRUE(running.waitForOutput("\r" + label + ": ", std::chrono::seconds(30)))
            << running.outSoFar();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.kill(SIGKILL);
        const Finished finished = running.finish(kRunLimit);
        EXPECT_FALSE(finished.timedOut) << label;
        EXPECT_EQ(finished.status, 2) << label << "\n" << finished.out << finished.err;
        EXPECT_NE(finished.out.find("\r" + label + ": FAILED "), std::string::npos) << finished.out;
        EXPECT_NE(finished.err.find("[error] "), std::string::npos) << finished.err;
        EXPECT_EQ(finished.out.find("Result URL"), std::string::npos);
    }
}

TEST_F(ProgramRunTest, SilentServersEndTheSelectionWithTwo)
{
    PeerProcess peer(peerArguments({"--silent"}));
    const Finished finished = run(peer.configUrl(), withCa({}));
    EXPECT_FALSE(finished.timedOut);
    EXPECT_EQ(finished.status, 2) << finished.out << finished.err;
    EXPECT_NE(
        finished.err.find("[error] Server Selection - Failed to find a working test server. (NoServers)"),
        std::string::npos)
        << finished.err;
}

TEST_F(ProgramRunTest, RefusedEncryptionAndAConfigurationFromTheFileStillRunWholeTests)
{
    {
        PeerProcess peer(peerArguments({"--refuse-encryption"}));
        const Finished finished = run(peer.configUrl(), withCa({}));
        EXPECT_EQ(finished.status, 0) << finished.err;
        expectFullResult(finished, peer.servicesUrl());
    }
    ::Linkgauge::Test::RefusingPort refusing;
    PeerProcess peer(peerArguments({"--services-config-file", (m_work.path() / "settings.json").string()}));
    const Finished finished = run(refusing.url("/api/cli/config"), withCa({}));
    EXPECT_EQ(finished.status, 0) << finished.err;
    expectFullResult(finished, peer.servicesUrl());
}

TEST_F(ProgramRunTest, ResultServiceFailuresWarnAndStillPrintTheResult)
{
    struct Case {
        std::string fault;
        std::string warning;
    };
    const Case cases[] = {
        {"--result-status=404", "[warning] ResultSaver API not found\n"},
        {"--result-status=500",
         "[warning] ResultSaver API did not return the expected 200 OK response: 500\n"},
        {"--result-garbage", "[warning] ResultSaver API reply could not be read"},
    };
    for (const Case& c : cases) {
        PeerProcess peer(peerArguments({c.fault}));
        const Finished finished = run(peer.configUrl(), withCa({"-vv"}));
        EXPECT_EQ(finished.status, 0) << c.fault << finished.err;
        expectFullResult(finished, peer.servicesUrl(), false);
        EXPECT_NE(finished.err.find(c.warning), std::string::npos) << c.fault << ":\n" << finished.err;
    }
}

// Stands between the program and linkgauge-peer on one port number, TCP and UDP alike, and passes
// everything on, except that a connection asking for "UPLOAD_STATS" is answered here: "OK", then
// samples of its own until the program goes. Their byte count grows by kGrowthPerSample each, their
// elapsed time by the given milliseconds (0: it stays 0), so the server's figure, when there is
// one, is exactly kGrowthPerSample bytes per that time. Plain or encrypted like the peer: a
// connection's first line decides.
class UploadStatsRelay {
public:
    static constexpr std::int64_t kGrowthPerSample = 1'000'000;

    // A sample goes out at most every 20 ms: an elapsed time below that keeps behind the clock, as a
    // server's does.
    UploadStatsRelay(std::uint16_t peerPort, std::int64_t elapsedMillisPerSample)
        : m_peerPort(peerPort), m_elapsedMillisPerSample(elapsedMillisPerSample)
    {
        // Port 0 gives a number free for TCP only: another program's datagram socket may hold its
        // UDP twin. A taken twin is given back and another pair tried, as linkgauge-peer does; the
        // old listener lives until the new one is bound, so the next number is another.
        constexpr int kPortAttempts = 20;
        int error = EADDRINUSE;
        for (int attempt = 0; attempt < kPortAttempts && error == EADDRINUSE; ++attempt) {
            m_listener = std::make_unique<Tavro::Testing::Listener>();
            m_udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_in local = Tavro::Testing::loopback(m_listener->port());
            error =
                ::bind(m_udp.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
        }
        EXPECT_EQ(error, 0) << "no loopback port free for TCP and UDP: " << std::strerror(error);
        m_acceptor = std::thread([this] { serve(); });
        m_datagrams = std::thread([this] { relayDatagrams(); });
    }
    ~UploadStatsRelay()
    {
        m_stop = true;
        m_acceptor.join();
        m_datagrams.join();
        for (std::thread& relay : m_relays) {
            relay.join();
        }
    }
    UploadStatsRelay(const UploadStatsRelay&) = delete;
    UploadStatsRelay& operator=(const UploadStatsRelay&) = delete;

    std::uint16_t port() const { return m_listener->port(); }
    // Samples written into statistics streams.
    int samplesSent() const { return m_samples.load(); }

private:
    using Fd = Tavro::Testing::Fd;

    // The client's first bytes on a connection are read as command lines; past them, only bytes.
    static constexpr std::size_t kInspectedBytes = 4096;

    Fd connectedToPeer(int type) const
    {
        Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        const sockaddr_in peer = Tavro::Testing::loopback(m_peerPort);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
            return Fd();
        }
        return fd;
    }

    void serve()
    {
        while (!m_stop) {
            Fd client = m_listener->accept(20);
            if (client.get() >= 0) {
                m_relays.emplace_back([this, fd = client.release()] { relay(Fd(fd)); });
            }
        }
    }

    // Whole, unless the stop came or the other side went away.
    bool sendAll(int fd, const char* data, std::size_t size) const
    {
        return Tavro::Testing::sendAllUnlessStopped(fd, data, size, m_stop);
    }

    bool sendLine(int fd, Tavro::CommandEncryptor& encryptor, const std::string& text) const
    {
        const std::vector<std::uint8_t> wire = encryptor.encode(text.data(), text.size(), true);
        return sendAll(fd, reinterpret_cast<const char*>(wire.data()), wire.size());
    }

    void relay(Fd client)
    {
        Fd upstream = connectedToPeer(SOCK_STREAM);
        Tavro::CommandEncryptor encryptor(std::make_shared<Tavro::AESEncryptor>(),
                                          std::make_shared<Tavro::Posix::ThreadFactory>(), 7);
        std::string held;  // a command line not yet ended: it may be the statistics request
        std::size_t inspected = 0;
        bool first = true;
        std::vector<char> buffer(65536);
        while (upstream.get() >= 0 && !m_stop) {
            pollfd watch[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
            if (::poll(watch, 2, 20) <= 0) {
                continue;
            }
            if (watch[0].revents != 0) {
                const ssize_t n = ::recv(client.get(), buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    return;
                }
                if (inspected >= kInspectedBytes) {
                    if (!sendAll(upstream.get(), buffer.data(), static_cast<std::size_t>(n))) {
                        return;
                    }
                } else {
                    held.append(buffer.data(), static_cast<std::size_t>(n));
                    inspected += static_cast<std::size_t>(n);
                    for (auto end = held.find('\n'); end != std::string::npos; end = held.find('\n')) {
                        const std::string line = held.substr(0, end + 1);
                        held.erase(0, end + 1);
                        if (first) {
                            encryptor.detectPeerMode(reinterpret_cast<const std::uint8_t*>(line.data()),
                                                     line.size() - 1);
                            first = false;
                        }
                        if (encryptor.decode(line, true).rfind("UPLOAD_STATS", 0) == 0) {
                            upstream.reset();
                            streamSamples(client.get(), encryptor);
                            return;
                        }
                        if (!sendAll(upstream.get(), line.data(), line.size())) {
                            return;
                        }
                    }
                    if (inspected >= kInspectedBytes) {
                        if (!sendAll(upstream.get(), held.data(), held.size())) {
                            return;
                        }
                        held.clear();
                    }
                }
            }
            if (watch[1].revents != 0) {
                const ssize_t n = ::recv(upstream.get(), buffer.data(), buffer.size(), 0);
                if (n <= 0 || !sendAll(client.get(), buffer.data(), static_cast<std::size_t>(n))) {
                    return;
                }
            }
        }
    }

    void streamSamples(int client, Tavro::CommandEncryptor& encryptor)
    {
        if (!sendLine(client, encryptor, "OK\n")) {
            return;
        }
        std::int64_t bytes = 0;
        std::int64_t elapsedMillis = 0;
        for (std::uint64_t index = 1; !m_stop; ++index) {
            bytes += kGrowthPerSample;
            elapsedMillis += m_elapsedMillisPerSample;
            if (!sendLine(client, encryptor,
                          R"({"t":"u","b":)" + std::to_string(bytes) + R"(,"e":)" +
                              std::to_string(elapsedMillis) + R"(,"i":)" + std::to_string(index) + "}\n")) {
                return;
            }
            ++m_samples;
            // Paced by the wait for the program's close, which ends the stream.
            pollfd watch{client, POLLIN, 0};
            char ignored[4096];
            if (::poll(&watch, 1, 20) > 0 && ::recv(client, ignored, sizeof ignored, 0) <= 0) {
                return;
            }
        }
    }

    // Each sender of the program gets a socket of its own toward the peer, so that answers find
    // their way back.
    void relayDatagrams()
    {
        struct Route {
            sockaddr_storage sender{};
            socklen_t length = 0;
            Fd upstream;
        };
        std::vector<Route> routes;
        std::vector<char> buffer(65536);
        while (!m_stop) {
            std::vector<pollfd> watch{{m_udp.get(), POLLIN, 0}};
            for (const Route& route : routes) {
                watch.push_back({route.upstream.get(), POLLIN, 0});
            }
            if (::poll(watch.data(), watch.size(), 20) <= 0) {
                continue;
            }
            if (watch[0].revents != 0) {
                sockaddr_storage sender{};
                socklen_t length = sizeof sender;
                const ssize_t n = ::recvfrom(m_udp.get(), buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&sender), &length);
                if (n >= 0) {
                    auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
                        return r.length == length && std::memcmp(&r.sender, &sender, length) == 0;
                    });
                    if (route == routes.end()) {
                        routes.push_back(Route{sender, length, connectedToPeer(SOCK_DGRAM)});
                        route = routes.end() - 1;
                    }
                    ::send(route->upstream.get(), buffer.data(), static_cast<std::size_t>(n), 0);
                }
            }
            for (std::size_t i = 1; i < watch.size(); ++i) {
                if (watch[i].revents == 0) {
                    continue;
                }
                const Route& route = routes[i - 1];
                const ssize_t n = ::recv(route.upstream.get(), buffer.data(), buffer.size(), 0);
                if (n >= 0) {
                    ::sendto(m_udp.get(), buffer.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&route.sender), route.length);
                }
            }
        }
    }

    std::uint16_t m_peerPort;
    std::int64_t m_elapsedMillisPerSample;
    std::unique_ptr<Tavro::Testing::Listener> m_listener;
    Fd m_udp;  // on the listener's port number
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_samples{0};
    std::thread m_acceptor;
    std::thread m_datagrams;
    std::vector<std::thread> m_relays;  // the acceptor's only
};

TEST_F(ProgramRunTest, AServerUploadCountWithoutElapsedTimeLeavesTheUploadTheClientsFigure)
{
    // The peer's configuration document, its servers moved to the relay, read from the fallback
    // file: the program measures through the relay and saves its result at the peer.
    const std::filesystem::path peerDocument = m_files.path() / "peer-settings.json";
    std::vector<std::string> arguments = peerArguments();
    arguments.back() = "2";  // transfers of 2 s: many samples reach the upload
    arguments.insert(arguments.end(), {"--services-config-file", peerDocument.string()});
    PeerProcess peer(arguments);
    const std::string& first = peer.endpoints().at(0);
    const auto peerPort = static_cast<std::uint16_t>(std::stoi(first.substr(first.rfind(':') + 1)));
    const std::string peerDocumentText = readFile(peerDocument);
    ::Linkgauge::Test::RefusingPort refusing;

    // The control, with an elapsed time in the samples, shows that they reach the upload: its
    // figure becomes the server's, which no client measurement gives (whole samples, exactly
    // kGrowthPerSample bytes per 8 ms).
    for (const std::int64_t elapsedMillisPerSample : {0, 8}) {
        SCOPED_TRACE("elapsed " + std::to_string(elapsedMillisPerSample) + " ms a sample");
        UploadStatsRelay relay(peerPort, elapsedMillisPerSample);
        std::string document = peerDocumentText;
        const std::string relayed = "\"127.0.0.1:" + std::to_string(relay.port()) + "\"";
        for (const std::string& endpoint : peer.endpoints()) {
            const std::string quoted = "\"" + endpoint + "\"";
            for (auto at = document.find(quoted); at != std::string::npos; at = document.find(quoted, at)) {
                document.replace(at, quoted.size(), relayed);
                at += relayed.size();
            }
        }
        ASSERT_NE(document.find(relayed), std::string::npos) << document;
        writeFile(m_work.path() / "settings.json", document);

        const Finished finished = run(refusing.url("/api/cli/config"), withCa({"--format=json"}));
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_GE(relay.samplesSent(), 10);  // the count was there for the upload to read
        const nlohmann::json result = nlohmann::json::parse(finished.out);
        const nlohmann::json& upload = result.at("upload");
        const auto bytes = upload.at("bytes").get<std::int64_t>();
        const auto elapsed = upload.at("elapsed").get<std::int64_t>();
        const auto bandwidth = upload.at("bandwidth").get<std::int64_t>();
        EXPECT_GT(bytes, 0) << finished.out;
        EXPECT_GT(elapsed, 0) << finished.out;
        EXPECT_EQ(result.at("result").at("persisted"), true);
        if (elapsedMillisPerSample == 0) {
            // The client's figure: bytes it moved over its own time, not the server's speed of 0.
            EXPECT_GT(bandwidth, 0) << finished.out;
            continue;
        }
        // The relay's figure: whole samples, their elapsed time and their speed.
        const std::int64_t samples = bytes / UploadStatsRelay::kGrowthPerSample;
        EXPECT_EQ(bytes, samples * UploadStatsRelay::kGrowthPerSample) << finished.out;
        EXPECT_EQ(elapsed, samples * elapsedMillisPerSample) << finished.out;
        const std::int64_t relaySpeed = UploadStatsRelay::kGrowthPerSample * 1000 / elapsedMillisPerSample;
        EXPECT_NEAR(bandwidth, relaySpeed, relaySpeed / 100) << finished.out;
    }
}

// The standard output of a shell command.
std::string commandOutput(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        std::size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            output.append(chunk, got);
        }
        ::pclose(pipe);
    }
    return output;
}

// What the pane capture command prints once the pane shows "LINKGAUGE-EXIT=": the program's end
// is signalled on a tmux channel, and the pane's output reaches tmux on another path, maybe later.
std::string paneOnceItEnded(const std::string& capture)
{
    std::string screen = commandOutput(capture);
    for (const auto until = std::chrono::steady_clock::now() + kRunLimit;
         screen.find("LINKGAUGE-EXIT=") == std::string::npos && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        screen = commandOutput(capture);
    }
    return screen;
}

// A tmux server of its own for one terminal session. Each gets a socket name never used before in
// this process: a server that was just told to stop may still hold its socket for a while, and a
// new session on that name would meet it shutting down.
class TmuxServer {
public:
    TmuxServer()
    {
        static std::atomic<int> sessions{0};
        m_command = "TERM=xterm tmux -f /dev/null -L linkgauge-test-" + std::to_string(::getpid()) + "-" +
                    std::to_string(++sessions);
    }
    ~TmuxServer() { std::system((m_command + " kill-server 2> /dev/null").c_str()); }
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    // "tmux" aimed at this server, for a shell command line.
    const std::string& command() const { return m_command; }

private:
    std::string m_command;
};

TEST_F(ProgramRunTest, ProgressBarAdvancesInATerminalAndLeavesACleanResult)
{
    ASSERT_EQ(std::system("command -v tmux > /dev/null"), 0) << "tmux is needed (scripts/install-deps)";
    std::vector<std::string> arguments = peerArguments();
    arguments.back() = "4";
    PeerProcess peer(arguments);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    TmuxServer server;
    const std::string& tmux = server.command();
    // Everything the program writes to its terminal goes into a file as well, so that no progress
    // line is missed between two looks at the screen. The program starts once that is in place; the
    // pane signals its end and stays, so that its last screen can be read.
    const std::filesystem::path written = m_files.path() / "terminal.out";
    std::string program = "tmux wait-for linkgauge-go; env";
    for (const auto& [name, value] : programEnvironment(peer.configUrl(), m_home.path())) {
        program += " " + name + "=" + value;
    }
    program += " " + self + " --ca-certificate=" + m_certificate.string() +
               "; status=$?; echo; echo LINKGAUGE-EXIT=$status; tmux wait-for -S linkgauge-done; sleep 60";
    ASSERT_EQ(std::system((tmux + " new-session -d -s run -x 160 -y 40 -c " + m_work.path().string() + " '" +
                           program + "'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system((tmux + " pipe-pane -o -t run 'cat >> " + written.string() + "'").c_str()), 0);
    ASSERT_EQ(std::system((tmux + " wait-for -S linkgauge-go").c_str()), 0);
    // The limit only ends a run that hangs.
    EXPECT_EQ(std::system(("timeout " + std::to_string(kRunLimit.count()) + " env " + tmux +
                           " wait-for linkgauge-done")
                              .c_str()),
              0);
    std::string screen = paneOnceItEnded(tmux + " capture-pane -p -t run");

    const std::regex progressLine(R"((Download|Upload): +\S+ \S+ \[=*[-\\|/] *\] +(\d+)%)");
    std::map<std::string, std::vector<int>> percents;
    // The file is written by a process of its own: read it once it has the pane's last line.
    std::string stream;
    for (const auto until = std::chrono::steady_clock::now() + kRunLimit;
         stream.find("LINKGAUGE-EXIT=") == std::string::npos && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stream = readFile(written);
    }
    for (std::sregex_iterator match(stream.begin(), stream.end(), progressLine), end; match != end; ++match) {
        std::vector<int>& seen = percents[(*match)[1]];
        const int percent = std::stoi((*match)[2]);
        if (seen.empty() || seen.back() != percent) {
            seen.push_back(percent);
        }
    }

    ASSERT_NE(screen.find("LINKGAUGE-EXIT=0"), std::string::npos) << screen;
    for (const char* stage : {"Download", "Upload"}) {
        const std::vector<int>& seen = percents[stage];
        ASSERT_GE(seen.size(), 2u) << stage << " progress was not seen advancing:\n" << screen;
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()))
            << stage << ": " << ::testing::PrintToString(seen);
    }
    // The last screen: each transfer's result line in place of its bar, no bar left behind.
    EXPECT_FALSE(std::regex_search(screen, progressLine)) << screen;
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"(\n    Download: +\S+ \S+ \(data used: [^)]*\) *\n)")))
        << screen;
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"(\n      Upload: +\S+ \S+ \(data used: [^)]*\) *\n)")))
        << screen;
    EXPECT_NE(screen.find("  Result URL: " + peer.servicesUrl() + "/results/"), std::string::npos) << screen;
}

// Runs the shell command at a terminal of its own (a tmux pane `columns` wide) and returns every row
// the pane shows or scrolled away, which end with "LINKGAUGE-EXIT=" and the command's status.
std::string screenAfterRunAtTerminal(const std::string& command,
                                     const std::filesystem::path& workingDirectory, int columns = 200)
{
    const TmuxServer server;
    const std::string& tmux = server.command();
    // The pane signals the program's end on a tmux channel and stays, so its last screen can be read.
    const std::string shell =
        command + "; status=$?; echo; echo LINKGAUGE-EXIT=$status; tmux wait-for -S linkgauge-done; sleep 60";
    if (std::system((tmux + " new-session -d -s run -x " + std::to_string(columns) + " -y 50 -c " +
                     workingDirectory.string() + " '" + shell + "'")
                        .c_str()) != 0) {
        ADD_FAILURE() << "tmux did not start";
        return "";
    }
    std::system(("timeout " + std::to_string(kRunLimit.count()) + " env " + tmux + " wait-for linkgauge-done")
                    .c_str());
    return paneOnceItEnded(tmux + " capture-pane -p -S - -t run");
}

// Every redraw of a line wider than the terminal would leave a row behind: a whole run in a pane 40
// columns wide ends with one row per transfer.
TEST_F(ProgramRunTest, ProgressInANarrowTerminalLeavesNoRowsBehind)
{
    ASSERT_EQ(std::system("command -v tmux > /dev/null"), 0) << "tmux is needed (scripts/install-deps)";
    std::vector<std::string> arguments = peerArguments();
    arguments.back() = "2";
    PeerProcess peer(arguments);
    std::string program = "env";
    for (const auto& [name, value] : programEnvironment(peer.configUrl(), m_home.path())) {
        program += " " + name + "=" + value;
    }
    program += " " + std::filesystem::read_symlink("/proc/self/exe").string() +
               " --ca-certificate=" + m_certificate.string();
    const std::string screen = screenAfterRunAtTerminal(program, m_work.path(), 40);

    ASSERT_NE(screen.find("LINKGAUGE-EXIT=0\n"), std::string::npos) << screen;
    for (const char* label : {"Download:", "Upload:"}) {
        std::size_t rows = 0;
        std::istringstream lines(screen);
        for (std::string row; std::getline(lines, row);) {
            rows += row.find(label) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(rows, 1u) << label << "\n" << screen;
    }
    EXPECT_TRUE(std::regex_search(screen, std::regex(R"(\n    Download: +\S+ \S+ \(data used:)"))) << screen;
}

TEST_F(ProgramRunTest, ConsentAnswerPipedIntoARunAtATerminalIsRead)
{
    ASSERT_EQ(std::system("command -v tmux > /dev/null"), 0) << "tmux is needed (scripts/install-deps)";
    PeerProcess peer(peerArguments({"--config-consent-days", "30"}));
    const std::filesystem::path settingsFile = m_home.path() / ".config" / "tavro" / "linkgauge-cli.json";
    struct Case {
        std::string answer;
        std::string line;  // on standard error, at the terminal
        int status;
    };
    // An unknown server id ends the run right after the consent step, before any test traffic.
    const Case cases[] = {
        {"no", "The message was not accepted.", 1},
        {"yes", "Your acceptance has been recorded", 2},
    };
    for (const Case& c : cases) {
        std::string program = "echo " + c.answer + " | env";
        for (const auto& [name, value] : programEnvironment(peer.configUrl(), m_home.path())) {
            program += " " + name + "=" + value;
        }
        program += " " + std::filesystem::read_symlink("/proc/self/exe").string() +
                   " --ca-certificate=" + m_certificate.string() + " --server-id=99";
        const std::string screen = screenAfterRunAtTerminal(program, m_work.path());
        EXPECT_NE(screen.find("Do you accept the message above? Type yes or no: "), std::string::npos)
            << c.answer << ":\n"
            << screen;
        EXPECT_NE(screen.find(c.line), std::string::npos) << c.answer << ":\n" << screen;
        EXPECT_NE(screen.find("LINKGAUGE-EXIT=" + std::to_string(c.status) + "\n"), std::string::npos)
            << c.answer << ":\n"
            << screen;
        EXPECT_EQ(std::filesystem::exists(settingsFile), c.answer == "yes") << c.answer;
    }
}

}  // namespace
}  // namespace Linkgauge::CliTest
