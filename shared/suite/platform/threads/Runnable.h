#pragma once

#include <functional>

namespace Tavro {

// The body of a thread.
class Runnable {
public:
    virtual void run() = 0;
    virtual ~Runnable() = default;
};

// Runs one function object; an empty one raises std::bad_function_call.
class MethodRunnable : public Runnable {
public:
    explicit MethodRunnable(std::function<void()> function);
    void run() override;

private:
    std::function<void()> m_function;
};

}  // namespace Tavro
