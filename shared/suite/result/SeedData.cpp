/*
 * Produces the byte key that a SeededPayload chains with. StaticSeedData takes the key as bytes or
 * parses it from hex text. CalculatedSeedData derives a 32-byte key: SHA-256 over the payload,
 * followed by a 64-hex-digit digest of a client text. That digest is computed by keyedDigest from
 * a 64-entry table built at compile time. The table is a fixed part of this program, so changing
 * makeTable, kTable or kMultiplier changes every derived key.
 */
#include "result/SeedData.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "platform/crypto/Sha256.h"
#include "platform/text/Hex.h"

namespace Tavro::Result {

namespace {

// The keyed digest's table and multiplier are fixed choices of this program: the service never
// recomputes the key, it receives it with the upload.
constexpr std::uint32_t kMultiplier = 0x9E3779B1u;
constexpr std::size_t kTableSize = 64;

constexpr std::array<std::uint32_t, kTableSize> makeTable()
{
    // A murmur-style finaliser of the index; every entry odd so the multiply chain never
    // collapses to zero.
    std::array<std::uint32_t, kTableSize> table{};
    for (std::size_t i = 0; i < kTableSize; ++i) {
        std::uint32_t x = static_cast<std::uint32_t>(i + 1) * 0x85EBCA6Bu;
        x ^= x >> 13;
        x *= 0xC2B2AE35u;
        x ^= x >> 16;
        table[i] = x | 1u;
    }
    return table;
}

constexpr std::array<std::uint32_t, kTableSize> kTable = makeTable();

}  // namespace

StaticSeedData::StaticSeedData(const std::vector<std::uint8_t>& key) : SeedData(key) {}

StaticSeedData::StaticSeedData(const std::string& hex)
{
    // Each byte takes two characters; the loop condition i + 1 < size stops before a lone last
    // character, so text of odd length drops it.
    m_key.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        int high = hexDigitValue(hex[i]);
        int low = hexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            throw std::invalid_argument("StaticSeedData: key text is not hexadecimal");
        }
        // For example, "a3" gives 10 * 16 + 3 = 163.
        m_key.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
}

// Both constructors give the same key for the same joined text, for example versionText "1.2" and
// deviceId "abc" against combined "1.2:abc".
CalculatedSeedData::CalculatedSeedData(const std::vector<std::uint8_t>& payload,
                                       const std::string& versionText, const std::string& deviceId)
    : SeedData(deriveKey(payload, versionText + ":" + deviceId))
{
}

CalculatedSeedData::CalculatedSeedData(const std::vector<std::uint8_t>& payload, const std::string& combined)
    : SeedData(deriveKey(payload, combined))
{
}

std::string CalculatedSeedData::keyedDigest(const std::string& text)
{
    // The start value depends on the text's length modulo 64, so a 65-character text starts from
    // the same entry as a 1-character one. Each byte then multiplies h by a table entry chosen
    // from that byte, and the arithmetic wraps modulo 2^32.
    std::uint32_t h = kTable[text.size() % kTableSize];
    for (char ch : text) {
        auto c = static_cast<std::uint32_t>(static_cast<unsigned char>(ch));
        h *= kTable[(c * kMultiplier) % kTableSize];
    }
    std::string digest;
    digest.reserve(64);
    // Eight rounds each mix a table entry into h and emit h as eight lower-case hex digits, giving
    // 64 characters. Each round feeds the next through h.
    for (int step = 0; step < 8; ++step) {
        std::size_t i = h % kTableSize;
        h = h * kMultiplier + kTable[i];
        char group[9];
        // The buffer holds eight digits plus snprintf's terminating NUL, and only the eight digits
        // are appended.
        std::snprintf(group, sizeof group, "%08x", static_cast<unsigned>(h));
        digest.append(group, 8);
    }
    return digest;
}

std::vector<std::uint8_t> CalculatedSeedData::deriveKey(const std::vector<std::uint8_t>& payload,
                                                        const std::string& combined)
{
    // The payload is hashed first and the digest text second; finish() must come before digest()
    // is read.
    Sha256 context;
    context.update(payload);
    context.update(keyedDigest(combined));
    context.finish();
    Sha256::Digest digest = context.digest();
    return std::vector<std::uint8_t>(digest.begin(), digest.end());
}

}  // namespace Tavro::Result
