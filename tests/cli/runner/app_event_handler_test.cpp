/*
 * Tests the privacy-consent step of CLIAppEventHandler and how AppEventHandler applies a
 * configuration. ConsentTest builds each handler over parsed options, an in-memory settings store,
 * a fake clock fixed at kNowSeconds and a string stream as input; the time of acceptance is kept
 * in the store, in seconds, under kConsentTimeStampKey. The tests cover when consent is due, when
 * a configuration skips the question, the "--accept-gdpr" flag, how answers are read and re-asked,
 * and how a refusal or a missing terminal ends the process. Cases that end the process run as
 * death tests, where boundStandardOutput and EndlessZeros turn an endless question or an unbounded
 * read into a quick, distinct exit status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "cli/output/CLILogger.h"
#include "cli/runner/CLIAppEventHandler.h"
#include "cli/service/ConfigurationRecord.h"
#include "cli/service/SettingsStorage.h"
#include "cli/support/ParsedOptions.h"
#include "cli/support/RecordingOutputter.h"
#include "config/StageType.h"
#include "config/SuiteContext.h"
#include "http/CurlConfig.h"
#include "platform/host/Terminal.h"
#include "platform/threads/PosixThreadFactory.h"
#include "result/TestResult.h"
#include "support/FakeSystemClock.h"

namespace Tavro::CLI {
namespace {

using ::Linkgauge::CliTest::ParsedOptions;
using ::Linkgauge::CliTest::RecordingOutputter;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The fake wall clock's "now", in seconds; every stored stamp is set relative to it.
constexpr std::int64_t kNowSeconds = 1'750'000'000;
constexpr const char* kMessage = "We keep your results for a year.";

// threadCount and testDurationSeconds reappear in the result and in the outputter, and an upload
// whose primary measure is not the client's gives uploadMeasureMethod 0.
const std::string kEngineDocument = R"({
  "suite": {
    "global": {"engine": {"threadCount": 4, "testDurationSeconds": 7}},
    "testStage": {"upload": {"isClientPrimaryMeasureMethod": false}}
  },
  "servers": [{"id": 1, "host": "127.0.0.1:8080", "name": "Local", "sponsor": "Test", "country": "Here"}]
})";

// The frame expected at the start of standard error when the message is shown: a rule of 78 '='
// signs, a blank line, the message, a blank line, the rule again and a blank line.
std::string frame(const std::string& message)
{
    const std::string rule(78, '=');
    return rule + "\n\n" + message + "\n\n" + rule + "\n\n";
}

// A consent handler over parsed options, an in-memory settings store and a fake clock at kNowSeconds.
class ConsentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The clock counts microseconds.
        m_clock->setWallClockMicros(kNowSeconds * 1'000'000);
    }

    // Each call replaces the fixture's options. The handler is given the fixture's clock, store
    // and input, so a test controls the stamp and the answers through the fixture.
    std::unique_ptr<CLIAppEventHandler> makeHandler(std::vector<std::string> arguments = {})
    {
        m_options = std::make_unique<ParsedOptions>("linkgauge", std::move(arguments));
        auto handler = std::make_unique<CLIAppEventHandler>(**m_options);
        handler->setClock(m_clock);
        handler->setSettingsStorage(m_store);
        handler->setInput(m_input);
        return handler;
    }

    void stampDaysAgo(std::int64_t days)
    {
        m_store->setInt64(kConsentTimeStampKey, kNowSeconds - days * kSecondsPerDay);
    }
    // Returns 0 when no stamp is stored.
    std::int64_t stamp() { return m_store->getInt64(kConsentTimeStampKey, 0); }

    std::shared_ptr<Testing::FakeSystemClock> m_clock = std::make_shared<Testing::FakeSystemClock>();
    std::shared_ptr<SettingsStorage> m_store = std::make_shared<SettingsStorage>();
    std::istringstream m_input;
    std::unique_ptr<ParsedOptions> m_options;
};

// Consent is due only when the stamp plus the interval lies strictly before now: 30 days exactly
// is not yet due, and one second more is. INT32_MAX days is about 1.86e14 seconds, which needs 64
// bits to be multiplied without overflow. A stamp at INT64_MAX lies after any now, and a 0-day
// interval asks on every run.
TEST_F(ConsentTest, DueWhenTheIntervalHasPassedCountedIn64Bits)
{
    struct Case {
        std::int32_t days;
        std::optional<std::int64_t> stampSeconds;
        bool due;
    };
    const std::int64_t day = kSecondsPerDay;
    const Case cases[] = {
        {0, kNowSeconds, true},                  // no interval: every run
        {30, std::nullopt, true},                // never accepted
        {30, kNowSeconds - 29 * day, false},     // still valid
        {30, kNowSeconds - 31 * day, true},      // expired
        {30, kNowSeconds - 30 * day, false},     // exactly at the end: not yet past
        {30, kNowSeconds - 30 * day - 1, true},  // one second past
        {std::numeric_limits<std::int32_t>::max(), kNowSeconds - day, false},  // 2^31 days fit in 64 bits
        {30, std::numeric_limits<std::int64_t>::max(), false},                 // a stamp beyond any "now"
        {30, std::numeric_limits<std::int64_t>::min(), true},
    };
    auto handler = makeHandler();
    for (const Case& c : cases) {
        // Clearing the store stops one case's stamp from deciding the next case.
        m_store->clear();
        if (c.stampSeconds) {
            m_store->setInt64(kConsentTimeStampKey, *c.stampSeconds);
        }
        EXPECT_EQ(handler->isPrivacyConsentDue(*m_store, c.days), c.due)
            << c.days << " days, stamp " << c.stampSeconds.value_or(-1);
    }
}

// An empty message, or an interval of zero or fewer days, means the question is skipped: nothing
// is written to standard error and no stamp is set.
TEST_F(ConsentTest, ConfigurationWithoutMessageOrIntervalNeverAsks)
{
    struct Case {
        std::string message;
        std::int32_t days;
    };
    const Case cases[] = {{"", 30}, {kMessage, 0}, {kMessage, -5}};
    for (const Case& c : cases) {
        auto handler = makeHandler();
        // The engine settings come from kEngineDocument; no outputter is passed to onConfiguration
        // here.
        SuiteContext context(nullptr, kEngineDocument);
        Linkgauge::ConfigurationRecord configuration;
        configuration.gdprMessage = c.message;
        configuration.gdprAcceptTimeoutDays = c.days;
        Result::TestResult result;
        CaptureStderr();
        handler->onConfiguration(context, configuration, nullptr, result);
        EXPECT_EQ(GetCapturedStderr(), "") << c.days;
        EXPECT_EQ(stamp(), 0) << c.days;
    }
}

// With the flag the message is still framed on standard error and the current time is recorded,
// but the input, which holds "no", is never read.
TEST_F(ConsentTest, FlagAcceptsWithoutReadingInputAndRecordsTheTime)
{
    auto handler = makeHandler({"--accept-gdpr"});
    m_input.str("no\n");
    // Every descriptor counts as a terminal, so the flag, not a missing terminal, decides the
    // outcome.
    ScopedTerminalTest terminals([](int) { return true; });
    CaptureStdout();
    CaptureStderr();
    handler->checkPrivacyConsent(kMessage, 30);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(err.rfind(frame(kMessage), 0), 0u) << err;
    EXPECT_NE(err.find("accept"), std::string::npos);
    EXPECT_EQ(stamp(), kNowSeconds);
    EXPECT_EQ(m_input.tellg(), 0);  // nothing read
}

// A consent still within its interval prints nothing and leaves the stamp unchanged, even with no
// terminal, a situation that would otherwise end the process.
TEST_F(ConsentTest, ValidConsentIsNotAskedAgain)
{
    stampDaysAgo(29);
    auto handler = makeHandler();
    ScopedTerminalTest noTerminal([](int) { return false; });
    CaptureStderr();
    handler->checkPrivacyConsent(kMessage, 30);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(stamp(), kNowSeconds - 29 * kSecondsPerDay);
}

// Each empty line asks the question again: "\n\nY\n" asks it three times. Only the answer line is
// consumed, so the next line, "left over", stays in the input. A last line without a line end
// still counts as an answer.
TEST_F(ConsentTest, TerminalAnswersAcceptIgnoringCaseAndEmptyLinesRepeatTheQuestion)
{
    struct Case {
        std::string input;
        std::size_t questions;
        std::string rest;  // the input's next line once the answer is taken
    };
    std::vector<Case> cases;
    for (const char* answer : {"y", "Y", "yes", "YES", "yEs"}) {
        // One answer line taken, no more.
        cases.push_back({std::string("\n\n") + answer + "\nleft over\n", 3, "left over"});
    }
    // The input's last line is an answer without its line end too.
    cases.push_back({"yes", 1, ""});
    cases.push_back({"\nY", 2, ""});
    ScopedTerminalTest terminals([](int) { return true; });
    for (const Case& c : cases) {
        m_store->clear();
        auto handler = makeHandler();
        // The previous case's reading may have left end-of-file or fail flags set, so they are
        // cleared before the new text is loaded.
        m_input.clear();
        m_input.str(c.input);
        // In a child of its own: a refusal ends the process, and should fail this case, not the run.
        // The child tells what it saw on standard error.
        EXPECT_EXIT(
            {
                CaptureStdout();
                handler->checkPrivacyConsent(kMessage, 30);
                const std::string out = GetCapturedStdout();
                std::size_t questions = 0;
                for (std::size_t at = out.find("yes or no"); at != std::string::npos;
                     at = out.find("yes or no", at + 1)) {
                    // Each "yes or no" on standard output is one asking of the question; the next
                    // search starts one character further on, so the same match is never counted
                    // twice.
                    ++questions;
                }
                std::string rest;
                std::getline(m_input, rest);
                std::fprintf(stderr, "\nasked %zu times, stamp %lld, left [%s]\n", questions,
                             static_cast<long long>(stamp()), rest.c_str());
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0),
            ::testing::HasSubstr("\nasked " + std::to_string(c.questions) + " times, stamp " +
                                 std::to_string(kNowSeconds) + ", left [" + c.rest + "]\n"))
            << ::testing::PrintToString(c.input);
    }
}

// Standard input is the only descriptor that is not a terminal, yet the question is asked on
// standard output and the answer is taken from the input.
TEST_F(ConsentTest, AnswerFromAPipeIsReadWhenTheQuestionGoesToATerminal)
{
    // "echo yes | linkgauge" at a terminal: standard input is a pipe, standard output a terminal.
    auto handler = makeHandler();
    m_input.str("yes\n");
    ScopedTerminalTest terminals([](int fd) { return fd != 0; });
    CaptureStdout();
    CaptureStderr();
    handler->checkPrivacyConsent(kMessage, 30);
    EXPECT_NE(GetCapturedStdout().find("yes or no"), std::string::npos);
    EXPECT_NE(GetCapturedStderr().find("acceptance has been recorded"), std::string::npos);
    EXPECT_EQ(stamp(), kNowSeconds);
}

// Ends a death test's child that writes more than this on standard output: many times the few
// questions a case asks.
constexpr std::size_t kMaxOutputBytes = 4096;
// Differs from the refusal status the cases expect and from EndlessZeros's 12, so a case that
// fails shows which bound ended it.
constexpr int kTooMuchOutputStatus = 13;

// For a death test's child: its standard output goes into a pipe that a thread of its own reads.
// Past kMaxOutputBytes the thread ends the child with kTooMuchOutputStatus and says so, so that a
// question asked again and again fails at once instead of filling the log until time runs out.
void boundStandardOutput()
{
    // Flushing first sends text already buffered by stdio to the real standard output, not into
    // the pipe.
    std::fflush(stdout);
    int ends[2];
    // A pipe that cannot be set up ends the child with the same status, so the case fails rather
    // than running without a bound.
    if (::pipe2(ends, O_CLOEXEC) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) {
        std::perror("standard output into a pipe");
        std::_Exit(kTooMuchOutputStatus);
    }
    ::close(ends[1]);
    // The reader thread is detached and ends when the process ends.
    std::thread([reader = ends[0]] {
        std::size_t total = 0;
        char chunk[512];
        for (;;) {
            const ssize_t got = ::read(reader, chunk, sizeof chunk);
            // A read interrupted by a signal is simply retried.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Zero means every writer has closed; a negative value is any other error. In both
            // cases the thread stops counting.
            if (got <= 0) {
                return;
            }
            total += static_cast<std::size_t>(got);
            if (total > kMaxOutputBytes) {
                std::fprintf(stderr, "\nmore than %zu bytes on standard output: the question does not stop\n",
                             kMaxOutputBytes);
                std::fflush(stderr);
                std::_Exit(kTooMuchOutputStatus);
            }
        }
    }).detach();
}

// Refusals, other text and input made only of empty lines all end with "not accepted". When input
// or output is not a terminal, the hint about "--accept-gdpr" is shown instead, even if the piped
// answer is "yes".
TEST_F(ConsentTest, RefusalEndOfInputAndNoTerminalEndWithStatusOne)
{
    struct Case {
        const char* name;
        std::string input;
        bool stdinTerminal;
        bool stdoutTerminal;
        std::string expected;
    };
    const std::string hint =
        "To accept the message please run linkgauge interactively or use the following: \n\n    linkgauge "
        "--accept-gdpr\n";
    const Case cases[] = {
        {"refused", "no\n", true, true, "not accepted"},
        {"other text", "maybe\n", true, true, "not accepted"},
        {"input ends", "\n\n", true, true, "not accepted"},
        {"refused without a line end", "no", true, true, "not accepted"},
        {"no terminal", "yes\n", false, false, hint},
        // Someone could answer, but the question would not reach a terminal.
        {"output not a terminal", "yes\n", true, false, hint},
        {"piped refusal", "no\n", false, true, "not accepted"},
    };
    for (const Case& c : cases) {
        auto handler = makeHandler();
        m_input.clear();
        m_input.str(c.input);
        // Descriptor 0 follows stdinTerminal; every other descriptor, standard error included,
        // follows stdoutTerminal.
        ScopedTerminalTest terminals([&](int fd) { return fd == 0 ? c.stdinTerminal : c.stdoutTerminal; });
        EXPECT_EXIT(
            {
                boundStandardOutput();
                handler->checkPrivacyConsent(kMessage, 30);
            },
            ::testing::ExitedWithCode(kConsentRefusedStatus), ::testing::HasSubstr(c.expected))
            << c.name;
        // The parent's store still holds no stamp after the case.
        EXPECT_EQ(stamp(), 0) << c.name;
    }
}

// Standard input as `head -c 200000000 /dev/zero` gives it: a line that does not end. Handing out
// more than a reader of one bounded answer line needs ends the process with its own status.
class EndlessZeros : public std::streambuf {
public:
    // Differs from the refusal status, so a reader that never stops shows up by this number
    // instead of a timeout.
    static constexpr int kReadTooMuchStatus = 12;

protected:
    // Each call hands out another 4096 zero bytes, none of them a line end. The check comes before
    // the count grows, so 257 chunks (2^20 + 4096 bytes) are given out before the next call ends
    // the process.
    int_type underflow() override
    {
        if (m_given > (std::size_t{1} << 20)) {
            std::_Exit(kReadTooMuchStatus);
        }
        m_given += m_chunk.size();
        setg(m_chunk.data(), m_chunk.data(), m_chunk.data() + m_chunk.size());
        return traits_type::to_int_type(m_chunk[0]);
    }

private:
    // Zero bytes, never '\n', so the line never ends.
    std::vector<char> m_chunk = std::vector<char>(4096, '\0');
    std::size_t m_given = 0;
};

// The handler must give up on the endless line and refuse with its own status, never reaching
// EndlessZeros's status.
TEST_F(ConsentTest, AnAnswerLineIsReadOnlyUpToItsBoundAndALongerOneRefuses)
{
    ScopedTerminalTest terminals([](int) { return true; });
    {
        auto handler = makeHandler();
        EndlessZeros zeros;
        std::istream endless(&zeros);
        // Replaces the fixture's input with the endless stream for this handler.
        handler->setInput(endless);
        EXPECT_EXIT(handler->checkPrivacyConsent(kMessage, 30),
                    ::testing::ExitedWithCode(kConsentRefusedStatus), ::testing::HasSubstr("not accepted"));
    }
    // An overlong line is a refusal, not a line to skip: the "yes" after it is not taken.
    auto handler = makeHandler();
    m_input.clear();
    // A line of 5000 'y' characters is refused, so the "yes" on the next line is never read.
    m_input.str(std::string(5000, 'y') + "\nyes\n");
    EXPECT_EXIT(handler->checkPrivacyConsent(kMessage, 30), ::testing::ExitedWithCode(kConsentRefusedStatus),
                ::testing::HasSubstr("not accepted"));
}

TEST(AppEventHandler, ConfigurationGoesIntoEngineSettingsOutputterAndResult)
{
    // An interval of 500 ms becomes 2 updates per second, the figure checked below.
    ParsedOptions options("linkgauge", {"--interface=lo", "--progress-update-interval=500"});
    Linkgauge::AppEventHandler handler(*options);
    auto clock = std::make_shared<Testing::FakeSystemClock>();
    // The extra 999'999 µs are dropped, not rounded up, in retrievedAt.
    clock->setWallClockMicros(kNowSeconds * 1'000'000 + 999'999);
    handler.setClock(clock);

    SuiteContext context(nullptr, kEngineDocument);
    // Checks that kEngineDocument was read before its values are compared.
    ASSERT_TRUE(context.isEngineConfigLoaded());
    Linkgauge::ConfigurationRecord configuration;
    configuration.ispName = "Home ISP";
    configuration.customerName = "customer-7";
    auto outputter = std::make_shared<RecordingOutputter>();
    Result::TestResult result;
    handler.onConfiguration(context, configuration, outputter, result);

    // The bind settings are taken from the parsed options.
    EXPECT_EQ(context.m_config.bindSpec(), (*options).bindSpec());
    EXPECT_EQ(context.m_config.updatesPerSecond(), 2);
    EXPECT_EQ(outputter->testDuration, 7);
    // The document's threadCount of 4 becomes the starting connection count for both download and
    // upload.
    EXPECT_EQ(result.configLoad.downloadStartConns, 4);
    EXPECT_EQ(result.configLoad.uploadStartConns, 4);
    EXPECT_EQ(result.configLoad.isp, "Home ISP");
    // The customer name is stored as the configuration key.
    EXPECT_EQ(result.configLoad.configurationKey, "customer-7");
    EXPECT_EQ(result.configLoad.retrievedAt, kNowSeconds);
    EXPECT_EQ(result.uploadMeasureMethod, 0);
    // onConfiguration leaves the outputter's server list empty.
    EXPECT_TRUE(outputter->serverList.empty());
}

TEST(AppEventHandler, HttpClientBindsLikeTheTestAndUsesTheGivenCaFile)
{
    ParsedOptions options("linkgauge", {"--interface=lo", "--ca-certificate=/tmp/ca.pem"});
    Linkgauge::AppEventHandler handler(*options);
    Http::CurlConfig curlConfig;
    handler.configureHttp(curlConfig);
    // "lo" is passed to curl with the "if!" prefix, which libcurl's interface option reads as an
    // interface name only, never as a host or address.
    EXPECT_EQ(curlConfig.interface(), "if!lo");
    EXPECT_EQ(curlConfig.caCertificatePath(), "/tmp/ca.pem");
}

}  // namespace
}  // namespace Tavro::CLI
