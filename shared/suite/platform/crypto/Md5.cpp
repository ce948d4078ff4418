/*
 * Computes an MD5 digest in steps. init sets the starting state, append buffers the input and runs
 * transform on each complete 64-byte block, and finish feeds the padding and bit count back
 * through append before reading the state out low byte first. The context's count, state and
 * buffer are the only state the three calls share, so they must run in that order on one context.
 */
#include "platform/crypto/Md5.h"

#include <cstring>
#include <stdexcept>

namespace Tavro {

namespace {

// Per-round shift amounts and the sine-derived constants of the four rounds.
constexpr std::uint32_t kShifts[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr std::uint32_t kSines[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

// The rotation count n must be 1..31. Every entry of kShifts is in that range, so the right shift
// never reaches 32.
constexpr std::uint32_t rotl(std::uint32_t x, std::uint32_t n)
{
    return (x << n) | (x >> (32 - n));
}

// Compresses one 64-byte block into the four state words. The block is read as sixteen
// little-endian words, and each of the 64 steps picks a mixing function and a word index by its
// quarter.
void transform(std::uint32_t state[4], const std::uint8_t block[64])
{
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
               (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
    }
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int k;
        if (i < 16) {
            f = (b & c) | (~b & d);
            k = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // The second quarter visits the words out of order: for i = 16 the index is
            // (5*16+1)%16 = 1, and for i = 17 it is 86%16 = 6.
            k = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
        }
        std::uint32_t rotated = b + rotl(a + f + x[k] + kSines[i], kShifts[i]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    // The block's result is added onto the incoming state modulo 2^32, so each block chains on the
    // ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void Md5::init(Md5& context)
{
    // count is zeroed so the length encoded by finish covers only data appended after this call.
    context.count[0] = 0;
    context.count[1] = 0;
    context.state[0] = 0x67452301u;
    context.state[1] = 0xefcdab89u;
    context.state[2] = 0x98badcfeu;
    context.state[3] = 0x10325476u;
    std::memset(context.buffer, 0, sizeof context.buffer);
}

void Md5::append(Md5& context, const std::uint8_t* bytes, std::int32_t length)
{
    if (length <= 0) {
        return;
    }
    if (bytes == nullptr) {
        throw std::invalid_argument("Md5::append: null data with positive length");
    }
    auto remaining = static_cast<std::uint32_t>(length);
    // The bytes already waiting in buffer come from the bit count modulo 512. After 70 bytes,
    // count[0] is 560 and used is 6.
    std::uint32_t used = (context.count[0] >> 3) & 63;

    // count is a 64-bit bit total split over two words. The low word takes length*8 and detects
    // the carry by wraparound, and the bits shifted out of the 32-bit product (length >> 29) go to
    // the high word.
    std::uint32_t addedBits = remaining << 3;
    context.count[0] += addedBits;
    if (context.count[0] < addedBits) {
        ++context.count[1];
    }
    context.count[1] += remaining >> 29;

    // A partial block is completed first. If the new bytes cannot fill it, they are only stored
    // and nothing is transformed.
    if (used != 0) {
        std::uint32_t room = 64 - used;
        if (remaining < room) {
            std::memcpy(context.buffer + used, bytes, remaining);
            return;
        }
        std::memcpy(context.buffer + used, bytes, room);
        transform(context.state, context.buffer);
        bytes += room;
        remaining -= room;
    }
    // Whole blocks are transformed straight from the caller's memory. The tail under 64 bytes is
    // kept in buffer for the next call.
    while (remaining >= 64) {
        transform(context.state, bytes);
        bytes += 64;
        remaining -= 64;
    }
    std::memcpy(context.buffer, bytes, remaining);
}

void Md5::finish(Md5& context, Digest& digest)
{
    // The length is captured before padding, because the padding appends themselves advance count.
    std::uint8_t bitCount[8];
    for (int i = 0; i < 4; ++i) {
        bitCount[i] = static_cast<std::uint8_t>(context.count[0] >> (8 * i));
        bitCount[4 + i] = static_cast<std::uint8_t>(context.count[1] >> (8 * i));
    }
    static constexpr std::uint8_t kPadding[64] = {0x80};
    std::uint32_t used = (context.count[0] >> 3) & 63;
    // Padding brings the data to 56 bytes past a block boundary, so the 8 length bytes end a
    // block. With 10 bytes used the pad is 46; with 60 used it is 60, which spills into a second
    // block.
    std::uint32_t padLength = used < 56 ? 56 - used : 120 - used;
    // The pad is 0x80 followed by zeros, since the other 63 bytes of kPadding are
    // zero-initialised.
    append(context, kPadding, static_cast<std::int32_t>(padLength));
    append(context, bitCount, 8);
    // The digest is the four state words, each written low byte first.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<std::uint8_t>(context.state[i] >> (8 * j));
        }
    }
}

}  // namespace Tavro
