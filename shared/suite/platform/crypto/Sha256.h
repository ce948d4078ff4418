#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tavro {

// SHA-256 context. Feed bytes with update in pieces of any size, then finish once and read digest.
class Sha256 {
public:
    static constexpr std::size_t kBlockSize = 64;
    static constexpr std::size_t kDigestSize = 32;
    using Digest = std::array<std::uint8_t, kDigestSize>;

    Sha256();

    void update(std::span<const std::uint8_t> bytes);
    // A null pointer with a non-zero length is refused (std::invalid_argument).
    void update(const std::uint8_t* bytes, std::size_t length);
    void update(std::string_view text);

    // Pads and processes the last block(s). A second call does nothing; update after it throws
    // std::logic_error, since more input could no longer change the digest correctly.
    void finish();

    // The eight state words, big-endian; the message digest once finish has run.
    Digest digest() const;

    // The SHA-256 compression of one 64-byte block into the state.
    void processBlock(std::span<const std::uint8_t, kBlockSize> block);

private:
    void addToCount(std::uint64_t bytes);
    std::uint64_t byteCount() const;

    std::vector<std::uint8_t> m_pending;
    // Total bytes added as a 64-bit number in four 16-bit limbs, least significant first.
    std::array<std::uint64_t, 4> m_byteCount{};
    // H0..H7, each word holding a 32-bit value.
    std::array<std::uint64_t, 8> m_state{};
    bool m_finished = false;
};

}  // namespace Tavro

namespace Tavro::CLI {

// Lower-case hex (64 characters) of the SHA-256 digest of the text's bytes.
std::string sha256Hex(std::string_view text);

}  // namespace Tavro::CLI
