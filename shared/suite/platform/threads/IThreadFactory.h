#pragma once

#include <memory>

#include "platform/threads/ILock.h"
#include "platform/threads/ISemaphore.h"
#include "platform/threads/IThread.h"

namespace Tavro {

using ThreadEntry = void* (*)(void*);

// Where the engine gets its locks, threads and semaphores.
class IThreadFactory {
public:
    virtual ~IThreadFactory() = default;
    // A lock at its place in the lock order (LockOrder.h).
    virtual std::shared_ptr<ILock> createLock(LockLevel level) = 0;
    // The thread is running when the call returns, unless its started() is false.
    virtual std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) = 0;
    virtual std::shared_ptr<ISemaphore> createSemaphore(int initialCount) = 0;
};

}  // namespace Tavro
