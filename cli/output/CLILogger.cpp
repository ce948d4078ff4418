/*
 * Keeps the process's CLI logger in a holder that is never destroyed, and decides which lines it
 * lets through. The level mask starts at 12; setVerbosity and setTraceLevel both fix it, so the
 * first of them to succeed wins. log tests the level against the mask and expands the format. It
 * then hands the line to the current outputter, or, with none, timestamps it and writes it under
 * the console lock.
 */
#include "cli/output/CLILogger.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "cli/output/ConsoleOutput.h"
#include "cli/output/IEventListener.h"
#include "platform/log/LogFormat.h"
#include "platform/threads/ScopedLock.h"

namespace Tavro::CLI {

namespace {

struct CliLoggerHolder {
    std::mutex mutex;
    std::shared_ptr<CLILogger> logger;
};

// Threads log while the process exits, so the holder is never destroyed.
CliLoggerHolder& cliLoggerHolder()
{
    static CliLoggerHolder& holder = *new CliLoggerHolder();
    return holder;
}

}  // namespace

CLILogger::CLILogger(std::shared_ptr<ISystemClock> clock, std::shared_ptr<IThreadFactory> threadFactory)
    : m_lock(threadFactory->createLock(LockLevel::Console)), m_clock(std::move(clock))
{
}

CLILogger::~CLILogger() = default;

std::FILE* CLILogger::streamForLevel(int level)
{
    switch (level) {
        case LogLevel::Info:
        case LogLevel::Warning:
        case LogLevel::Error:
            return stderr;
        default:
            return stdout;
    }
}

bool CLILogger::isValidTraceLevel(int level)
{
    // The unsigned cast turns negatives into huge values, so -1 fails the same single comparison
    // as 3.
    return static_cast<unsigned>(level) <= 2;
}

void CLILogger::setVerbosity(int count)
{
    // Count 0 gives 8, 1 gives 12, anything else (2, 5, even -1) gives 14.
    const std::uint8_t mask = count == 0 ? 8 : count == 1 ? 12 : 14;
    m_levelMask.store(mask, std::memory_order_relaxed);
    m_levelFixed.store(true, std::memory_order_relaxed);
}

void CLILogger::setTraceLevel(int level)
{
    // After setVerbosity or an earlier valid trace level, later calls are ignored.
    if (m_levelFixed.load(std::memory_order_relaxed)) {
        return;
    }
    if (!isValidTraceLevel(level)) {
        TAVRO_LOG(LogLevel::Warning, "Invalid trace level set (%d). Ignoring.", level);
        return;
    }
    // Level 2 gives 12; levels 0 and 1 give 14.
    m_levelMask.store(level == 2 ? 12 : 14, std::memory_order_relaxed);
    m_levelFixed.store(true, std::memory_order_relaxed);
}

std::optional<std::string> CLILogger::formatMessage(const char* format, va_list args)
{
    std::string message;
    if (!formatLogText(message, format, args)) {
        std::perror("Failed to format log message");
        return std::nullopt;
    }
    return message;
}

void CLILogger::log(int level, const char* format, const char* file, const char* function, int line, ...)
{
    // Bitwise test: the line passes only if its level shares a bit with the mask, and it is
    // dropped before any formatting cost.
    if ((level & m_levelMask.load(std::memory_order_relaxed)) == 0) {
        return;
    }
    va_list args;
    va_start(args, line);
    const std::optional<std::string> message = formatMessage(format, args);
    va_end(args);
    if (!message) {
        return;
    }
    // Once an outputter exists it receives every admitted line, with null file or function turned
    // into empty text.
    if (auto outputter = Linkgauge::currentOutputter()) {
        outputter->log(level, file != nullptr ? file : "", function != nullptr ? function : "", line,
                       *message);
        return;
    }
    // The timestamp is taken before locking, so the lock covers only the write.
    const std::string time = m_clock->timestampText(true);
    ScopedLock guard(m_lock);
    writeLogLine(time, level, *message);
}

std::shared_ptr<CLILogger> installCliLogger(std::shared_ptr<ISystemClock> clock,
                                            std::shared_ptr<IThreadFactory> threadFactory)
{
    auto logger = std::make_shared<CLILogger>(std::move(clock), std::move(threadFactory));
    CliLoggerHolder& holder = cliLoggerHolder();
    std::shared_ptr<CLILogger> previous;
    {
        std::lock_guard<std::mutex> guard(holder.mutex);
        // The replaced logger is held until return, so its release happens after the mutex is
        // unlocked.
        previous = std::exchange(holder.logger, logger);
    }
    return logger;
}

std::shared_ptr<CLILogger> cliLogger()
{
    CliLoggerHolder& holder = cliLoggerHolder();
    std::lock_guard<std::mutex> guard(holder.mutex);
    // Returns a copy taken under the mutex, so the caller keeps its own reference even if the
    // logger is replaced meanwhile.
    return holder.logger;
}

}  // namespace Tavro::CLI
