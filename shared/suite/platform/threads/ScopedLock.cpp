#include "platform/threads/ScopedLock.h"

#include <cstdio>
#include <cstdlib>

#include "platform/log/Logger.h"

namespace Tavro {

#ifndef NDEBUG
namespace {

struct HeldLock {
    const ILock* lock;
    LockLevel level;
};

// The locks this thread holds through ScopedLock, in the order taken. Plain arrays: a thread may
// still lock while its other thread-local objects are destroyed. Deeper nesting than this is not
// tracked (and does not occur).
constexpr int kTracked = 32;
thread_local HeldLock t_held[kTracked];
thread_local int t_count = 0;

void checkOrder(const ILock* lock, LockLevel level)
{
    const int tracked = t_count < kTracked ? t_count : kTracked;
    for (int i = 0; i < tracked; ++i) {
        if (t_held[i].lock == lock) {
            return;  // taken again: every ILock is recursive
        }
    }
    for (int i = 0; i < tracked; ++i) {
        const int held = static_cast<int>(t_held[i].level);
        if (held > static_cast<int>(level) || (held == static_cast<int>(level) && !lockLevelNests(level))) {
            // Written without the logger: its own lock may be the one out of order.
            std::fprintf(stderr, "Lock order violated: %s lock taken while %s lock is held\n",
                         lockLevelName(level), lockLevelName(t_held[i].level));
            std::fflush(stderr);
            std::abort();
        }
    }
}

void pushHeld(const ILock* lock, LockLevel level)
{
    if (t_count < kTracked) {
        t_held[t_count] = HeldLock{lock, level};
    }
    ++t_count;
}

void popHeld(const ILock* lock)
{
    if (t_count > kTracked) {
        --t_count;
        return;
    }
    // Usually the last one; a guard released out of order is found further down.
    for (int i = t_count - 1; i >= 0; --i) {
        if (t_held[i].lock == lock) {
            for (int j = i; j + 1 < t_count; ++j) {
                t_held[j] = t_held[j + 1];
            }
            --t_count;
            return;
        }
    }
}

}  // namespace
#endif

ScopedLock::ScopedLock(std::shared_ptr<ILock> lock) : m_lock(std::move(lock)), m_locked(false)
{
    if (m_lock) {
#ifndef NDEBUG
        checkOrder(m_lock.get(), m_lock->level());
#endif
        m_locked = m_lock->lock();
#ifndef NDEBUG
        if (m_locked) {
            pushHeld(m_lock.get(), m_lock->level());
        }
#endif
    } else {
        TAVRO_LOG(LogLevel::Warning, "Attempting to lock a non-initialized lock.");
    }
}

ScopedLock::~ScopedLock()
{
    if (m_lock) {
#ifndef NDEBUG
        if (m_locked) {
            popHeld(m_lock.get());
        }
#endif
        m_lock->unlock();
    } else {
        TAVRO_LOG(LogLevel::Warning, "Attempting to unlock a non-initalized lock.");
    }
}

}  // namespace Tavro
