#pragma once

#include "platform/time/ISystemClock.h"

namespace Tavro {

// The readings that only depend on the primitives.
class SystemClockBase : public ISystemClock {
public:
    std::int64_t wallClockMicros() override;
    std::string timestampText(bool withMillis) override;
    std::int64_t monotonicMicros() override;
    std::string monotonicSource() override;
};

}  // namespace Tavro
