/*
 * Turns a finished test into one upload to the result service and reports the answer. uploadResult
 * logs the final figures, then upload builds a JSON or form body according to the configuration.
 * sendRequest builds and runs one POST and blocks for the response. handleResponse checks the
 * transport, the status and the reply before passing the id and share URL to the outputter. The
 * device id is looked up once per uploader and shared by the JSON document and its seed.
 */
#include "cli/service/ResultUploader.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "cli/output/IEventListener.h"
#include "cli/service/ConfigurationRecord.h"
#include "cli/service/HostFacts.h"
#include "http/EventHandler.h"
#include "http/FailureName.h"
#include "http/IFactory.h"
#include "http/IRequest.h"
#include "http/IResponse.h"
#include "platform/crypto/Md5.h"
#include "platform/host/Identity.h"
#include "platform/host/Terminal.h"
#include "platform/log/LogFormat.h"
#include "platform/log/Logger.h"
#include "platform/text/Hex.h"
#include "platform/text/UrlBuilder.h"
#include "result/PacketLossResult.h"
#include "result/ResultDocument.h"
#include "result/SeedData.h"
#include "result/SeededPayload.h"
#include "result/TestResult.h"

namespace Tavro::Linkgauge {

namespace {

// The JSON document goes out seed-encoded rather than as plain JSON text, hence the binary content
// type.
constexpr const char* kJsonContentType = "application/octet-stream";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
// Any status other than these two is logged with its number and otherwise ignored.
constexpr std::int64_t kStatusOk = 200;
constexpr std::int64_t kStatusNotFound = 404;

// Hex MD5 of the text's bytes; used only for the legacy hash.
std::string md5Hex(const std::string& text)
{
    Md5 context;
    Md5::init(context);
    Md5::append(context, reinterpret_cast<const std::uint8_t*>(text.data()),
                static_cast<std::int32_t>(text.size()));
    Md5::Digest digest{};
    Md5::finish(context, digest);
    return bytesToHex(digest);
}

// A share URL is printed and stored for people and programs to open: only a web address (a scheme
// of http or https, in any case, and something after "://") may be one. Any other scheme could run
// script (javascript:), read local files (file:) or start other programs.
bool isWebUrl(const std::string& url)
{
    const auto separator = url.find("://");
    if (separator == std::string::npos || separator + 3 == url.size()) {
        return false;
    }
    std::string scheme = url.substr(0, separator);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" || scheme == "https";
}

std::string doubleText(double value)
{
    // %.17g keeps enough digits to give back the same double: 12.5 prints as "12.5", 0.1 as
    // "0.10000000000000001".
    return formatText("%.17g", value);
}

struct UnameTexts {
    bool ok = false;
    std::string name;
    std::string machine;
    std::string release;
    std::string version;
};

// ok is false when the system call fails; both payload builders then leave out every uname field
// instead of sending empty ones.
UnameTexts readUname()
{
    UnameTexts texts;
    texts.ok = CLI::unameFields(texts.name, texts.machine, texts.release, texts.version);
    return texts;
}

}  // namespace

ResultUploader::ResultUploader(const ConfigurationRecord* configuration,
                               std::shared_ptr<Http::IFactory> requestFactory,
                               std::shared_ptr<IEventListener> outputter)
    : m_configuration(configuration),
      m_requestFactory(std::move(requestFactory)),
      m_outputter(std::move(outputter))
{
}

const std::string& ResultUploader::deviceId() const
{
    // Looked up on first use and cached, so the route lookup runs once even though the JSON path
    // asks twice. A setWebHost after that first call changes nothing.
    if (!m_deviceId) {
        m_deviceId = CLI::deviceId(m_webHost);
    }
    return *m_deviceId;
}

void ResultUploader::uploadResult(const Result::TestResult& result)
{
    logFinalResult(result);
    upload(result);
}

void ResultUploader::logFinalResult(const Result::TestResult& result)
{
    TAVRO_LOG(LogLevel::Info, "final result - serverid: %d ping: %.0f download: %ld upload: %ld",
              result.configLoad.serverId, result.latency.latency, static_cast<long>(result.downloadKbps()),
              static_cast<long>(result.uploadKbps()));
    Result::logLatencySummary(result.latency.latency, result.latency.jitter, result.packetLoss);
    result.download.logTotals("download");
    // A method of 1 logs the client-side upload; any other value logs the server-side one.
    const Result::StageResult measuredUpload =
        result.uploadMeasureMethod == 1 ? result.clientUpload : result.serverUpload;
    measuredUpload.logTotals("upload");
}

std::string ResultUploader::legacyHash(const Result::TestResult& result) const
{
    // For an upload of 950 kbps, a download of 4200 kbps and suffix S, the hashed text is
    // "950-4200S".
    return md5Hex(std::to_string(result.uploadKbps()) + "-" + std::to_string(result.downloadKbps()) +
                  m_hashSuffix);
}

std::string ResultUploader::buildJsonPayload(const Result::TestResult& result, const std::string& hash) const
{
    Result::ResultDocument document(&result);
    document.deviceId = deviceId();
    const UnameTexts uname = readUname();
    if (uname.ok) {
        document.deviceVersion = uname.version;
        document.deviceArch = uname.machine;
        document.deviceRelease = uname.release;
        document.deviceOs = uname.name;
    }
    document.appPlatform = CLI::platformName();
    // The host name is looked up again here, independently of the configuration query.
    const auto [hid, sid] = CLI::deriveHostIds(CLI::hostName());
    document.deviceHid = urlEncode(hid);
    document.deviceSid = sid;
    // The run id comes from the configuration, so the configuration has to be read before any
    // upload.
    document.guid = m_configuration->resultGuid;
    document.hash = hash;
    return document.toJson();
}

std::string ResultUploader::buildLegacyForm(const Result::TestResult& result, const std::string& hash) const
{
    UrlBuilder form("");
    auto& fields = form.params;
    fields["customer"] = m_configuration->customerName;
    const UnameTexts uname = readUname();
    if (uname.ok) {
        fields["deviceVersion"] = uname.version;
        fields["model"] = uname.machine;
        fields["os"] = uname.name;
        fields["release"] = uname.release;
    }
    // Speeds, byte counts and durations go out as whole numbers; ping and jitter use doubleText so
    // they keep their fractions.
    fields["download"] = std::to_string(result.downloadKbps());
    fields["downloadBytes"] = std::to_string(result.download.bytes);
    fields["downloadDuration"] = std::to_string(result.download.elapsedMicros);
    fields["hash"] = hash;
    const auto [hid, sid] = CLI::deriveHostIds(CLI::hostName());
    // Encoded here and once more by the form: hid bytes are arbitrary.
    fields["hid"] = urlEncode(hid);
    fields["sid"] = sid;
    fields["initiation"] = CLI::isInteractive() ? "user" : "background";
    fields["jitter"] = doubleText(result.latency.jitter);
    fields["ping"] = doubleText(result.latency.latency);
    fields["macaddr"] = result.start.interfaceInfo.macAddr;
    fields["plossRecv"] = std::to_string(result.packetLoss.received);
    fields["plossSent"] = std::to_string(result.packetLoss.sent);
    fields["serverid"] = std::to_string(result.configLoad.serverId);
    // Unlike the log, the form always sends the client-side figure as "upload"; "uploadMethod"
    // says which side was measured.
    fields["upload"] = std::to_string(Result::toKbps(result.clientUpload.speed));
    fields["uploadBytes"] = std::to_string(result.clientUpload.bytes);
    fields["uploadDuration"] = std::to_string(result.clientUpload.elapsedMicros);
    fields["uploadMethod"] = result.uploadMeasureMethod == 1 ? "client" : "server";
    // The server-side fields are added only when that stage measured something.
    if (Result::isMeasuredUpload(result.serverUpload)) {
        fields["uploadServer"] = std::to_string(Result::toKbps(result.serverUpload.speed));
        fields["uploadServerBytes"] = std::to_string(result.serverUpload.bytes);
        fields["uploadServerDuration"] = std::to_string(result.serverUpload.elapsedMicros);
    }
    fields["uuid"] = m_configuration->resultGuid;
    return form.build();
}

void ResultUploader::upload(const Result::TestResult& result)
{
    const std::string& url = m_configuration->saveTestResultUrl;
    // An empty URL, from the document or an empty default, turns uploading off without a log line.
    if (url.empty()) {
        return;
    }
    const std::string hash = legacyHash(result);
    std::string body;
    std::string contentType;
    std::string cacheId;
    if (m_configuration->resultFormat == "json") {
        const std::string document = buildJsonPayload(result, hash);
        const std::vector<std::uint8_t> bytes(document.begin(), document.end());
        // The seed ties the encoding to the client version and to this device's id.
        const Result::CalculatedSeedData seed(bytes, CLI::versionText(), deviceId());
        const Result::SeededPayload payload(bytes, seed, true);
        body = payload.text();
        // The payload key in hex becomes X-Cache-Id; the form path leaves cacheId empty, so that
        // header is not sent.
        cacheId = payload.keyHex();
        contentType = kJsonContentType;
    } else {
        // The legacy form has no field for supplemental data, so it is dropped with a warning.
        if (result.supplementalData) {
            TAVRO_LOG(LogLevel::Warning,
                      "Provided supplemental data not persisted due to legacy save API used.");
            TAVRO_LOG(LogLevel::Warning, "Contact Tavro to move to new JSON API.");
        }
        body = buildLegacyForm(result, hash);
        contentType = kFormContentType;
    }
    handleResponse(sendRequest(body, contentType, url, cacheId));
}

Outcome<std::shared_ptr<Http::IResponse>> ResultUploader::sendRequest(const std::string& body,
                                                                      const std::string& contentType,
                                                                      const std::string& url,
                                                                      const std::string& cacheId)
{
    using ResponseOutcome = Outcome<std::shared_ptr<Http::IResponse>>;
    auto handler = std::make_shared<Http::EventHandler>();
    // With no factory there is no request, which ends in the same internal error as a failed
    // setter.
    std::shared_ptr<Http::IRequest> request =
        m_requestFactory ? m_requestFactory->createRequest(handler, kRequestTimeoutMs) : nullptr;
    // The first setter that fails stops the chain; every such failure gives the same internal
    // error.
    if (!request || !request->setMethod(Http::Method::Post) || !request->setPostBody(body, contentType) ||
        !request->setUrl(url) || !request->setMaxResponseSize(kMaxResponseBytes)) {
        return ResponseOutcome::failure(Error(
            ErrorCode::HttpFailure, "INTERNAL_ERROR: Failed to construct HTTP request to ResultSaver API"));
    }
    if (!cacheId.empty()) {
        request->addHeader("X-Cache-Id", cacheId);
    }
    request->addHeader("Accept", "application/json");
    request->addHeader("User-Agent", CLI::userAgent());
    request->execute();
    // Blocks until the handler has a response; a null response is still wrapped as success and is
    // caught by handleResponse.
    return ResponseOutcome::success(handler->waitForResponse());
}

void ResultUploader::handleResponse(const Outcome<std::shared_ptr<Http::IResponse>>& outcome)
{
    // A failed outcome and a null response both end here with one warning.
    if (!outcome.ok || !outcome.value) {
        TAVRO_LOG(LogLevel::Warning, "Failure while contacting ResultSaver API: %s",
                  outcome.error.message.c_str());
        return;
    }
    Http::IResponse& response = *outcome.value;
    // Transport-level failures are logged with their failure name and are kept apart from HTTP
    // status failures.
    if (!response.isSuccess()) {
        const Error error = response.error();
        TAVRO_LOG(LogLevel::Warning, "HTTP failure while contacting ResultSaver API: %s (%s)",
                  error.message.c_str(), Http::failureName(error).c_str());
        return;
    }
    if (response.statusCode() == kStatusNotFound) {
        TAVRO_LOG(LogLevel::Warning, "ResultSaver API not found");
        return;
    }
    if (response.statusCode() != kStatusOk) {
        TAVRO_LOG(LogLevel::Warning, "ResultSaver API did not return the expected 200 OK response: %ld",
                  static_cast<long>(response.statusCode()));
        return;
    }
    // The parsed tree is used only after parseError reports no error.
    const boost::property_tree::ptree& reply = response.parseBody();
    if (response.parseError().isError()) {
        // The run is over and its result printed either way; only the share URL is lost.
        TAVRO_LOG(LogLevel::Warning, "ResultSaver API reply could not be read: %s",
                  response.parseError().message.c_str());
        return;
    }
    std::string shareUrl = reply.get<std::string>("save.shareUrl", "");
    // An empty share URL is kept; only a non-empty one of another scheme is cleared, and the id is
    // still reported.
    if (!shareUrl.empty() && !isWebUrl(shareUrl)) {
        TAVRO_LOG(LogLevel::Warning,
                  "ResultSaver API returned a share URL that is not an http(s) URL; it is dropped.");
        shareUrl.clear();
    }
    // "guid" is preferred and "resultid" is the fallback; without an outputter the id is found but
    // not reported.
    if (const auto guid = reply.get_optional<std::string>("guid")) {
        if (m_outputter) {
            m_outputter->onResultSaved(*guid, shareUrl);
        }
    } else if (const auto resultId = reply.get_optional<std::string>("resultid")) {
        if (m_outputter) {
            m_outputter->onResultSaved(*resultId, shareUrl);
        }
    } else {
        TAVRO_LOG(LogLevel::Warning, "ResultSaver API didn't return a result share id.");
    }
}

}  // namespace Tavro::Linkgauge
