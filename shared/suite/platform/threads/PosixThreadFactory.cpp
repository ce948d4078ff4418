/*
 * Each create call makes a new POSIX object and returns it as the interface's shared pointer;
 * nothing is cached, so two calls never share a lock, thread or semaphore.
 */
#include "platform/threads/PosixThreadFactory.h"

#include "platform/threads/PosixLock.h"
#include "platform/threads/PosixSemaphore.h"
#include "platform/threads/PosixThread.h"

namespace Tavro::Posix {

std::shared_ptr<ILock> ThreadFactory::createLock(LockLevel level)
{
    return std::make_shared<Lock>(level);
}

std::shared_ptr<IThread> ThreadFactory::createThread(ThreadEntry entry, void* argument)
{
    return std::make_shared<Thread>(entry, argument);
}

std::shared_ptr<ISemaphore> ThreadFactory::createSemaphore(int initialCount)
{
    return std::make_shared<Semaphore>(initialCount);
}

}  // namespace Tavro::Posix
