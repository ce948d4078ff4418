#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result/SeedData.h"

namespace Tavro::Result {

// A payload chained with a key by a running XOR and written as base64, built at construction.
// Output byte i is the XOR of payload bytes 0..i and key bytes 0..min(i, key length - 1).
class SeededPayload {
public:
    // compress is accepted but there is no compression: a warning is logged and the payload is
    // encoded as it is.
    SeededPayload(const std::vector<std::uint8_t>& payload, const SeedData& seed, bool compress);

    // The encoded payload (base64) as text; empty for an empty payload.
    std::string text() const;
    // The key as lower-case hex, two digits per byte.
    std::string keyHex() const;

private:
    std::vector<std::uint8_t> m_payload;
    SeedData m_seed;
    bool m_compress;
    std::vector<std::uint8_t> m_encoded;
};

}  // namespace Tavro::Result
