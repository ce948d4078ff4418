#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Tavro {

// Two lower-case hex digits per byte, in order, no separators.
std::string bytesToHex(std::span<const std::uint8_t> bytes);

}  // namespace Tavro
