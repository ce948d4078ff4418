#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro::Result {

// Holds the key that chains an uploaded payload.
class SeedData {
public:
    virtual ~SeedData() = default;

    const std::vector<std::uint8_t>& key() const { return m_key; }

protected:
    SeedData() = default;
    explicit SeedData(std::vector<std::uint8_t> key) : m_key(std::move(key)) {}

    std::vector<std::uint8_t> m_key;
};

// A key given by the caller.
class StaticSeedData : public SeedData {
public:
    explicit StaticSeedData(const std::vector<std::uint8_t>& key);
    // Two hex digits per byte; a trailing odd character is ignored. A pair that is not hex
    // throws std::invalid_argument.
    explicit StaticSeedData(const std::string& hex);
};

// A 32-byte key derived from the payload and a text describing the client.
class CalculatedSeedData : public SeedData {
public:
    // The key is deriveKey(payload, versionText + ":" + deviceId).
    CalculatedSeedData(const std::vector<std::uint8_t>& payload, const std::string& versionText,
                       const std::string& deviceId);
    CalculatedSeedData(const std::vector<std::uint8_t>& payload, const std::string& combined);

    // SHA-256 over the payload followed by keyedDigest(combined).
    static std::vector<std::uint8_t> deriveKey(const std::vector<std::uint8_t>& payload,
                                               const std::string& combined);
    // 64 lower-case hex digits.
    static std::string keyedDigest(const std::string& text);
};

}  // namespace Tavro::Result
