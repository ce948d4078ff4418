#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "BuildSettings.h"
#include "platform/errors/Outcome.h"

namespace Tavro::Http {
class IFactory;
class IResponse;
}  // namespace Tavro::Http

namespace Tavro::Result {
struct TestResult;
}  // namespace Tavro::Result

namespace Tavro::Linkgauge {

class IEventListener;
struct ConfigurationRecord;

// Sends the result of a finished test to the result service and tells the outputter the result
// id and share URL it answers with. The configuration's result format picks the wire form: "json"
// sends the result document, seed-encoded, as "application/octet-stream" with an "X-Cache-Id"
// header; anything else sends the legacy form. Failures end in one warning and never change the
// run's outcome: the final result is printed either way. Main thread only; one request, no retry.
class ResultUploader {
public:
    static constexpr std::int64_t kRequestTimeoutMs = 30'000;
    // The service answers with a short id and a URL; a longer reply is refused, not buffered.
    static constexpr std::int64_t kMaxResponseBytes = 65'536;

    // The configuration record outlives the uploader.
    ResultUploader(const ConfigurationRecord* configuration, std::shared_ptr<Http::IFactory> requestFactory,
                   std::shared_ptr<IEventListener> outputter);

    // logFinalResult, then upload.
    void uploadResult(const Result::TestResult& result);
    // The final figures at info level.
    void logFinalResult(const Result::TestResult& result);
    // Nothing when the configuration names no upload URL.
    void upload(const Result::TestResult& result);
    // Lower-case hex MD5 of "<upload kbps>-<download kbps><suffix>".
    std::string legacyHash(const Result::TestResult& result) const;
    std::string buildJsonPayload(const Result::TestResult& result, const std::string& hash) const;
    std::string buildLegacyForm(const Result::TestResult& result, const std::string& hash) const;
    Outcome<std::shared_ptr<Http::IResponse>> sendRequest(const std::string& body,
                                                          const std::string& contentType,
                                                          const std::string& url, const std::string& cacheId);
    void handleResponse(const Outcome<std::shared_ptr<Http::IResponse>>& outcome);

    // The host whose route names the device (the maker's web host by default).
    void setWebHost(std::string webHost) { m_webHost = std::move(webHost); }
    void setLegacyHashSuffix(std::string suffix) { m_hashSuffix = std::move(suffix); }

private:
    const std::string& deviceId() const;

    const ConfigurationRecord* m_configuration;
    std::shared_ptr<Http::IFactory> m_requestFactory;
    std::shared_ptr<IEventListener> m_outputter;
    std::string m_webHost = BuildSettings::kWebHost;
    std::string m_hashSuffix = BuildSettings::kLegacyHashSuffix;
    mutable std::optional<std::string> m_deviceId;
};

}  // namespace Tavro::Linkgauge
