#pragma once

#include <memory>

#include "platform/threads/ILock.h"

namespace Tavro {

// Locks on construction and unlocks on destruction. An empty lock pointer leaves the region
// unguarded and logs a warning each way.
//
// In a debug build (NDEBUG not defined) it also keeps the levels each thread holds and aborts,
// naming both levels, when a thread takes a lock against the order of LockOrder.h: at a level
// before one it holds, or at the same level where that level does not nest, other than a lock it
// holds already. The check runs before the
// lock is taken, so an order fault shows on the first run that takes the path, not only when two
// threads meet there.
class ScopedLock {
public:
    explicit ScopedLock(std::shared_ptr<ILock> lock);
    ~ScopedLock();

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Whether construction really locked: false for an empty pointer or a failed lock().
    bool locked() const { return m_locked; }

private:
    std::shared_ptr<ILock> m_lock;
    bool m_locked;
};

}  // namespace Tavro
