/*
 * Drives ResultUploader against a local HTTP test server and checks both what it sends and what it
 * reports. The fixture points the save URL at the server. Its upload helper builds an uploader
 * with the fixture's request factory, sets the web host and hash suffix, uploads one result and
 * returns the single request the server recorded. JSON bodies are read back by reversing their
 * chaining with the key from the X-Cache-Id header, and form bodies by splitting and
 * percent-decoding them. Outcomes are read from a recording outputter and from the uploader's
 * warnings in the captured log.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/utsname.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/service/ConfigurationRecord.h"
#include "cli/service/HostFacts.h"
#include "cli/service/ResultUploader.h"
#include "cli/support/RecordingOutputter.h"
#include "peer/http/HttpTestServer.h"
#include "platform/host/Identity.h"
#include "platform/log/Logger.h"
#include "platform/text/Base64.h"
#include "platform/text/UrlBuilder.h"
#include "result/SeedData.h"
#include "result/TestResult.h"
#include "support/HttpClientFixture.h"
#include "support/HttpTestSupport.h"

namespace Tavro::Linkgauge {
namespace {

using ::Linkgauge::CliTest::RecordingOutputter;
using ::Tavro::Peer::Http::HttpReply;
using ::Tavro::Peer::Http::HttpRequestRecord;

constexpr const char* kSavePath = "/api/results";

// The figures of a short run: 800 kbps down, 400 kbps up (client), 12.5 ms, 0.1 ms jitter.
Result::TestResult sampleResult()
{
    // Speeds are in bytes per second and reach the service as speed times 8 over 1000, so 100000
    // gives 800 and 50000 gives 400; uploadMeasureMethod 1 goes out as the client method.
    Result::TestResult result;
    result.latency.latency = 12.5;
    result.latency.jitter = 0.1;
    result.download.speed = 100'000;
    result.download.bytes = 1'000'000;
    result.download.elapsedMicros = 10'000'000;
    result.clientUpload.speed = 50'000;
    result.clientUpload.bytes = 500'000;
    result.clientUpload.elapsedMicros = 10'000'000;
    result.uploadMeasureMethod = 1;
    result.packetLoss.sent = 40'000;
    result.packetLoss.received = 39'990;
    result.configLoad.serverId = 3;
    result.start.interfaceInfo.macAddr = "02:00:00:00:00:01";
    return result;
}

std::string percentDecode(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The warnings of the uploader itself (the HTTP client logs its own besides).
std::vector<std::string> uploaderWarnings(const Tavro::Testing::CapturingLogger& log)
{
    std::vector<std::string> found;
    for (const std::string& text : log.texts(LogLevel::Warning)) {
        if (text.find("ResultSaver") != std::string::npos) {
            found.push_back(text);
        }
    }
    return found;
}

// "&k=v&k=v..." into decoded pairs; fails the test on a malformed body.
std::map<std::string, std::string> formFields(const std::string& body)
{
    // The body must start with '&', and each pair is split at its first '='. A trailing '&' yields
    // an empty pair and fails the test, and a repeated key keeps its last value.
    std::map<std::string, std::string> fields;
    EXPECT_EQ(body.rfind("&", 0), 0u) << body;
    std::size_t at = 1;
    while (at <= body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string pair = body.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        EXPECT_NE(equals, std::string::npos) << pair;
        fields[percentDecode(pair.substr(0, equals))] = percentDecode(pair.substr(equals + 1));
        at = end + 1;
    }
    return fields;
}

std::string unchainDocument(const std::string& body, const std::string& keyHex)
{
    // Reverses the JSON body's chaining: after base64 decoding, each byte is XORed with the
    // previous encoded byte (zero for the first), and the first key-length bytes are also XORed
    // with the key derived from the header's hex text.
    const std::vector<std::uint8_t> key = Result::StaticSeedData(keyHex).key();
    const std::vector<std::uint8_t> chained = base64Decode(body);
    std::string document;
    std::uint8_t previous = 0;
    for (std::size_t i = 0; i < chained.size(); ++i) {
        std::uint8_t b = chained[i] ^ previous;
        if (i < key.size()) {
            b ^= key[i];
        }
        document += static_cast<char>(b);
        previous = chained[i];
    }
    return document;
}

class ResultUploaderTest : public ::Linkgauge::Test::HttpClientTest {
protected:
    void SetUp() override
    {
        HttpClientTest::SetUp();
        // Every test posts to this server path unless it clears or replaces the URL; the guid and
        // customer name reappear in the expected documents and fields.
        m_config.saveTestResultUrl = m_server->url(kSavePath);
        m_config.resultGuid = "0F1E2D3C-AAAA-4BBB-8CCC-DDDDEEEEFFFF";
        m_config.customerName = "customer 7";
    }

    // Uploads the result with the factory and returns the one request the service saw.
    HttpRequestRecord upload(const Result::TestResult& result, const std::string& hashSuffix = "abcd")
    {
        ResultUploader uploader(&m_config, factory(), m_outputter);
        uploader.setWebHost("127.0.0.1");
        // The suffix ends the text that is hashed, after the upload and download figures joined by
        // a dash.
        uploader.setLegacyHashSuffix(hashSuffix);
        uploader.uploadResult(result);
        const auto requests = m_server->requests();
        EXPECT_EQ(requests.size(), 1u);
        // An empty record is returned when nothing arrived, so the count check above reports the
        // failure instead of the test reading from an empty vector.
        return requests.empty() ? HttpRequestRecord() : requests.front();
    }

    ConfigurationRecord m_config;
    std::shared_ptr<RecordingOutputter> m_outputter = std::make_shared<RecordingOutputter>();
};

TEST_F(ResultUploaderTest, JsonFormatSendsTheSeededDocumentAndReportsTheSavedResult)
{
    m_config.resultFormat = "json";
    m_server->route(kSavePath, HttpReply::json(R"({"guid": "G-1", "resultid": "R-1",
                                                   "save": {"shareUrl": "https://share.test/r/G-1"}})"));
    const HttpRequestRecord request = upload(sampleResult());

    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), ::Linkgauge::Test::kExpectedUserAgent);
    // The body is sent as octet-stream, and this header carries the 64-hex-digit text that
    // unchainDocument needs as its key.
    const std::string keyHex = request.header("X-Cache-Id").value_or("");
    ASSERT_EQ(keyHex.size(), 64u);

    const nlohmann::json document = nlohmann::json::parse(unchainDocument(request.body, keyHex));
    EXPECT_EQ(document.at("guid"), "0F1E2D3C-AAAA-4BBB-8CCC-DDDDEEEEFFFF");
    EXPECT_EQ(document.at("hash"), "44e88e43266108f36b5ddc2e8dea3444");  // md5("400-800abcd")
    // sid and the device id are recomputed from the real host name and from the loopback web host
    // set in upload. hid is URL-encoded because its XOR bytes may be unprintable.
    EXPECT_EQ(document.at("device").at("sid"), CLI::deriveHostIds(CLI::hostName()).second);
    EXPECT_EQ(document.at("device").at("hid"), urlEncode(CLI::deriveHostIds(CLI::hostName()).first));
    EXPECT_EQ(document.at("device").at("id"), CLI::deviceId("127.0.0.1"));
    EXPECT_EQ(document.at("app").at("platform"), CLI::platformName());

    // The guid wins over the result id.
    EXPECT_EQ(m_outputter->resultsSaved, 1);
    EXPECT_EQ(m_outputter->savedId, "G-1");
    EXPECT_EQ(m_outputter->shareUrl, "https://share.test/r/G-1");
}

TEST_F(ResultUploaderTest, AHashAndARunIdOfDecimalDigitsReachTheServiceAsStrings)
{
    m_config.resultFormat = "json";
    m_config.resultGuid = "12345678901234567890";
    m_server->route(kSavePath, HttpReply::json(R"({"resultid": "R-1"})"));
    Result::TestResult result = sampleResult();
    // 11362000 times 8 over 1000 is 90896, and 37539625 gives 300317; these are the two figures
    // the hash text joins.
    result.clientUpload.speed = 11'362'000;  // 90896 kbit/s
    result.download.speed = 37'539'625;      // 300317 kbit/s
    const HttpRequestRecord request = upload(result, "lg7q");

    // md5("90896-300317lg7q") has no hex letter; as a bare number most readers would round it.
    const std::string text = unchainDocument(request.body, request.header("X-Cache-Id").value_or(""));
    // The raw text is searched because parsing would also accept bare numbers; the quotes show
    // that the all-digit hash and guid are sent as strings, while the speed below stays a number.
    EXPECT_NE(text.find(R"("hash":"92813359180383138494931487622608")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("guid":"12345678901234567890")"), std::string::npos) << text;
    EXPECT_EQ(nlohmann::json::parse(text).at("download").at("client").at("speed"), 300317);
}

TEST_F(ResultUploaderTest, OnlyAWebShareUrlIsPassedOn)
{
    struct Case {
        std::string url;
        bool kept;
    };
    // Only http and https in any letter case, followed by a host, are kept. Protocol-relative,
    // other schemes, an empty host and leading whitespace are all rejected.
    const std::vector<Case> cases = {
        {"https://share.test/r/G-1", true},
        {"http://share.test/r/G-1", true},
        {"HTTPS://share.test/r/G-1", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://share.test/r/G-1", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"//share.test/r/G-1", false},
        {"https://", false},
        {" https://share.test/r/G-1", false},
    };
    const std::string dropped =
        "ResultSaver API returned a share URL that is not an http(s) URL; it is dropped.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Each case starts from a cleared log, a cleared request list and a fresh outputter,
        // because upload expects exactly one request and the warning check compares the whole
        // list.
        m_log->clear();
        m_server->clearRequests();
        m_server->route(
            kSavePath,
            HttpReply::json(nlohmann::json{{"guid", "G-1"}, {"save", {{"shareUrl", c.url}}}}.dump()));
        m_outputter = std::make_shared<RecordingOutputter>();
        upload(sampleResult());
        // The result is saved either way; only its share URL is left out.
        EXPECT_EQ(m_outputter->resultsSaved, 1);
        EXPECT_EQ(m_outputter->savedId, "G-1");
        EXPECT_EQ(m_outputter->shareUrl, c.kept ? c.url : "");
        EXPECT_EQ(uploaderWarnings(*m_log),
                  c.kept ? std::vector<std::string>{} : std::vector<std::string>{dropped});
    }
}

TEST_F(ResultUploaderTest, FormCarriesTheFiguresWithDoublesAtFullPrecision)
{
    // With resultFormat not set to json the uploader posts a form, and a plain-text key=value
    // reply still yields the saved id R-7 and no share URL.
    m_server->route(kSavePath, HttpReply::text(200, "resultid=R-7"));
    const HttpRequestRecord request = upload(sampleResult());
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(request.header("X-Cache-Id"));

    const auto fields = formFields(request.body);
    // Doubles use seventeen significant digits, so a jitter of 0.1 shows its binary rounding while
    // 12.5 stays short; speeds appear as the kbit figures 800 and 400.
    const std::map<std::string, std::string> expected{
        {"customer", "customer 7"},
        {"download", "800"},
        {"downloadBytes", "1000000"},
        {"downloadDuration", "10000000"},
        {"hash", "44e88e43266108f36b5ddc2e8dea3444"},
        {"initiation", "background"},
        {"jitter", "0.10000000000000001"},
        {"macaddr", "02:00:00:00:00:01"},
        {"ping", "12.5"},
        {"plossRecv", "39990"},
        {"plossSent", "40000"},
        {"serverid", "3"},
        {"sid", CLI::deriveHostIds(CLI::hostName()).second},
        {"upload", "400"},
        {"uploadBytes", "500000"},
        {"uploadDuration", "10000000"},
        {"uploadMethod", "client"},
        {"uuid", "0F1E2D3C-AAAA-4BBB-8CCC-DDDDEEEEFFFF"},
    };
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(fields.count(key)) << key;
        EXPECT_EQ(fields.at(key), value) << key;
    }
    // hid goes out encoded twice: one decoding leaves the encoded text.
    EXPECT_EQ(fields.at("hid"), urlEncode(CLI::deriveHostIds(CLI::hostName()).first));
    // These four come from uname and are only checked for presence, since their values depend on
    // the machine.
    for (const char* key : {"os", "model", "release", "deviceVersion"}) {
        EXPECT_TRUE(fields.count(key)) << key;
    }
    // The server's figure was not measured.
    EXPECT_FALSE(fields.count("uploadServer"));
    EXPECT_FALSE(fields.count("uploadServerBytes"));
    EXPECT_FALSE(fields.count("uploadServerDuration"));

    EXPECT_EQ(m_outputter->savedId, "R-7");
    EXPECT_EQ(m_outputter->shareUrl, "");
}

TEST_F(ResultUploaderTest, FormNamesTheServerUploadOnlyWhenMeasuredAndHostFactsOnlyWhenKnown)
{
    Result::TestResult result = sampleResult();
    // 25000 bytes per second over 10 seconds becomes 200 in the form, and method 0 names the
    // server measurement.
    result.serverUpload.speed = 25'000;
    result.serverUpload.bytes = 250'000;
    result.serverUpload.elapsedMicros = 10'000'000;
    result.uploadMeasureMethod = 0;
    // With uname failing, the four host fact fields are left out of the form entirely.
    CLI::ScopedUnameFunction failing([](struct utsname&) { return -1; });
    const auto fields = formFields(upload(result).body);
    EXPECT_EQ(fields.at("uploadServer"), "200");
    EXPECT_EQ(fields.at("uploadServerBytes"), "250000");
    EXPECT_EQ(fields.at("uploadServerDuration"), "10000000");
    EXPECT_EQ(fields.at("uploadMethod"), "server");
    EXPECT_EQ(fields.at("upload"), "400");  // always the client's figure
    for (const char* key : {"os", "model", "release", "deviceVersion"}) {
        EXPECT_FALSE(fields.count(key)) << key;
    }
}

TEST_F(ResultUploaderTest, EveryFailedReplyIsOneWarningAndNoSavedResult)
{
    struct Case {
        const char* name;
        HttpReply reply;
        std::string warning;
    };
    // Non-200 statuses, unreadable JSON, a reply with neither guid nor resultid, and an over-long
    // body each end in exactly one warning and no saved result.
    const Case cases[] = {
        {"not found", HttpReply::text(404, "no"), "ResultSaver API not found"},
        {"server error", HttpReply::json(R"({"guid": "G"})", 500),
         "ResultSaver API did not return the expected 200 OK response: 500"},
        // A success other than 200 and a redirect that is not followed are not a saved result,
        // whatever their body says.
        {"accepted, not saved", HttpReply::json(R"({"guid": "G"})", 202),
         "ResultSaver API did not return the expected 200 OK response: 202"},
        {"a redirect without a place to go", HttpReply::json(R"({"guid": "G"})", 302),
         "ResultSaver API did not return the expected 200 OK response: 302"},
        {"garbage declared as JSON", HttpReply::json("{\"guid\": \"G\", oops"),
         "ResultSaver API reply could not be read"},
        {"no share id", HttpReply::json(R"({"save": {"shareUrl": "https://share.test/x"}})"),
         "ResultSaver API didn't return a result share id."},
        {"oversized reply", HttpReply::json("{\"guid\": \"" + std::string(100'000, 'x') + "\"}"),
         "HTTP failure while contacting ResultSaver API: "},
    };
    for (const Case& c : cases) {
        m_log->clear();
        m_server->clearRequests();
        m_server->route(kSavePath, c.reply);
        m_outputter = std::make_shared<RecordingOutputter>();
        upload(sampleResult());
        EXPECT_EQ(m_outputter->resultsSaved, 0) << c.name;
        const auto warnings = uploaderWarnings(*m_log);
        ASSERT_EQ(warnings.size(), 1u) << c.name << ": " << ::testing::PrintToString(warnings);
        // Only the start of the warning is compared, since the HTTP failure text ends with the
        // client's own error message.
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << c.name << ": " << warnings[0];
    }
}

TEST_F(ResultUploaderTest, UnreachableServiceMissingUrlAndNoRequestFactory)
{
    ::Linkgauge::Test::RefusingPort refusing;
    // A refused connection yields one HTTP failure warning rather than a crash or a saved result.
    m_config.saveTestResultUrl = refusing.url(kSavePath);
    ResultUploader(&m_config, factory(), m_outputter).upload(sampleResult());
    auto warnings = uploaderWarnings(*m_log);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].rfind("HTTP failure while contacting ResultSaver API: ", 0), 0u) << warnings[0];

    m_log->clear();
    // Without a request factory the uploader logs an internal error before any request is made.
    ResultUploader(&m_config, nullptr, m_outputter).upload(sampleResult());
    warnings = uploaderWarnings(*m_log);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0],
              "Failure while contacting ResultSaver API: INTERNAL_ERROR: Failed to construct HTTP request to "
              "ResultSaver API");

    m_log->clear();
    // An empty save URL skips the upload silently: nothing is logged and nothing is saved.
    m_config.saveTestResultUrl.clear();
    ResultUploader(&m_config, factory(), m_outputter).upload(sampleResult());
    EXPECT_EQ(m_log->count(), 0u);
    EXPECT_EQ(m_outputter->resultsSaved, 0);
}

TEST_F(ResultUploaderTest, FinalFiguresAreLogged)
{
    m_config.saveTestResultUrl.clear();
    // With no save URL nothing is sent, yet uploadResult still logs the figures, and ping 12.5
    // appears as 12 although the form sends 12.5.
    ResultUploader(&m_config, factory(), m_outputter).uploadResult(sampleResult());
    EXPECT_TRUE(
        m_log->contains("final result - serverid: 3 ping: 12 download: 800 upload: 400", LogLevel::Info));
}

}  // namespace
}  // namespace Tavro::Linkgauge
