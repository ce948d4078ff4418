#include "platform/threads/StartThread.h"

namespace Tavro {

void* runnableThreadEntry(void* holder)
{
    auto* held = static_cast<std::shared_ptr<Runnable>*>(holder);
    std::shared_ptr<Runnable> runnable = std::move(*held);
    delete held;
    if (runnable) {
        runnable->run();
    }
    return nullptr;
}

std::shared_ptr<IThread> startThread(IThreadFactory& factory, std::shared_ptr<Runnable> runnable)
{
    // The new thread owns this holder; it keeps the runnable alive until run returns.
    auto* holder = new std::shared_ptr<Runnable>(std::move(runnable));
    std::shared_ptr<IThread> thread = factory.createThread(&runnableThreadEntry, holder);
    if (!thread || !thread->started()) {
        // No entry will ever take the holder.
        delete holder;
    }
    return thread;
}

std::shared_ptr<IThread> startMethodThread(IThreadFactory& factory, std::function<void()> function)
{
    return startThread(factory, std::make_shared<MethodRunnable>(std::move(function)));
}

}  // namespace Tavro
