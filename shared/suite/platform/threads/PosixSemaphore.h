#pragma once

#include <semaphore.h>

#include <memory>

#include "platform/threads/ISemaphore.h"

namespace Tavro::Posix {

// An unnamed, process-private semaphore. When it cannot be initialised (for example a negative
// count) it is inert: wait and post return -1 at once and value reads 0.
class Semaphore : public ISemaphore {
public:
    explicit Semaphore(int initialCount);
    ~Semaphore() override;

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    int wait() override;
    int post() override;
    int value() override;

    // False when initialisation failed.
    bool valid() const { return m_semaphore != nullptr; }

private:
    std::unique_ptr<sem_t> m_semaphore;
};

}  // namespace Tavro::Posix
