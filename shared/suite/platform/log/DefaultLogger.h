#pragma once

#include <memory>
#include <ostream>

#include "platform/log/Logger.h"
#include "platform/threads/ILock.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/time/ISystemClock.h"

namespace Tavro {

// Writes every level, one line each: "<time>: <message> (<level> | <function> | <file>:<line>)".
class DefaultLogger : public ILogger {
public:
    DefaultLogger(std::shared_ptr<ISystemClock> clock, std::shared_ptr<IThreadFactory> threadFactory);
    ~DefaultLogger() override;

    void log(int level, const char* format, const char* file, const char* function, int line, ...) override
        __attribute__((format(printf, 3, 7)));
    using ILogger::logEvent;
    void logEvent(const std::string& name, const LogAttributes& attributes) override;
    void emptyHook() override;

    // The stream is not owned; it must outlive the logger's use of it.
    virtual void setOutputStream(std::ostream* stream);

private:
    std::shared_ptr<ILock> m_lock;
    std::shared_ptr<ISystemClock> m_clock;
    std::ostream* m_stream;
};

}  // namespace Tavro
