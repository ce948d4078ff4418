#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace Tavro {

// Two lower-case hex digits per byte, in order, no separators.
std::string bytesToHex(std::span<const std::uint8_t> bytes);

// The value of one hex digit of either case; -1 for any other character.
int hexDigitValue(char c);

}  // namespace Tavro
