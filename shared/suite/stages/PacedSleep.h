#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace Tavro {

class IStageSuite;

// The pause between the probes of the latency and packet-loss senders. It sleeps in short slices
// and looks at `stop` between them, so a stage that is closed or whose transfer ended does not
// keep its thread (and with it the suite) for the rest of a long configured pause. Returns false
// when it ended early because `stop` held.
bool pacedSleep(std::int64_t micros, const std::function<bool()>& stop);

// A pause uniform in [lo, hi] µs (the bounds swapped when reversed) from the suite's generator.
// Negative bounds count as 0 and the pause is at most the largest signed 32-bit value.
std::int64_t drawPause(IStageSuite& suite, std::int64_t lo, std::int64_t hi);

// The lower and upper bound of a configured pair, whatever their order.
template <typename T>
std::pair<T, T> orderedBounds(T a, T b)
{
    return a <= b ? std::pair<T, T>(a, b) : std::pair<T, T>(b, a);
}

}  // namespace Tavro
