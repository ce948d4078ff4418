#pragma once

#include "platform/threads/IThreadFactory.h"

namespace Tavro::Posix {

// Makes Posix::Lock, Posix::Thread and Posix::Semaphore objects; holds no state.
class ThreadFactory : public IThreadFactory {
public:
    std::shared_ptr<ILock> createLock(LockLevel level) override;
    std::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override;
    std::shared_ptr<ISemaphore> createSemaphore(int initialCount) override;
};

}  // namespace Tavro::Posix
