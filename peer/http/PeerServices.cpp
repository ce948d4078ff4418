/*
 * Runs the peer's configuration and result services on one TLS HttpTestServer with a self-signed
 * identity. PeerServices::start parses the listen address, starts the server, builds the
 * configuration document, and can write the certificate and document to files; only after that
 * does it install answer() as the handler. answer() serves the document on GET of the
 * configuration path. It hands POSTs on the result path to takeResult, which gets a run id from
 * the upload through uploadedRunId and keeps a bounded list of saved results under m_mutex. JSON
 * is assembled as text, with jsonString quoting each string value.
 */
#include "peer/http/PeerServices.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "peer/http/SelfSignedCertificate.h"
#include "platform/text/Base64.h"
#include "platform/text/Hex.h"
#include "platform/text/JsonHelpers.h"
#include "result/SeedData.h"

namespace Tavro::Peer::Http {

namespace {

// Every character a JSON string cannot hold as it is.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // Room for the six characters of the escape and the terminating NUL.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool writeFile(const std::string& path, const std::string& text, std::string& error)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    // Checked after close, so a failed open, write or final flush all give the same path-only
    // message.
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// "+" is a blank and "%XY" a byte; a broken escape is kept as it came.
std::string formDecode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Example: "a+b%2Fc%zz" decodes to "a b/c%zz", since "zz" is not hex and is copied as it
        // is.
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && Tavro::hexDigitValue(text[i + 1]) >= 0 &&
                   Tavro::hexDigitValue(text[i + 2]) >= 0) {
            out +=
                static_cast<char>(Tavro::hexDigitValue(text[i + 1]) * 16 + Tavro::hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string formField(std::string_view body, std::string_view name)
{
    // Walks '&'-separated pairs, decoding names and values; the first match wins, so for
    // "uuid=a%2Db&uuid=c" the name "uuid" gives "a-b".
    std::size_t at = 0;
    // <= so a body ending in '&' still has its empty last pair examined, while an empty body ends
    // after one pass.
    while (at <= body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string_view::npos) {
            end = body.size();
        }
        const std::string_view pair = body.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        // A pair without '=' never matches; a missing name returns empty, the same as an empty
        // value.
        if (equals != std::string_view::npos && formDecode(pair.substr(0, equals)) == name) {
            return formDecode(pair.substr(equals + 1));
        }
        at = end + 1;
    }
    return "";
}

// Undoes the seed encoding: output byte i is the running XOR of the payload and key bytes.
std::string unchain(const std::vector<std::uint8_t>& chained, const std::vector<std::uint8_t>& key)
{
    std::string payload;
    payload.reserve(chained.size());
    std::uint8_t previous = 0;
    for (std::size_t i = 0; i < chained.size(); ++i) {
        // Example: chained {0x10, 0x30} with key {0x01} gives 0x10^0x00^0x01 = 0x11, then
        // 0x30^0x10 = 0x20, as bytes past the key's end are XORed only with the previous chained
        // byte.
        std::uint8_t b = chained[i] ^ previous;
        if (i < key.size()) {
            b ^= key[i];
        }
        payload += static_cast<char>(b);
        // The previous byte is the chained input, not the decoded output.
        previous = chained[i];
    }
    return payload;
}

}  // namespace

std::string makeConfigurationDocument(const std::vector<ServerEndpoint>& serverEndpoints,
                                      const std::string& resultUrl, const ServiceSettings& settings)
{
    const std::string seconds = std::to_string(settings.transferSeconds);
    // The minimum duration is capped at 5: 10 seconds gives "5", 3 gives "3".
    const std::string minSeconds = std::to_string(std::min(settings.transferSeconds, 5));
    std::string servers;
    for (std::size_t i = 0; i < serverEndpoints.size(); ++i) {
        // Server ids start at 1 and follow the order of serverEndpoints.
        const std::string id = std::to_string(i + 1);
        const ServerEndpoint& endpoint = serverEndpoints[i];
        const std::string port = std::to_string(endpoint.port);
        const std::string address =
            endpoint.host.find(':') == std::string::npos
                ? R"("host": )" + jsonString(endpoint.host + ":" + port)
                : R"("hostname": )" + jsonString(endpoint.host) + R"(, "port": )" + jsonString(port);
        // Joined with ",\n" so the array has no trailing comma.
        servers += std::string(i == 0 ? "" : ",\n") + R"(    {"id": )" + id + R"(, "url": "", )" + address +
                   R"(, "name": "Local test server )" + id +
                   R"(", "sponsor": "linkgauge-peer", "country": "Local", "rank": 0, "lat": 0, "lon": 0, )" +
                   R"("sponsored": false, "adjustment": 0})";
    }
    std::string consent;
    // The consent block is left out entirely when consentDays is zero or negative.
    if (settings.consentDays > 0) {
        consent = R"(, "gdpr": {"acceptTimeout": )" + std::to_string(settings.consentDays) +
                  R"(, "message": "This local test server keeps the results it receives until it stops."})";
    }
    return std::string("{\n") + R"(  "app": {"saveTestResultUrl": )" + jsonString(resultUrl) +
           R"(, "resultFormat": )" + jsonString(settings.resultFormat) +
           R"(, "ispName": "Loopback", "customerName": "linkgauge-peer")" + consent + "},\n" +
           R"(  "suite": {
    "global": {
      "engine": {"testDurationSeconds": )" +
           seconds + R"(, "minTestDurationSeconds": )" + minSeconds + R"(, "threadCount": 1},
      "loadedLatency": {"enableTcp": false, "enableUdp": false}
    },
    "testStage": {
      "serverSelection": {"serverCount": 10, "pingCount": 3, "maxConcurrency": 10, "latencyMethod": "Min"},
      "latency": {"pingCount": 5, "networkTimeout": 3, "method": "Min"},
      "packetLoss": {"pingCount": 100, "packetLossDelayMicroseconds": 20000, "testDurationSeconds": )" +
           seconds + R"(, "networkTimeout": 3},
      "download": {"threadCount": 1, "testDurationSeconds": )" +
           seconds + R"(, "minTestDurationSeconds": )" + minSeconds + R"(},
      "upload": {"threadCount": 1, "testDurationSeconds": )" +
           seconds + R"(, "minTestDurationSeconds": )" + minSeconds + R"(, "isServerUploadEnabled": true}
    }
  },
  "servers": [
)" + servers +
           "\n  ]\n}\n";
}

