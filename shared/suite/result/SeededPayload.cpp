/*
 * Chains a payload with a SeedData key by a running XOR, then keeps the result as base64, all
 * inside the constructor. text() and keyHex() only read what the constructor stored. An empty
 * payload skips everything, including the compression warning, and leaves the encoded text empty.
 */
#include "result/SeededPayload.h"

#include "platform/log/Logger.h"
#include "platform/text/Base64.h"
#include "platform/text/Hex.h"

namespace Tavro::Result {

SeededPayload::SeededPayload(const std::vector<std::uint8_t>& payload, const SeedData& seed, bool compress)
    : m_payload(payload), m_seed(seed), m_compress(compress)
{
    if (m_payload.empty()) {
        return;
    }
    if (m_compress) {
        TAVRO_LOG(LogLevel::Warning, "No libz support available, not compressing data.");
    }

    const std::vector<std::uint8_t>& key = m_seed.key();
    std::vector<std::uint8_t> chained(m_payload.size());
    std::uint8_t folded = 0;
    std::size_t keyIndex = 0;
    for (std::size_t i = 0; i < m_payload.size(); ++i) {
        // Key bytes are folded in only while they last, one per payload byte. With key {0x10,
        // 0x20} and payload {0x01, 0x02, 0x03}, the output is 0x11, then 0x11^0x20^0x02 = 0x33,
        // then 0x33^0x03 = 0x30.
        if (keyIndex < key.size()) {
            folded ^= key[keyIndex++];
        }
        folded ^= m_payload[i];
        chained[i] = folded;
    }
    m_encoded = base64Encode(chained);
}

std::string SeededPayload::text() const
{
    return std::string(m_encoded.begin(), m_encoded.end());
}

std::string SeededPayload::keyHex() const
{
    return bytesToHex(m_seed.key());
}

}  // namespace Tavro::Result
