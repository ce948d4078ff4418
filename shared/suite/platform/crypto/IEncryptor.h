#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

// A byte-array cipher. Key and IV come with every call, so an implementation keeps no state
// between calls and one instance may serve many connections at once.
class IEncryptor {
public:
    // Returns `length` bytes: the data transformed under the key and IV.
    virtual std::shared_ptr<std::vector<std::uint8_t>> encrypt(const std::uint8_t* data, std::size_t length,
                                                               std::vector<std::uint8_t> iv,
                                                               std::vector<std::uint8_t> key) = 0;
    // Returns the transformed bytes as a text of `length` characters (binary; zero bytes included).
    virtual std::string decrypt(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t> iv,
                                std::vector<std::uint8_t> key) = 0;
    virtual ~IEncryptor() = default;
};

}  // namespace Tavro
