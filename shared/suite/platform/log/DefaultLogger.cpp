/*
 * Formats each log call into one time-stamped line and writes it to a settable stream, which is
 * standard error at first. The whole line is built before the lock is taken, so the lock covers
 * only the write and the stream change made by setOutputStream.
 */
#include "platform/log/DefaultLogger.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <iostream>

#include "platform/errors/Error.h"
#include "platform/log/LogFormat.h"
#include "platform/threads/PosixLock.h"
#include "platform/threads/ScopedLock.h"
#include "platform/time/PosixSystemClock.h"

namespace Tavro {

DefaultLogger::DefaultLogger(std::shared_ptr<ISystemClock> clock,
                             std::shared_ptr<IThreadFactory> threadFactory)
    : m_lock(threadFactory ? threadFactory->createLock(LockLevel::Console) : nullptr),
      m_clock(std::move(clock)),
      m_stream(&std::cerr)
{
    // Without a lock every line would log a lock warning through the engine logger, which may be
    // this logger itself.
    if (!m_lock) {
        m_lock = std::make_shared<Posix::Lock>(LockLevel::Console);
    }
}

DefaultLogger::~DefaultLogger() = default;

void DefaultLogger::log(int level, const char* format, const char* file, const char* function, int line, ...)
{
    // Null format, file or function texts become empty, so that formatting and strrchr never
    // receive a null pointer.
    if (format == nullptr) {
        format = "";
    }
    if (file == nullptr) {
        file = "";
    }
    if (function == nullptr) {
        function = "";
    }

    // The time stamp comes from the platform clock, not from the clock given at construction.
    Posix::SystemClock stampClock;
    const std::string stamp = stampClock.timestampText(true);

    // Only the part after the last slash is kept, so "src/net/Socket.cpp" becomes "Socket.cpp". A
    // name without a slash is used whole.
    const char* slash = std::strrchr(file, '/');
    const char* shortFile = slash != nullptr ? slash + 1 : file;

    va_list args;
    va_start(args, line);
    std::string message;
    const bool formatted = formatLogText(message, format, args);
    // errno is read at once, before any later call can overwrite the value that the failed
    // formatting left.
    const int formatErrno = errno;
    va_end(args);

    std::string text;
    if (formatted) {
        text = formatText("%s: %s (%s | %s | %s:%d)", stamp.c_str(), message.c_str(),
                          levelName(level).c_str(), function, shortFile, line);
    } else {
        // On failure the raw format is printed in place of the message, because its arguments
        // could not be expanded.
        text = formatText("%s: [%s] Failed to format: %s (%s | %s | %s:%d)", stamp.c_str(),
                          systemErrorText(formatErrno).c_str(), format, levelName(level).c_str(), function,
                          shortFile, line);
    }

    ScopedLock guard(m_lock);
    // A null stream set through setOutputStream silences the logger.
    if (m_stream != nullptr) {
        *m_stream << text << std::endl;
    }
}

void DefaultLogger::logEvent(const std::string&, const LogAttributes&) {}

void DefaultLogger::emptyHook() {}

void DefaultLogger::setOutputStream(std::ostream* stream)
{
    ScopedLock guard(m_lock);
    m_stream = stream;
}

}  // namespace Tavro
