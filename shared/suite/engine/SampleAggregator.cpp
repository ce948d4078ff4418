#include "engine/SampleAggregator.h"

#include <unistd.h>

namespace Tavro {

SampleAggregator::SampleAggregator(bool enabled, std::int64_t minIntervalMillis)
    : enabled(enabled), minIntervalMillis(minIntervalMillis)
{
}

std::int64_t SampleAggregator::currentThreadId()
{
    // Kernel thread ids are not handed out again soon after a thread ends (unlike pthread_t
    // values), so a replacement connection's thread gets an entry of its own.
    return static_cast<std::int64_t>(::gettid());
}

void SampleAggregator::add(std::int64_t bytes, std::int64_t elapsedMillis, std::int64_t speed,
                           std::uint8_t connectionCount)
{
    if (!enabled) {
        return;
    }
    add(currentThreadId(), bytes, elapsedMillis, speed, connectionCount);
}

void SampleAggregator::add(std::int64_t threadId, std::int64_t bytes, std::int64_t elapsedMillis,
                           std::int64_t speed, std::uint8_t connectionCount)
{
    if (!enabled) {
        return;
    }
    for (ConnectionSample& entry : entries) {
        if (entry.threadId != threadId) {
            continue;
        }
        entry.bytes += bytes;
        if (elapsedMillis - entry.timeMillis >= minIntervalMillis) {
            entry.timeMillis = elapsedMillis;
            entry.threadId = threadId;
            entry.speed = speed;
            entry.connectionCount = connectionCount;
            history.push_back(entry);
        }
        return;
    }
    const ConnectionSample entry{bytes, elapsedMillis, threadId, speed, connectionCount};
    history.push_back(entry);
    entries.push_back(entry);
}

}  // namespace Tavro
