#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Tavro {

// AES block cipher for 256-bit keys (14 rounds) with electronic-codebook, cipher-block-chaining
// and counter modes. Key, IV and block sizes are fixed by the parameter types.
struct Aes256 {
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kBlockSize = 16;
    using Key = std::array<std::uint8_t, kKeySize>;
    using Block = std::array<std::uint8_t, kBlockSize>;

    std::uint8_t roundKeys[240];  // 60 four-byte words
    Block iv;                     // chaining IV, or the counter block in counter mode

    static void initWithKey(Aes256& context, const Key& key);
    static void initWithKeyAndIv(Aes256& context, const Key& key, const Block& iv);
    static void setIv(Aes256& context, const Block& iv);

    static void encryptBlock(const Aes256& context, Block& block);
    static void decryptBlock(const Aes256& context, Block& block);

    // Whole 16-byte blocks only; a trailing partial block is left untouched.
    static void cbcEncrypt(Aes256& context, std::uint8_t* buffer, std::uint32_t length);
    static void cbcDecrypt(Aes256& context, std::uint8_t* buffer, std::uint32_t length);

    // Counter mode; encryption and decryption are the same transformation. The counter block
    // is left advanced past the last block used.
    static void ctrTransform(Aes256& context, std::uint8_t* buffer, std::uint32_t length);
};

}  // namespace Tavro
