#pragma once

namespace Tavro {

// A recursive lock: the owner may lock again, and every lock needs its own unlock.
class ILock {
public:
    virtual ~ILock() = default;
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
    // True when locked without waiting.
    virtual bool tryLock() = 0;
};

}  // namespace Tavro
