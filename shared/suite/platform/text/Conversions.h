#pragma once

#include <cstdint>
#include <vector>

namespace Tavro {

// Bytes as megabits: times 8, divided by 1,000,000.
double bytesToMegabits(std::int64_t bytes);

// A new vector holding the same bytes.
std::vector<std::uint8_t> toByteVector(const std::vector<std::uint8_t>& bytes);

}  // namespace Tavro
