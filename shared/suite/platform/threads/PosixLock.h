/*
 * Declares the POSIX lock as a non-copyable ILock that holds its pthread mutex by value, so the
 * mutex keeps one address for its whole life.
 */
#pragma once

#include <pthread.h>

#include "platform/threads/ILock.h"

namespace Tavro::Posix {

// A recursive pthread mutex.
class Lock : public ILock {
public:
    explicit Lock(LockLevel level);
    ~Lock() override;

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool lock() override;
    bool unlock() override;
    bool tryLock() override;

private:
    pthread_mutex_t m_mutex;
};

}  // namespace Tavro::Posix
