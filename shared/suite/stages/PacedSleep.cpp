/*
 * Provides interruptible pauses between probes and the random choice of their length within
 * clamped bounds.
 */
#include "stages/PacedSleep.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "engine/IStageSuite.h"

namespace Tavro {

namespace {
constexpr std::int64_t kSliceMicros = 10000;
}  // namespace

bool pacedSleep(std::int64_t micros, const std::function<bool()>& stop)
{
    // The pause is an unsigned 32-bit count of microseconds, as the configured delays always were.
    micros = std::clamp<std::int64_t>(micros, 0, UINT32_MAX);
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (;;) {
        // Stop is checked before every slice, including the first, so a stop that already holds
        // returns false even for a zero pause.
        if (stop && stop()) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        // Sleeps are at most 10 ms each and aimed at a fixed steady-clock deadline, so
        // oversleeping never adds up. A 25,000 µs pause sleeps about 10, 10 and then 5 ms.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::min<std::int64_t>(left.count(), kSliceMicros)));
    }
}

std::int64_t drawPause(IStageSuite& suite, std::int64_t lo, std::int64_t hi)
{
    constexpr std::int64_t kMax = std::numeric_limits<int>::max();
    const auto low = static_cast<int>(std::clamp<std::int64_t>(lo, 0, kMax));
    const auto high = static_cast<int>(std::clamp<std::int64_t>(hi, 0, kMax));
    // Equal bounds after clamping skip the generator: lo = -5 and hi = -1 both become 0, so 0 is
    // returned without a draw.
    return low == high ? low : suite.randomInt(low, high);
}

}  // namespace Tavro
