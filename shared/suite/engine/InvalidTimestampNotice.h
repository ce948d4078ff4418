#pragma once

#include <cstdint>
#include <string>

namespace Tavro {

// A suite clock seen running backwards: reported once per throughput calculator.
struct InvalidTimestampNotice {
    std::int64_t previousMicros = 0;  // the latest time seen before
    std::int64_t currentMicros = 0;   // the time now seen, smaller
    std::int32_t clockKind = 0;       // the suite clock's kind
    std::string clockSource;          // the monotonic source text for kind 2, else empty
};

}  // namespace Tavro
