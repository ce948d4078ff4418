/*
 * Turns 16 bytes into version-4 UUID text. makeUuid draws the bytes from a Boost random generator,
 * and uuidText stamps the version and variant bits and formats them as upper-case hex with dashes.
 */
#include "platform/crypto/Uuid.h"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace Tavro {

std::string uuidText(std::array<std::uint8_t, 16> bytes)
{
    // Byte 6's high nibble becomes 0100, with bits 7, 5 and 4 cleared and bit 6 set. Byte 8's top
    // two bits become 10.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x4F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0xBF) | 0x80);  // variant 10xx

    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
        // Dashes after bytes 3, 5, 7 and 9 give groups of 8, 4, 4, 4 and 12 hex digits, 36
        // characters in all.
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            text.push_back('-');
        }
    }
    return text;
}

std::string makeUuid()
{
    // A generator per call: no state shared between threads.
    boost::uuids::random_generator generator;
    boost::uuids::uuid random = generator();
    std::array<std::uint8_t, 16> bytes;
    std::copy(random.begin(), random.end(), bytes.begin());
    return uuidText(bytes);
}

}  // namespace Tavro
