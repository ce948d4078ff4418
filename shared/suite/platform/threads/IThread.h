#pragma once

namespace Tavro {

// A running thread. Dropping the last handle without joining detaches it.
class IThread {
public:
    virtual ~IThread() = default;
    // The thread's result; null when there is none, after a first successful join, or when the
    // thread never started.
    virtual void* join() = 0;
    // False when the thread could not be created: its entry never runs.
    virtual bool started() const = 0;
};

}  // namespace Tavro
