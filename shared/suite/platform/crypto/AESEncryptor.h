#pragma once

#include "platform/crypto/IEncryptor.h"

namespace Tavro {

// AES-256 in counter mode; the counter starts at the IV on every call. Stateless, so any number
// of threads may use one instance at once.
//
// The key must hold at least 32 bytes and the IV at least 16 (only those are read); a shorter
// vector, a null data pointer with a non-zero length, or a length beyond 32 bits throws
// std::invalid_argument.
class AESEncryptor : public IEncryptor {
public:
    std::shared_ptr<std::vector<std::uint8_t>> encrypt(const std::uint8_t* data, std::size_t length,
                                                       std::vector<std::uint8_t> iv,
                                                       std::vector<std::uint8_t> key) override;
    std::string decrypt(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t> iv,
                        std::vector<std::uint8_t> key) override;

private:
    static std::vector<std::uint8_t> transform(const std::uint8_t* data, std::size_t length,
                                               const std::vector<std::uint8_t>& iv,
                                               const std::vector<std::uint8_t>& key);
};

}  // namespace Tavro