std::string uploadedRunId(const HttpRequestRecord& request)
{
    // Header names match in any case, but the type must match exactly: a value with parameters
    // such as "; charset=utf-8" is neither form nor octet-stream and yields an empty id.
    const std::string type = request.header("Content-Type").value_or("");
    if (type == "application/x-www-form-urlencoded") {
        return formField(request.body, "uuid");
    }
    const std::string keyHex = request.header("X-Cache-Id").value_or("");
    // The binary form needs a 64-character X-Cache-Id; any other length is rejected before
    // decoding.
    if (type != "application/octet-stream" || keyHex.size() != 64) {
        return "";
    }
    // Any exception from decoding or parsing reads as no run id, which takeResult answers with
    // 400.
    try {
        const std::string document =
            unchain(Tavro::base64Decode(request.body), Tavro::Result::StaticSeedData(keyHex).key());
        return Tavro::readJsonText(document).get<std::string>("guid", "");
    } catch (const std::exception&) {
        return "";
    }
}

PeerServices::PeerServices(const ServiceSettings& settings, std::unique_ptr<HttpTestServer> server)
    : m_settings(settings), m_server(std::move(server))
{
}

std::unique_ptr<PeerServices> PeerServices::start(const ServiceSettings& settings,
                                                  const std::vector<ServerEndpoint>& serverEndpoints,
                                                  std::string& error)
{
    // The last ':' splits host and port, so "[::1]:8443" gives host "[::1]" and port text "8443".
    const std::size_t colon = settings.listen.rfind(':');
    std::int64_t port = -1;
    if (colon == std::string::npos) {
        error = "services address without a port: " + settings.listen;
        return nullptr;
    }
    std::string host = settings.listen.substr(0, colon);
    // Brackets are stripped only when they enclose something: "[::1]" becomes "::1", "[]" stays.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string portText = settings.listen.substr(colon + 1);
    // Parsed into 64 bits and range-checked; trailing characters, an empty port and negatives are
    // rejected, and 0 lets the system pick.
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
        error = "services address with an invalid port: " + settings.listen;
        return nullptr;
    }

    std::unique_ptr<PeerServices> services;
    try {
        HttpTestServer::Options options;
        options.address = host;
        options.port = static_cast<std::uint16_t>(port);
        // The identity is requested for the listen host, and its certificate PEM is what
        // certificateFile receives.
        options.tls = makeSelfSignedIdentity({host});
        options.maxRequestBodyBytes = kMaxResultBytes;
        // No request copies are kept; saved results live in m_results instead.
        options.recordLimit = 0;
        services.reset(new PeerServices(settings, std::make_unique<HttpTestServer>(options)));
        // Built after the server runs, because it embeds this server's own result URL with its
        // actual port.
        services->m_document =
            makeConfigurationDocument(serverEndpoints, services->url(kResultPath), settings);
        if (!settings.certificateFile.empty() &&
            !writeFile(settings.certificateFile, options.tls->certificatePem, error)) {
            return nullptr;
        }
    } catch (const std::exception& failure) {
        error = "cannot serve on " + settings.listen + ": " + failure.what();
        return nullptr;
    }
    // Outside the try: writeFile reports failure through its return value.
    if (!settings.configFile.empty() && !writeFile(settings.configFile, services->m_document, error)) {
        return nullptr;
    }
    PeerServices* self = services.get();
    // Installed last, so requests arriving earlier get the server's default 404; the lambda holds
    // a raw pointer to the object returned.
    services->m_server->setHandler(
        [self](const HttpRequestRecord& request) { return self->answer(request); });
    return services;
}

