/*
 * MethodRunnable keeps the moved function and calls it on each run.
 */
#include "platform/threads/Runnable.h"

namespace Tavro {

MethodRunnable::MethodRunnable(std::function<void()> function) : m_function(std::move(function)) {}

void MethodRunnable::run()
{
    m_function();
}

}  // namespace Tavro
