/*
 * Converts a byte count to megabits and copies a byte vector into a new one.
 */
#include "platform/text/Conversions.h"

namespace Tavro {

double bytesToMegabits(std::int64_t bytes)
{
    return static_cast<double>(bytes) * 8.0 / 1000000.0;
}

std::vector<std::uint8_t> toByteVector(const std::vector<std::uint8_t>& bytes)
{
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace Tavro
