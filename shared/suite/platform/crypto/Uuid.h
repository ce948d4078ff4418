#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Tavro {

// A random version-4 UUID text: 36 characters, upper-case hex in groups 8-4-4-4-12.
// Reads the system random source; raises boost::uuids::entropy_error when it cannot.
std::string makeUuid();

// The text for 16 given bytes after setting the version and variant bits.
std::string uuidText(std::array<std::uint8_t, 16> bytes);

}  // namespace Tavro
