/*
 * Runs this test executable as the program in a child process, against a peer process started for
 * each test. The program's standard output is piped through jq or a Python csv reader, and the
 * test checks what the reader gets back. SetUp starts the peer and rewrites the server texts in
 * its configuration document with commas, quotes, tabs and a country with leading zeros, then
 * saves it as settings.json in the working directory. run adds the program name and the
 * environment, where the configuration URL points at a port that refuses connections.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/output/OutputterTestSupport.h"
#include "cli/support/CliTestSupport.h"
#include "cli/support/ProgramProcesses.h"
#include "support/HttpTestSupport.h"

// The whole program in each output format, in a process of its own: this test program plays
// linkgauge when the variable below names the configuration location (see
// tests/cli/runner/program_run_test.cpp). The configuration comes from "settings.json" in the
// working directory: the document of linkgauge-peer with server names that test the formats.
namespace Linkgauge::CliTest {
namespace {

// run sets this variable for every child, which is what makes the executable act as the program.
constexpr const char* kProgramConfigUrl = "LINKGAUGE_PROGRAM_CONFIG_URL";

// These texts need quoting in CSV (comma and quote) and replacing in TSV (tab). "007" checks that
// the country stays a string with its zeros.
const std::string kSponsor = "Peer, \"Q\"\tSponsor";
const std::string kName = "Local, \"test\"\tserver";
const std::string kCountry = "007";

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so any text reaches the shell as one word. For example, it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

class FormatProgramTest : public ::testing::Test {
protected:
    // The peer listens on two ephemeral ports plus a services port and writes its configuration
    // document to document.json. If fewer than two endpoints come up, the ASSERT skips the test
    // body.
    void SetUp() override
    {
        const std::filesystem::path document = m_files.path() / "document.json";
        m_peer = std::make_unique<PeerProcess>(std::vector<std::string>{
            "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0", "--services", "127.0.0.1:0",
            "--services-certificate", (m_files.path() / "services.pem").string(), "--services-config-file",
            document.string(), "--config-transfer-seconds", "1"});
        ASSERT_EQ(m_peer->endpoints().size(), 2u);
        nlohmann::json settings = nlohmann::json::parse(readFile(document));
        // Every server entry gets the same three texts, so each row the tests check carries them.
        for (auto& entry : settings["servers"]) {
            entry["sponsor"] = kSponsor;
            entry["name"] = kName;
            entry["country"] = kCountry;
        }
        writeFile(m_work.path() / "settings.json", settings.dump());
    }

    // "linkgauge" goes first as the program name. HOME points at a fixture-owned empty temporary
    // directory, and the time limit only stops a child that hangs.
    Finished run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "linkgauge");
        return runToEnd(
            "/proc/self/exe", std::move(arguments),
            {{kProgramConfigUrl, m_down.url("/api/cli/config")}, {"HOME", m_home.path().string()}},
            m_work.path(), std::chrono::seconds(120));  // only ends a run that hangs
    }

    ::Linkgauge::Test::RefusingPort m_down;
    TemporaryDirectory m_home;
    TemporaryDirectory m_work;
    TemporaryDirectory m_files;
    std::unique_ptr<PeerProcess> m_peer;
};

TEST_F(FormatProgramTest, ServerListInEachFormatReadsBackInItsConsumer)
{
    // id and port must be JSON numbers. Name and location are compared with values passed through
    // --arg, so jq handles their quotes and tabs and the filter needs no escaping of them.
    const std::string jqServer =
        "(.id | type == \"number\") and (.port | type == \"number\") and .name == $sponsor "
        "and .location == $name and .country == \"007\" and .host == \"127.0.0.1\"";
    const std::string jqArguments =
        " --arg sponsor " + shellQuote(kSponsor) + " --arg name " + shellQuote(kName) + " ";
    // newline='' hands line breaks inside quoted fields to the csv module instead of splitting
    // records on them.
    const std::string csvReader =
        "import csv, io, json, sys\n"
        "stream = io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline='')\n"
        "print(json.dumps(list(csv.reader(stream, delimiter='\\t' if sys.argv[1] == 'tsv' else ','))))\n";
    struct Case {
        const char* format;
        std::string consumer;  // reads standard output; prints "true" (jq) or the rows (Python)
    };
    // jq -e exits non-zero when the last value is false or null, so the status check carries the
    // verdict for the JSON formats.
    const Case cases[] = {
        {"csv", "python3 -c " + shellQuote(csvReader) + " csv"},
        {"tsv", "python3 -c " + shellQuote(csvReader) + " tsv"},
        {"json",
         "jq -e" + jqArguments +
             shellQuote(".type == \"serverList\" and (.servers | length == 2 and all(" + jqServer + "))")},
        {"json-pretty",
         "jq -e" + jqArguments +
             shellQuote(".type == \"serverList\" and (.servers | length == 2 and all(" + jqServer + "))")},
        // Each line a record on its own.
        {"jsonl", "jq -R -e -s" + jqArguments +
                      shellQuote("split(\"\\n\") | map(select(length > 0) | fromjson) | length == 2 and "
                                 "all(.type == \"serverList\" and " +
                                 jqServer + ")")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const Finished finished = run({"--servers", std::string("--format=") + c.format});
        ASSERT_EQ(finished.status, 0) << finished.err;
        const ToolRun consumed = runTool(c.consumer, finished.out);
        ASSERT_EQ(consumed.status, 0) << consumed.out << "\n" << finished.out;
        const std::string format = c.format;
        if (format == "csv" || format == "tsv") {
            const auto rows =
                nlohmann::json::parse(consumed.out).get<std::vector<std::vector<std::string>>>();
            // In TSV the tabs come back as spaces; in CSV they survive inside the quotes.
            const std::string sponsor = format == "tsv" ? "Peer, \"Q\" Sponsor" : kSponsor;
            const std::string name = format == "tsv" ? "Local, \"test\" server" : kName;
            // Three rows: the heading and two servers. The second server row, with id 2, is the
            // one checked.
            ASSERT_EQ(rows.size(), 3u) << finished.out;
            EXPECT_EQ(rows[0], (std::vector<std::string>{"ID", "Name", "Location", "Country", "Host"}));
            EXPECT_EQ(rows[2], (std::vector<std::string>{"2", sponsor, name, kCountry, "127.0.0.1"}));
        } else {
            EXPECT_EQ(consumed.out, "true\n");
        }
        // Compact JSON has a single newline, at the very end. json-pretty is not checked this way.
        if (format == "json") {
            EXPECT_EQ(finished.out.find('\n'), finished.out.size() - 1) << "one line: " << finished.out;
        }
    }
}

// A whole run (selection, latency, download, upload, packet loss, result upload) in each machine
// format, read by the tool people pipe it into. One test per format: each is a whole run, and a
// sanitizer build on a busy machine needs a minute or more for one.
struct WholeRunCase {
    const char* format;
    std::string consumer;  // reads standard output; prints "true" (jq) or the rows (Python)
};

// The TSV reader uses QUOTE_NONE, so a quote inside a field is plain text and cannot start a
// quoted field. jqResult requires numeric figures, positive bandwidths and a result URL string,
// which appears only when the upload to the result service succeeds.
std::vector<WholeRunCase> wholeRunCases()
{
    const std::string jqResult =
        ".type == \"result\" and (.ping.latency | type == \"number\") and "
        "(.download.bandwidth | type == \"number\") and (.download.bandwidth > 0) and "
        "(.upload.bandwidth | type == \"number\") and (.upload.bandwidth > 0) and "
        "(.packetLoss | type == \"number\") and .server.name == $sponsor and .server.location == $name and "
        "(.result.url | type == \"string\")";
    const std::string jqArguments =
        " --arg sponsor " + shellQuote(kSponsor) + " --arg name " + shellQuote(kName) + " ";
    const std::string csvReader =
        "import csv, io, json, sys\n"
        "stream = io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline='')\n"
        "tsv = sys.argv[1] == 'tsv'\n"
        "rows = list(csv.reader(stream, delimiter='\\t' if tsv else ',', quoting=csv.QUOTE_NONE if tsv else "
        "csv.QUOTE_MINIMAL))\n"
        "print(json.dumps(rows))\n";
    return {
        {"csv", "python3 -c " + shellQuote(csvReader) + " csv"},
        {"tsv", "python3 -c " + shellQuote(csvReader) + " tsv"},
        {"json", "jq -e" + jqArguments + shellQuote(jqResult)},
        {"json-pretty", "jq -e" + jqArguments + shellQuote(jqResult)},
        // Every line parses on its own; the last is the result.
        {"jsonl",
         "jq -R -e -s" + jqArguments +
             shellQuote("split(\"\\n\") | map(select(length > 0) | fromjson) | .[-1] | " + jqResult)},
    };
}

// The parameter is an index into wholeRunCases. The range below must match its five entries.
class WholeRunFormatTest : public FormatProgramTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WholeRunFormatTest, WholeRunInEachFormatReadsBackInItsConsumer)
{
    const WholeRunCase c = wholeRunCases().at(GetParam());
    SCOPED_TRACE(c.format);
    const std::string format = c.format;
    // The result service's certificate, so that the upload succeeds and the share URL shows.
    const std::string certificate = "--ca-certificate=" + (m_files.path() / "services.pem").string();
    std::vector<std::string> arguments = {std::string("--format=") + c.format, certificate};
    // CSV and TSV print the heading only with --output-header, so the reader sees two rows: the
    // heading and the result.
    if (format == "csv" || format == "tsv") {
        arguments.push_back("--output-header");
    }
    const Finished finished = run(arguments);
    ASSERT_EQ(finished.status, 0) << finished.err;
    const ToolRun consumed = runTool(c.consumer, finished.out);
    ASSERT_EQ(consumed.status, 0) << consumed.out << "\n" << finished.out;
    if (format == "csv" || format == "tsv") {
        const auto rows = nlohmann::json::parse(consumed.out).get<std::vector<std::vector<std::string>>>();
        ASSERT_EQ(rows.size(), 2u) << finished.out;
        // Equal row lengths show that separators and quoting kept each field in its own column.
        EXPECT_EQ(rows[0].size(), rows[1].size()) << finished.out;
        EXPECT_EQ(rows[0][0], "server name");
        const std::string shown = kSponsor + " - " + kName;
        EXPECT_EQ(rows[1][0], format == "tsv" ? "Peer, \"Q\" Sponsor - Local, \"test\" server" : shown);
    } else {
        EXPECT_EQ(consumed.out, "true\n");
    }
    if (format == "json") {
        EXPECT_EQ(finished.out.find('\n'), finished.out.size() - 1) << "one line: " << finished.out;
    }
}

INSTANTIATE_TEST_SUITE_P(EachMachineFormat, WholeRunFormatTest, ::testing::Range<std::size_t>(0, 5));

// The legacy form: one "name: value" line per figure, in its order.
TEST_F(FormatProgramTest, WholeRunInTheLegacyFormatNamesEachFigureInItsOrder)
{
    const std::string certificate = "--ca-certificate=" + (m_files.path() / "services.pem").string();
    const Finished legacy = run({"--format=legacy", certificate});
    ASSERT_EQ(legacy.status, 0) << legacy.err;
    const std::vector<std::string> names = {"serverid", "isp",    "latency",  "jitter",
                                            "download", "upload", "shareUrl", "packet loss"};
    std::vector<std::string> seen;
    std::size_t start = 0;
    // Splits the output into lines, taking a last line without '\n' up to the end. Each line must
    // hold ": ", and its name part is collected, so the comparison checks both the eight names and
    // their order.
    while (start < legacy.out.size()) {
        const std::size_t end = legacy.out.find('\n', start);
        const std::string line = legacy.out.substr(start, end - start);
        start = end == std::string::npos ? legacy.out.size() : end + 1;
        const std::size_t colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        seen.push_back(line.substr(0, colon));
    }
    EXPECT_EQ(seen, names) << legacy.out;
}

}  // namespace
}  // namespace Linkgauge::CliTest
