/*
 * Runs the latency and upload stages over the request factory. runLatency sends one GET of baseUrl
 * plus "latency.txt" requestCount times, sums the times and stores the average in
 * g_legacyHttpLatency. runUpload builds one POST body and posts it repeatedly until
 * durationSeconds pass or a stop is requested, adding up the sizes the server says it received.
 * Each response passes checkResponse. Any failure is logged as a fatal report and handed to
 * failTask, which also stops the other workers. Progress figures are written under the flow mutex
 * for the sampler.
 */
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "http/EventHandler.h"
#include "http/FailureName.h"
#include "http/IRequest.h"
#include "http/IResponse.h"
#include "platform/log/Logger.h"
#include "stages/legacy/LegacyTestStage.h"

namespace Tavro::Http {

namespace {

// The largest reported size still accepted, the top of the signed 32-bit range.
constexpr std::int64_t kMaxUploadSize = 2'147'483'647;

// The category, code and messages of one stage's fatal reports.
struct ResponseTexts {
    const char* category;
    const char* code;
    const char* notFound;
    const char* otherStatus;
};

constexpr ResponseTexts kLatencyTexts{"HTTPLatency", "HTTP_LATENCY_ERROR", "Latency document not found",
                                      "Cannot retrieve latency document"};
constexpr ResponseTexts kUploadTexts{"HTTPUpload", "HTTP_UPLOAD_ERROR", "Upload document not found",
                                     "Cannot retrieve upload document"};

// The checks every latency and upload response passes, in order; a failure is a fatal report.
LegacyExit checkResponse(const std::shared_ptr<IResponse>& response, const ResponseTexts& texts)
{
    // A missing response gets its own HttpFailure error; a failed transfer is reported under the
    // name of the response's own error.
    if (!response || !response->isSuccess()) {
        const Error error = response ? response->error() : Error(ErrorCode::HttpFailure, "No HTTP response");
        return logFatalReport(failureName(error), error.message, texts.category);
    }
    // A 404 gets its own message and is tested before the general non-200 case.
    if (response->statusCode() == 404) {
        return logFatalReport(texts.code, texts.notFound, texts.category);
    }
    if (response->statusCode() != 200) {
        return logFatalReport(texts.code, texts.otherStatus, texts.category);
    }
    // Even a 200 reply is fatal when its body is empty.
    if (response->body().empty()) {
        return logFatalReport(texts.code, "Error reading HTTP response", texts.category);
    }
    return LegacyExit::Success;
}

// Converts microseconds to whole milliseconds, and gives 0 when the clock did not move forward;
// for example, start 1000000 and now 1250500 give 250.
std::int64_t elapsedMsSince(std::int64_t start, std::int64_t now)
{
    return now > start ? (now - start) / 1000 : 0;
}

}  // namespace

// Appends "&entryN=" plus the fixed letters, with N counting from 1. The do-while always adds at
// least one entry and stops only once the size exceeds kLegacyUploadBodyLimit, so the body ends
// one entry past the limit; the extra 100 bytes reserved cover that last entry.
std::string buildUploadBody()
{
    static constexpr const char* kLetters =
        "ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ";
    std::string body;
    body.reserve(kLegacyUploadBodyLimit + 100);
    int entry = 0;
    do {
        ++entry;
        body += "&entry" + std::to_string(entry) + "=";
        body += kLetters;
    } while (body.size() <= kLegacyUploadBodyLimit);
    return body;
}

// Reads the number after the first "size=", allowing blanks before it and any text after it.
// "size= 1048576" gives 1048576. "size=-5" gives 0, because the first character is not a digit. A
// number past the int64 range, below 1 or above kMaxUploadSize also gives 0.
std::int64_t uploadSizeOf(const std::string& body)
{
    const auto mark = body.find("size=");
    if (mark == std::string::npos) {
        return 0;
    }
    std::size_t at = mark + 5;
    while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at]))) {
        ++at;
    }
    if (at >= body.size() || !std::isdigit(static_cast<unsigned char>(body[at]))) {
        return 0;
    }
    std::int64_t size = 0;
    const auto [end, error] = std::from_chars(body.data() + at, body.data() + body.size(), size);
    if (error != std::errc() || size < 1 || size > kMaxUploadSize) {
        return 0;
    }
    return size;
}

