/*
 * Tests NanoOutputter, the legacy line form, built directly and not through the factory.
 * LegacyTest::make parses the options, binds the fixture's ConfigurationRecord, gives the
 * outputter the test clock and a progress flag, and registers it as the current outputter. The
 * cases cover the summary figures printed one per line, when transfer progress lines print and
 * what they show, how a maximum number of updates per stage spaces them over the test duration,
 * and the stderr form of errors and log lines. Elapsed times passed to transferReading are in
 * microseconds and match the clock advanced by pace.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/output/NanoOutputter.h"
#include "cli/output/OutputterTestSupport.h"
#include "cli/service/ConfigurationRecord.h"
#include "platform/errors/Error.h"
#include "result/TestResult.h"

namespace Tavro::Linkgauge {
namespace {

using namespace ::Linkgauge::CliTest;

class LegacyTest : public OutputterTest {
protected:
    std::shared_ptr<NanoOutputter> make(std::vector<std::string> arguments, bool showProgress)
    {
        auto outputter = std::make_shared<NanoOutputter>(&m_config, parse(std::move(arguments)));
        outputter->setClock(m_clock);
        // Stands in for the --progress option; when it is false, transfer updates go only to the
        // info log.
        outputter->setShowProgress(showProgress);
        setCurrentOutputter(outputter);
        return outputter;
    }

    ConfigurationRecord m_config;
};

TEST_F(LegacyTest, ARunPrintsOneLinePerFigure)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool shareUrlEnabled;
        double packetLoss;
        std::string expected;
    };
    // latencyReading(23'987, 1'234, …) prints as latency 23 and jitter 1.23; 12,500,000 and
    // 6,250,000 bytes per second print as 100000 and 50000 kilobits per second.
    const std::string figures =
        "serverid: 7\nisp: Example ISP\nlatency: 23\njitter: 1.23\ndownload: 100000\nupload: 50000\n";
    const Case cases[] = {
        {"share URL and packet loss",
         {},
         true,
         1.5,
         figures + "shareUrl: https://share.test/r/9\npacket loss: 1.50%\n"},
        {"neither", {}, false, -1.0, figures},
        {"selection details",
         {"--selection-details"},
         false,
         0.0,
         "Finding best server from 2 options:\nselection result: 1; A; a: 12.34 ms\n"
         "selection result: 2; B; b: selection failed\n" +
             figures + "packet loss: 0.00%\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_config.shareUrlEnabled = c.shareUrlEnabled;
        auto outputter = make(c.arguments, false);
        const Console console = capture([&] {
            outputter->onSelectionStart(2);
            outputter->onSelectionHostEnd(server(1, "A", "a"), 12'340);
            outputter->onSelectionHostFail(server(2, "B", "b"), Error(ErrorCode::ReadFailed, "timed out"));
            outputter->onSelectionEnd(server(1, "A", "a"), 12'340);
            outputter->onServerSelected(server(7, "Acme", "Springfield"), nullptr, "Example ISP");
            outputter->onStageCompleted(latencyReading(23'987, 1'234, latencyStats(23, 1, 20, 30)));
            outputter->onProgress(transferReading(StageType::Download, 0.5, 1'000, 10'000'000, 500'000));
            outputter->onStageCompleted(
                transferReading(StageType::Download, 1.0, 125'000'000, 12'500'000, 10'000'000));
            outputter->onStageCompleted(
                transferReading(StageType::Upload, 1.0, 62'500'000, 6'250'000, 10'000'000));
            outputter->onResultSaved("Result-9", "https://share.test/r/9");
            Result::TestResult result;
            result.packetLoss.lossPercent = c.packetLoss;
            outputter->onTestCompleted(result);
        });
        EXPECT_EQ(console.out, c.expected);
        EXPECT_EQ(console.err, "");
        // The legacy form reports the saved result itself; the base keeps nothing of it.
        EXPECT_FALSE(outputter->resultSaved());
    }
}

TEST_F(LegacyTest, TransferUpdatesPrintWhenBytesChangeOrGoToTheInfoLog)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool showProgress;
        std::string out;
        std::string err;
    };
    // Info-level lines reach stderr only with -v -v; without it they are filtered out, and only
    // the summary line reaches stdout.
    const std::string info = std::string(kLogTime) + " [info] ";
    // Bytes printed are those since the last printed update: 1,000,000, then 3,000,000 − 1,000,000
    // = 2,000,000, then 0 at stage end. With --delta-perf, the 2,000,000 bytes between elapsed 1.0
    // s and 1.5 s add 4000000 bytes per second and 0.50 seconds. Percent is cut, not rounded:
    // 0.305 prints as 30%.
    const Case cases[] = {
        {"progress",
         {},
         true,
         "Download:10%:8000000:1000000\nDownload:30%:9000000:2000000\nDownload:100%:12500000:0\ndownload: "
         "100000\n"
         "Upload:5%:1000000:500\n",
         ""},
        {"progress with deltas",
         {"--delta-perf"},
         true,
         "Download:10%:8000000:1000000:1000000:1.00\nDownload:30%:9000000:2000000:4000000:0.50\n"
         "Download:100%:12500000:0:0:0.50\ndownload: 100000\nUpload:5%:1000000:500:500:1.00\n",
         ""},
        {"info log",
         {"-v", "-v"},
         false,
         "download: 100000\n",
         info + "Download test: Received 1000000 bytes\t10% complete\t8000000 bytes/sec avg\n" + info +
             "Download test: Received 2000000 bytes\t30% complete\t9000000 bytes/sec avg\n" + info +
             "Download test: Received 0 bytes\t100% complete\t12500000 bytes/sec avg\n" + info +
             "Upload test: Received 500 bytes\t5% complete\t1000000 bytes/sec avg\n"},
        {"info log filtered out", {}, false, "download: 100000\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outputter = make(c.arguments, c.showProgress);
        const Console console = capture([&] {
            pace(1'000);
            outputter->onProgress(transferReading(StageType::Download, 0.1, 1'000'000, 8'000'000, 1'000'000));
            pace(1'000);
            // Unchanged bytes: nothing.
            outputter->onProgress(transferReading(StageType::Download, 0.2, 1'000'000, 8'000'000, 1'200'000));
            pace(1'000);
            outputter->onProgress(
                transferReading(StageType::Download, 0.305, 3'000'000, 9'000'000, 1'500'000));
            // The final reading prints even with unchanged bytes.
            outputter->onStageCompleted(
                transferReading(StageType::Download, 1.0, 3'000'000, 12'500'000, 2'000'000));
            pace(1'000);
            // Counted from 0 again in the next stage.
            outputter->onProgress(transferReading(StageType::Upload, 0.05, 500, 1'000'000, 1'000'000));
        });
        EXPECT_EQ(console.out, c.out);
        EXPECT_EQ(console.err, c.err);
    }
}

TEST_F(LegacyTest, UpdatesPerStageSpaceTheProgressLines)
{
    // Four updates over a 2-second test allow a line at most every 500 ms; readings arrive every
    // 300 ms, at 0.3 s to 1.8 s.
    auto outputter = make({}, true);
    outputter->setMaxTransferUpdates(4);
    outputter->setTestDuration(2);  // a line at most every 500 ms
    std::string printed;
    for (int i = 1; i <= 6; ++i) {
        pace(300'000);
        printed += capture([&] {
                       outputter->onProgress(
                           transferReading(StageType::Upload, i / 10.0, i * 1'000, 1'000, i * 300'000));
                   }).out;
    }
    // Printed at 0.3 s, 0.9 s and 1.5 s.
    EXPECT_EQ(printed, "Upload:10%:1000:1000\nUpload:30%:1000:2000\nUpload:50%:1000:2000\n");

    // Without updates per stage the duration changes nothing: every change prints.
    auto unpaced = make({}, true);
    unpaced->setTestDuration(2);
    // Readings only 1 µs apart still print, since no update limit was set.
    pace(1);
    capture([&] { unpaced->onProgress(transferReading(StageType::Upload, 0.1, 1'000, 1'000, 100'000)); });
    pace(1);
    EXPECT_EQ(capture([&] {
                  unpaced->onProgress(transferReading(StageType::Upload, 0.2, 2'000, 1'000, 200'000));
              }).out,
              "Upload:20%:1000:1000\n");
}

TEST_F(LegacyTest, FailuresAndLogLinesKeepTheConsoleForm)
{
    auto outputter = make({}, false);
    // Both the error and the direct warning go to stderr with the log time and level, and nothing
    // reaches stdout.
    const Console console = capture([&] {
        outputter->onError("Stage failed");
        outputter->log(LogLevel::Warning, "", "", 1, "direct warning");
    });
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err,
              std::string(kLogTime) + " [error] Stage failed\n" + kLogTime + " [warning] direct warning\n");
}

}  // namespace
}  // namespace Tavro::Linkgauge
