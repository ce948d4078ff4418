/*
 * Tests the logging layer in three parts. The first covers the tables that turn levels, event ids
 * and attribute ids into names. The second covers the process-wide logger slot that TAVRO_LOG
 * reads, including what happens when the slot is empty or is replaced while a call is still
 * running. The third covers DefaultLogger: its output goes through setOutputStream into a string
 * stream and each line is matched against a timestamped layout. Fixtures built on
 * CapturingLoggerTest read what reached the global logger through m_log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/DefaultLogger.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixSemaphore.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"
#include "support/CapturingLogger.h"

namespace {

using Tavro::LogLevel::Debug;
using Tavro::LogLevel::Error;
using Tavro::LogLevel::Info;
using Tavro::LogLevel::Warning;
using Tavro::Testing::CapturingLogger;
using Tavro::Testing::CapturingLoggerTest;

TEST(LogNames, LevelNames)
{
    CapturingLogger logger;
    // Only the single-bit values 1, 2, 4 and 8 have names; 0, 3 (two bits set), 16 and -1 all fall
    // back to "unknown".
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "debug"},   {2, "info"},    {4, "warning"},  {8, "error"},
        {0, "unknown"}, {3, "unknown"}, {16, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [level, name] : cases) {
        EXPECT_EQ(logger.levelName(level), name) << level;
    }
}

TEST(LogNames, EventAndAttributeNames)
{
    const std::vector<std::string> events = {
        "testStart",
        "serverSelectionStart",
        "serverSelectionEnd",
        "serverSelectionFail",
        "serverSelectionHostStart",
        "serverSelectionHostEnd",
        "serverSelectionHostFail",
        "serverHTTPFallback",
    };
    for (int id = 0; id < static_cast<int>(events.size()); ++id) {
        EXPECT_EQ(Tavro::eventName(id), events[id]);
    }
    // The enumerator is checked on its own because its spelling uses Http while the emitted name
    // uses HTTP.
    EXPECT_EQ(Tavro::eventName(Tavro::LogEvent::ServerHttpFallback), "serverHTTPFallback");
    // 8 is one past the last event id, so the table must end exactly after index 7.
    for (int id : {8, 100, -1}) {
        EXPECT_EQ(Tavro::eventName(id), "unknownEvent") << id;
    }

    const std::vector<std::string> attributes = {
        "serverId",  "latency",      "jitter",       "serverIp",     "errorCode",
        "errorDesc", "versionMajor", "versionMinor", "versionPatch", "versionBuild",
    };
    for (int id = 0; id < static_cast<int>(attributes.size()); ++id) {
        EXPECT_EQ(Tavro::eventAttributeName(id), attributes[id]);
    }
    for (int id : {10, -1}) {
        EXPECT_EQ(Tavro::eventAttributeName(id), "unknownAttribute") << id;
    }
}

using EngineLoggerTest = CapturingLoggerTest;

TEST_F(EngineLoggerTest, LogCallFormPassesEmptyFileAndFunctionAndTheLine)
{
    // The line number is taken one line above the macro, so it equals the macro's own line.
    const int line = __LINE__ + 1;
    TAVRO_LOG(Info, "Connection %d failed. Added connection and continuing test.", 3);
    TAVRO_LOG(Debug, "no arguments");
    const auto entries = m_log->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Info);
    EXPECT_EQ(entries[0].text, "Connection 3 failed. Added connection and continuing test.");
    // The macro passes empty strings for file and function; only the line number is a real source
    // location.
    EXPECT_EQ(entries[0].file, "");
    EXPECT_EQ(entries[0].function, "");
    EXPECT_EQ(entries[0].line, line);
    EXPECT_EQ(entries[1].text, "no arguments");
}

TEST_F(EngineLoggerTest, EventWithoutAttributesReachesTheVirtualWithAnEmptyMap)
{
    Tavro::globalLogger()->logEvent("serverSelectionStart");
    Tavro::globalLogger()->logEvent("serverHTTPFallback", {{"serverId", "4711"}});
    const auto events = m_log->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "serverSelectionStart");
    EXPECT_TRUE(events[0].attributes.empty());
    EXPECT_EQ(events[1].attributes.at("serverId"), "4711");
    // count() stays zero, so events are delivered apart from ordinary log entries.
    EXPECT_EQ(m_log->count(), 0u);
}

TEST(EngineLogger, ScopedCaptureRestoresThePreviousLogger)
{
    const auto outer = std::make_shared<CapturingLogger>();
    const auto before = Tavro::globalLogger();
    Tavro::setGlobalLogger(outer);
    {
        // The scoped capture installs its own logger for its lifetime and then puts back whatever
        // was global before it, here outer.
        Tavro::Testing::ScopedCapturingLogger capture;
        TAVRO_LOG(Warning, "inside");
        EXPECT_TRUE(capture->contains("inside", Warning));
        EXPECT_FALSE(capture->contains("inside", Error));
    }
    EXPECT_EQ(Tavro::globalLogger(), outer);
    TAVRO_LOG(Warning, "outside");
    EXPECT_EQ(outer->texts(), std::vector<std::string>{"outside"});
    // Restoring the previous slot keeps the global logger of later tests unchanged.
    Tavro::setGlobalLogger(before);
}

TEST(EngineLogger, NoInstalledLoggerSkipsTheCall)
{
    const auto before = Tavro::globalLogger();
    Tavro::setGlobalLogger(nullptr);
    EXPECT_EQ(Tavro::globalLogger(), nullptr);
    // No assertion follows: the test passes if a log call made with no logger installed simply
    // returns.
    TAVRO_LOG(Error, "%s", "dropped");
    Tavro::setGlobalLogger(before);
}

// A logger that parks inside log() until released, to replace the engine logger under it.
class ParkingLogger : public Tavro::ILogger {
public:
    // entered tells the test that the call has begun; release keeps the call parked until the test
    // has swapped the global logger. The raw format is stored, not the expanded text.
    void log(int, const char* format, const char*, const char*, int, ...) override
    {
        entered.post();
        release.wait();
        lines.push_back(format);
    }
    Tavro::Posix::Semaphore entered{0};
    Tavro::Posix::Semaphore release{0};
    std::vector<std::string> lines;
};

TEST(EngineLogger, ReplacingTheLoggerDuringACallKeepsTheOldOneAliveUntilTheCallEnds)
{
    const auto before = Tavro::globalLogger();
    auto parking = std::make_shared<ParkingLogger>();
    std::weak_ptr<ParkingLogger> watch = parking;
    Tavro::setGlobalLogger(parking);

    // The thread reaches log() through the global slot and parks there.
    std::thread logging([] { TAVRO_LOG(Info, "from the old logger"); });
    parking->entered.wait();
    // Raw pointers into the logger are kept because the test's own shared_ptr is dropped next;
    // they stay valid only while another owner keeps the object alive.
    Tavro::Posix::Semaphore* release = &parking->release;
    const std::vector<std::string>* lines = &parking->lines;
    // After this reset, the only remaining owner is the logging thread, through the reference it
    // took from the slot.
    parking.reset();

    auto replacement = std::make_shared<CapturingLogger>();
    Tavro::setGlobalLogger(replacement);
    // If the object were already gone here, the in-flight call would not have held a reference of
    // its own.
    EXPECT_FALSE(watch.expired()) << "the logging thread still holds the old logger";

    // Inspect the old logger's lines before the thread lets go of it.
    auto keep = watch.lock();
    // keep holds the object alive across the join, so *lines can still be read afterwards.
    release->post();
    logging.join();
    EXPECT_EQ(*lines, std::vector<std::string>{"from the old logger"});
    keep.reset();
    // Once keep is dropped nothing owns the logger, which shows the thread let go of its reference
    // when the call ended.
    EXPECT_TRUE(watch.expired());
    // The call that was already running went to the old logger only.
    EXPECT_EQ(replacement->count(), 0u);
    Tavro::setGlobalLogger(before);
}

class DefaultLoggerTest : public ::testing::Test {
protected:
    std::shared_ptr<Tavro::DefaultLogger> m_logger = std::make_shared<Tavro::DefaultLogger>(
        std::make_shared<Tavro::Posix::SystemClock>(), std::make_shared<Tavro::Posix::ThreadFactory>());
    std::ostringstream m_out;

    // Output goes to m_out instead of the logger's default stream.
    void SetUp() override { m_logger->setOutputStream(&m_out); }

    // Splits the captured text on '\n', so each element is one written line without its newline.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream in(m_out.str());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }
};

// Matches a date, a time to the second, and three digits of milliseconds.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

TEST_F(DefaultLoggerTest, LineLayoutWithEmptyFileAndFunction)
{
    m_logger->log(Warning, "Engine config json parsing failed.", "", "", 42);
    m_logger->log(Debug, "value %d of %s", "", "", 7, 3, "five");
    // 64 is not a named level, so the line shows "unknown".
    m_logger->log(64, "odd level", "", "", 1);
    const auto written = lines();
    ASSERT_EQ(written.size(), 3u);
    // The layout is "stamp: message (level | function | file:line)"; with an empty function the
    // middle part becomes two spaces between bars.
    EXPECT_TRUE(std::regex_match(
        written[0],
        std::regex("^" + kStamp + R"(: Engine config json parsing failed\. \(warning \|  \| :42\)$)")))
        << written[0];
    EXPECT_TRUE(
        std::regex_match(written[1], std::regex("^" + kStamp + R"(: value 3 of five \(debug \|  \| :7\)$)")))
        << written[1];
    EXPECT_TRUE(std::regex_match(written[2], std::regex(".*: odd level \\(unknown \\|  \\| :1\\)$")))
        << written[2];
}

TEST_F(DefaultLoggerTest, FileIsCutAfterItsLastSlash)
{
    const struct {
        const char* file;
        const char* shown;
    } cases[] = {{"a/b/c", "c"}, {"Suite.cpp", "Suite.cpp"}, {"/abs/dir/", ""}};
    for (const auto& c : cases) {
        m_out.str("");
        m_logger->log(Info, "m", c.file, "fn", 9);
        EXPECT_NE(m_out.str().find(std::string("(info | fn | ") + c.shown + ":9)"), std::string::npos)
            << c.file << " -> " << m_out.str();
    }
}

TEST_F(DefaultLoggerTest, MessageLongerThanTwiceItsFormatIsWrittenWhole)
{
    // The message is 10000 characters, far longer than twice the two-character format, and must
    // still appear whole.
    const std::string longText(10000, 'x');
    m_logger->log(Error, "%s", "", "", 1, longText.c_str());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    m_logger->log(Error, "", "", "", 2);
#pragma GCC diagnostic pop
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[0].find(": " + longText + " (error"), std::string::npos);
    EXPECT_TRUE(std::regex_match(written[1], std::regex("^" + kStamp + R"(:  \(error \|  \| :2\)$)")))
        << written[1];
}

TEST_F(DefaultLoggerTest, UnexpandableFormatIsReportedAndDoesNotStopTheLogger)
{
    // A wide character the C locale cannot convert makes vsnprintf fail.
    const wchar_t wide[] = {static_cast<wchar_t>(0x20AC), 0};
    // The failed expansion is still written as one line, with a non-empty bracketed part, "Failed
    // to format:" and the raw format, so the call site stays visible.
    m_logger->log(Warning, "name %ls", "", "", 5, wide);
    // The next call must write normally, which shows the failure left the logger usable.
    m_logger->log(Warning, "after", "", "", 6);
    const auto written = lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        written[0],
        std::regex("^" + kStamp + R"(: \[.+\] Failed to format: name %ls \(warning \|  \| :5\)$)")))
        << written[0];
    EXPECT_NE(written[1].find(": after (warning"), std::string::npos);
}

TEST_F(DefaultLoggerTest, EventsWriteNothing)
{
    m_logger->logEvent("testStart");
    m_logger->logEvent("serverHTTPFallback", {{"serverId", "1"}});
    // Neither the events nor emptyHook write anything.
    m_logger->emptyHook();
    EXPECT_EQ(m_out.str(), "");
}

TEST_F(DefaultLoggerTest, LinesFromManyThreadsNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) {
                // Every line carries three arguments and a fixed payload, so a line torn by two
                // writers could not match the whole-line pattern.
                m_logger->log(Info, "thread %d line %d %s", "", "", 1, t, i, "payload-payload-payload");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto written = lines();
    // Exactly 8 × 200 = 1600 lines means none were lost or merged.
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kLines));
    const std::regex whole("^" + kStamp +
                           R"(: thread \d line \d+ payload-payload-payload \(info \|  \| :1\)$)");
    for (const auto& line : written) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
}

TEST(DefaultLogger, WithoutAThreadFactoryItStillSerialisesAndDoesNotLogAboutItsLock)
{
    const auto before = Tavro::globalLogger();
    // The thread factory is null; the single newline checked below shows that only the requested
    // line was written, with no extra line such as one about the logger's lock.
    auto logger =
        std::make_shared<Tavro::DefaultLogger>(std::make_shared<Tavro::Posix::SystemClock>(), nullptr);
    std::ostringstream out;
    logger->setOutputStream(&out);
    Tavro::setGlobalLogger(logger);
    TAVRO_LOG(Info, "only line");
    Tavro::setGlobalLogger(before);
    const std::string written = out.str();
    EXPECT_NE(written.find(": only line (info"), std::string::npos);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

}  // namespace
