#pragma once

#include <functional>
#include <memory>

#include "platform/threads/IThread.h"
#include "platform/threads/IThreadFactory.h"
#include "platform/threads/Runnable.h"

namespace Tavro {

// Starts runnable->run() on a new thread that keeps the runnable alive until run returns, so the
// caller may drop its own pointer at once. Dropping the returned handle detaches the thread.
// When the thread cannot be created the result's started() is false (or the result is empty when
// the factory returned none) and the runnable does not run.
std::shared_ptr<IThread> startThread(IThreadFactory& factory, std::shared_ptr<Runnable> runnable);

// Wraps the function in a MethodRunnable and starts it with startThread.
std::shared_ptr<IThread> startMethodThread(IThreadFactory& factory, std::function<void()> function);

// Thread entry used by startThread: takes a heap-held std::shared_ptr<Runnable>*, frees it and
// runs the runnable. Returns null.
void* runnableThreadEntry(void* holder);

}  // namespace Tavro
