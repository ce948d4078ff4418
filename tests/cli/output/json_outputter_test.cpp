/*
 * Checks the JSON outputter in its three modes: Document prints one result record at the end,
 * Pretty prints that same record indented, and Lines prints a record for each event as it arrives.
 * The run helper feeds one whole test in order (server choice, test start, ping, paced download
 * progress, stage completions, CPU use, a saved result, completion), and the modes are compared on
 * that shared sequence. The expected texts are built from spliced fragments, with numbers printed
 * to fixed decimals and fields in a fixed order. Other tests cover deltas, server lists, selection
 * details, odd input texts, figures that are not finite, and stage timestamps.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/output/JSONOutputter.h"
#include "cli/output/OutputterTestSupport.h"
#include "cli/service/ConfigurationRecord.h"
#include "config/InterfaceInfo.h"
#include "platform/errors/Error.h"
#include "platform/host/PerformanceQuery.h"
#include "result/TestResult.h"

namespace Tavro::Linkgauge {
namespace {

using namespace ::Linkgauge::CliTest;
using Json = nlohmann::ordered_json;

// Every record parses strictly; a text that is not JSON fails the test.
Json parseJson(const std::string& text)
{
    // A parse error is reported as a non-fatal failure and a null JSON value is returned, so the
    // test keeps going and shows every bad record.
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << error.what() << " in: " << text;
        return Json();
    }
}

// The default name is eth0. A test that passes "tun0" expects isVpn to be true in the result.
InterfaceInfo interfaceFacts(const std::string& name = "eth0")
{
    InterfaceInfo facts;
    facts.internalIp = "192.0.2.10";
    facts.name = name;
    facts.macAddr = "AA:BB:CC:DD:EE:FF";
    facts.externalIp = "203.0.113.5";
    return facts;
}

// The server object is left unclosed on purpose. kInterfaceJson appends the "ip" field, taken from
// onTestStart's address, and closes it there.
const std::string kServerJson =
    R"({"id":7,"host":"127.0.0.1","port":8080,"name":"Acme","location":"Springfield","country":"Testland")";
// These are bare fields with no braces, so they can be spliced into both the testStart record and
// the result record.
const std::string kInterfaceJson =
    R"("isp":"Example ISP","interface":{"internalIp":"192.0.2.10","name":"eth0","macAddr":"AA:BB:CC:DD:EE:FF",)"
    R"("isVpn":false,"externalIp":"203.0.113.5"},"server":)" +
    kServerJson + R"(,"ip":"127.0.0.1"})";
const std::string kResultRecord =
    R"({"type":"result","timestamp":"2024-03-01T12:34:56Z","ping":{"jitter":1.500,"latency":12.346,)"
    R"("low":10.250,"high":20.000},"download":{"bandwidth":12500000,"bytes":125000000,"elapsed":10000,)"
    R"("latency":{"iqm":30.500,"low":25.000,"high":40.000,"jitter":2.250}},"upload":{"bandwidth":6250000,)"
    R"("bytes":62500000,"elapsed":10000,"latency":{"iqm":45.125,"low":35.000,"high":60.000,"jitter":3.000}},)"
    R"("packetLoss":1.5,)" +
    kInterfaceJson + R"(,"result":{"id":"Result-9","url":"https://share.test/r/9","persisted":true}})";

class JsonTest : public OutputterTest {
protected:
    // The flavour is handed to the option parser together with the arguments. The returned
    // outputter has already been made current.
    std::shared_ptr<JSONOutputter> make(std::vector<std::string> arguments, JsonOutputMode mode,
                                        const char* flavour = "linkgauge")
    {
        auto outputter =
            std::make_shared<JSONOutputter>(&m_config, parse(std::move(arguments), flavour), mode);
        outputter->setClock(m_clock);
        setCurrentOutputter(outputter);
        return outputter;
    }

    // A whole run as the application and the engine report it.
    Console run(JSONOutputter& outputter)
    {
        // Sharing is turned on so that the result record carries the saved URL.
        m_config.shareUrlEnabled = true;
        return capture([&] {
            outputter.setResultId("ABC-DEF");
            outputter.onServerSelected(server(7, "Acme", "Springfield"), nullptr, "Example ISP");
            outputter.onTestStart("127.0.0.1", interfaceFacts());

            // In Lines mode this progress prints a ping record built from the last ping: 11,250
            // microseconds becomes "latency":11.250, and the jitter comes from the statistics.
            Reading ping = latencyReading(0, 0, latencyStats(11, 1, 10, 12));
            ping.m_progress = 0.5;
            ping.m_lastPingMicros = 11'250;
            outputter.onProgress(ping);
            // The ping stage's completion adds no line of its own in Lines mode. Its figures
            // appear only in the result record.
            outputter.onStageCompleted(
                latencyReading(12'000, 1'500, latencyStats(12.3456789, 1.5, 10.25, 20)));

            // Nothing new: equals the bytes of the last record (none yet, so 0).
            outputter.onProgress(transferReading(StageType::Download, 0.0, 0, 0, 0));
            pace(200'000);
            // Transfer readings are built from bytes, bandwidth and elapsed microseconds, and the
            // elapsed time is printed in milliseconds, so 1,000,000 shows as 1000.
            outputter.onProgress(transferReading(StageType::Download, 0.1, 1'000'000, 8'000'000, 1'000'000));
            pace(50'000);  // too soon after the last record
            outputter.onProgress(transferReading(StageType::Download, 0.2, 2'000'000, 8'500'000, 1'200'000));
            pace(100'000);
            // 150 ms after the last record, this one prints. The 1,333,000 microseconds elapsed
            // show as 1333.
            outputter.onProgress(transferReading(StageType::Download, 0.3, 3'000'000, 9'000'000, 1'333'000));
            Reading download = transferReading(StageType::Download, 1.0, 125'000'000, 12'500'000, 10'000'000);
            download.m_latency = latencyStats(30.5, 2.25, 25, 40);
            outputter.onStageCompleted(download);
            Reading upload = transferReading(StageType::Upload, 1.0, 62'500'000, 6'250'000, 10'000'000);
            upload.m_latency = latencyStats(45.125, 3, 35, 60);
            outputter.onStageCompleted(upload);

            // The CPU record repeats this timestamp text as given. Its key order differs from the
            // other records: type comes last.
            Performance::CpuUsage usage;
            usage.timestamp = "2024-03-01 12:34:56";
            usage.total.total = 12.5;
            usage.cores.push_back(usage.total);
            outputter.onCpuMetrics(usage);

            // This replaces the id set at the start of the run: the result record shows Result-9.
            outputter.onResultSaved("Result-9", "https://share.test/r/9");
            Result::TestResult result;
            result.packetLoss.lossPercent = 1.5;
            outputter.onTestCompleted(result);
        });
    }

    ConfigurationRecord m_config;
};

TEST_F(JsonTest, DocumentModePrintsOnlyTheResultRecordOnOneLine)
{
    auto outputter = make({}, JsonOutputMode::Document);
    const Console console = run(*outputter);
    // No line comes before the result record, and no line follows it.
    EXPECT_EQ(console.out, kResultRecord + "\n");
    EXPECT_EQ(console.err, "");
    parseJson(console.out);
}

TEST_F(JsonTest, PrettyModeIndentsTheSameDocument)
{
    auto outputter = make({}, JsonOutputMode::Pretty);
    const Console console = run(*outputter);
    // Both texts are parsed before the comparison, so only the values and key order are checked,
    // not the spacing.
    EXPECT_EQ(parseJson(console.out), parseJson(kResultRecord));
    const std::vector<std::string> text = lines(console.out);
    ASSERT_GT(text.size(), 10u);
    EXPECT_EQ(text.front(), "{");
    EXPECT_EQ(text[1], "    \"type\": \"result\",");
    // Indentation is four spaces per level, and fixed decimals such as 1.500 survive the indented
    // printing.
    EXPECT_EQ(text[4], "        \"jitter\": 1.500,");
    EXPECT_EQ(text.back(), "}");
}

TEST_F(JsonTest, LinesModePrintsARecordPerEventPacedByBytesAndTime)
{
    auto outputter = make({}, JsonOutputMode::Lines);
    const Console console = run(*outputter);
    const std::string head = R"({"type":")";
    const std::string time = R"(","timestamp":"2024-03-01T12:34:56Z")";
    // The expected lines are: the test start, one ping progress, two paced download progress
    // records plus the download completion, the upload completion, the CPU record, and the result.
    const std::vector<std::string> expected = {
        head + "testStart" + time + "," + kInterfaceJson + "}",
        head + "ping" + time + R"(,"ping":{"jitter":1.000,"latency":11.250,"progress":0.500}})",
        head + "download" + time +
            R"(,"download":{"bandwidth":8000000,"bytes":1000000,"elapsed":1000,"progress":0.100}})",
        head + "download" + time +
            R"(,"download":{"bandwidth":9000000,"bytes":3000000,"elapsed":1333,"progress":0.300}})",
        head + "download" + time +
            R"(,"download":{"bandwidth":12500000,"bytes":125000000,"elapsed":10000,"latency":{"iqm":30.500},)"
            R"("progress":1.000}})",
        head + "upload" + time +
            R"(,"upload":{"bandwidth":6250000,"bytes":62500000,"elapsed":10000,"latency":{"iqm":45.125},)"
            R"("progress":1.000}})",
        // Zero shares print as 0.
        R"({"timestamp":"2024-03-01 12:34:56","cpuUsage":{"total":{"total":12.5000,"user":0,"nice":0,)"
        R"("system":0,"idle":0,"iowait":0,"irq":0,"softirq":0,"other":0},"cores":[{"total":12.5000,"user":0,)"
        R"("nice":0,"system":0,"idle":0,"iowait":0,"irq":0,"softirq":0,"other":0}]},"type":"cpuUsage"})",
        kResultRecord,
    };
    const std::vector<std::string> printed = lines(console.out);
    EXPECT_EQ(printed, expected);
    for (const std::string& line : printed) {
        parseJson(line);
    }
}

TEST_F(JsonTest, DeltaFieldsFollowThePreviousRecordOfTheStage)
{
    auto outputter = make({"--delta-perf"}, JsonOutputMode::Lines);
    // Each reading is 200 ms after the last, so all three print. The third is printed because its
    // bytes changed, even though its bandwidth and elapsed time did not.
    std::vector<Reading> readings = {
        transferReading(StageType::Upload, 0.1, 1'000'000, 8'000'000, 1'000'000),
        transferReading(StageType::Upload, 0.3, 3'500'000, 9'000'000, 1'250'000),
        // No elapsed time since the previous record: no average.
        transferReading(StageType::Upload, 0.4, 4'000'000, 9'000'000, 1'250'000),
    };
    std::vector<Json> records;
    for (const Reading& reading : readings) {
        pace(200'000);
        const std::string out = capture([&] { outputter->onProgress(reading); }).out;
        records.push_back(parseJson(out)["upload"]);
    }
    ASSERT_EQ(records.size(), 3u);
    EXPECT_FALSE(records[0].contains("deltaBytes"));
    // 3,500,000 minus 1,000,000 is 2,500,000 bytes, and 1250 minus 1000 is 250 ms. 2,500,000 bytes
    // over 0.25 s gives an average of 10,000,000 bytes per second.
    EXPECT_EQ(records[1]["deltaBytes"], 2'500'000);
    EXPECT_EQ(records[1]["deltaTime"], 250);
    EXPECT_EQ(records[1]["avgBandwidth"], 10'000'000);
    EXPECT_EQ(records[2]["deltaBytes"], 500'000);
    // A delta time of zero has no average, because there is nothing to divide by.
    EXPECT_EQ(records[2]["deltaTime"], 0);
    EXPECT_FALSE(records[2].contains("avgBandwidth"));

    // A finished stage starts the deltas afresh, and its own record carries none.
    const std::string stage = capture([&] {
                                  outputter->onStageCompleted(transferReading(
                                      StageType::Upload, 1.0, 9'000'000, 9'000'000, 2'000'000));
                              }).out;
    EXPECT_FALSE(parseJson(stage)["upload"].contains("deltaBytes"));
    pace(200'000);
    const std::string next =
        capture([&] {
            outputter->onProgress(transferReading(StageType::Download, 0.1, 100, 1'000, 100'000));
        }).out;
    // This is the first record of the download stage, so there is no earlier record to take a
    // delta from.
    EXPECT_FALSE(parseJson(next)["download"].contains("deltaBytes"));
}

TEST_F(JsonTest, ServersOfATransferAreListedWhenThereIsMoreThanOne)
{
    auto outputter = make({}, JsonOutputMode::Lines);
    const std::vector<Server> three = {server(1, "A", "a"), server(2, "B", "b"), server(3, "C", "c")};
    Reading progress = transferReading(StageType::Download, 0.5, 1'000, 1'000, 1'000'000);
    progress.m_servers = three;
    Reading single = transferReading(StageType::Upload, 0.5, 2'000, 1'000, 1'000'000);
    single.m_servers = std::vector<Server>{server(1, "A", "a")};
    Reading finalDownload = transferReading(StageType::Download, 1.0, 5'000, 1'000, 5'000'000);
    finalDownload.m_servers = three;

    pace(200'000);
    const Json multi = parseJson(capture([&] { outputter->onProgress(progress); }).out);
    // Progress records list only the ids of the servers.
    EXPECT_EQ(multi["download"]["servers"], Json::parse(R"([{"id":1},{"id":2},{"id":3}])"));
    pace(200'000);
    EXPECT_FALSE(
        parseJson(capture([&] { outputter->onProgress(single); }).out)["upload"].contains("servers"));

    capture([&] { outputter->onStageCompleted(finalDownload); });
    // The result record lists each server of the completed download in full. The lone upload
    // server and the unfinished upload stage get no list.
    const Json result = parseJson(capture([&] { outputter->onTestCompleted(Result::TestResult()); }).out);
    ASSERT_EQ(result["download"]["servers"].size(), 3u);
    EXPECT_EQ(
        result["download"]["servers"][2],
        Json::parse(
            R"({"id":3,"host":"127.0.0.1","port":8080,"name":"C","location":"c","country":"Testland"})"));
    EXPECT_FALSE(result["upload"].contains("servers"));
    // Not measured: no packet loss, no connection facts, no latency objects; nothing saved.
    EXPECT_FALSE(result.contains("packetLoss"));
    EXPECT_FALSE(result.contains("interface"));
    EXPECT_FALSE(result["download"].contains("latency"));
    // Nothing was saved and no id was set, so the id is empty and persisted is false.
    EXPECT_EQ(result["result"], Json::parse(R"({"id":"","persisted":false})"));
}

TEST_F(JsonTest, SelectionDetailsRecordEveryCandidateOrTheManualChoice)
{
    Server first = server(1, "A", "a");
    Server second = server(2, "B", "b");
    struct Case {
        const char* name;
        std::function<void(JSONOutputter&)> events;
        std::string expected;
    };
    const std::string firstJson =
        R"({"id":1,"host":"127.0.0.1","port":8080,"name":"A","location":"a","country":"Testland"})";
    const std::string secondJson =
        R"({"id":2,"host":"127.0.0.1","port":8080,"name":"B","location":"b","country":"Testland"})";
    // With latencies, each candidate is listed in the order reported. 12,345 microseconds shows as
    // 12.345 ms, and a failure carries the error text and the second number given to Error as
    // errorCode. With no selection start and a zero latency, the record names the method "manual"
    // and gives no latency.
    const Case cases[] = {
        {"by latency",
         [&](JSONOutputter& o) {
             o.onSelectionStart(2);
             o.onSelectionHostEnd(first, 12'345);
             o.onSelectionHostFail(second, Error(ErrorCode::ReadFailed, 110, "Connection timed out"));
             o.onSelectionEnd(first, 12'345);
         },
         R"({"selectedServerId":1,"selectedLatency":12.345,"servers":[{"latency":12.345,"server":)" +
             firstJson + R"(},{"error":"Connection timed out","errorCode":110,"server":)" + secondJson +
             "}]}"},
        {"chosen on the command line",
         [&](JSONOutputter& o) {
             o.onSelectionHostEnd(second, 0);
             o.onSelectionEnd(second, 0);
         },
         R"({"selectedServerId":2,"selectionMethod":"manual","servers":[{"server":)" + secondJson + "}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In Lines mode the selection prints as a record of its own when it ends. The Document
        // case below folds the same object into the result record instead.
        auto streaming = make({"--selection-details"}, JsonOutputMode::Lines);
        const std::string record = capture([&] { c.events(*streaming); }).out;
        EXPECT_EQ(record,
                  R"({"type":"serverSelection","timestamp":"2024-03-01T12:34:56Z","serverSelection":)" +
                      c.expected + "}\n");

        auto document = make({"--selection-details"}, JsonOutputMode::Document);
        const Console console = capture([&] {
            c.events(*document);
            document->onTestCompleted(Result::TestResult());
        });
        EXPECT_EQ(parseJson(console.out)["serverSelection"], parseJson(c.expected));
    }

    // Without the option nothing is collected or printed.
    auto plain = make({}, JsonOutputMode::Lines);
    const Console console = capture([&] {
        plain->onSelectionHostEnd(first, 12'345);
        plain->onSelectionEnd(first, 12'345);
        plain->onTestCompleted(Result::TestResult());
    });
    EXPECT_FALSE(parseJson(console.out).contains("serverSelection"));
}

TEST_F(JsonTest, OutsideTextsStayStringsAndEveryRecordStaysValid)
{
    auto outputter = make({}, JsonOutputMode::Document);
    // Texts that read like numbers or booleans, quotes, backslashes, slashes, control characters,
    // markers of the number fix-up, and bytes that are not UTF-8.
    Server odd = server(1234, "1234", "true", "-0.5e3");
    odd.host = "false";
    const std::string isp = "Quote \" back\\slash /slash\nline\ttab \x01 \x7f Z\xc3\xbcrich";
    const std::string marker = "__STRING__42__ENDSTRING__";
    const Console console = capture([&] {
        outputter->setResultId("12345");
        outputter->onServerSelected(odd, nullptr, isp);
        outputter->onTestStart("10", interfaceFacts("tun0"));
        outputter->onTestCompleted(Result::TestResult());
        outputter->onError(marker);
        outputter->onError("bad \xff byte");
        outputter->log(LogLevel::Error, "", "", 1, "007");
    });
    const std::vector<std::string> out = lines(console.out);
    // Document mode prints the result record first, then a record for each error. The log record
    // goes to stderr instead.
    ASSERT_EQ(out.size(), 3u);
    const Json result = parseJson(out[0]);
    // With no saved result, the id is the one set here, and it stays the string "12345".
    EXPECT_EQ(result["result"]["id"], "12345");
    EXPECT_EQ(result["isp"], isp);
    EXPECT_EQ(result["server"], Json::parse(R"({"id":1234,"host":"false","port":8080,"name":"1234",)"
                                            R"("location":"true","country":"-0.5e3","ip":"10"})"));
    EXPECT_EQ(result["interface"]["isVpn"], true);
    EXPECT_EQ(parseJson(out[1]), Json::parse(R"({"error":")" + marker + R"("})"));
    // The byte that is not UTF-8 comes out as the Unicode replacement character, so the record
    // stays valid JSON.
    EXPECT_EQ(parseJson(out[2]), Json::parse("{\"error\":\"bad \xef\xbf\xbd byte\"}"));

    // The log message "007" stays a string, and the log's other arguments do not appear in the
    // record.
    const Json log = parseJson(console.err);
    EXPECT_EQ(log, Json::parse(R"({"type":"log","timestamp":"2024-03-01T12:34:56Z","message":"007",)"
                               R"("level":"error"})"));
}

TEST_F(JsonTest, FiguresThatAreNotFiniteAreLeftOutAndTinyOnesStayNumbers)
{
    auto outputter = make({}, JsonOutputMode::Document);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN latency, infinite jitter and a negative infinite high are all dropped, which leaves only
    // the finite low of 1.
    outputter->onStageCompleted(latencyReading(1'000, 0, latencyStats(nan, inf, 1, -inf)));
    Result::TestResult result;
    // A loss this small has to stay a number and must not be rounded to a fixed-decimal text.
    result.packetLoss.lossPercent = 1e-7;
    const Json record = parseJson(capture([&] { outputter->onTestCompleted(result); }).out);
    EXPECT_EQ(record["ping"], Json::parse(R"({"low":1.000})"));
    ASSERT_TRUE(record["packetLoss"].is_number());
    EXPECT_DOUBLE_EQ(record["packetLoss"].get<double>(), 1e-7);
}

TEST_F(JsonTest, ServerListIsOneRecordOrOneLinePerServer)
{
    const std::vector<Server> list = {server(1, "A", "a"), server(2, "B", "b")};
    const std::string a =
        R"("id":1,"host":"127.0.0.1","port":8080,"name":"A","location":"a","country":"Testland")";
    const std::string b =
        R"("id":2,"host":"127.0.0.1","port":8080,"name":"B","location":"b","country":"Testland")";
    const std::string time = R"("timestamp":"2024-03-01T12:34:56Z")";
    struct Case {
        JsonOutputMode mode;
        std::vector<Server> servers;
        std::string expected;
    };
    // Document mode gives one record with a servers array, and an empty list gives "[]". Lines
    // mode gives one line per server, with the server's fields first and the type and timestamp
    // after them.
    const Case cases[] = {
        {JsonOutputMode::Document, list,
         R"({"type":"serverList",)" + time + R"(,"servers":[{)" + a + "},{" + b + "}]}\n"},
        {JsonOutputMode::Lines, list,
         "{" + a + R"(,"type":"serverList",)" + time + "}\n{" + b + R"(,"type":"serverList",)" + time +
             "}\n"},
        {JsonOutputMode::Document,
         {},
         R"({"type":"serverList",)" + time +
             R"(,"servers":[]})"
             "\n"},
    };
    for (const Case& c : cases) {
        auto outputter = make({}, c.mode);
        EXPECT_EQ(capture([&] { outputter->onServerList(c.servers); }).out, c.expected);
    }
}

TEST_F(JsonTest, StageTimestampsAddStartFinishAndElapsed)
{
    // These stage time fields are asked for with the "tavro" flavour and the stage-timestamps
    // option.
    auto outputter = make({"--stage-timestamps"}, JsonOutputMode::Document, "tavro");
    Reading ping = latencyReading(12'000, 1'000, latencyStats(12, 1, 10, 14));
    ping.m_startWallMicros = kWallMicros;
    ping.m_elapsedMicros = 2'500'000;
    Reading download = transferReading(StageType::Download, 1.0, 1'000, 100, 10'000'000);
    download.m_startWallMicros = kWallMicros + 3'000'000;
    outputter->onStageCompleted(ping);
    // The download was built with 10,000,000 elapsed microseconds, so its finish time is its start
    // plus 10 seconds, which carries into the next minute.
    outputter->onStageCompleted(download);
    const Json record = parseJson(capture([&] { outputter->onTestCompleted(Result::TestResult()); }).out);
    EXPECT_EQ(record["ping"]["startTime"], "2024-03-01T12:34:56Z");
    EXPECT_EQ(record["ping"]["finishTime"], "2024-03-01T12:34:59Z");
    EXPECT_EQ(record["ping"]["elapsed"], 2500);
    EXPECT_EQ(record["download"]["startTime"], "2024-03-01T12:34:59Z");
    EXPECT_EQ(record["download"]["finishTime"], "2024-03-01T12:35:09Z");
}

}  // namespace
}  // namespace Tavro::Linkgauge
