/*
 * Wraps one pthread mutex, set recursive so a thread that holds it may lock it again; lock, unlock
 * and tryLock give true only when the pthread call returns 0.
 */
#include "platform/threads/PosixLock.h"

namespace Tavro::Posix {

Lock::Lock(LockLevel level) : ILock(level)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Lock::~Lock()
{
    pthread_mutex_destroy(&m_mutex);
}

bool Lock::lock()
{
    return pthread_mutex_lock(&m_mutex) == 0;
}

bool Lock::unlock()
{
    return pthread_mutex_unlock(&m_mutex) == 0;
}

bool Lock::tryLock()
{
    return pthread_mutex_trylock(&m_mutex) == 0;
}

}  // namespace Tavro::Posix
