#include <mutex>
#include <utility>

#include "cli/output/IEventListener.h"

namespace Tavro::Linkgauge {

namespace {

struct OutputterHolder {
    std::mutex mutex;
    std::shared_ptr<IEventListener> outputter;
};

// Read by every thread that logs; never destroyed so a late exit finds it intact.
OutputterHolder& outputterHolder()
{
    static OutputterHolder& holder = *new OutputterHolder();
    return holder;
}

}  // namespace

std::shared_ptr<IEventListener> currentOutputter()
{
    OutputterHolder& holder = outputterHolder();
    std::lock_guard<std::mutex> guard(holder.mutex);
    return holder.outputter;
}

void setCurrentOutputter(std::shared_ptr<IEventListener> outputter)
{
    OutputterHolder& holder = outputterHolder();
    std::lock_guard<std::mutex> guard(holder.mutex);
    std::swap(holder.outputter, outputter);
}

}  // namespace Tavro::Linkgauge
