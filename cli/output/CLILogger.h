#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/log/Logger.h"
#include "platform/threads/ILock.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/time/ISystemClock.h"

namespace Tavro::CLI {

// Warning and error: the mask from start until the command line sets the verbosity.
inline constexpr std::uint8_t kDefaultLogLevelMask = 12;

// The command line's engine logger. It admits lines by a level mask, then hands each line to the
// current outputter, or, while none is installed, writes "[time] [level] message" itself: info,
// warning and error to standard error, other levels to standard output.
//
// Its lock is also the console lock: outputters take it around their own writes so that lines
// never interleave. The mask is set on the main thread during start-up and only read afterwards.
class CLILogger : public ILogger {
public:
    CLILogger(std::shared_ptr<ISystemClock> clock, std::shared_ptr<IThreadFactory> threadFactory);
    ~CLILogger() override;

    void log(int level, const char* format, const char* file, const char* function, int line, ...) override
        __attribute__((format(printf, 3, 7)));

    std::shared_ptr<ILock> lock() const { return m_lock; }
    std::uint8_t levelMask() const { return m_levelMask.load(std::memory_order_relaxed); }

    // Standard error for info, warning and error; standard output for every other level.
    static std::FILE* streamForLevel(int level);
    // 0, 1 and 2.
    static bool isValidTraceLevel(int level);

    // From the count of "-v": 0 errors only, 1 adds warnings, more add information. Fixes the mask.
    void setVerbosity(int count);
    // The deprecated trace level: 0 and 1 admit information, 2 warnings and errors. Ignored once
    // the mask is fixed; an invalid level is logged and changes nothing.
    void setTraceLevel(int level);

    // The expanded message, or nothing (after a note on standard error) when the C library
    // cannot expand the format. The argument list is only copied.
    static std::optional<std::string> formatMessage(const char* format, va_list args);

private:
    std::atomic<std::uint8_t> m_levelMask{kDefaultLogLevelMask};
    std::atomic<bool> m_levelFixed{false};
    std::shared_ptr<ILock> m_lock;
    std::shared_ptr<ISystemClock> m_clock;
};

// Creates the CLI logger and keeps it in the process-wide holder (never destroyed); main then
// installs the same object as the engine logger.
std::shared_ptr<CLILogger> installCliLogger(std::shared_ptr<ISystemClock> clock,
                                            std::shared_ptr<IThreadFactory> threadFactory);
// The installed CLI logger; empty before installCliLogger.
std::shared_ptr<CLILogger> cliLogger();

}  // namespace Tavro::CLI

// Logs through the CLI logger itself rather than the engine logger: for lines that must appear
// before an outputter exists (option errors, settings file). Dropped while no CLI logger is
// installed. The format must be a literal; outside text goes through "%s".
#define TAVRO_CLI_LOG(level, format, ...)                                                       \
    do {                                                                                        \
        if (auto tavroCliLogger_ = ::Tavro::CLI::cliLogger()) {                                 \
            tavroCliLogger_->log((level), format, "", "", __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                       \
    } while (0)
