#include "platform/threads/PosixSemaphore.h"

#include <cerrno>
#include <iostream>

#include "platform/errors/Error.h"

namespace Tavro::Posix {

Semaphore::Semaphore(int initialCount) : m_semaphore(std::make_unique<sem_t>())
{
    // A negative count converts to a value above SEM_VALUE_MAX and is refused by sem_init.
    if (sem_init(m_semaphore.get(), 0, static_cast<unsigned int>(initialCount)) != 0) {
        const int error = errno;
        std::cerr << "Failed to open semaphore: " << systemErrorText(error) << std::endl;
        m_semaphore.reset();
    }
}

Semaphore::~Semaphore()
{
    if (m_semaphore) {
        sem_destroy(m_semaphore.get());
    }
}

int Semaphore::wait()
{
    // An inert semaphore returns at once; -1 tells the waiter that nothing was taken.
    if (!m_semaphore) {
        return -1;
    }
    int result;
    // A signal handler interrupting the wait is not a failure of the wait.
    do {
        result = sem_wait(m_semaphore.get());
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : -1;
}

int Semaphore::post()
{
    if (!m_semaphore) {
        return -1;
    }
    return sem_post(m_semaphore.get()) == 0 ? 0 : -1;
}

int Semaphore::value()
{
    if (!m_semaphore) {
        return 0;
    }
    int count = 0;
    sem_getvalue(m_semaphore.get(), &count);
    return count;
}

}  // namespace Tavro::Posix
