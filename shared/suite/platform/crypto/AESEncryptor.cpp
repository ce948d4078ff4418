/*
 * Encryption and decryption share one transform: counter mode XORs a keystream into the data, so
 * running the same operation on the ciphertext with the same key and IV restores the plaintext.
 */
#include "platform/crypto/AESEncryptor.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/crypto/Aes256.h"

namespace Tavro {

std::vector<std::uint8_t> AESEncryptor::transform(const std::uint8_t* data, std::size_t length,
                                                  const std::vector<std::uint8_t>& iv,
                                                  const std::vector<std::uint8_t>& key)
{
    if (key.size() < Aes256::kKeySize) {
        throw std::invalid_argument("AESEncryptor: key shorter than 32 bytes");
    }
    if (iv.size() < Aes256::kBlockSize) {
        throw std::invalid_argument("AESEncryptor: IV shorter than 16 bytes");
    }
    // A null pointer with length 0 passes and yields an empty result, because the copied range
    // below is then empty.
    if (data == nullptr && length != 0) {
        throw std::invalid_argument("AESEncryptor: null data with non-zero length");
    }
    // The cipher counts in 32 bits; a longer input would leave its tail untransformed.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("AESEncryptor: data longer than 32-bit length");
    }

    Aes256::Key keyBytes;
    Aes256::Block ivBytes;
    std::copy_n(key.begin(), Aes256::kKeySize, keyBytes.begin());
    std::copy_n(iv.begin(), Aes256::kBlockSize, ivBytes.begin());
    Aes256 context;
    // The context lives only for this call, so no cipher state carries over between calls.
    Aes256::initWithKeyAndIv(context, keyBytes, ivBytes);

    // The input is copied first and the cipher works in place on the copy, leaving the caller's
    // buffer unchanged.
    std::vector<std::uint8_t> bytes(data, data + length);
    // The length check above means the 32-bit cast drops nothing: 5,000,000,000 bytes were
    // rejected rather than cut to 705,032,704.
    Aes256::ctrTransform(context, bytes.data(), static_cast<std::uint32_t>(length));
    return bytes;
}

std::shared_ptr<std::vector<std::uint8_t>> AESEncryptor::encrypt(const std::uint8_t* data, std::size_t length,
                                                                 std::vector<std::uint8_t> iv,
                                                                 std::vector<std::uint8_t> key)
{
    // Key and IV arrive by value here and reach transform by reference.
    return std::make_shared<std::vector<std::uint8_t>>(transform(data, length, iv, key));
}

std::string AESEncryptor::decrypt(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t> iv,
                                  std::vector<std::uint8_t> key)
{
    std::vector<std::uint8_t> bytes = transform(data, length, iv, key);
    // Bytes go into the string unchanged, zero bytes included, so the text may hold embedded NULs
    // and need not be valid UTF-8.
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace Tavro
