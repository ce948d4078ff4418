/*
 * Keeps the process-wide sample table and latency figure, builds the platform environment, and
 * provides the error helpers the stages share. reportTaskError records a non-fatal worker error
 * that the sampler later copies. failTask records a fatal status and raises the flow's stop flag.
 * logFatalReport only logs and hands back Fatal. closeTaskSocket releases a task's raw connection
 * through the same socket API that opened it.
 */
#include "stages/legacy/LegacyHttpTask.h"

#include <unistd.h>

#include <new>

#include "platform/errors/Error.h"
#include "platform/log/Logger.h"
#include "platform/threads/PosixThreadFactory.h"
#include "platform/time/PosixSystemClock.h"

namespace Tavro::Http {

LegacySampleTable* g_legacyHttpSamples = nullptr;
std::atomic<std::int32_t> g_legacyHttpLatency{0};

bool installLegacySampleTable()
{
    // A second call keeps the table already installed, so the one main installed is reused and
    // never replaced.
    if (g_legacyHttpSamples != nullptr) {
        return true;
    }
    // The nothrow form yields null instead of throwing; the members' initializers leave every
    // count and sample at zero.
    auto* table = new (std::nothrow) LegacySampleTable;
    if (table == nullptr) {
        return false;
    }
    g_legacyHttpSamples = table;
    return true;
}

LegacyHttpEnvironment LegacyHttpEnvironment::platform()
{
    LegacyHttpEnvironment environment;
    environment.clock = std::make_shared<Posix::SystemClock>();
    environment.socketApi = std::make_shared<Posix::SocketApi>();
    environment.threadFactory = std::make_shared<Posix::ThreadFactory>();
    environment.samplerPause = [] { ::usleep(kSamplerPauseMicros); };
    return environment;
}

LegacyHttpFlowState::LegacyHttpFlowState(LegacyHttpEnvironment env) : environment(std::move(env)) {}

LegacyHttpTask::~LegacyHttpTask()
{
    // Destroying a task never leaves its raw connection open.
    closeTaskSocket(*this);
}

LegacyExit logFatalReport(const std::string& code, const std::string& message, const std::string& category)
{
    TAVRO_LOG(LogLevel::Error, "%s - %s (%s)", category.c_str(), message.c_str(), code.c_str());
    return LegacyExit::Fatal;
}

int reportTaskError(LegacyHttpTask& task, const std::string& first, const std::string& second,
                    int errorNumber)
{
    TAVRO_LOG(LogLevel::Error, "%s", first.c_str());
    if (errorNumber > 0) {
        TAVRO_LOG(LogLevel::Error, "%s - %d - %s", second.c_str(), errorNumber,
                  systemErrorText(errorNumber).c_str());
    } else {
        TAVRO_LOG(LogLevel::Error, "%s", second.c_str());
    }
    // A failure without a system error number (a closed connection, a malformed reply) must
    // still count as an error.
    const std::int32_t recorded = errorNumber > 0 ? errorNumber : -1;
    // With a flow, the write happens under its mutex, because the sampler reads error under that
    // same mutex; a task without a flow writes it directly.
    if (task.flow != nullptr) {
        std::lock_guard<std::mutex> lock(task.flow->mutex);
        task.error = recorded;
    } else {
        task.error = recorded;
    }
    return -1;
}

void failTask(LegacyHttpTask& task, LegacyExit status)
{
    task.status = status;
    if (task.flow != nullptr) {
        // The other workers check this flag at their next step and end.
        task.flow->stopRequested = true;
    }
}

void closeTaskSocket(LegacyHttpTask& task)
{
    const int fd = task.socket;
    if (fd < 0) {
        return;
    }
    // The number is forgotten before closing, so a later call, such as the destructor's, returns
    // at the check above.
    task.socket = -1;
    // A task whose socketApi is empty falls back to the system close.
    if (task.socketApi) {
        task.socketApi->close(fd);
    } else {
        ::close(fd);
    }
}

}  // namespace Tavro::Http
