/*
 * Implements a logger for tests that keeps every formatted log line and every event in memory
 * behind one mutex. It also gives two ways to install it as the global logger and put the previous
 * one back. Readers take copies or scan under the same lock, so engine threads may keep logging
 * while a test inspects the log.
 */
#include "support/CapturingLogger.h"

#include <cstdarg>

#include "platform/log/LogFormat.h"

namespace Tavro::Testing {

void CapturingLogger::log(int level, const char* format, const char* file, const char* function, int line,
                          ...)
{
    // The entry is built and formatted before the lock is taken, so formatting does not hold up
    // other logging threads; null strings are stored as empty.
    Entry entry;
    entry.level = level;
    entry.format = format != nullptr ? format : "";
    entry.file = file != nullptr ? file : "";
    entry.function = function != nullptr ? function : "";
    entry.line = line;
    if (format != nullptr) {
        va_list args;
        // The variable arguments follow `line`, the last named parameter.
        va_start(args, line);
        if (!formatLogText(entry.text, format, args)) {
            // A format that cannot be applied still leaves an entry, with its raw format in the
            // text.
            entry.text = "<unformattable: " + entry.format + ">";
        }
        va_end(args);
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.push_back(std::move(entry));
}

void CapturingLogger::logEvent(const std::string& name, const LogAttributes& attributes)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(Event{name, attributes});
}

std::vector<CapturingLogger::Entry> CapturingLogger::entries() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries;
}

std::vector<CapturingLogger::Event> CapturingLogger::events() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
}

std::vector<std::string> CapturingLogger::texts(int level) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> result;
    for (const Entry& entry : m_entries) {
        // Level 0 selects every entry, as it does in contains and count.
        if (level == 0 || entry.level == level) {
            result.push_back(entry.text);
        }
    }
    return result;
}

bool CapturingLogger::contains(const std::string& fragment, int level) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const Entry& entry : m_entries) {
        if ((level == 0 || entry.level == level) && entry.text.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::size_t CapturingLogger::count(int level) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (level == 0) {
        return m_entries.size();
    }
    std::size_t n = 0;
    for (const Entry& entry : m_entries) {
        n += entry.level == level ? 1 : 0;
    }
    return n;
}

void CapturingLogger::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries.clear();
    m_events.clear();
}

ScopedCapturingLogger::ScopedCapturingLogger()
    : m_logger(std::make_shared<CapturingLogger>()), m_previous(globalLogger())
{
    setGlobalLogger(m_logger);
}

ScopedCapturingLogger::~ScopedCapturingLogger()
{
    setGlobalLogger(m_previous);
}

void CapturingLoggerTest::SetUp()
{
    m_previous = globalLogger();
    m_log = std::make_shared<CapturingLogger>();
    setGlobalLogger(m_log);
}

void CapturingLoggerTest::TearDown()
{
    setGlobalLogger(m_previous);
}

}  // namespace Tavro::Testing
