#include "platform/threads/ScopedLock.h"

#include "platform/log/Logger.h"

namespace Tavro {

ScopedLock::ScopedLock(std::shared_ptr<ILock> lock) : m_lock(std::move(lock)), m_locked(false)
{
    if (m_lock) {
        m_locked = m_lock->lock();
    } else {
        TAVRO_LOG(LogLevel::Warning, "Attempting to lock a non-initialized lock.");
    }
}

ScopedLock::~ScopedLock()
{
    if (m_lock) {
        m_lock->unlock();
    } else {
        TAVRO_LOG(LogLevel::Warning, "Attempting to unlock a non-initalized lock.");
    }
}

}  // namespace Tavro
