/*
 * Gets the configuration document text, either by an HTTP GET to a remote location or by reading a
 * local file, and returns it unparsed. The HTTP path may first sleep a random start delay. It then
 * builds the request on the factory, waits on the shared event handler for the response and logs
 * the outcome, ending the process when the service answers 429. The clock, the sleep and the
 * time-out can be replaced through setters before fetching.
 */
#include "cli/service/ConfigurationFetcher.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "http/EventHandler.h"
#include "http/FailureName.h"
#include "http/IFactory.h"
#include "http/IRequest.h"
#include "http/IResponse.h"
#include "platform/errors/Error.h"
#include "platform/host/Identity.h"
#include "platform/host/RegularFile.h"
#include "platform/host/Terminal.h"
#include "platform/log/FatalError.h"
#include "platform/log/Logger.h"
#include "platform/process/ProcessEnd.h"
#include "platform/text/JsonHelpers.h"
#include "platform/text/UrlBuilder.h"
#include "platform/time/PosixSystemClock.h"
#include "platform/time/TimeHelpers.h"

namespace Tavro::Linkgauge {

namespace {

constexpr std::uint32_t kMinStartDelayMicros = 1'000'000;
constexpr std::uint32_t kMaxStartDelayMicros = 3'000'000;
constexpr std::uint32_t kMaxQuarterHourStartDelayMicros = 5'000'000;

// A plain value (not an object or array) at the key.
const boost::property_tree::ptree* plainValue(const boost::property_tree::ptree& document, const char* key)
{
    // A ptree node with no children is a plain value. Missing keys and objects or arrays both give
    // nullptr, so {"title": {"a": 1}} logs no title.
    const auto child = document.get_child_optional(key);
    if (!child || !child->empty()) {
        return nullptr;
    }
    return &*child;
}

void logUnreadableFile(const std::string& path, const char* why)
{
    TAVRO_LOG(LogLevel::Error, "Cannot read configuration file %s: %s", path.c_str(), why);
}

}  // namespace

ConfigurationFetcher::ConfigurationFetcher(std::shared_ptr<Http::IFactory> requestFactory)
    : m_requestFactory(std::move(requestFactory)),
      m_eventHandler(std::make_shared<Http::EventHandler>()),
      m_clock(std::make_shared<Posix::SystemClock>()),
      m_sleep([](std::uint32_t micros) { ::usleep(micros); })
{
}

void ConfigurationFetcher::setClock(std::shared_ptr<ISystemClock> clock)
{
    m_clock = std::move(clock);
}

void ConfigurationFetcher::setSleep(Sleep sleep)
{
    m_sleep = std::move(sleep);
}

void ConfigurationFetcher::setRequestTimeoutMs(std::int64_t timeoutMs)
{
    m_requestTimeoutMs = timeoutMs;
}

std::string ConfigurationFetcher::fetch(const std::string& location)
{
    if (isRemoteUrl(location)) {
        return fetchHttp(location);
    }
    return readLocalFile(location);
}

std::string ConfigurationFetcher::fetchHttp(const std::string& location)
{
    // An interactive run never waits; only unattended runs may sleep before the request.
    if (!CLI::isInteractive()) {
        randomStartDelay();
    }
    std::shared_ptr<Http::IResponse> response = buildRequest(location);
    performRequest(*response);
    return response->body();
}

std::uint32_t ConfigurationFetcher::randomStartDelay()
{
    std::uint32_t maxDelay = 0;
    // The quarter-hour test comes first so that it wins over the minute test when both hold.
    if (atQuarterHourStart(*m_clock)) {
        maxDelay = kMaxQuarterHourStartDelayMicros;
    } else if (atMinuteStart(*m_clock)) {
        maxDelay = kMaxStartDelayMicros;
    } else {
        return 0;
    }
    // The generator is seeded from the wall clock in whole seconds. The distribution includes both
    // ends, so the delay slept and returned lies between 1,000,000 and maxDelay microseconds.
    std::mt19937 generator(static_cast<std::mt19937::result_type>(m_clock->wallClockMicros() / 1'000'000));
    std::uniform_int_distribution<std::uint32_t> distribution(kMinStartDelayMicros, maxDelay);
    const std::uint32_t delay = distribution(generator);
    m_sleep(delay);
    return delay;
}

std::shared_ptr<Http::IResponse> ConfigurationFetcher::buildRequest(const std::string& location)
{
    std::shared_ptr<Http::IRequest> request =
        m_requestFactory->createRequest(m_eventHandler, m_requestTimeoutMs);
    // Evaluation short-circuits: a null request skips both setters, and a failing setUrl skips the
    // size limit. Any of these failures is a fatal report.
    if (!request || !request->setUrl(location) || !request->setMaxResponseSize(kMaxResponseBytes)) {
        reportFatalError("RequestConstructionError", "HTTP request construction failed", "Configuration");
    }
    request->addHeader("Accept", "application/json");
    request->addHeader("User-Agent", CLI::userAgent());
    request->execute();
    // Blocks on the event handler until the request's thread delivers the response.
    return m_eventHandler->waitForResponse();
}

void ConfigurationFetcher::performRequest(const Http::IResponse& response)
{
    // A failed transfer is logged here, and its status code is still checked below.
    if (!response.isSuccess()) {
        const Error error = response.error();
        TAVRO_LOG(LogLevel::Error, "Configuration - %s (%s)", error.message.c_str(),
                  Http::failureName(error).c_str());
    }
    const std::int64_t status = response.statusCode();
    // A 200 answer is logged in full and 429 ends the process. Any other status is only logged,
    // and fetchHttp still returns the body.
    if (status == 200) {
        TAVRO_LOG(LogLevel::Info, "configuration content:\n%s", response.body().c_str());
    } else if (status == kLimitReachedStatus) {
        reportLimitReached(response.body());
    } else {
        TAVRO_LOG(LogLevel::Error, "Configuration - Cannot retrieve configuration document (%d)",
                  static_cast<int>(status));
    }
}

void ConfigurationFetcher::reportLimitReached(const std::string& body)
{
    boost::property_tree::ptree document;
    try {
        // A body that is not JSON is logged as it stands, and the process still ends with 429.
        document = readJsonText(body);
    } catch (const boost::property_tree::ptree_error&) {
        TAVRO_LOG(LogLevel::Error, "Limit reached:\n\n%s", body.c_str());
        endProcess(kLimitReachedStatus);
    }
    if (const auto* title = plainValue(document, "title")) {
        TAVRO_LOG(LogLevel::Error, "%s", title->data().c_str());
    }
    if (const auto* message = plainValue(document, "message")) {
        TAVRO_LOG(LogLevel::Error, "%s", message->data().c_str());
    }
    endProcess(kLimitReachedStatus);
}

std::string ConfigurationFetcher::readLocalFile(const std::string& path)
{
    // No more of it than the service's answer may hold, and only a regular file.
    Outcome<std::string> read = readRegularFile(path, static_cast<std::size_t>(kMaxResponseBytes));
    if (read.ok) {
        return std::move(read.value);
    }
    // A missing file is the usual case and says nothing.
    if (read.error.code != ErrorCode::SystemError || read.error.subCode != ENOENT) {
        logUnreadableFile(path, read.error.message.c_str());
    }
    return "";
}

}  // namespace Tavro::Linkgauge
