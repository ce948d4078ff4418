#pragma once

#include <memory>

#include "platform/threads/ILock.h"

namespace Tavro {

// Locks on construction and unlocks on destruction. An empty lock pointer leaves the region
// unguarded and logs a warning each way.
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
