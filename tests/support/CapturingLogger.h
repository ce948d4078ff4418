#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/Logger.h"

namespace Tavro::Testing {

// An engine logger that records every line (level, format, formatted text) and every event.
// Thread-safe: engine threads may log while the test reads.
class CapturingLogger : public ILogger {
public:
    struct Entry {
        int level = 0;
        std::string format;
        std::string text;  // the formatted message
        std::string file;
        std::string function;
        int line = 0;
    };
    struct Event {
        std::string name;
        LogAttributes attributes;
    };

    void log(int level, const char* format, const char* file, const char* function, int line, ...) override
        __attribute__((format(printf, 3, 7)));
    using ILogger::logEvent;
    void logEvent(const std::string& name, const LogAttributes& attributes) override;

    std::vector<Entry> entries() const;
    std::vector<Event> events() const;
    // Formatted texts, optionally of one level only (0 = every level).
    std::vector<std::string> texts(int level = 0) const;
    // Whether a line of the given level (0 = any) contains the fragment.
    bool contains(const std::string& fragment, int level = 0) const;
    std::size_t count(int level = 0) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::vector<Event> m_events;
};

// Installs a fresh CapturingLogger as the engine logger for its lifetime and puts the previous
// logger back afterwards.
class ScopedCapturingLogger {
public:
    ScopedCapturingLogger();
    ~ScopedCapturingLogger();

    ScopedCapturingLogger(const ScopedCapturingLogger&) = delete;
    ScopedCapturingLogger& operator=(const ScopedCapturingLogger&) = delete;

    CapturingLogger& operator*() const { return *m_logger; }
    CapturingLogger* operator->() const { return m_logger.get(); }
    const std::shared_ptr<CapturingLogger>& logger() const { return m_logger; }

private:
    std::shared_ptr<CapturingLogger> m_logger;
    std::shared_ptr<ILogger> m_previous;
};

// GoogleTest fixture: m_log captures the engine log for the duration of each test.
class CapturingLoggerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<CapturingLogger> m_log;

private:
    std::shared_ptr<ILogger> m_previous;
};

}  // namespace Tavro::Testing
