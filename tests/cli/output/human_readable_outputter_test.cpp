/*
 * Checks the terminal outputter's text against exact strings: progress lines redrawn in place
 * behind a carriage return, result lines, failure lines, and log lines. The fixture builds each
 * outputter over parsed options and a fake clock, and shares that clock with the installed CLI
 * logger, so each test steps time by hand to decide whether a progress reading is due to draw. An
 * outputter keeps the last reading, the stage's server list and the width it drew, so tests call
 * make again whenever they need that state to start over. Each call is wrapped in capture, and its
 * stdout and stderr text are compared separately.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/output/CLILogger.h"
#include "cli/output/HumanReadableOutputter.h"
#include "cli/output/OutputterTestSupport.h"
#include "cli/service/ConfigurationRecord.h"
#include "cli/support/ParsedOptions.h"
#include "config/StageType.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "result/TestResult.h"
#include "stats/Reading.h"
#include "support/FakeSystemClock.h"

namespace Tavro::Linkgauge {
namespace {

using ::Linkgauge::CliTest::capture;
using ::Linkgauge::CliTest::Console;
using ::Linkgauge::CliTest::latencyStats;
using ::Linkgauge::CliTest::ParsedOptions;

// 12,500,000 bytes per second times 8 is 100,000,000 bits per second, which the lines show as
// "100.00 Mbps".
constexpr std::int64_t kHundredMbps = 12'500'000;  // bytes per second

// The 12,500,000 bytes shown are what result lines print as "data used: 12.5 MB". The stage type
// is stored as its integer value, which is the form the outputter reads back.
Reading speedReading(StageType type, double progress, std::int64_t speed = kHundredMbps)
{
    Reading reading;
    reading.m_stageType = static_cast<std::int32_t>(type);
    reading.m_progress = progress;
    reading.m_speed = speed;
    reading.m_bytes = 12'500'000;
    return reading;
}

// Gives ids 1 through count with ports 8081 upward, so servers(3) yields ids 1, 2 and 3 on ports
// 8081 to 8083. A count of zero or less gives an empty list.
std::vector<Server> servers(int count)
{
    std::vector<Server> list;
    for (int i = 1; i <= count; ++i) {
        list.emplace_back(i, "", "127.0.0.1", static_cast<std::uint16_t>(8080 + i));
    }
    return list;
}

// An outputter over parsed options, paced by a fake clock, with the process's CLI logger installed
// and this outputter made current, as the program has them during a run.
class HumanReadableTest : public ::testing::Test {
protected:
    // Each call replaces the options and the outputter and makes the new outputter current, so the
    // draw time, the spinner, the remembered reading and the server list all start over. The
    // config is passed by address, so a field set on m_config before this call is seen by the new
    // outputter.
    void make(std::vector<std::string> arguments, bool showProgress = true)
    {
        m_options = std::make_unique<ParsedOptions>("linkgauge", std::move(arguments));
        m_outputter = std::make_shared<HumanReadableOutputter>(&m_config, m_options->get(), showProgress);
        m_outputter->setClock(m_clock);
        setCurrentOutputter(m_outputter);
    }

    void SetUp() override
    {
        // The monotonic clock starts at one second, and tests only move it forward from there.
        m_clock->setMonotonicMicros(1'000'000);
        m_logger = CLI::installCliLogger(m_clock, std::make_shared<Posix::ThreadFactory>());
        // The global logger in place before the test is kept so that TearDown can put it back.
        m_previousLogger = globalLogger();
        setGlobalLogger(m_logger);
        make({});
    }

    void TearDown() override
    {
        // The current outputter is cleared before the logger is restored, so no later log line
        // reaches an outputter the fixture is about to drop.
        setCurrentOutputter(nullptr);
        setGlobalLogger(m_previousLogger);
    }

    // The outputter and the CLI logger both read this one clock, so advancing it moves time for
    // both of them.
    std::shared_ptr<Testing::FakeSystemClock> m_clock = std::make_shared<Testing::FakeSystemClock>();
    std::shared_ptr<CLI::CLILogger> m_logger;
    std::shared_ptr<ILogger> m_previousLogger;
    ConfigurationRecord m_config;
    std::unique_ptr<ParsedOptions> m_options;
    std::shared_ptr<HumanReadableOutputter> m_outputter;
};

TEST_F(HumanReadableTest, ProgressLineShowsSpeedBarAndFlooredPercent)
{
    struct Case {
        double progress;
        const char* percent;
        int bars;
    };
    // The percent is floored and padded to two columns, and the bar holds progress times 20 '='
    // signs, also floored. For example, 0.999 gives "99" and 19.98 floored to 19 bars, and 0.04
    // gives " 4" and 0 bars.
    const Case cases[] = {
        {0.999, "99", 19}, {0.04, " 4", 0}, {0.5, "50", 10}, {1.0, "100", 20}, {0.0, " 0", 0}};
    for (const Case& c : cases) {
        // Each case moves the clock 200 ms forward, which is past the 100 ms pacing, so every
        // reading in the loop draws.
        m_clock->advanceMicros(200'000);
        const Console console =
            capture([&] { m_outputter->onProgress(speedReading(StageType::Upload, c.progress)); });
        // After the '=' signs comes one spinner character out of "-\|/", then blanks fill the bar
        // up to its closing bracket.
        const std::regex expected("\r      Upload:   100.00 Mbps \\[={" + std::to_string(c.bars) +
                                  "}[-\\\\|/] *\\] " + c.percent + "%  ");
        EXPECT_TRUE(std::regex_match(console.out, expected)) << c.progress << ": [" << console.out << "]";
        const std::size_t barWidth = console.out.find(']') - console.out.find('[') - 1;
        // The bar is 20 columns wide, except at 100%: there the 20 '=' signs plus the spinner make
        // it 21.
        EXPECT_EQ(barWidth, std::max<std::size_t>(20, static_cast<std::size_t>(c.bars) + 1)) << c.progress;
        EXPECT_EQ(console.err, "");
    }
}

TEST_F(HumanReadableTest, ProgressIsDrawnAtMostEveryHundredMilliseconds)
{
    // Returns whether the reading wrote anything to stdout after the clock moves by the given
    // number of microseconds.
    auto draws = [&](std::int64_t advanceMicros) {
        m_clock->advanceMicros(advanceMicros);
        return !capture([&] { m_outputter->onProgress(speedReading(StageType::Download, 0.5)); }).out.empty();
    };
    EXPECT_TRUE(draws(0));  // the first reading always draws
    EXPECT_FALSE(draws(50'000));
    // The clock is now 100 ms past the first draw. The next reading draws only once strictly more
    // than 100 ms have passed.
    EXPECT_FALSE(draws(50'000));  // exactly 100 ms after the draw
    EXPECT_TRUE(draws(1));
    // Other stages draw nothing.
    m_clock->advanceMicros(500'000);
    EXPECT_EQ(capture([&] { m_outputter->onProgress(speedReading(StageType::Latency, 0.5)); }).out, "");
}

TEST_F(HumanReadableTest, WithoutProgressOnlyResultsAndLogLinesPrint)
{
    // With progress turned off, the 0.5 reading below prints nothing.
    make({}, false);
    Reading reading = speedReading(StageType::Download, 1.0);
    reading.m_latency = latencyStats(30.5, 2.0, 25.0, 40.0);
    const Console console = capture([&] {
        m_outputter->onProgress(speedReading(StageType::Download, 0.5));
        m_outputter->onStageCompleted(reading);
        m_outputter->log(LogLevel::Warning, "", "", 0, "late reply");
    });
    // The result line begins with a carriage return and is padded with 50 blanks. Below it, the
    // stage's loaded latency statistics get their own line, aligned under the speed.
    EXPECT_EQ(console.out, "\r    Download:   100.00 Mbps (data used: 12.5 MB) " + std::string(50, ' ') +
                               "\n" +
                               "                 30.50 ms   (jitter: 2.00ms, low: 25.00ms, high: 40.00ms)\n");
    // A warning goes to stderr with a bracketed level prefix, and nothing is added to stdout.
    EXPECT_EQ(console.err, "[warning] late reply\n");
}

TEST_F(HumanReadableTest, ResultLineCountsTheAdditionalServersOfItsStage)
{
    struct Case {
        int servers;
        std::string note;
    };
    // One server adds no note. Above one, the note counts only the servers beyond the first, so 3
    // servers read "additional servers: 2".
    const Case cases[] = {{1, ""}, {2, ", additional server: 1"}, {3, ", additional servers: 2"}};
    for (const Case& c : cases) {
        make({});
        Reading progress = speedReading(StageType::Download, 0.5);
        progress.m_servers = servers(c.servers);
        const Console console = capture([&] {
            m_outputter->onProgress(progress);
            // The completion carries no list: the stage's list stays.
            m_outputter->onStageCompleted(speedReading(StageType::Download, 1.0));
        });
        const std::string finalLine =
            "\r    Download:   100.00 Mbps (data used: 12.5 MB" + c.note + ") " + std::string(50, ' ') + "\n";
        // This guards the substr below, which would throw if the output were shorter than the
        // expected line.
        ASSERT_GE(console.out.size(), finalLine.size());
        EXPECT_EQ(console.out.substr(console.out.size() - finalLine.size()), finalLine) << c.servers;
        // The progress line puts the same count after the percent, for example " - 2 additional
        // servers" for 3 servers. The "\r" searched for after it is where the completion line
        // begins.
        const std::string progressNote =
            c.servers == 1
                ? ""
                : " - " + std::to_string(c.servers - 1) + " additional server" + (c.servers > 2 ? "s" : "");
        EXPECT_NE(console.out.find("50%  " + progressNote + "\r"), std::string::npos) << console.out;
    }
    // The download's list is gone when the upload starts counting.
    make({});
    Reading download = speedReading(StageType::Download, 0.5);
    download.m_servers = servers(3);
    capture([&] {
        m_outputter->onProgress(download);
        m_outputter->onStageCompleted(speedReading(StageType::Download, 1.0));
    });
    const Console upload =
        capture([&] { m_outputter->onStageCompleted(speedReading(StageType::Upload, 1.0)); });
    EXPECT_EQ(upload.out,
              "\r      Upload:   100.00 Mbps (data used: 12.5 MB) " + std::string(50, ' ') + "\n");
}

TEST_F(HumanReadableTest, LatencyLinesAlignByUnitSystem)
{
    Reading latency;
    latency.m_stageType = static_cast<std::int32_t>(StageType::Latency);
    latency.m_latency = latencyStats(12.25, 0.5, 10.75, 20.5);
    // Under Mbps the value sits one column further right than under Mibps, and Mibps pads the
    // jitter to five columns, so 0.50 reads " 0.50".
    make({"--unit=Mbps"});
    EXPECT_EQ(capture([&] { m_outputter->onStageCompleted(latency); }).out,
              "Idle Latency:    12.25 ms   (jitter: 0.50ms, low: 10.75ms, high: 20.50ms)\n");
    make({"--unit=Mibps"});
    EXPECT_EQ(capture([&] { m_outputter->onStageCompleted(latency); }).out,
              "Idle Latency:   12.25 ms   (jitter:  0.50ms, low: 10.75ms, high: 20.50ms)\n");
    // Statistics that are not valid print nothing.
    latency.m_latency.valid = false;
    EXPECT_EQ(capture([&] { m_outputter->onStageCompleted(latency); }).out, "");
}

TEST_F(HumanReadableTest, ProgressLineCarriesThePreviousReadingsLoadedLatency)
{
    Reading first = speedReading(StageType::Download, 0.3);
    first.m_latency = latencyStats(42.125, 1, 40, 45);
    // The first reading always draws. Its latency statistics are remembered for the next draw.
    capture([&] { m_outputter->onProgress(first); });
    m_clock->advanceMicros(200'000);
    // This reading has no latency of its own, so the line shows the remembered 42.125 ms with two
    // decimals, as 42.12.
    const Console console = capture([&] { m_outputter->onProgress(speedReading(StageType::Download, 0.4)); });
    EXPECT_NE(console.out.find("40%   - latency: 42.12 ms    "), std::string::npos) << console.out;
}

TEST_F(HumanReadableTest, FinalLinesShowPacketLossAndTheShareUrlWhenSaved)
{
    struct Case {
        double lossPercent;
        bool shareUrlEnabled;
        bool saved;
        std::string expected;
    };
    // A negative loss prints "Not available.", and 2.5 is right-aligned as "    2.5%". The URL
    // line needs both the share setting and a saved result.
    const Case cases[] = {
        {2.5, true, true, " Packet Loss:     2.5%\n  Result URL: https://results.test/r/abc\n"},
        {-1.0, true, true, " Packet Loss: Not available.\n  Result URL: https://results.test/r/abc\n"},
        {0.0, true, false, " Packet Loss:     0.0%\n"},
        {0.0, false, true, " Packet Loss:     0.0%\n"},
    };
    for (const Case& c : cases) {
        // Set before make, so the new outputter is built over the changed config.
        m_config.shareUrlEnabled = c.shareUrlEnabled;
        make({});
        if (c.saved) {
            m_outputter->onResultSaved("abc", "https://results.test/r/abc");
        }
        Result::TestResult result;
        result.packetLoss.lossPercent = c.lossPercent;
        EXPECT_EQ(capture([&] { m_outputter->onTestCompleted(result); }).out, c.expected);
    }
}

TEST_F(HumanReadableTest, LogLineClearsTheProgressLineAndRedrawsItWhenDue)
{
    capture([&] { m_outputter->onProgress(speedReading(StageType::Download, 0.5)); });
    // This is what clears a plain progress line: a carriage return, 60 blanks, and a carriage
    // return back to the start.
    const std::string clear = "\r" + std::string(60, ' ') + "\r";

    // Only 50 ms have passed since the draw, so the log line clears the progress line but the
    // outputter does not draw it again.
    m_clock->advanceMicros(50'000);
    Console console = capture([&] { m_outputter->log(LogLevel::Warning, "", "", 0, "first"); });
    EXPECT_EQ(console.out, clear);  // too soon to redraw
    EXPECT_EQ(console.err, "[warning] first\n");

    // The line stays cleared until the next draw: a second log line does not clear again.
    console = capture([&] { m_outputter->log(LogLevel::Error, "", "", 0, "second"); });
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "[error] second\n");

    m_clock->advanceMicros(200'000);
    capture([&] { m_outputter->onProgress(speedReading(StageType::Download, 0.6)); });
    m_clock->advanceMicros(200'000);
    // The progress line is due to draw again here, so after the log line it is redrawn with the
    // remembered 60% reading. Debug lines go to stdout, which is why stderr stays empty.
    console = capture([&] { m_outputter->log(LogLevel::Debug, "", "", 0, "third"); });
    EXPECT_EQ(console.out.rfind(clear + "[debug] third\n\r    Download:", 0), 0u) << console.out;
    EXPECT_NE(console.out.find("60%"), std::string::npos);
    EXPECT_EQ(console.err, "");
}

TEST_F(HumanReadableTest, ErrorPrintsTheFailedStageThenTheMessage)
{
    // No reading has arrived yet, so there is no stage to mark and only the message prints.
    Console console = capture([&] { m_outputter->onError("Connection refused"); });
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "[error] Connection refused\n");

    capture([&] { m_outputter->onProgress(speedReading(StageType::Upload, 0.5)); });
    console = capture([&] { m_outputter->onError("Write failed"); });
    // "      Upload: FAILED" fills 20 columns, and the blanks after it bring the line to 64.
    EXPECT_EQ(console.out, "\r      Upload: FAILED " + std::string(43, ' ') + "\n");
    EXPECT_EQ(console.err, "[error] Write failed\n");
}

TEST_F(HumanReadableTest, StageErrorNamesTheStageThatFailedNotTheLastThatReported)
{
    // The download fails before its first progress report: the last reading is the idle latency's.
    capture([&] { m_outputter->onStageCompleted(speedReading(StageType::Latency, 1.0)); });
    Console console = capture([&] {
        // The failed stage passed here takes the place of the latency reading that came last.
        m_outputter->onStageError(static_cast<std::int32_t>(StageType::Download), "Connection refused");
    });
    EXPECT_EQ(console.out, "\r    Download: FAILED " + std::string(43, ' ') + "\n");
    EXPECT_EQ(console.err, "[error] Connection refused\n");

    // A type that names no stage: the last reading's stage, as onError has it.
    console = capture([&] { m_outputter->onStageError(0, "Gone"); });
    EXPECT_EQ(console.out, "\r     Latency: FAILED " + std::string(43, ' ') + "\n");
}

TEST_F(HumanReadableTest, ALatencyErrorBeforeAnyReadingPrintsOnlyTheMessage)
{
    // The latency stage draws nothing until it completes: failing without a reading, it has no
    // line to mark as failed. A transfer's failure line stands even before its first progress.
    struct Case {
        StageType type;
        std::string out;
    };
    const std::vector<Case> cases = {
        {StageType::Latency, ""},
        {StageType::None, ""},
        {StageType::Download, "\r    Download: FAILED " + std::string(43, ' ') + "\n"},
        {StageType::Upload, "\r      Upload: FAILED " + std::string(43, ' ') + "\n"},
    };
    for (const Case& c : cases) {
        // The trace names the case's stage number in any failure message.
        SCOPED_TRACE(static_cast<int>(c.type));
        make({});
        const Console console = capture(
            [&] { m_outputter->onStageError(static_cast<std::int32_t>(c.type), "Connection refused"); });
        EXPECT_EQ(console.out, c.out);
        EXPECT_EQ(console.err, "[error] Connection refused\n");
    }
}

TEST_F(HumanReadableTest, WipingWritesCoverTheWidestProgressLineDrawn)
{
    // With the loaded latency the progress line is wider than the 60 blanks of a plain clearing.
    Reading first = speedReading(StageType::Download, 0.3);
    first.m_latency = latencyStats(42.125, 1, 40, 45);
    capture([&] { m_outputter->onProgress(first); });
    m_clock->advanceMicros(200'000);
    const std::string drawn =
        capture([&] { m_outputter->onProgress(speedReading(StageType::Download, 0.4)); }).out;
    // The width counts every column after the leading carriage return.
    const std::size_t width = drawn.size() - 1;  // after the carriage return
    ASSERT_GT(width, 64u) << drawn;

    Console console = capture([&] { m_outputter->log(LogLevel::Warning, "", "", 0, "note"); });
    // The clearing covers exactly the width drawn, not the plain 60 blanks.
    EXPECT_EQ(console.out, "\r" + std::string(width, ' ') + "\r");
    console = capture([&] {
        m_outputter->onStageError(static_cast<std::int32_t>(StageType::Download), "Connection reset");
    });
    // The failure text keeps its 20 columns, and blanks pad it out to the widest line drawn.
    EXPECT_EQ(console.out, "\r    Download: FAILED" + std::string(width - 20, ' ') + "\n");

    // The result line reaches at least as far.
    make({});
    capture([&] { m_outputter->onProgress(first); });
    m_clock->advanceMicros(200'000);
    capture([&] { m_outputter->onProgress(speedReading(StageType::Download, 0.4)); });
    const std::string result =
        capture([&] { m_outputter->onStageCompleted(speedReading(StageType::Download, 1.0)); }).out;
    // The newline comes at or after the drawn width plus one column for the leading carriage
    // return.
    EXPECT_GE(result.find('\n'), width + 1) << result;
}

// A line wider than the terminal wraps, and the carriage return of the next draw goes back only to
// its last row: every row above is left behind, one per redraw. The width is asked at each draw.
TEST_F(HumanReadableTest, LinesDrawnInPlaceNeverPassTheTerminalsEdge)
{
    Reading withLatency = speedReading(StageType::Download, 0.3);
    withLatency.m_latency = latencyStats(42.125, 1, 40, 45);
    struct Drawn {
        std::string progress;
        std::string clearing;
        std::string failure;
        std::string result;
    };
    // Each call starts a fresh outputter whose terminal is the given number of columns, then
    // records four outputs: a loaded-latency progress draw, the clearing done by a log line, a
    // download failure, and an upload result. The clock moves 200 ms before each draw so both
    // draws happen.
    auto drawAt = [&](std::size_t columns) {
        make({});
        m_outputter->setTerminalColumns([columns] { return columns; });
        Drawn drawn;
        m_clock->advanceMicros(200'000);
        capture([&] { m_outputter->onProgress(withLatency); });
        m_clock->advanceMicros(200'000);
        drawn.progress =
            capture([&] { m_outputter->onProgress(speedReading(StageType::Download, 0.4)); }).out;
        drawn.clearing = capture([&] { m_outputter->log(LogLevel::Warning, "", "", 0, "note"); }).out;
        drawn.failure =
            capture([&] {
                m_outputter->onStageError(static_cast<std::int32_t>(StageType::Download), "reset");
            }).out;
        drawn.result =
            capture([&] { m_outputter->onStageCompleted(speedReading(StageType::Upload, 1.0)); }).out;
        return drawn;
    };
    // Off a terminal (0) nothing is cut: the reference.
    const Drawn whole = drawAt(0);
    const std::size_t progressWidth = whole.progress.size() - 1;
    ASSERT_GT(progressWidth, 70u) << whole.progress;
    const std::string resultText = "      Upload:   100.00 Mbps (data used: 12.5 MB)";
    ASSERT_EQ(whole.result.rfind("\r" + resultText, 0), 0u) << whole.result;

    struct Case {
        std::size_t columns;
        std::size_t progress;  // columns of the progress line and of the clearing
        std::size_t failure;   // columns of the failure line, blanks included
        std::size_t result;    // columns of the result line, blanks included
    };
    // Progress lines and clearings are cut at the terminal width. Failure and result texts are
    // never cut, and only the blanks that pad them are limited. At 40 columns, for example, the
    // 48-column result text prints whole with no blanks after it.
    const Case cases[] = {
        {200, progressWidth, progressWidth, whole.result.size() - 2},
        {progressWidth, progressWidth, progressWidth, progressWidth},
        {40, 40, 40, resultText.size()},
        // Narrower than the failure text: it stays whole, with no blank after it.
        {16, 16, 20, resultText.size()},
    };
    // The spinner turns at each draw.
    auto stopSpinner = [](std::string line) {
        // This masks the spinner character so that only the layout is compared. If a cut line has
        // no '[', find returns npos, npos + 1 wraps to 0, and the first character is masked in
        // both lines alike.
        const std::size_t spinner = line.find_first_not_of('=', line.find('[') + 1);
        if (spinner < line.size()) {
            line[spinner] = '*';
        }
        return line;
    };
    for (const Case& c : cases) {
        const Drawn drawn = drawAt(c.columns);
        EXPECT_EQ(stopSpinner(drawn.progress), stopSpinner(whole.progress.substr(0, c.progress + 1)))
            << c.columns;
        EXPECT_EQ(drawn.clearing, "\r" + std::string(c.progress, ' ') + "\r") << c.columns;
        EXPECT_EQ(drawn.failure, "\r    Download: FAILED" + std::string(c.failure - 20, ' ') + "\n")
            << c.columns;
        EXPECT_EQ(drawn.result, whole.result.substr(0, c.result + 1) + "\n") << c.columns;
    }

    // A terminal made narrower after a wide draw: the clearing covers only what fits now.
    std::size_t columns = 200;
    make({});
    m_outputter->setTerminalColumns([&columns] { return columns; });
    m_clock->advanceMicros(200'000);
    capture([&] { m_outputter->onProgress(withLatency); });
    // The column count is read again at each write, so after the terminal narrows, the clearing
    // stops at 30 columns even though 200 were drawn.
    columns = 30;
    EXPECT_EQ(capture([&] { m_outputter->log(LogLevel::Warning, "", "", 0, "note"); }).out,
              "\r" + std::string(30, ' ') + "\r");
    m_clock->advanceMicros(200'000);
    // The redraw is cut to 30 columns, and the leading carriage return makes 31 characters.
    EXPECT_EQ(capture([&] { m_outputter->onProgress(withLatency); }).out.size(), 31u);
}

TEST_F(HumanReadableTest, ServerAndSelectionLines)
{
    Server server(7, "", "127.0.0.1:8080", 8080);
    server.sponsor = "Sponsor";
    server.name = "Name";
    // The server line shows the sponsor, the name and the id. The ISP line shows the text passed
    // as the last argument.
    EXPECT_EQ(capture([&] { m_outputter->onServerSelected(server, nullptr, "Home ISP"); }).out,
              "      Server: Sponsor - Name (id: 7)\n         ISP: Home ISP\n");

    // One candidate takes 12,250 microseconds, which is shown as 12.25 ms, another reports 0, and
    // a third fails. The call that reports 0 adds no line.
    auto selection = [&] {
        return capture([&] {
                   m_outputter->onSelectionStart(2);
                   m_outputter->onSelectionHostEnd(server, 12'250);
                   m_outputter->onSelectionHostEnd(server, 0);
                   m_outputter->onSelectionHostFail(server, Error(18, "refused"));
               })
            .out;
    };
    // Without the selection-details option, none of these calls prints anything.
    EXPECT_EQ(selection(), "");
    make({"--selection-details"});
    EXPECT_EQ(
        selection(),
        "Selecting server:\n          7:  12.25 ms; Sponsor - Name\n          7: Failed; Sponsor - Name\n");
}

TEST_F(HumanReadableTest, LogLinesAndProgressFromTwoThreadsNeverShareALine)
{
    constexpr int kLines = 200;
    const Console console = capture([&] {
        // Every step moves the clock 150 ms, which is past the 100 ms pacing, so each of the 200
        // readings draws while the other thread is writing log lines.
        std::thread tick([&] {
            for (int i = 0; i < kLines; ++i) {
                m_clock->advanceMicros(150'000);
                m_outputter->onProgress(speedReading(StageType::Download, i / double(kLines)));
            }
        });
        std::thread logging([&] {
            for (int i = 0; i < kLines; ++i) {
                m_outputter->log(LogLevel::Debug, "", "", 0, "line " + std::to_string(i));
            }
        });
        tick.join();
        logging.join();
    });
    int found = 0;
    for (std::size_t at = console.out.find("[debug] "); at != std::string::npos;
         at = console.out.find("[debug] ", at + 1)) {
        ++found;
        // A log line has to start output or follow a carriage return or a newline. Any other
        // character before it means the log line was appended to a progress line.
        ASSERT_TRUE(at == 0 || console.out[at - 1] == '\r' || console.out[at - 1] == '\n')
            << "a log line continues a progress line: " << console.out.substr(at > 40 ? at - 40 : 0, 80);
        const std::size_t end = console.out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        // Each log line has to run whole up to its newline, with no progress text written into it.
        EXPECT_TRUE(std::regex_match(console.out.substr(at, end - at), std::regex(R"(\[debug\] line \d+)")));
    }
    EXPECT_EQ(found, kLines);
}

}  // namespace
}  // namespace Tavro::Linkgauge
