/*
 * Tests the console logger on a fake clock whose wall time is fixed, reading both standard streams
 * through gtest's capture helpers. The tests cover which levels each verbosity lets through and
 * which stream each level uses, and how a trace level changes the mask. They also check that
 * formatted lines are printed whole, that a formatting failure replaces the line with a note, that
 * an outputter made current takes the lines instead of the console, and that lines written from
 * many threads stay intact. Each test builds a fresh logger, so settings from one case never carry
 * into the next.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/output/CLILogger.h"
#include "cli/output/IEventListener.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"

namespace Tavro::CLI {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// 2024-03-01 12:34:56.789 UTC
constexpr std::int64_t kWallMicros = 1'709'296'496'789'000;
constexpr const char* kTimeText = "[2024-03-01 12:34:56.789]";

// Each call builds its own clock and logger, so verbosity, mask and trace settings made in one
// case cannot leak into another. The wall clock is fixed so that every printed stamp equals
// kTimeText.
std::shared_ptr<CLILogger> makeLogger()
{
    auto clock = std::make_shared<Testing::FakeSystemClock>();
    clock->setWallClockMicros(kWallMicros);
    return std::make_shared<CLILogger>(clock, std::make_shared<Posix::ThreadFactory>());
}

struct Console {
    std::string out;
    std::string err;
};

// Both streams are captured around the action, so a test can check what one stream received and
// also that the other stayed empty.
template <typename Action>
Console capture(Action action)
{
    CaptureStdout();
    CaptureStderr();
    action();
    Console console;
    console.err = GetCapturedStderr();
    console.out = GetCapturedStdout();
    return console;
}

// Records the lines handed to it.
class RecordingOutputter : public Linkgauge::IEventListener {
public:
    struct Line {
        int level;
        std::string file;
        std::string function;
        int line;
        std::string message;
    };

    void log(int level, const std::string& file, const std::string& function, int line,
             const std::string& message) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back({level, file, function, line, message});
    }
    void setResultId(const std::string&) override {}
    void onStageCompleted(const Reading&) override {}
    void onTestCompleted(const Result::TestResult&) override {}
    void onError(const std::string&) override {}
    void onServerSelected(const Server&, const PingDetails*, const std::string&) override {}

    std::vector<Line> lines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// Each verbosity is paired with the levels expected on standard error. 0 admits only errors, 1
// adds warnings and 2 adds information. 5 shows that values above 2 admit nothing more, and debug
// is never admitted by verbosity alone. The expected text is built in the same order as the four
// calls.
TEST(CliLogger, VerbosityAdmitsErrorsThenWarningsThenInformation)
{
    struct Case {
        int verbosity;
        bool debug, info, warning, error;
    };
    for (const Case& c : {Case{0, false, false, false, true}, Case{1, false, false, true, true},
                          Case{2, false, true, true, true}, Case{5, false, true, true, true}}) {
        SCOPED_TRACE(c.verbosity);
        auto logger = makeLogger();
        logger->setVerbosity(c.verbosity);
        const Console console = capture([&] {
            // The arguments are level, format, file, function and source line. The last one
            // appears nowhere in console output, only in what an outputter receives.
            logger->log(LogLevel::Debug, "d", "", "", 1);
            logger->log(LogLevel::Info, "i", "", "", 2);
            logger->log(LogLevel::Warning, "w", "", "", 3);
            logger->log(LogLevel::Error, "e", "", "", 4);
        });
        std::string expected;
        expected += c.info ? std::string(kTimeText) + " [info] i\n" : "";
        expected += c.warning ? std::string(kTimeText) + " [warning] w\n" : "";
        expected += c.error ? std::string(kTimeText) + " [error] e\n" : "";
        EXPECT_EQ(console.err, expected);
        EXPECT_EQ(console.out, "");
    }
}

// A fresh logger starts with kDefaultLogLevelMask. streamForLevel sends information, warnings and
// errors to standard error, and debug and any unknown value such as 16 to standard output.
TEST(CliLogger, StartsWithWarningsAndErrorsAndSendsOtherLevelsToStandardOutput)
{
    auto logger = makeLogger();
    EXPECT_EQ(logger->levelMask(), kDefaultLogLevelMask);
    EXPECT_EQ(CLILogger::streamForLevel(LogLevel::Debug), stdout);
    EXPECT_EQ(CLILogger::streamForLevel(LogLevel::Info), stderr);
    EXPECT_EQ(CLILogger::streamForLevel(LogLevel::Warning), stderr);
    EXPECT_EQ(CLILogger::streamForLevel(LogLevel::Error), stderr);
    EXPECT_EQ(CLILogger::streamForLevel(16), stdout);

    // A level with a bit of the mask and one of its own reaches standard output under its own name.
    const Console console = capture([&] { logger->log(LogLevel::Warning | 16, "odd %d", "", "", 1, 20); });
    // The "%d" in the format takes the trailing argument 20. The line is printed at all because
    // the warning bit in the level is open in the default mask.
    EXPECT_EQ(console.out, std::string(kTimeText) + " [unknown] odd 20\n");
    EXPECT_EQ(console.err, "");
}

// Traced case by case: a fresh logger's mask is 12. Trace levels 3 and -1 are rejected with a
// warning and leave the mask alone. A valid level 0 then adds 2, giving 14, and a later 2 changes
// nothing. A fresh logger given 2 keeps 12, and after setVerbosity(0) the mask is 8 and trace
// level 1 leaves it there.
TEST(CliLogger, TraceLevelAppliesOnlyWhileTheMaskIsOpen)
{
    // The warning about an invalid trace level is reported through the engine logger, which this
    // object captures for all three blocks.
    Testing::ScopedCapturingLogger engineLog;
    {
        auto logger = makeLogger();
        logger->setTraceLevel(3);
        EXPECT_EQ(logger->levelMask(), 12);
        EXPECT_TRUE(engineLog->contains("Invalid trace level set (3). Ignoring.", LogLevel::Warning));
        logger->setTraceLevel(-1);
        EXPECT_EQ(logger->levelMask(), 12);
        logger->setTraceLevel(0);  // still open after the invalid ones
        EXPECT_EQ(logger->levelMask(), 14);
        logger->setTraceLevel(2);  // fixed now
        EXPECT_EQ(logger->levelMask(), 14);
    }
    {
        auto logger = makeLogger();
        logger->setTraceLevel(2);
        EXPECT_EQ(logger->levelMask(), 12);
    }
    {
        auto logger = makeLogger();
        logger->setVerbosity(0);
        logger->setTraceLevel(1);
        EXPECT_EQ(logger->levelMask(), 8);
    }
    // The same bounds decide which setTraceLevel calls above were ignored.
    EXPECT_TRUE(CLILogger::isValidTraceLevel(0));
    EXPECT_TRUE(CLILogger::isValidTraceLevel(2));
    EXPECT_FALSE(CLILogger::isValidTraceLevel(3));
    EXPECT_FALSE(CLILogger::isValidTraceLevel(-1));
}

// The empty format of the first line is part of what is tested: the compilers' warning about it
// does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
TEST(CliLogger, ConsoleLinesKeepTheirTextWhole)
{
    // Four edge cases in one capture. An empty format still prints the stamp, tag and line end. A
    // 5000-character argument is printed in full. A message's own trailing newline is kept and one
    // more is added, leaving an empty line. Percent signs inside a "%s" argument are printed as
    // text, not read as directives.
    auto logger = makeLogger();
    const std::string longText(5000, 'x');
    const Console console = capture([&] {
        logger->log(LogLevel::Error, "", "", "", 1);
        logger->log(LogLevel::Error, "%s", "", "", 2, longText.c_str());
        logger->log(LogLevel::Error, "two lines\n", "", "", 3);
        logger->log(LogLevel::Error, "%s", "", "", 4, "100% %s %d");
    });
    EXPECT_EQ(console.err, std::string(kTimeText) + " [error] \n" + kTimeText + " [error] " + longText +
                               "\n" + kTimeText + " [error] two lines\n\n" + kTimeText +
                               " [error] 100% %s %d\n");
}
#pragma GCC diagnostic pop

TEST(CliLogger, FormatFailureDropsTheLineWithANote)
{
    auto logger = makeLogger();
    // A wide character that the C locale cannot convert makes the formatter fail.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0x20AC), 0};
    const Console console = capture([&] { logger->log(LogLevel::Error, "%ls", "", "", 1, unconvertible); });
    // Standard error must begin with the note and hold no "[error]" tag, so neither the stamped
    // prefix nor a partial line is printed when formatting fails.
    EXPECT_EQ(console.err.rfind("Failed to format log message: ", 0), 0u) << console.err;
    EXPECT_EQ(console.err.find("[error]"), std::string::npos);
}

// With an outputter current, lines go to it and nothing reaches the console. Level filtering still
// happens first, so at verbosity 1 the information line is dropped and two lines remain. The
// message arrives already formatted, with its file, function and line.
TEST(CliLogger, InstalledOutputterReceivesEveryAdmittedLine)
{
    auto logger = makeLogger();
    logger->setVerbosity(1);
    auto outputter = std::make_shared<RecordingOutputter>();
    Linkgauge::setCurrentOutputter(outputter);
    const Console console = capture([&] {
        logger->log(LogLevel::Error, "lost %s", "file.cpp", "function", 42, "server");
        logger->log(LogLevel::Info, "dropped", "", "", 43);
        logger->log(LogLevel::Warning, "kept", "", "", 44);
    });
    // Cleared before the assertions, so the process-wide outputter does not reach later tests.
    Linkgauge::setCurrentOutputter(nullptr);

    EXPECT_EQ(console.err, "");
    EXPECT_EQ(console.out, "");
    const auto lines = outputter->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    EXPECT_EQ(lines[0].file, "file.cpp");
    EXPECT_EQ(lines[0].function, "function");
    EXPECT_EQ(lines[0].line, 42);
    EXPECT_EQ(lines[0].message, "lost server");
    EXPECT_EQ(lines[1].message, "kept");
}

// Six threads write 200 lines each at the same time. Every line must parse with the stamp and
// level prefix, and must end exactly after the 100 trailing characters: " y" plus 100 more
// positions reaches the end. The total of 1200 lines shows none was lost, split or merged.
TEST(CliLogger, LinesFromManyThreadsNeverInterleave)
{
    auto logger = makeLogger();
    constexpr int kThreads = 6;
    constexpr int kLines = 200;
    const Console console = capture([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < kLines; ++i) {
                    logger->log(LogLevel::Error, "thread %d line %d %s", "", "", 1, t, i,
                                std::string(100, 'y').c_str());
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    std::istringstream lines(console.err);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "[2024-03-01 12:34:56.789] [error] thread %d line %d", &t, &i), 2)
            << line;
        // find(" y") is the space before the run of 100 characters, so adding 101 reaches the end
        // of an unbroken line.
        EXPECT_EQ(line.size(), line.find(" y") + 101) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// installCliLogger registers the logger that cliLogger() returns and that TAVRO_CLI_LOG writes
// through. Its fresh fake clock reads wall time zero, which gives the epoch stamp.
TEST(CliLogger, HolderKeepsTheInstalledLoggerAndLogMacroUsesIt)
{
    auto logger = installCliLogger(std::make_shared<Testing::FakeSystemClock>(),
                                   std::make_shared<Posix::ThreadFactory>());
    EXPECT_EQ(cliLogger(), logger);
    const Console console = capture([] { TAVRO_CLI_LOG(LogLevel::Error, "direct %s", "line"); });
    EXPECT_EQ(console.err, "[1970-01-01 00:00:00.000] [error] direct line\n");
}

}  // namespace
}  // namespace Tavro::CLI
