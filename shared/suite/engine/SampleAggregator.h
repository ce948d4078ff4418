#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "stats/Reading.h"

namespace Tavro {

// Per-connection-thread samples of a throughput calculator: the latest entry of each thread and
// the history of every entry written. Not locked; the calculator calls it under its own lock.
struct SampleAggregator {
    SampleAggregator(bool enabled, std::int64_t minIntervalMillis);

    // Counts bytes for the calling thread. Its first call creates its entry; later calls add the
    // bytes and, once minIntervalMillis have passed since the entry's time, restamp it and write
    // a copy to the history. Nothing when not enabled.
    void add(std::int64_t bytes, std::int64_t elapsedMillis, std::int64_t speed,
             std::uint8_t connectionCount);
    // The same for a given thread identity.
    void add(std::int64_t threadId, std::int64_t bytes, std::int64_t elapsedMillis, std::int64_t speed,
             std::uint8_t connectionCount);

    // The identity add() files the calling thread under (its kernel thread id).
    static std::int64_t currentThreadId();

    bool enabled;
    std::int64_t minIntervalMillis;
    std::vector<ConnectionSample> entries;
    std::deque<ConnectionSample> history;
};

}  // namespace Tavro
