#pragma once

#include <map>
#include <memory>
#include <string>

namespace Tavro {

// Log levels are bits so that a logger can enable a set of them with a mask.
namespace LogLevel {
enum Value : int {
    Debug = 1,
    Info = 2,
    Warning = 4,
    Error = 8,
};
}  // namespace LogLevel

namespace LogEvent {
enum Value : int {
    TestStart = 0,
    ServerSelectionStart = 1,
    ServerSelectionEnd = 2,
    ServerSelectionFail = 3,
    ServerSelectionHostStart = 4,
    ServerSelectionHostEnd = 5,
    ServerSelectionHostFail = 6,
    ServerHttpFallback = 7,
};
}  // namespace LogEvent

namespace LogEventAttribute {
enum Value : int {
    ServerId = 0,
    Latency = 1,
    Jitter = 2,
    ServerIp = 3,
    ErrorCode = 4,
    ErrorDesc = 5,
    VersionMajor = 6,
    VersionMinor = 7,
    VersionPatch = 8,
    VersionBuild = 9,
};
}  // namespace LogEventAttribute

using LogAttributes = std::map<std::string, std::string>;

// "debug", "info", "warning", "error"; "unknown" for anything else. The one table of level names:
// loggers and the outputters' console lines both use it.
std::string logLevelName(int level);

class ILogger {
public:
    // printf-style; callers pass a literal format and empty file and function texts.
    virtual void log(int level, const char* format, const char* file, const char* function, int line, ...)
        __attribute__((format(printf, 3, 7))) = 0;
    // logLevelName unless a logger names its levels otherwise.
    virtual std::string levelName(int level);
    virtual ~ILogger();
    virtual void logEvent(const std::string& name, const LogAttributes& attributes);
    virtual void emptyHook();

    // An event without attributes.
    void logEvent(const std::string& name);
};

// "testStart" ... "serverHTTPFallback"; "unknownEvent" for any other id.
std::string eventName(int id);
// "serverId" ... "versionBuild"; "unknownAttribute" for any other id.
std::string eventAttributeName(int id);

// The process-wide engine logger. Reads and replacements are atomic with respect to each other;
// a reader keeps the logger it received alive while it holds the copy.
std::shared_ptr<ILogger> globalLogger();
void setGlobalLogger(std::shared_ptr<ILogger> logger);

}  // namespace Tavro

// The log call form of the engine: skips the call when no engine logger is installed and passes
// empty file and function texts with the caller's line. The format must be a literal; outside
// text goes through "%s".
#define TAVRO_LOG(level, format, ...)                                                        \
    do {                                                                                     \
        if (auto tavroLogger_ = ::Tavro::globalLogger()) {                                   \
            tavroLogger_->log((level), format, "", "", __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                    \
    } while (0)
