#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/time/ISystemClock.h"

namespace Tavro {

// The clock of a suite: wall clock or monotonic, fixed at construction.
class SuiteClock {
public:
    enum Kind : int {
        WallClock = 1,
        Monotonic = 2,
    };

    // Any kind other than WallClock reads the monotonic clock.
    SuiteClock(int kind, std::shared_ptr<ISystemClock> systemClock);
    virtual ~SuiteClock() = default;

    std::int64_t nowMicros();
    // {nowMicros(), wall clock in µs at millisecond resolution}; the wall clock is read first.
    std::pair<std::int64_t, std::int64_t> nowWithWallClock();
    int kind() const { return m_kind; }
    // The monotonic source for kind 2; empty for every other kind.
    std::string sourceText();
    const std::shared_ptr<ISystemClock>& systemClock() const { return m_systemClock; }

private:
    int m_kind;
    std::shared_ptr<ISystemClock> m_systemClock;
};

}  // namespace Tavro
