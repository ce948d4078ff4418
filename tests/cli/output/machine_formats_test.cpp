/*
 * Checks the machine-readable formats end to end: the factory chooses an outputter class, and for
 * JSON a mode, from the format and progress options, and each outputter is then fed a scripted run
 * whose captured text is read back by external tools. MachineFormatsTest::make builds an outputter
 * through makeOutputter with the fixture's ConfigurationRecord, and run gives it the test clock
 * and drives it through one fixed sequence of events. The CSV and JSON checks shell out through
 * runTool, so python3 with its csv module and jq must be installed; a non-zero exit fails the test
 * with a note naming the tool.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/output/CSVTSVOutputter.h"
#include "cli/output/JSONOutputter.h"
#include "cli/output/NanoOutputter.h"
#include "cli/output/OutputterFactory.h"
#include "cli/output/OutputterTestSupport.h"
#include "cli/service/ConfigurationRecord.h"
#include "config/InterfaceInfo.h"
#include "result/TestResult.h"

// The machine formats as the factory makes them, read back by the tools people pipe them into:
// jq for the JSON formats, Python's csv module for CSV and TSV.
namespace Tavro::Linkgauge {
namespace {

using namespace ::Linkgauge::CliTest;

// A server name with a comma, quotes and a tab; an ISP and a result id that read like other types.
const std::string kSponsor = "Acme, \"Fast\"\tNet";
const std::string kName = "Spring \"North\", field";
const std::string kIsp = "ISP \"1\" / \\ 2";
const std::string kResultId = "12345";

// Wraps text in single quotes for a POSIX shell, where nothing inside is expanded; an embedded
// quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

class MachineFormatsTest : public OutputterTest {
protected:
    // The address of m_config goes to the factory, and run sets shareUrlEnabled on it only after
    // the outputter has been built.
    std::shared_ptr<IEventListener> make(std::vector<std::string> arguments)
    {
        return makeOutputter(parse(std::move(arguments)), "human-readable", &m_config);
    }

    // A whole run with three download servers, loaded latency and packet loss, paced so that
    // progress records appear where the format prints them.
    Console run(IEventListener& outputter)
    {
        // Only PersistingOutputter and NanoOutputter are handed the test clock, so pace() steers
        // the timing of progress records only for these two kinds.
        if (auto persisting = dynamic_cast<PersistingOutputter*>(&outputter)) {
            persisting->setClock(m_clock);
        } else if (auto legacy = dynamic_cast<NanoOutputter*>(&outputter)) {
            legacy->setClock(m_clock);
        }
        // Set so the result carries the share URL that CSV column 9 and the jq .result.url check
        // expect.
        m_config.shareUrlEnabled = true;
        Server selected = server(7, kSponsor, kName);
        // The selected server plus two others; the jq check expects download.servers to hold 3
        // entries.
        const std::vector<Server> three = {selected, server(8, "B", "b"), server(9, "C", "c")};
        return capture([&] {
            outputter.setResultId("ABC");
            outputter.onServerSelected(selected, nullptr, kIsp);
            InterfaceInfo facts;
            facts.internalIp = "192.0.2.10";
            facts.name = "eth0";
            facts.macAddr = "AA:BB:CC:DD:EE:FF";
            facts.externalIp = "203.0.113.5";
            outputter.onTestStart("127.0.0.1", facts);
            outputter.onStageCompleted(latencyReading(12'000, 1'500, latencyStats(12.345, 1.5, 10.25, 20)));
            for (StageType type : {StageType::Download, StageType::Upload}) {
                for (int step = 1; step <= 3; ++step) {
                    // Advances the test clock 150 ms before each progress record.
                    pace(150'000);
                    Reading progress =
                        transferReading(type, step / 4.0, step * 1'000'000, 8'000'000, step * 250'000);
                    progress.m_servers = three;
                    outputter.onProgress(progress);
                }
                // 125,000,000 bytes over 10 s at 12,500,000 bytes per second, the bandwidth the
                // unit and CSV tests search for.
                Reading done = transferReading(type, 1.0, 125'000'000, 12'500'000, 10'000'000);
                done.m_servers = three;
                done.m_latency = latencyStats(30.5, 2.25, 25, 40);
                outputter.onStageCompleted(done);
            }
            // The comma and query in the URL check that CSV quoting keeps it as one field.
            outputter.onResultSaved(kResultId, "https://share.test/r/12345?a=1,b=2");
            Result::TestResult result;
            // Expected back as 0.25 in CSV column 4 and as .packetLoss in the JSON result.
            result.packetLoss.lossPercent = 0.25;
            outputter.onTestCompleted(result);
        });
    }

    ConfigurationRecord m_config;
};

TEST_F(MachineFormatsTest, FactoryMakesEachFormatsOutputter)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* kind;
        JsonOutputMode mode;
    };
    // Plain json gives a single Document unless --progress=yes switches it to Lines; json-pretty
    // stays Pretty even with progress. The mode member is left empty for the non-JSON formats and
    // not checked for them.
    const Case cases[] = {
        {{"--format=csv"}, "csv", {}},
        {{"--format=tsv"}, "tsv", {}},
        {{"--format=legacy"}, "legacy", {}},
        {{"--format=json"}, "json", JsonOutputMode::Document},
        {{"--format=json", "--progress=no"}, "json", JsonOutputMode::Document},
        {{"--format=json", "--progress=yes"}, "json", JsonOutputMode::Lines},
        {{"--format=jsonl"}, "json", JsonOutputMode::Lines},
        {{"--format=json-pretty", "--progress=yes"}, "json", JsonOutputMode::Pretty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::shared_ptr<IEventListener> outputter = make(c.arguments);
        EXPECT_EQ(currentOutputter(), outputter);
        // None of the machine formats asks for smoothed progress.
        EXPECT_FALSE(outputter->wantsSmoothedProgress());
        const std::string kind = c.kind;
        if (kind == "json") {
            auto json = std::dynamic_pointer_cast<JSONOutputter>(outputter);
            ASSERT_NE(json, nullptr);
            EXPECT_EQ(json->mode(), c.mode);
        } else if (kind == "legacy") {
            EXPECT_NE(std::dynamic_pointer_cast<NanoOutputter>(outputter), nullptr);
        } else {
            auto table = std::dynamic_pointer_cast<CSVTSVOutputter>(outputter);
            ASSERT_NE(table, nullptr);
            // CSV quotes every field, while TSV joins fields with a tab and adds no quotes.
            EXPECT_EQ(table->row({"a", "b"}), kind == "tsv" ? "a\tb\n" : "\"a\",\"b\"\n");
        }
    }

    // "legacy" prints progress lines only with "--progress=yes".
    for (const char* progress : {"--progress=no", "--progress=yes"}) {
        std::shared_ptr<IEventListener> legacy = make({"--format=legacy", progress});
        const std::string out =
            capture([&] {
                legacy->onProgress(transferReading(StageType::Download, 0.5, 10, 80, 1'000));
            }).out;
        // The line reads stage:percent:bandwidth:bytes, so progress 0.5, 10 bytes and 80 bytes per
        // second give Download:50%:80:10.
        EXPECT_EQ(out, std::string(progress) == "--progress=yes" ? "Download:50%:80:10\n" : "") << progress;
    }
}

TEST_F(MachineFormatsTest, UnitAndPrecisionLeaveMachineOutputInBytes)
{
    for (const char* format : {"csv", "tsv", "json", "jsonl", "json-pretty", "legacy"}) {
        SCOPED_TRACE(format);
        const std::string name = std::string("--format=") + format;
        const std::string plain = run(*make({name, "--output-header"})).out;
        // Bytes per second; the legacy form's kilobits per second.
        EXPECT_NE(plain.find(std::string(format) == "legacy" ? "download: 100000\n" : "12500000"),
                  std::string::npos)
            << plain;
        // Each set of unit and precision options, including -B and a precision of 0, must
        // reproduce the plain output byte for byte.
        for (const std::vector<std::string>& unit : {std::vector<std::string>{"--unit=kB/s", "--precision=8"},
                                                     {"-B", "--precision=0"},
                                                     {"--unit=Gibps"}}) {
            std::vector<std::string> arguments = {name, "--output-header"};
            arguments.insert(arguments.end(), unit.begin(), unit.end());
            EXPECT_EQ(run(*make(arguments)).out, plain) << unit.front();
        }
    }
}

TEST_F(MachineFormatsTest, PythonCsvReadsEveryFieldBack)
{
    // stdin is decoded as UTF-8 with newline='' so the csv module sees line endings itself; the
    // rows come back as a JSON array of string arrays for nlohmann to parse.
    const std::string reader =
        "import csv, io, json, sys\n"
        "stream = io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline='')\n"
        "print(json.dumps(list(csv.reader(stream, delimiter='\\t' if sys.argv[1] == 'tsv' else ','))))\n";
    for (const std::string format : {"csv", "tsv"}) {
        SCOPED_TRACE(format);
        // servers=true covers the server list, which prints its header row without
        // --output-header.
        for (const bool servers : {false, true}) {
            const std::string out =
                servers ? capture([&] {
                              make({"--format=" + format})->onServerList({server(7, kSponsor, kName)});
                          }).out
                        : run(*make({"--format=" + format, "--output-header"})).out;
            const ToolRun parsed = runTool("python3 -c " + shellQuote(reader) + " " + format, out);
            ASSERT_EQ(parsed.status, 0) << "python3 with the csv module is needed: " << out;
            const auto rows = nlohmann::json::parse(parsed.out).get<std::vector<std::vector<std::string>>>();
            // Exactly a header row and one data row, of equal width.
            ASSERT_EQ(rows.size(), 2u) << out;
            EXPECT_EQ(rows[0].size(), rows[1].size());
            // TSV has no quoting: its tabs become blanks.
            const std::string sponsor = format == "tsv" ? "Acme, \"Fast\" Net" : kSponsor;
            if (servers) {
                EXPECT_EQ(rows[0], (std::vector<std::string>{"ID", "Name", "Location", "Country", "Host"}));
                EXPECT_EQ(rows[1], (std::vector<std::string>{"7", sponsor, kName, "Testland", "127.0.0.1"}));
                continue;
            }
            // Of the 21 columns, the checks cover the combined server name, the server id, packet
            // loss, download bandwidth in bytes per second, the share URL and column 10.
            ASSERT_EQ(rows[0].size(), 21u);
            EXPECT_EQ(rows[0][0], "server name");
            EXPECT_EQ(rows[1][0], sponsor + " - " + kName);
            EXPECT_EQ(rows[1][1], "7");
            EXPECT_EQ(rows[1][4], "0.25");
            EXPECT_EQ(rows[1][5], "12500000");
            EXPECT_EQ(rows[1][9], "https://share.test/r/12345?a=1,b=2");
            EXPECT_EQ(rows[1][10], "3");
        }
    }
}

TEST_F(MachineFormatsTest, JqReadsEveryRecordWithTheKeysAndTypesOfTheFormat)
{
    // The result record: every key with its type, and the texts exactly as they came.
    const std::string resultCheck =
        "def num: type == \"number\"; def str: type == \"string\";\n"
        "(.timestamp | str) and ([.ping.jitter, .ping.latency, .ping.low, .ping.high] | all(num))\n"
        "and ([.download, .upload] | all([.bandwidth, .bytes, .elapsed, .latency.iqm, .latency.low,\n"
        "      .latency.high, .latency.jitter] | all(num)))\n"
        "and (.download.servers | length == 3 and all((.id | num) and (.port | num) and (.host | str)))\n"
        "and (.packetLoss == 0.25) and (.isp == $isp)\n"
        "and (.interface | (.isVpn | type == \"boolean\") and ([.internalIp, .name, .macAddr, .externalIp] | "
        "all(str)))\n"
        "and (.server | .id == 7 and .name == $sponsor and .location == $name and (.port | num) and (.ip | "
        "str))\n"
        "and (.result | .id == $id and (.url | str) and .persisted == true)";
    // The awkward strings reach jq as --arg values, so they are compared against exactly these
    // constants; since --arg binds strings, .result.id == $id also checks that the id is the
    // string "12345" and not a number.
    const std::string arguments = " --arg isp " + shellQuote(kIsp) + " --arg sponsor " +
                                  shellQuote(kSponsor) + " --arg name " + shellQuote(kName) + " --arg id " +
                                  kResultId + " ";
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> types;  // of the records, in order
    };
    // testStart, then three progress records and one completed record for each of download and
    // upload, then result: ten records.
    const std::vector<std::string> stream = {"testStart", "download", "download", "download", "download",
                                             "upload",    "upload",   "upload",   "upload",   "result"};
    const Case cases[] = {
        {{"--format=json"}, {"result"}},
        {{"--format=json-pretty"}, {"result"}},
        {{"--format=jsonl"}, stream},
        {{"--format=json", "--progress=yes"}, stream},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        const std::string out = run(*make(c.options)).out;
        const bool pretty = c.options.front() == "--format=json-pretty";
        if (pretty) {
            // Pretty output spreads records over many lines, so it is not read line by line; only
            // the slurped query below checks it.
            EXPECT_GT(lines(out).size(), 30u);
        } else {
            // One record per line, each line JSON on its own.
            const ToolRun types = runTool("jq -R -c 'fromjson | .type'", out);
            ASSERT_EQ(types.status, 0) << "jq is needed: " << out;
            std::string expected;
            for (const std::string& type : c.types) {
                expected += "\"" + type + "\"\n";
            }
            EXPECT_EQ(types.out, expected);
            for (const std::string& line : lines(out)) {
                EXPECT_TRUE(nlohmann::json::accept(line)) << line;
            }
        }
        // -s gathers all records into one array for the query; -e sets the exit status from the
        // last output, so both the status and the printed true are checked.
        const ToolRun check = runTool(
            "jq -e -s" + arguments +
                shellQuote("map(select(.type == \"result\")) | length == 1 and (.[0] | " + resultCheck + ")"),
            out);
        EXPECT_EQ(check.status, 0) << check.out << out;
        EXPECT_EQ(check.out, "true\n");
    }
}

}  // namespace
}  // namespace Tavro::Linkgauge
