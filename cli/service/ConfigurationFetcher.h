#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Tavro {
class ISystemClock;
}  // namespace Tavro

namespace Tavro::Http {
class EventHandler;
class IFactory;
class IResponse;
}  // namespace Tavro::Http

namespace Tavro::Linkgauge {

// Fetches the configuration document: over HTTP(S) from the configuration service, or from a local
// file. The service's answer is logged; a 429 answer ("limit reached") ends the process with
// status 429, which a parent sees as 173. Runs on the main thread; the request itself runs on a
// thread of its own while the caller waits.
class ConfigurationFetcher {
public:
    static constexpr std::int64_t kRequestTimeoutMs = 30'000;
    static constexpr std::int64_t kMaxResponseBytes = 204'800;
    static constexpr int kLimitReachedStatus = 429;

    using Sleep = std::function<void(std::uint32_t micros)>;

    explicit ConfigurationFetcher(std::shared_ptr<Http::IFactory> requestFactory);

    // A remote location (http, https, ftp, ftps) through fetchHttp, anything else as a file.
    std::string fetch(const std::string& location);
    // The response body, whatever the status (a failed transfer gives an empty body).
    std::string fetchHttp(const std::string& location);
    // Unattended runs that start in the first two seconds of a minute wait a random 1-3 s (1-5 s at
    // a quarter hour), so that scheduled clients do not all arrive at once. Returns the delay.
    std::uint32_t randomStartDelay();
    // Builds and runs the GET request and waits for its response. A request that cannot be built
    // is a fatal report (status 2).
    std::shared_ptr<Http::IResponse> buildRequest(const std::string& location);
    // Logs the outcome; status 429 ends the process.
    void performRequest(const Http::IResponse& response);
    // Logs the service's title and message (outside text, through "%s") and exits with 429.
    [[noreturn]] static void reportLimitReached(const std::string& body);
    // The whole file when it is a regular file of at most kMaxResponseBytes; otherwise empty, with
    // an error line saying why (none for a missing file).
    static std::string readLocalFile(const std::string& path);

    // Seams: the clock that decides and seeds the start delay, the sleep, the request time-out.
    void setClock(std::shared_ptr<ISystemClock> clock);
    void setSleep(Sleep sleep);
    void setRequestTimeoutMs(std::int64_t timeoutMs);

private:
    std::shared_ptr<Http::IFactory> m_requestFactory;
    std::shared_ptr<Http::EventHandler> m_eventHandler;
    std::shared_ptr<ISystemClock> m_clock;
    Sleep m_sleep;
    std::int64_t m_requestTimeoutMs = kRequestTimeoutMs;
};

}  // namespace Tavro::Linkgauge