PeerServices::~PeerServices()
{
    stop();
}

void PeerServices::stop()
{
    m_server->stop();
}

std::uint16_t PeerServices::port() const
{
    return m_server->port();
}

std::string PeerServices::url(std::string_view path) const
{
    return m_server->url(path);
}

std::vector<SavedResult> PeerServices::results() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return {m_results.begin(), m_results.end()};
}

HttpReply PeerServices::answer(const HttpRequestRecord& request)
{
    // Exact path and method: a POST to the configuration path gets 404; the query is ignored.
    if (request.path() == kConfigPath && request.method == "GET") {
        return HttpReply::json(m_document);
    }
    if (request.path() == kResultPath && request.method == "POST") {
        return takeResult(request);
    }
    return HttpReply::text(404, "Not Found");
}

HttpReply PeerServices::takeResult(const HttpRequestRecord& request)
{
    // Checked first, so it wins over resultStatus, and both answer before the upload is read; it
    // sends cut-off JSON with status 200.
    if (m_settings.resultGarbage) {
        return HttpReply::json("{\"resultid\": \"1\", \"save\": ");
    }
    if (m_settings.resultStatus != 200) {
        return HttpReply::json("{\"error\": \"the result service is told to fail\"}",
                               m_settings.resultStatus);
    }
    const std::string guid = uploadedRunId(request);
    if (guid.empty()) {
        return HttpReply::json("{\"error\": \"the result does not read\"}", 400);
    }
    // Checked after decoding, against the id's byte length.
    if (guid.size() > kMaxRunIdBytes) {
        return HttpReply::json("{\"error\": \"the run id is too long\"}", 400);
    }
    SavedResult saved;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Ids count up from 1 for the life of the services and are not reused when old results are
        // dropped.
        saved.resultId = std::to_string(++m_resultsTaken);
        saved.guid = guid;
        m_results.push_back(saved);
        // Keeps the newest kMaxKeptResults, dropping the oldest.
        while (m_results.size() > kMaxKeptResults) {
            m_results.pop_front();
        }
    }
    // Built after the lock is released, using this server's scheme, host and port.
    const std::string shareUrl = url("/results/" + saved.resultId);
    return HttpReply::json("{\"resultid\": " + jsonString(saved.resultId) +
                           ", \"guid\": " + jsonString(saved.guid) +
                           ", \"save\": {\"shareUrl\": " + jsonString(shareUrl) + "}}");
}

}  // namespace Tavro::Peer::Http