void runLatency(LegacyHttpTask* task, std::shared_ptr<IFactory>& factory)
{
    LegacyHttpFlowState& flow = *task->flow;
    ISystemClock& clock = *flow.environment.clock;
    TAVRO_LOG(LogLevel::Info, "Start HTTP Latency stage on thread %d", task->index);

    auto handler = std::make_shared<EventHandler>();
    const std::shared_ptr<IRequest> request =
        factory ? factory->createRequest(handler, kLegacyLatencyTimeoutMs) : nullptr;
    if (!request || !request->isValid() || !request->setMethod(Method::Get) ||
        !request->setUrl(task->baseUrl + "latency.txt") ||
        !request->setMaxResponseSize(kLegacyMaxResponseBytes)) {
        failTask(*task, logFatalReport("RequestConstructionError", "HTTP request construction failed",
                                       "HTTPLatency"));
        return;
    }
    std::int64_t sum = 0;
    {
        std::lock_guard<std::mutex> lock(flow.mutex);
        // Reset under the mutex, since the sampler may be reading this task at the same time.
        task->elapsedMs = 0;
    }
    // Stops early when another worker has raised the stop flag.
    for (std::int64_t i = 0; i < task->requestCount && !flow.stopRequested; ++i) {
        const std::int64_t begin = clock.wallClockMicros();
        request->execute();
        const LegacyExit status = checkResponse(handler->waitForResponse(), kLatencyTexts);
        if (status != LegacyExit::Success) {
            failTask(*task, status);
            return;
        }
        // Truncated to whole milliseconds; the same request object is executed again on each pass.
        const auto requestMs = static_cast<std::int32_t>((clock.wallClockMicros() - begin) / 1000);
        sum += requestMs;
        {
            std::lock_guard<std::mutex> lock(flow.mutex);
            task->elapsedMs = sum;
        }
        TAVRO_LOG(LogLevel::Info, "HTTP Latency stage - Thread: %d, Time elapsed: %d", task->index,
                  requestMs);
    }
    // For example, times of 40, 50 and 62 ms give a sum of 152 and an average of 50; a
    // requestCount of 0 gives 0.
    const auto average = static_cast<std::int32_t>(task->requestCount > 0 ? sum / task->requestCount : 0);
    g_legacyHttpLatency = average;
    TAVRO_LOG(LogLevel::Info, "HTTP Latency stage - Thread: %d, Latency: %d", task->index, average);
    TAVRO_LOG(LogLevel::Info, "End HTTP Latency stage on thread %d", task->index);
}

void runUpload(LegacyHttpTask* task, std::shared_ptr<IFactory>& factory)
{
    LegacyHttpFlowState& flow = *task->flow;
    ISystemClock& clock = *flow.environment.clock;
    // Built afresh for every stage run, so no request carries what an earlier one sent.
    const std::string body = buildUploadBody();

    const std::int64_t start = clock.wallClockMicros();
    TAVRO_LOG(LogLevel::Info, "Start HTTP Upload stage on thread %d", task->index);
    TAVRO_LOG(LogLevel::Info, "Begin HTTP Upload of %s", task->url.c_str());

    auto handler = std::make_shared<EventHandler>();
    // The request timeout follows the stage duration but never falls below
    // kLegacyMinUploadTimeoutMs.
    const std::int64_t timeoutMs = std::max(task->durationSeconds * 1000, kLegacyMinUploadTimeoutMs);
    const std::shared_ptr<IRequest> request = factory ? factory->createRequest(handler, timeoutMs) : nullptr;
    if (!request || !request->isValid() || !request->setMethod(Method::Post) ||
        !request->setPostBody(body, "") || !request->setUrl(task->url) ||
        !request->setMaxResponseSize(kLegacyMaxResponseBytes)) {
        failTask(*task, logFatalReport("RequestConstructionError", "HTTP request construction failed",
                                       "HTTPUpload"));
        return;
    }

    std::int64_t total = 0;
    std::int64_t now = start;
    do {
        request->execute();
        const std::shared_ptr<IResponse> response = handler->waitForResponse();
        LegacyExit status = checkResponse(response, kUploadTexts);
        // The body is read only when the response passed its checks.
        const std::int64_t size = status == LegacyExit::Success ? uploadSizeOf(response->body()) : 0;
        // A 200 reply without a usable "size=" value counts as a fatal read error.
        if (status == LegacyExit::Success && size == 0) {
            status = logFatalReport("HTTP_UPLOAD_ERROR", "Error reading HTTP response", "HTTPUpload");
        }
        if (status != LegacyExit::Success) {
            failTask(*task, status);
            return;
        }
        // What the server says it received, not what was sent.
        total += size;
        now = clock.wallClockMicros();
        // The lock lasts until the end of the loop body, so the loop condition below runs without
        // it.
        std::lock_guard<std::mutex> lock(flow.mutex);
        task->bytes = total;
        task->elapsedMs = elapsedMsSince(start, now);
        // Bytes times 1000 over milliseconds gives bytes per second. The +1 keeps the divisor
        // above zero when the first reply comes back within a millisecond. For example, 500000
        // bytes over 999 ms gives 500000000 / 1000 = 500000.
        task->uploadSpeed = static_cast<std::int64_t>(static_cast<std::uint64_t>(total) * 1000 /
                                                      static_cast<std::uint64_t>(task->elapsedMs + 1));
    } while (!flow.stopRequested && now / 1'000'000 - start / 1'000'000 < task->durationSeconds);

    TAVRO_LOG(LogLevel::Info, "HTTP Upload stage - Thread: %d, Bandwidth: %ld [bytes/sec]", task->index,
              task->uploadSpeed);
    TAVRO_LOG(LogLevel::Info, "End HTTP Upload stage on thread %d", task->index);
}

}  // namespace Tavro::Http
