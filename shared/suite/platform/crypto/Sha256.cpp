/*
 * Computes SHA-256 in steps. update tops up a pending partial block, compresses whole blocks
 * straight from the input with processBlock, and keeps the remainder, while addToCount tracks the
 * total length. finish pads with 0x80, zeros and the 64-bit bit length, compresses the last one or
 * two blocks, and marks the context finished. digest then writes the state words out big-endian,
 * and sha256Hex runs all of this for a single text.
 */
#include "platform/crypto/Sha256.h"

#include <algorithm>
#include <stdexcept>

#include "platform/text/Hex.h"

namespace Tavro {

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState{
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

constexpr std::array<std::uint32_t, 64> kRoundConstants{
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// n must be 1..31. Every call passes a constant in that range.
constexpr std::uint32_t rotr(std::uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

}  // namespace

Sha256::Sha256()
{
    // Reserving one block keeps the usual partial-block inserts in update from reallocating.
    m_pending.reserve(kBlockSize);
    for (std::size_t i = 0; i < m_state.size(); ++i) {
        m_state[i] = kInitialState[i];
    }
}

void Sha256::addToCount(std::uint64_t bytes)
{
    // Limb-wise addition with carry at 65,536; the count wraps at 2^64 like a plain 64-bit number.
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < m_byteCount.size(); ++i) {
        // Limb i adds bits 16i..16i+15 of the increment. For example, limb 0 at 0xFFFF plus 1
        // gives 0x10000, which stores 0 and carries 1 into limb 1. The carry out of the top limb
        // is dropped, which makes the count wrap at 2^64.
        std::uint64_t sum = m_byteCount[i] + ((bytes >> (16 * i)) & 0xFFFFu) + carry;
        m_byteCount[i] = sum & 0xFFFFu;
        carry = sum >> 16;
    }
}

std::uint64_t Sha256::byteCount() const
{
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < m_byteCount.size(); ++i) {
        // Each limb holds at most 0xFFFF after addToCount, so OR-ing the shifted limbs rebuilds
        // the count without overlap.
        count |= m_byteCount[i] << (16 * i);
    }
    return count;
}

void Sha256::update(const std::uint8_t* bytes, std::size_t length)
{
    if (length == 0) {
        return;
    }
    if (bytes == nullptr) {
        throw std::invalid_argument("Sha256::update: null data with non-zero length");
    }
    // The null check comes first, so the span is never built from a null pointer.
    update(std::span<const std::uint8_t>(bytes, length));
}

void Sha256::update(std::string_view text)
{
    // The text's chars are hashed as raw bytes, with no terminator.
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Sha256::update(std::span<const std::uint8_t> bytes)
{
    // This check runs before the empty test, so even an empty span throws after finish.
    if (m_finished) {
        throw std::logic_error("Sha256::update after finish");
    }
    if (bytes.empty()) {
        return;
    }
    // The count grows by the full input here, before any of it is buffered or compressed.
    addToCount(bytes.size());

    // Top up a partial block first, then run whole blocks straight from the input.
    if (!m_pending.empty()) {
        // Example: with 10 bytes pending and 100 new, 54 complete the block and 46 remain. Since
        // 46 is under a block, the loop runs zero times and all 46 become pending.
        std::size_t take = std::min(kBlockSize - m_pending.size(), bytes.size());
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.begin() + take);
        bytes = bytes.subspan(take);
        if (m_pending.size() < kBlockSize) {
            return;
        }
        processBlock(std::span<const std::uint8_t, kBlockSize>(m_pending.data(), kBlockSize));
        m_pending.clear();
    }
    while (bytes.size() >= kBlockSize) {
        processBlock(bytes.first<kBlockSize>());
        bytes = bytes.subspan(kBlockSize);
    }
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
}

void Sha256::processBlock(std::span<const std::uint8_t, kBlockSize> block)
{
    std::array<std::uint32_t, 64> w;
    // The block is read as sixteen big-endian words, then expanded to the 64-word message
    // schedule.
    for (std::size_t t = 0; t < 16; ++t) {
        w[t] = (std::uint32_t{block[4 * t]} << 24) | (std::uint32_t{block[4 * t + 1]} << 16) |
               (std::uint32_t{block[4 * t + 2]} << 8) | std::uint32_t{block[4 * t + 3]};
    }
    for (std::size_t t = 16; t < 64; ++t) {
        std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }

    std::uint32_t a = static_cast<std::uint32_t>(m_state[0]);
    std::uint32_t b = static_cast<std::uint32_t>(m_state[1]);
    std::uint32_t c = static_cast<std::uint32_t>(m_state[2]);
    std::uint32_t d = static_cast<std::uint32_t>(m_state[3]);
    std::uint32_t e = static_cast<std::uint32_t>(m_state[4]);
    std::uint32_t f = static_cast<std::uint32_t>(m_state[5]);
    std::uint32_t g = static_cast<std::uint32_t>(m_state[6]);
    std::uint32_t h = static_cast<std::uint32_t>(m_state[7]);

    for (std::size_t t = 0; t < 64; ++t) {
        std::uint32_t sum1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        std::uint32_t choose = (e & f) ^ (~e & g);
        std::uint32_t t1 = h + sum1 + choose + kRoundConstants[t] + w[t];
        std::uint32_t sum0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = sum0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }

    // The round results are added onto the incoming state. Masking keeps each 64-bit slot at a
    // 32-bit value.
    const std::uint32_t results[8] = {a, b, c, d, e, f, g, h};
    for (std::size_t i = 0; i < 8; ++i) {
        m_state[i] = (m_state[i] + results[i]) & 0xFFFFFFFFu;
    }
}

void Sha256::finish()
{
    if (m_finished) {
        return;
    }
    // The bit length is taken before padding, so the padding bytes are not counted. byteCount * 8
    // wraps modulo 2^64.
    std::uint64_t bitCount = byteCount() * 8;
    m_pending.push_back(0x80);
    // Padding goes to 56 bytes past a block boundary. 10 pending bytes become 11 after 0x80, then
    // 45 zeros make 56 and the length makes 64, one block. 60 pending bytes grow to 120 and then
    // 128, two blocks.
    while (m_pending.size() % kBlockSize != 56) {
        m_pending.push_back(0x00);
    }
    // The length goes in big-endian, highest byte first.
    for (int shift = 56; shift >= 0; shift -= 8) {
        m_pending.push_back(static_cast<std::uint8_t>(bitCount >> shift));
    }
    for (std::size_t offset = 0; offset < m_pending.size(); offset += kBlockSize) {
        processBlock(std::span<const std::uint8_t, kBlockSize>(m_pending.data() + offset, kBlockSize));
    }
    // After this, a second finish returns at once, so the state is never padded twice.
    m_pending.clear();
    m_finished = true;
}

Sha256::Digest Sha256::digest() const
{
    // Before finish, the output is the running state, not a digest of the data so far.
    Digest out{};
    for (std::size_t i = 0; i < m_state.size(); ++i) {
        auto word = static_cast<std::uint32_t>(m_state[i]);
        out[4 * i] = static_cast<std::uint8_t>(word >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(word >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(word >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(word);
    }
    return out;
}

}  // namespace Tavro

namespace Tavro::CLI {

std::string sha256Hex(std::string_view text)
{
    // A fresh context per call means concurrent calls share no state.
    Sha256 context;
    context.update(text);
    context.finish();
    return bytesToHex(context.digest());
}

}  // namespace Tavro::CLI
