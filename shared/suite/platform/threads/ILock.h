#pragma once

#include "platform/threads/LockOrder.h"

namespace Tavro {

// A recursive lock: the owner may lock again, and every lock needs its own unlock. Its level
// places it in the lock order (LockOrder.h), fixed when it is made.
class ILock {
public:
    explicit ILock(LockLevel level) : m_level(level) {}
    virtual ~ILock() = default;
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
    // True when locked without waiting.
    virtual bool tryLock() = 0;

    LockLevel level() const { return m_level; }

private:
    LockLevel m_level;
};

}  // namespace Tavro
