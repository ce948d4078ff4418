#pragma once

#include <array>
#include <cstdint>

namespace Tavro {

// MD5 context with C-style operations: init, append any number of times, finish.
struct Md5 {
    using Digest = std::array<std::uint8_t, 16>;

    std::uint32_t count[2];   // bits added, low word first
    std::uint32_t state[4];   // A, B, C, D
    std::uint8_t buffer[64];  // the partial block

    static void init(Md5& context);
    // A length of 0 or less does nothing; a null pointer with a positive length is refused
    // (std::invalid_argument).
    static void append(Md5& context, const std::uint8_t* bytes, std::int32_t length);
    static void finish(Md5& context, Digest& digest);
};

}  // namespace Tavro
