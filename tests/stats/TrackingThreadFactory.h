/*
 * Hands out real POSIX locks that also count how many holds are active, so a test can ask whether
 * any lock made through the factory is held at a given moment. createLock keeps a shared reference
 * to each lock it returns. anyLockHeld walks that list under the factory's own mutex and reads
 * each lock's depth.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/threads/PosixThreadFactory.h"

namespace Tavro::Testing {

// Real POSIX locks that also count how deep they are held, so a test can see whether a callback
// runs inside a guarded region.
class TrackingLock : public ILock {
public:
    explicit TrackingLock(LockLevel level) : ILock(level), m_inner(Posix::ThreadFactory().createLock(level))
    {
    }
    bool lock() override
    {
        const bool locked = m_inner->lock();
        // Only a successful acquire counts, so a failed lock leaves the depth unchanged.
        if (locked) {
            ++m_depth;
        }
        return locked;
    }
    bool unlock() override
    {
        // The depth falls while the lock is still held, so it never shows a hold that has already
        // been released.
        --m_depth;
        return m_inner->unlock();
    }
    bool tryLock() override
    {
        const bool locked = m_inner->tryLock();
        if (locked) {
            ++m_depth;
        }
        return locked;
    }
    int depth() const { return m_depth.load(); }

private:
    std::shared_ptr<ILock> m_inner;
    std::atomic<int> m_depth{0};
};

class TrackingThreadFactory : public Posix::ThreadFactory {
public:
    std::shared_ptr<ILock> createLock(LockLevel level) override
    {
        auto lock = std::make_shared<TrackingLock>(level);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_locks.push_back(lock);
        return lock;
    }
    bool anyLockHeld() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& lock : m_locks) {
            if (lock->depth() != 0) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<TrackingLock>> m_locks;
};

}  // namespace Tavro::Testing
