/*
 * Tests the CSV and TSV outputter by replaying a complete run with fixed readings and comparing
 * the printed text exactly. RunShape selects the optional parts of a run. make builds an outputter
 * on the fixture's fake clock and makes it current. run then issues the calls in the order the
 * application makes them, from result id and server selection through the stages to
 * onTestCompleted, which prints the row. Further tests cover quoting of separators, quotes and
 * line breaks, and the stream and form of error and log lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/output/CSVTSVOutputter.h"
#include "cli/output/OutputterTestSupport.h"
#include "cli/service/ConfigurationRecord.h"
#include "result/TestResult.h"

namespace Tavro::Linkgauge {
namespace {

using namespace ::Linkgauge::CliTest;

struct RunShape {
    bool loadedLatency = false;
    // A negative loss prints as "N/A" in the packet loss column, while 0.0 prints "0".
    double packetLoss = -1.0;
    bool shareUrlEnabled = false;
    bool saved = false;
    int downloadServers = 0;  // servers the final download reading carries; 0: no list
};

class CsvTsvTest : public OutputterTest {
protected:
    // Making the outputter current lets TAVRO_LOG lines reach it through the logger. The fixture's
    // TearDown clears it again.
    std::shared_ptr<CSVTSVOutputter> make(std::vector<std::string> arguments, bool tsv)
    {
        auto outputter = std::make_shared<CSVTSVOutputter>(&m_config, parse(std::move(arguments)), tsv);
        outputter->setClock(m_clock);
        setCurrentOutputter(outputter);
        return outputter;
    }

    // A whole run as the application reports it; returns what the outputter printed.
    Console run(CSVTSVOutputter& outputter, const RunShape& shape)
    {
        // This setting decides whether a saved result shows its URL or its id in the share url
        // column.
        m_config.shareUrlEnabled = shape.shareUrlEnabled;
        return capture([&] {
            outputter.setResultId("ABC-DEF");
            outputter.onServerSelected(server(7, "Acme", "Springfield"), nullptr, "Example ISP");
            outputter.onStageCompleted(
                latencyReading(12'000, 1'500, latencyStats(12.3456789, 1.5, 10.25, 20)));
            // The half-way progress reading does not change the row. Only completed stages count,
            // so the row shows 12500000, not 12000000.
            outputter.onProgress(
                transferReading(StageType::Download, 0.5, 60'000'000, 12'000'000, 5'000'000));
            Reading download = transferReading(StageType::Download, 1.0, 125'000'000, 12'500'000, 10'000'000);
            Reading upload = transferReading(StageType::Upload, 1.0, 62'500'000, 6'250'000, 10'000'000);
            if (shape.loadedLatency) {
                download.m_latency = latencyStats(30.5, 2.25, 25, 40);
                upload.m_latency = latencyStats(45.125, 3, 35, 60);
            }
            // Without a server list the count column shows 1; with three servers it shows 3.
            if (shape.downloadServers > 0) {
                download.m_servers.emplace();
                for (int i = 1; i <= shape.downloadServers; ++i) {
                    download.m_servers->push_back(server(i, "S", "N"));
                }
            }
            outputter.onStageCompleted(download);
            outputter.onStageCompleted(upload);
            if (shape.saved) {
                outputter.onResultSaved("Result-9", "https://share.test/r/9");
            }
            // The loss set on the result is what fills the packet loss column.
            Result::TestResult result;
            result.packetLoss.lossPercent = shape.packetLoss;
            outputter.onTestCompleted(result);
        });
    }

    ConfigurationRecord m_config;
};

// The expected values trace the formatting. Idle latency 12.3456789 prints as "12.3457". The id
// "ABC-DEF" prints lower-cased when nothing is saved. A save without share URL shows "Result-9",
// and a save with share URL shows the URL. With share URL enabled but no save, the field is empty.
// Loaded-latency columns appear only when the stages carry them, taking the header from 13 to 21
// columns.
TEST_F(CsvTsvTest, ResultRowsHoldTheColumnsInOrder)
{
    const std::string csvHeader21 =
        R"("server name","server id","idle latency","idle jitter","packet loss","download","upload",)"
        R"("download bytes","upload bytes","share url","download server count","download latency",)"
        R"("download latency jitter","download latency low","download latency high","upload latency",)"
        R"("upload latency jitter","upload latency low","upload latency high","idle latency low",)"
        R"("idle latency high")"
        "\n";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool tsv;
        RunShape shape;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"csv, one row, no packet loss, result id",
         {},
         false,
         {},
         R"("Acme - Springfield","7","12.3457","1.5","N/A","12500000","6250000","125000000","62500000",)"
         R"("abc-def","1","10.25","20")"
         "\n"},
        {"csv, header, loaded latency, packet loss, share url, three servers",
         {"--output-header"},
         false,
         {true, 1.5, true, true, 3},
         csvHeader21 +
             R"("Acme - Springfield","7","12.3457","1.5","1.5","12500000","6250000","125000000","62500000",)"
             R"("https://share.test/r/9","3","30.5","2.25","25","40","45.125","3","35","60","10.25","20")"
             "\n"},
        {"csv, saved without share URL: the service's id",
         {},
         false,
         {false, 0.0, false, true, 0},
         R"("Acme - Springfield","7","12.3457","1.5","0","12500000","6250000","125000000","62500000",)"
         R"("Result-9","1","10.25","20")"
         "\n"},
        {"tsv, header, share URL enabled but not saved",
         {"--output-header"},
         true,
         {false, -1.0, true, false, 0},
         "server name\tserver id\tidle latency\tidle jitter\tpacket loss\tdownload\tupload\tdownload bytes\t"
         "upload bytes\tshare url\tdownload server count\tidle latency low\tidle latency high\n"
         "Acme - "
         "Springfield\t7\t12.3457\t1.5\tN/A\t12500000\t6250000\t125000000\t62500000\t\t1\t10.25\t20\n"},
        // Machine formats print bytes with their own number form, whatever the unit options say.
        {"csv with a unit and a precision",
         {"--unit=MiB/s", "--precision=0"},
         false,
         {},
         R"("Acme - Springfield","7","12.3457","1.5","N/A","12500000","6250000","125000000","62500000",)"
         R"("abc-def","1","10.25","20")"
         "\n"},
    };
    // Each case gets a new outputter from make, so nothing printed or remembered by one case
    // affects the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto outputter = make(c.arguments, c.tsv);
        const Console console = run(*outputter, c.shape);
        EXPECT_EQ(console.out, c.expected);
        EXPECT_EQ(console.err, "");
    }
}

// In CSV every field is quoted and embedded quotes are doubled, while tab, CR and LF stay inside
// the quotes. In TSV nothing is quoted and each tab, CR and LF becomes a space, so
// "Tab\tTown\r\nNorth" becomes "Tab Town  North" with two spaces.
TEST_F(CsvTsvTest, TextsWithSeparatorsQuotesAndLineBreaksStayInTheirField)
{
    Server tricky = server(22, "Quote \"Co\", Ltd", "Tab\tTown\r\nNorth", "Land \"X\"");
    tricky.host = "h\"ost";
    struct Case {
        bool tsv;
        std::string expected;
    };
    const Case cases[] = {
        {false,
         "\"ID\",\"Name\",\"Location\",\"Country\",\"Host\"\n"
         "\"1\",\"Acme\",\"Springfield\",\"Testland\",\"127.0.0.1\"\n"
         "\"22\",\"Quote \"\"Co\"\", Ltd\",\"Tab\tTown\r\nNorth\",\"Land \"\"X\"\"\",\"h\"\"ost\"\n"},
        {true,
         "ID\tName\tLocation\tCountry\tHost\n"
         "1\tAcme\tSpringfield\tTestland\t127.0.0.1\n"
         "22\tQuote \"Co\", Ltd\tTab Town  North\tLand \"X\"\th\"ost\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tsv ? "tsv" : "csv");
        // The heading row comes without "--output-header" too.
        auto outputter = make({}, c.tsv);
        const Console console = capture([&] {
            outputter->onServerList({server(1, "Acme", "Springfield"), tricky});
        });
        EXPECT_EQ(console.out, c.expected);

        // The result row quotes the server name the same way.
        outputter->onServerSelected(tricky, nullptr, "ISP");
        // Only the text before the server id is compared. That is the server name column, which
        // joins sponsor and name with " - " and is encoded the same way as the list.
        const std::string row = capture([&] { outputter->onTestCompleted(Result::TestResult()); }).out;
        EXPECT_EQ(
            row.substr(0, row.find(c.tsv ? "\t22\t" : ",\"22\",")),
            c.tsv ? "Quote \"Co\", Ltd - Tab Town  North" : "\"Quote \"\"Co\"\", Ltd - Tab\tTown\r\nNorth\"");
    }
}

// An error is printed with the "Test failed to complete: " prefix. A direct log call is printed
// even though the TAVRO_LOG warning is filtered out. Both go to standard error with the console
// stamp and tag.
TEST_F(CsvTsvTest, FailureAndLogLinesGoToTheirStreamInConsoleForm)
{
    auto outputter = make({}, false);
    const Console console = capture([&] {
        outputter->onError("Connection refused");
        outputter->log(LogLevel::Warning, "", "", 1, "direct warning");
        // Admitted by the logger only with "-v".
        TAVRO_LOG(LogLevel::Warning, "filtered %s", "warning");
    });
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, std::string(kLogTime) + " [error] Test failed to complete: Connection refused\n" +
                               kLogTime + " [warning] direct warning\n");
}

}  // namespace
}  // namespace Tavro::Linkgauge
