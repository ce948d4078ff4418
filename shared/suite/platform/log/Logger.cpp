#include "platform/log/Logger.h"

#include <iterator>
#include <mutex>

namespace Tavro {

namespace {

// Threads may log while the process exits, so the holder is never destroyed.
struct LoggerHolder {
    std::mutex mutex;
    std::shared_ptr<ILogger> logger;
};

LoggerHolder& loggerHolder()
{
    static LoggerHolder& holder = *new LoggerHolder();
    return holder;
}

// Built before main, as the engine expects the holder to exist from the start.
[[maybe_unused]] const LoggerHolder& g_loggerHolderAtStart = loggerHolder();

}  // namespace

std::string logLevelName(int level)
{
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
        default:
            return "unknown";
    }
}

std::string ILogger::levelName(int level)
{
    return logLevelName(level);
}

ILogger::~ILogger() = default;

void ILogger::logEvent(const std::string&, const LogAttributes&) {}

void ILogger::emptyHook() {}

void ILogger::logEvent(const std::string& name)
{
    logEvent(name, LogAttributes());
}

std::string eventName(int id)
{
    static const char* const names[] = {
        "testStart",
        "serverSelectionStart",
        "serverSelectionEnd",
        "serverSelectionFail",
        "serverSelectionHostStart",
        "serverSelectionHostEnd",
        "serverSelectionHostFail",
        "serverHTTPFallback",
    };
    if (id < 0 || id >= static_cast<int>(std::size(names))) {
        return "unknownEvent";
    }
    return names[id];
}

std::string eventAttributeName(int id)
{
    static const char* const names[] = {
        "serverId",  "latency",      "jitter",       "serverIp",     "errorCode",
        "errorDesc", "versionMajor", "versionMinor", "versionPatch", "versionBuild",
    };
    if (id < 0 || id >= static_cast<int>(std::size(names))) {
        return "unknownAttribute";
    }
    return names[id];
}

std::shared_ptr<ILogger> globalLogger()
{
    LoggerHolder& holder = loggerHolder();
    std::lock_guard<std::mutex> guard(holder.mutex);
    return holder.logger;
}

void setGlobalLogger(std::shared_ptr<ILogger> logger)
{
    LoggerHolder& holder = loggerHolder();
    {
        std::lock_guard<std::mutex> guard(holder.mutex);
        holder.logger.swap(logger);
    }
    // The previous logger (now in `logger`) is released here, outside the holder's lock, so its
    // destructor may itself log or replace the logger.
}

}  // namespace Tavro
