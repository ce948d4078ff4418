#pragma once

#include <pthread.h>

#include <memory>

#include "platform/threads/ILock.h"
#include "platform/threads/IThread.h"
#include "platform/threads/IThreadFactory.h"

namespace Tavro::Posix {

// A pthread created running with default attributes. Detached when destroyed while joinable.
class Thread : public IThread {
public:
    // The pthread_create signature; replaceable so that a test can make creation fail.
    using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

    Thread(ThreadEntry entry, void* argument);
    Thread(ThreadEntry entry, void* argument, CreateFunction create);
    ~Thread() override;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void* join() override;
    bool started() const override { return m_started; }
    // The error number of a failed creation; 0 when the thread started.
    int createError() const { return m_createError; }

private:
    pthread_t m_handle{};
    std::shared_ptr<ILock> m_lock;
    bool m_joinable = false;
    bool m_started = false;
    int m_createError = 0;
};

}  // namespace Tavro::Posix
