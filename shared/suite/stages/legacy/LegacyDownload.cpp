#include <cerrno>
#include <cstdint>
#include <string>

#include "config/UrlParts.h"
#include "platform/errors/Error.h"
#include "platform/log/Logger.h"
#include "stages/legacy/LegacyResponseHead.h"
#include "stages/legacy/LegacySocket.h"
#include "stages/legacy/LegacyTestStage.h"

namespace Tavro::Http {

namespace {

constexpr std::size_t kMaxHeaderLineBytes = 1023;
// A server that sends header lines without end must not hold the worker past its duration.
constexpr int kMaxHeaderLines = 100;
constexpr std::int64_t kReceiveChunkBytes = 1024;

enum class HeadResult { Body, Failed };

// Reads the status line and the headers of one response; sets the content length (0 when there
// is none that reads as a number) and turns closeEachTime on when the server closes after it.
HeadResult readHead(LegacyHttpTask& task, Posix::SocketApi& api, std::int64_t& contentLength,
                    bool& closeEachTime)
{
    std::string line;
    contentLength = -1;
    for (int lines = 0;; ++lines) {
        errno = 0;
        if (lines > kMaxHeaderLines || readLine(task.socket, line, kMaxHeaderLineBytes, api) <= 0) {
            reportTaskError(task, "Error reading HTTP response (HTTP_DOWNLOAD_ERROR)",
                            "HTTP download failed reading the response", errno);
            return HeadResult::Failed;
        }
        if (lines == 0) {
            if (!isOkStatusLine(line)) {
                reportTaskError(task, "Unexpected HTTP response status (HTTP_DOWNLOAD_ERROR)",
                                "HTTP download answered without status 200", 0);
                return HeadResult::Failed;
            }
            continue;
        }
        if (line.empty()) {
            return HeadResult::Body;
        }
        if (const auto value = headerValue(line, "Connection"); value && asksToClose(*value)) {
            closeEachTime = true;
        } else if (const auto length = headerValue(line, "Content-Length")) {
            contentLength = parseContentLength(*length);
        }
    }
}

}  // namespace

LegacyExit connectTask(LegacyHttpTask& task)
{
    LegacyHttpEnvironment& environment = task.flow->environment;
    const bool portUsable = task.port > 0 && task.port <= 65535;
    errno = EINVAL;
    const int fd = portUsable ? connectWithTimeout(task.addresses, static_cast<std::uint16_t>(task.port),
                                                   *environment.socketApi, *environment.clock)
                              : -1;
    if (fd < 0) {
        const int error = errno;
        const char* code = "UnknownException";
        if (error == EHOSTUNREACH) {
            code = "NoRouteToHostException";
        } else if (error == ECONNREFUSED) {
            code = "ConnectionRefusedException";
        } else if (error == ETIMEDOUT) {
            code = "TimeoutException";
        }
        failTask(task, logFatalReport(code, systemErrorText(error), "Connection"));
        return LegacyExit::Fatal;
    }
    closeTaskSocket(task);  // the connection this one replaces
    task.socket = fd;
    task.socketApi = environment.socketApi;
    return LegacyExit::Success;
}

void runDownload(LegacyHttpTask* task, std::shared_ptr<IFactory>&)
{
    LegacyHttpFlowState& flow = *task->flow;
    Posix::SocketApi& api = *flow.environment.socketApi;
    ISystemClock& clock = *flow.environment.clock;

    const UrlParts parts = parseUrl(task->url, 80);
    TAVRO_LOG(LogLevel::Info, "Start HTTP Download stage on thread %d", task->index);
    // These pieces go into a hand-written request: a line break in one would add request lines.
    if (parts.host.empty() || hasControlCharacters(task->downloadFile)) {
        reportTaskError(*task, "Invalid HTTP download URL (HTTP_DOWNLOAD_ERROR)",
                        "HTTP download needs a host and a file without control characters", 0);
        return;
    }
    TAVRO_LOG(LogLevel::Info, "Begin HTTP Download of http://%s%s%s", parts.host.c_str(), parts.path.c_str(),
              task->downloadFile.c_str());
    const std::string request =
        "GET " + parts.path + task->downloadFile + " HTTP/1.1\r\nHost: " + parts.host + "\r\n\r\n";

    const std::int64_t start = clock.wallClockMicros();
    // Whole seconds of the time of day, so a stage ends within its last second.
    const auto withinDuration = [&](std::int64_t now) {
        return now / 1'000'000 - start / 1'000'000 < task->durationSeconds;
    };
    bool closeEachTime = false;  // the server closes after every response
    bool bodyCutOff = false;     // the last body ended early: what follows is not a response
    std::int64_t total = 0;
    char buffer[kReceiveChunkBytes];

    while (!flow.stopRequested && withinDuration(clock.wallClockMicros())) {
        if (closeEachTime || bodyCutOff || task->socket < 0) {
            if (connectTask(*task) != LegacyExit::Success) {
                return;
            }
            bodyCutOff = false;
        }
        if (!sendText(task->socket, request, api)) {
            reportTaskError(*task, "Error sending HTTP request (HTTP_DOWNLOAD_ERROR)",
                            "HTTP download request failed", errno);
            return;
        }
        std::int64_t remaining = -1;
        if (readHead(*task, api, remaining, closeEachTime) != HeadResult::Body) {
            return;
        }
        if (remaining <= 0) {
            reportTaskError(*task, "Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)",
                            "HTTP download response without a usable Content-Length", 0);
            return;
        }

        std::int64_t now = clock.wallClockMicros();
        while (!flow.stopRequested && withinDuration(now) && remaining > 0) {
            const auto wanted =
                static_cast<std::size_t>(remaining < kReceiveChunkBytes ? remaining : kReceiveChunkBytes);
            const ssize_t got = api.recv(task->socket, buffer, wanted, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                TAVRO_LOG(LogLevel::Info, "HTTP Download body cut off on thread %d, reconnecting",
                          task->index);
                bodyCutOff = true;
                break;
            }
            remaining -= got;
            total += got;
            {
                std::lock_guard<std::mutex> lock(flow.mutex);
                task->elapsedMs = now > start ? (now - start) / 1000 : 0;
                task->bytes = total;
                task->downloadSpeed =
                    static_cast<std::int64_t>(static_cast<std::uint64_t>(total) * 1000 /
                                              static_cast<std::uint64_t>(task->elapsedMs + 1));
            }
            now = clock.wallClockMicros();
        }
    }
    if (flow.stopRequested) {
        return;
    }
    TAVRO_LOG(LogLevel::Info, "HTTP Download stage - Thread:%d, Bandwidth: %ld [bytes/sec]", task->index,
              task->downloadSpeed);
    TAVRO_LOG(LogLevel::Info, "End HTTP Download stage on thread:%d", task->index);
}

}  // namespace Tavro::Http
