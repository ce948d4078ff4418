/*
 * Wraps one pthread started in the constructor; join collects its result once, and a thread never
 * joined is detached on destruction so its resources are released when it ends.
 */
#include "platform/PosixThread.h"

#include <iostream>

#include "platform/Error.h"
#include "platform/Logger.h"
#include "platform/PosixLock.h"
#include "platform/ScopedLock.h"

namespace Tavro::Posix {

Thread::Thread(ThreadEntry entry, void* argument) : Thread(entry, argument, &pthread_create) {}

// Taking the create function as a parameter lets the other constructor pass pthread_create while
// callers may substitute their own.
Thread::Thread(ThreadEntry entry, void* argument, CreateFunction create) : m_lock(std::make_shared<Lock>())
{
    const int result = create(&m_handle, nullptr, entry, argument);
    if (result == 0) {
        m_joinable = true;
        m_started = true;
    } else {
        // After a failed create the thread is not joinable, so join returns null and the
        // destructor detaches nothing.
        m_createError = result;
        TAVRO_LOG(LogLevel::Error, "Cannot create thread: %s", systemErrorText(result).c_str());
    }
}

Thread::~Thread()
{
    ScopedLock guard(m_lock);
    if (!guard.locked()) {
        std::cerr << "Failed to get lock." << std::endl;
    }
    if (m_joinable) {
        pthread_detach(m_handle);
        m_joinable = false;
    }
}

void* Thread::join()
{
    ScopedLock guard(m_lock);
    if (!guard.locked()) {
        std::cerr << "Failed to get lock." << std::endl;
    }
    // A second join, or a join after failed creation, returns null.
    if (!m_joinable) {
        return nullptr;
    }
    void* result = nullptr;
    // A failed join keeps m_joinable set, so the destructor will still detach the thread.
    if (pthread_join(m_handle, &result) != 0) {
        return nullptr;
    }
    m_joinable = false;
    return result;
}

}  // namespace Tavro::Posix
