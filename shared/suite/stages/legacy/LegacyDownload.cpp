#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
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

// How often a wait for the next byte of a response head looks at the flow's stop flag.
constexpr std::int64_t kStopCheckMillis = 100;

enum class HeadResult { Body, Failed, StageOver };

// What the stage has left after `now`, in µs, by the whole-second rule of its duration check.
std::int64_t stageMicrosLeft(std::int64_t start, std::int64_t now, std::int64_t durationSeconds)
{
    const std::int64_t secondsLeft = durationSeconds - (now / 1'000'000 - start / 1'000'000);
    if (secondsLeft <= 0) {
        return 0;
    }
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000 - 1;
    return std::min(secondsLeft, kMaxSeconds) * 1'000'000 - now % 1'000'000;
}

// The wait before each byte of a response head. The socket's receive time-out bounds one read
// only: a server that trickles its head a byte at a time would hold the worker for hours (100
// lines of 1023 bytes). So the head ends with the stage, at its duration or its stop flag, and
// silence still fails after the receive time-out, as every other read of the download does.
class HeadWait {
public:
    HeadWait(int fd, Posix::SocketApi& api, const std::atomic<bool>& stop, std::int64_t stageMicrosLeft)
        : m_fd(fd),
          m_api(api),
          m_stop(stop),
          m_started(std::chrono::steady_clock::now()),
          m_stageMicrosLeft(stageMicrosLeft),
          m_silenceMicros(receiveTimeoutMicros(fd, api))
    {
    }

    // True when a byte (or the end of the connection, or an error for the read to report) waits.
    bool operator()()
    {
        const std::int64_t waitStart = elapsedMicros();
        for (;;) {
            const std::int64_t now = elapsedMicros();
            if (m_stop || now >= m_stageMicrosLeft) {
                m_stageOver = true;
                return false;
            }
            std::int64_t until = m_stageMicrosLeft;
            if (m_silenceMicros > 0) {
                if (now - waitStart >= m_silenceMicros) {
                    errno = EAGAIN;  // what the read would have said at its time-out
                    return false;
                }
                until = std::min(until, waitStart + m_silenceMicros);
            }
            const std::int64_t millis = std::min(kStopCheckMillis, (until - now + 999) / 1000);
            pollfd entry{m_fd, POLLIN, 0};
            const int ready = m_api.poll(&entry, 1, static_cast<int>(millis));
            if (ready > 0 || (ready < 0 && errno != EINTR)) {
                return true;
            }
        }
    }

    bool stageOver() const { return m_stageOver; }

private:
    std::int64_t elapsedMicros() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                     m_started)
            .count();
    }

    // SO_RCVTIMEO in µs; 0 when it cannot be read or is not set.
    static std::int64_t receiveTimeoutMicros(int fd, Posix::SocketApi& api)
    {
        timeval timeout{};
        socklen_t length = sizeof timeout;
        if (api.getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) != 0) {
            return 0;
        }
        return static_cast<std::int64_t>(timeout.tv_sec) * 1'000'000 + timeout.tv_usec;
    }

    int m_fd;
    Posix::SocketApi& m_api;
    const std::atomic<bool>& m_stop;
    std::chrono::steady_clock::time_point m_started;
    std::int64_t m_stageMicrosLeft;
    std::int64_t m_silenceMicros;
    bool m_stageOver = false;
};

// Reads the status line and the headers of one response; sets the content length (0 when there
// is none that reads as a number) and turns closeEachTime on when the server closes after it.
HeadResult readHead(LegacyHttpTask& task, Posix::SocketApi& api, std::int64_t stageMicrosLeft,
                    std::int64_t& contentLength, bool& closeEachTime)
{
    HeadWait wait(task.socket, api, task.flow->stopRequested, stageMicrosLeft);
    const ByteWait waitForByte = [&wait] { return wait(); };
    std::string line;
    contentLength = -1;
    for (int lines = 0;; ++lines) {
        errno = 0;
        if (lines > kMaxHeaderLines ||
            readLine(task.socket, line, kMaxHeaderLineBytes, api, waitForByte) <= 0) {
            if (wait.stageOver()) {
                return HeadResult::StageOver;
            }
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

    for (std::int64_t requestedAt = clock.wallClockMicros();
         !flow.stopRequested && withinDuration(requestedAt); requestedAt = clock.wallClockMicros()) {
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
        const HeadResult head = readHead(
            *task, api, stageMicrosLeft(start, requestedAt, task->durationSeconds), remaining, closeEachTime);
        if (head == HeadResult::StageOver) {
            break;
        }
        if (head == HeadResult::Failed) {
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
