/*
 * Exercises how the CLI obtains its configuration. A ConfigurationFetcher asks a local HTTPS
 * service for a JSON document, and retrieveConfiguration loads its servers, engine settings and
 * application keys into a SuiteContext and a ConfigurationRecord. When the answer is unusable,
 * retrieval falls back to "settings.json" in the working directory. The fixture pins the fetcher's
 * clock and swaps its sleep for a recorder, so start delays are observed instead of waited out.
 * Most tests route one reply, call retrieve() and then check the logged lines by level, the
 * location finally used and the request the service saw. Death tests cover the paths that end the
 * process, and the rest cover the query builder, local locations, the start delay and key
 * defaults.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "BuildSettings.h"
#include "cli/output/CLILogger.h"
#include "cli/service/ConfigurationFetcher.h"
#include "cli/service/ConfigurationRecord.h"
#include "cli/service/ConfigurationRequest.h"
#include "cli/support/CliTestSupport.h"
#include "config/Server.h"
#include "config/SuiteContext.h"
#include "platform/host/Terminal.h"
#include "platform/log/Logger.h"
#include "platform/text/JsonHelpers.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/FakeSystemClock.h"
#include "support/HttpClientFixture.h"
#include "support/HttpTestSupport.h"

namespace Tavro::Linkgauge {
namespace {

using ::Linkgauge::CliTest::TemporaryDirectory;
using ::Linkgauge::CliTest::writeFile;
using LogLevel::Error;
using LogLevel::Info;
using LogLevel::Warning;
using ::Tavro::Peer::Http::HttpReply;
using ::Tavro::Peer::Http::HttpTestServer;

// Path of the configuration route on the test service. The same path is checked against what the
// service received.
constexpr const char* kConfigPath = "/api/cli/config";

// A document with the application keys, a message and one server.
std::string document(const std::string& serverName, const std::string& messageJson = "")
{
    // The optional message object is spliced in before "suite", so callers pass it with a trailing
    // comma. The server name is spliced into the only server entry, which is how tests tell the
    // service's document from the file's.
    return R"({"app": {"ispName": "Example ISP", "customerName": "Example", "resultFormat": "json",
                       "saveTestResultUrl": "https://results.example/save", "traceLevel": 1,
                       "gdpr": {"acceptTimeout": 30, "message": "Please agree"}},)" +
           messageJson + R"("suite": {"global": {"engine": {"testDurationSeconds": 12}}},
             "servers": [{"id": 7, "host": "127.0.0.1:8080", "name": ")" +
           serverName + R"(", "sponsor": "Sponsor", "country": "Local"}]})";
}

// Wall-clock micros of a UTC time of 2024-03-01.
std::int64_t at(int hour, int minute, int second)
{
    // Adds the given time of day to a fixed start in seconds, then scales to microseconds. For
    // example, at(10, 7, 30) adds 36000 + 420 + 30 = 36450 seconds.
    return (1'709'251'200LL + hour * 3600 + minute * 60 + second) * 1'000'000;
}

// The configuration service on a local HTTPS server trusted through its own CA; the working
// directory is a fresh folder where "settings.json" may be put. The fetcher's clock stands in the
// middle of a minute, so unattended runs do not wait.
class ConfigurationTest : public ::Linkgauge::Test::HttpClientTest {
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        m_service = startHttpsServer();
        config().setCaCertificatePath(localCaFile());
        m_clock = std::make_shared<Testing::FakeSystemClock>();
        // Second 30 of a minute draws no start delay in the table of the last fetcher test, so
        // fetches elsewhere in this file never sleep.
        m_clock->setWallClockMicros(at(10, 7, 30));
        m_fetcher = std::make_unique<ConfigurationFetcher>(factory());
        m_fetcher->setClock(m_clock);
        // Each requested wait is recorded instead of slept, so tests assert on m_slept.
        m_fetcher->setSleep([this](std::uint32_t micros) { m_slept.push_back(micros); });
        // A fresh context per test, because loading adds servers to it. Loops that retrieve
        // repeatedly replace it each pass.
        m_context = std::make_unique<SuiteContext>(factory(), "");
    }

    std::string serviceUrl() const { return m_service->url(kConfigPath); }

    bool retrieve()
    {
        m_location = serviceUrl();
        // m_location is passed by reference and rewritten. Tests read it afterwards to see whether
        // the service URL or "settings.json" was finally used.
        return retrieveConfiguration(*m_fetcher, m_location, *m_context, m_record, "linkgauge");
    }

    std::vector<std::string> serverNames() const
    {
        std::vector<std::string> names;
        for (const Server& server : m_context->servers()) {
            names.push_back(server.name);
        }
        return names;
    }

    std::vector<std::string> lines(int level) const { return m_log->texts(level); }

    TemporaryDirectory m_work;
    ::Linkgauge::CliTest::ScopedWorkingDirectory m_inWork{m_work.path()};
    std::unique_ptr<HttpTestServer> m_service;
    std::shared_ptr<Testing::FakeSystemClock> m_clock;
    std::vector<std::uint32_t> m_slept;
    std::unique_ptr<ConfigurationFetcher> m_fetcher;
    std::unique_ptr<SuiteContext> m_context;
    std::string m_location;
    ConfigurationRecord m_record;
};

TEST_F(ConfigurationTest, DocumentFromTheServiceIsLoaded)
{
    // The "%" signs must appear unchanged in the logged warning, so the message text reaches the
    // log verbatim. The priority "warning" is the one that is shown.
    const std::string body =
        document("From service", R"("message": {"text": "Maintenance at 100% %s", "priority":
                                                      "warning"},)");
    m_service->route(kConfigPath, HttpReply::json(body));

    EXPECT_TRUE(retrieve());

    EXPECT_EQ(serverNames(), std::vector<std::string>{"From service"});
    EXPECT_EQ(m_context->m_config.engine().testDurationSeconds, 12);
    EXPECT_EQ(m_record.ispName, "Example ISP");
    EXPECT_EQ(m_record.customerName, "Example");
    EXPECT_EQ(m_record.resultFormat, "json");
    EXPECT_EQ(m_record.saveTestResultUrl, "https://results.example/save");
    EXPECT_EQ(m_record.traceLevel, 1);
    EXPECT_EQ(m_record.gdprAcceptTimeoutDays, 30);
    EXPECT_EQ(m_record.gdprMessage, "Please agree");
    EXPECT_TRUE(m_record.shareUrlEnabled);
    EXPECT_EQ(m_location, serviceUrl());

    ASSERT_FALSE(lines(Info).empty());
    // The last info line holds the whole body as received, after the "configuration content:"
    // line.
    EXPECT_EQ(lines(Info).back(), "configuration content:\n" + body);
    EXPECT_FALSE(m_log->contains("Retrieving configuration from file"));
    EXPECT_EQ(lines(Warning), std::vector<std::string>{"Maintenance at 100% %s"});
    EXPECT_TRUE(lines(Error).empty());
    // Proves the mid-minute clock kept the fetch from waiting.
    EXPECT_TRUE(m_slept.empty());

    // Exactly one request, a secure GET that asks for JSON and carries the program's user agent.
    ASSERT_EQ(m_service->requestCount(), 1u);
    const auto request = m_service->requests()[0];
    EXPECT_TRUE(request.secure);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path(), kConfigPath);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), ::Linkgauge::Test::kExpectedUserAgent);
}

struct FailureCase {
    const char* name;
    HttpReply reply;
    // Expected error lines, compared as a whole sequence. An empty list means no error is logged
    // even though the file is used.
    std::vector<std::string> errors;  // before the fallback, in order
};

TEST_F(ConfigurationTest, UnusableAnswersFallBackToTheLocalFile)
{
    const std::string unreadable =
        "ConfigurationError - Could not retrieve or read configuration (Configuration)";
    // A 500 logs its status and then the unreadable-document line. Garbage and an empty body log
    // only the latter. A parseable document without servers logs nothing, yet retrieval still
    // falls back to the file.
    const std::vector<FailureCase> cases = {
        {"status 500",
         HttpReply::text(500, "<html>Internal error</html>", "text/html"),
         {"Configuration - Cannot retrieve configuration document (500)", unreadable}},
        {"garbage", HttpReply::json("{\"suite\": oops"), {unreadable}},
        {"document without servers", HttpReply::json(R"({"app": {"ispName": "x"}})"), {}},
        {"empty body", HttpReply::text(200, "", ""), {unreadable}},
    };
    writeFile("settings.json", document("From file"));
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        // A new context each pass, so the servers of one case do not carry into the next.
        m_context = std::make_unique<SuiteContext>(factory(), "");
        m_service->route(kConfigPath, c.reply);

        EXPECT_TRUE(retrieve());

        EXPECT_EQ(serverNames(), std::vector<std::string>{"From file"});
        EXPECT_EQ(m_location, "settings.json");
        // The application keys now come from the file's document, which has the same ISP name.
        EXPECT_EQ(m_record.ispName, "Example ISP");
        EXPECT_TRUE(m_record.shareUrlEnabled);
        EXPECT_EQ(lines(Error), c.errors);
        const auto info = lines(Info);
        ASSERT_FALSE(info.empty());
        // The fallback is announced last at info level, after any errors.
        EXPECT_EQ(info.back(), "Retrieving configuration from file: settings.json");
    }
}

TEST_F(ConfigurationTest, AFailingStatusWithADocumentStillLoadsIt)
{
    // A document that parses is used despite status 500. Only the status error is logged, and the
    // file is never read.
    m_service->route(kConfigPath, HttpReply::json(document("Despite 500"), 500));
    writeFile("settings.json", document("From file"));

    EXPECT_TRUE(retrieve());

    EXPECT_EQ(serverNames(), std::vector<std::string>{"Despite 500"});
    EXPECT_EQ(lines(Error),
              std::vector<std::string>{"Configuration - Cannot retrieve configuration document (500)"});
    EXPECT_FALSE(m_log->contains("Retrieving configuration from file"));
}

TEST_F(ConfigurationTest, TransportFailuresAreLoggedThenTheFileIsRead)
{
    writeFile("settings.json", document("From file"));
    // The reply is held back 5000 ms while the timeout is 300 ms, so the request fails in
    // transport before any body arrives.
    m_service->route(
        kConfigPath,
        HttpReply{200, "application/json", document("Too late"), std::chrono::milliseconds(5000), {}});
    m_fetcher->setRequestTimeoutMs(300);

    EXPECT_TRUE(retrieve());

    EXPECT_EQ(serverNames(), std::vector<std::string>{"From file"});
    const auto errors = lines(Error);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("Configuration - ", 0), 0u) << errors[0];
    // " (TimeoutException)" is 1 + 1 + 16 + 1 = 19 characters, so this compares exactly the end of
    // the first error line.
    EXPECT_EQ(errors[0].substr(errors[0].size() - 19), " (TimeoutException)") << errors[0];
    // No HTTP status was received, so the status in the document error reads 0.
    EXPECT_EQ(errors[1], "Configuration - Cannot retrieve configuration document (0)");
    EXPECT_EQ(errors[2], "ConfigurationError - Could not retrieve or read configuration (Configuration)");

    // A refused connection takes the same way.
    m_log->clear();
    m_context = std::make_unique<SuiteContext>(factory(), "");
    ::Linkgauge::Test::RefusingPort refusing;
    m_location = refusing.url(kConfigPath);
    EXPECT_TRUE(retrieveConfiguration(*m_fetcher, m_location, *m_context, m_record, "linkgauge"));
    // A refused port is reported with this text and then falls back like the timeout.
    EXPECT_TRUE(m_log->contains("(Network is unreachable)", Error));
    EXPECT_EQ(serverNames(), std::vector<std::string>{"From file"});
}

TEST_F(ConfigurationTest, WithoutAUsableFileTheRetrievalFails)
{
    // A 503 with no "settings.json" present: the service answer and the fallback both fail.
    m_service->route(kConfigPath, HttpReply::text(503, "busy"));
    EXPECT_FALSE(retrieve());
    EXPECT_EQ(m_location, "settings.json");
    EXPECT_TRUE(m_context->servers().empty());
    EXPECT_EQ(m_service->requestCount(), 1u);
    // Missing file: the same failure as garbage, logged once more.
    EXPECT_EQ(m_log->count(Error), 3u);

    // A malformed file fails too. The request count rising to 2 shows each retrieval asks the
    // service first.
    writeFile("settings.json", "{\"servers\": [}");
    m_log->clear();
    EXPECT_FALSE(retrieve());
    EXPECT_EQ(m_service->requestCount(), 2u);
}

TEST_F(ConfigurationTest, FatalMessageEndsTheRetrievalWithoutFallback)
{
    writeFile("settings.json", document("From file"));
    // The priority "fatal" stops retrieval even though a usable file exists.
    m_service->route(kConfigPath,
                     HttpReply::json(document(
                         "Ignored", R"("message": {"text": "Closed: %s %n", "priority": "fatal"},)")));

    EXPECT_FALSE(retrieve());

    EXPECT_EQ(lines(Error), std::vector<std::string>{"Closed: %s %n"});
    EXPECT_TRUE(m_context->servers().empty());
    EXPECT_FALSE(m_log->contains("Retrieving configuration from file"));
    // The location is never switched to the file on this path.
    EXPECT_EQ(m_location, serviceUrl());
}

TEST_F(ConfigurationTest, MessagesOfOtherPrioritiesAreNotShown)
{
    // Only the lowercase priorities "warning" and "fatal" are acted on. Other spellings and the
    // empty one show nothing, and retrieval succeeds.
    for (const char* priority : {"Warning", "info", "FATAL", ""}) {
        SCOPED_TRACE(priority);
        m_log->clear();
        m_context = std::make_unique<SuiteContext>(factory(), "");
        m_service->route(kConfigPath, HttpReply::json(document(
                                          "S", std::string(R"("message": {"text": "hidden", "priority": ")") +
                                                   priority + R"("},)")));
        EXPECT_TRUE(retrieve());
        EXPECT_FALSE(m_log->contains("hidden", Warning));
        EXPECT_FALSE(m_log->contains("hidden", Error));
    }
}

// Named with the DeathTest suffix, which googletest runs ahead of the other tests.
class ConfigurationDeathTest : public ConfigurationTest {
protected:
    // In the child: console lines of the CLI logger on standard error, for the death test to read.
    static void logToConsole()
    {
        auto logger = CLI::installCliLogger(std::make_shared<Testing::FakeSystemClock>(),
                                            std::make_shared<Posix::ThreadFactory>());
        setGlobalLogger(logger);
    }
};

TEST_F(ConfigurationDeathTest, LimitReachedEndsTheProcessWith429)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 429 & 0xff: what a parent process sees.
    const auto limitReached = ::testing::ExitedWithCode(173);
    // The child installs a fresh fake clock, so every console line carries this same fixed
    // timestamp prefix.
    const std::string prefix = R"(\[1970-01-01 00:00:00\.000\] \[error\] )";

    m_service->route(kConfigPath,
                     HttpReply::json(R"({"title": "Too many %s", "message": "Try later %n"})", 429));
    // A JSON 429 logs its title and its message as two error lines, each kept verbatim, then exits
    // with 173.
    EXPECT_EXIT(
        {
            logToConsole();
            m_fetcher->fetch(serviceUrl());
        },
        limitReached, "^" + prefix + "Too many %s\n" + prefix + "Try later %n\n$");

    // A body that is not JSON is printed after "Limit reached:" and a blank line.
    m_service->route(kConfigPath, HttpReply::text(429, "slow down"));
    EXPECT_EXIT(
        {
            logToConsole();
            m_fetcher->fetch(serviceUrl());
        },
        limitReached, "^" + prefix + "Limit reached:\n\nslow down\n$");

    // A title that is not a string prints nothing, but the process still exits with 173.
    m_service->route(kConfigPath, HttpReply::json(R"({"title": {"nested": 1}})", 429));
    EXPECT_EXIT(
        {
            logToConsole();
            m_fetcher->fetch(serviceUrl());
        },
        limitReached, "^$");

    // The whole retrieval ends there too: no fallback.
    writeFile("settings.json", document("From file"));
    // Called through retrieve(), the 429 also ends the process before the file could be read.
    m_service->route(kConfigPath, HttpReply::json(R"({"message": "only a message"})", 429));
    EXPECT_EXIT(
        {
            logToConsole();
            retrieve();
        },
        limitReached, "^" + prefix + "only a message\n$");
}

TEST_F(ConfigurationDeathTest, RequestThatCannotBeBuiltIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // libcurl refuses texts longer than 8 MiB.
    const std::string tooLong = serviceUrl() + "?" + std::string(9 << 20, 'a');
    EXPECT_EXIT(
        {
            logToConsole();
            m_fetcher->fetch(tooLong);
        },
        ::testing::ExitedWithCode(2),
        "Configuration - HTTP request construction failed \\(RequestConstructionError\\)");
    // The failure happens while building the request, so the service never sees one.
    EXPECT_EQ(m_service->requestCount(), 0u);
}

TEST_F(ConfigurationTest, QueryDescribesTheHostWithHidEncodedTwice)
{
    const HostDescription host{"ab", "Linux 6.1.0 #1 SMP x86_64", "d3v1c3"};
    const std::string sid = "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603";
    // The expected uname text has each space written as %20 and '#' as %23.
    const std::string uname = "Linux%206.1.0%20%231%20SMP%20x86_64";

    Server byId;
    byId.id = 1234;
    // Query keys come out in alphabetical order. A server with an id adds serverid.
    const std::string url = buildConfigurationUrl(serviceUrl(), byId, {}, host);
    EXPECT_EQ(url,
              serviceUrl() + "?deviceId=d3v1c3&hid=%2507%2507&serverid=1234&sid=" + sid + "&uname=" + uname);

    // The service sees exactly that query.
    m_service->route(kConfigPath, HttpReply::json(document("S")));
    m_fetcher->fetch(url);
    ASSERT_EQ(m_service->requestCount(), 1u);
    EXPECT_EQ(m_service->requests()[0].query(),
              "deviceId=d3v1c3&hid=%2507%2507&serverid=1234&sid=" + sid + "&uname=" + uname);

    Server byHost;
    byHost.host = "speed.example:8080";
    // A server given by host adds serverhost instead, with ':' encoded as %3A.
    EXPECT_EQ(buildConfigurationUrl(serviceUrl(), byHost, {}, host),
              serviceUrl() + "?deviceId=d3v1c3&hid=%2507%2507&serverhost=speed.example%3A8080&sid=" + sid +
                  "&uname=" + uname);

    // Overrides join in key order and replace a computed value.
    const std::map<std::string, std::string> overrides{{"sid", "mine"}, {"maxConnUpload", "4"}};
    // A default Server adds neither server key. The override sid "mine" replaces the computed one,
    // and maxConnUpload sorts in before it.
    EXPECT_EQ(buildConfigurationUrl(serviceUrl(), Server(), overrides, host),
              serviceUrl() + "?deviceId=d3v1c3&hid=%2507%2507&maxConnUpload=4&sid=mine&uname=" + uname);

    // A file name gets no query.
    EXPECT_EQ(buildConfigurationUrl("settings.json", byId, overrides, host), "settings.json");
}

TEST_F(ConfigurationTest, LocalLocationsAreReadWithoutARequest)
{
    writeFile("local.json", document("Local"));
    m_location = "local.json";
    // Under the program name "speedcheck" the same document leaves shareUrlEnabled false, where
    // runs as "linkgauge" set it true.
    EXPECT_TRUE(retrieveConfiguration(*m_fetcher, m_location, *m_context, m_record, "speedcheck"));
    EXPECT_EQ(serverNames(), std::vector<std::string>{"Local"});
    EXPECT_FALSE(m_record.shareUrlEnabled);
    EXPECT_EQ(m_service->requestCount(), 0u);
    // A missing file reads as empty text.
    EXPECT_EQ(ConfigurationFetcher::readLocalFile("missing.json"), "");
    // A folder of that name reads as nothing, like a missing file.
    EXPECT_EQ(ConfigurationFetcher::readLocalFile(m_work.path().string()), "");
}

TEST_F(ConfigurationTest, UnattendedRunsAtTheTopOfAMinuteWaitARandomWhile)
{
    struct Case {
        std::int64_t now;
        std::uint32_t lowest;
        std::uint32_t highest;  // 0: no wait
    };
    // Per the rows, only seconds 0 and 1 of a minute draw a wait. Minutes 0, 15 and 45 allow up to
    // 5 s, minute 7 only up to 3 s, and second 2 or later means no wait.
    const std::vector<Case> cases = {
        {at(10, 15, 0), 1'000'000, 5'000'000}, {at(10, 45, 1), 1'000'000, 5'000'000}, {at(10, 15, 2), 0, 0},
        {at(10, 7, 0), 1'000'000, 3'000'000},  {at(10, 7, 1), 1'000'000, 3'000'000},  {at(10, 7, 30), 0, 0},
        {at(0, 0, 1), 1'000'000, 5'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        m_slept.clear();
        m_clock->setWallClockMicros(c.now);
        const std::uint32_t delay = m_fetcher->randomStartDelay();
        if (c.highest == 0) {
            EXPECT_EQ(delay, 0u);
            EXPECT_TRUE(m_slept.empty());
            continue;
        }
        EXPECT_GE(delay, c.lowest);
        EXPECT_LE(delay, c.highest);
        // A drawn delay is also passed to the sleep hook once, in microseconds.
        EXPECT_EQ(m_slept, std::vector<std::uint32_t>{delay});
        // Seeded by the second: the same second draws the same wait.
        EXPECT_EQ(m_fetcher->randomStartDelay(), delay);
    }

    m_service->route(kConfigPath, HttpReply::json(document("S")));
    m_clock->setWallClockMicros(at(10, 30, 0));
    m_slept.clear();
    {
        // Standard output counts as a terminal, so the run is interactive and skips the delay even
        // at second 0.
        CLI::ScopedTerminalTest interactive([](int fd) { return fd == 1; });
        m_fetcher->fetch(serviceUrl());
        EXPECT_TRUE(m_slept.empty());
    }
    // No descriptor is a terminal, so the same fetch sleeps exactly once.
    CLI::ScopedTerminalTest unattended([](int) { return false; });
    m_fetcher->fetch(serviceUrl());
    EXPECT_EQ(m_slept.size(), 1u);
}

TEST(ConfigurationRecord, MissingOrOddKeysGiveTheDefaults)
{
    // An empty object yields trace level 2, format "form", the built-in result URL and share URL
    // off.
    const ConfigurationRecord empty = readConfigurationKeys(readJsonText("{}"));
    EXPECT_EQ(empty.traceLevel, 2);
    EXPECT_EQ(empty.customerName, "");
    EXPECT_EQ(empty.ispName, "");
    EXPECT_EQ(empty.saveTestResultUrl,
              std::string("https://") + BuildSettings::kResultHost + "/api/embed/api.php");
    EXPECT_EQ(empty.resultFormat, "form");
    EXPECT_EQ(empty.gdprAcceptTimeoutDays, 0);
    EXPECT_EQ(empty.gdprMessage, "");
    EXPECT_FALSE(empty.shareUrlEnabled);

    const ConfigurationRecord odd =
        readConfigurationKeys(readJsonText(R"({"app": {"traceLevel": "x", "gdpr": {"acceptTimeout": 1.5},
                                                       "ispName": null}})"));
    EXPECT_EQ(odd.traceLevel, 2);
    EXPECT_EQ(odd.gdprAcceptTimeoutDays, 0);
    EXPECT_EQ(odd.ispName, "");

    // Every reading makes a new upper-case run id.
    EXPECT_EQ(empty.resultGuid.size(), 36u);
    // 36 characters with no lowercase hex letter. Two readings give different ids.
    EXPECT_EQ(empty.resultGuid.find_first_of("abcdef"), std::string::npos);
    EXPECT_NE(empty.resultGuid, odd.resultGuid);
}

TEST(ConfigurationLocation, BuiltInLocationIsHttpsOnTheServiceHost)
{
    // Without an argument the built-in host is used. A given host:port replaces it on the same
    // HTTPS path.
    EXPECT_EQ(defaultConfigurationUrl(), "https://config.linkgauge.example/api/cli/config");
    EXPECT_EQ(defaultConfigurationUrl("127.0.0.1:8443"), "https://127.0.0.1:8443/api/cli/config");
}

}  // namespace
}  // namespace Tavro::Linkgauge
