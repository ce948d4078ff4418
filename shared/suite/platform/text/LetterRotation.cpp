/*
 * Shifts ASCII letters through the alphabet, in strings or raw byte buffers, and leaves case and
 * all other bytes as they are. Unrotating does not shift backwards: it runs the same forward shift
 * with the complementary amount.
 */
#include "platform/text/LetterRotation.h"

namespace Tavro {

namespace {

std::uint8_t inverse(std::uint8_t amount)
{
    // Amount 3 gives 23. Rotating by 3 and then by 23 is 26 steps, which lands every letter back
    // on itself.
    return static_cast<std::uint8_t>(26 - amount);
}

}  // namespace

char rotateLetter(char c, std::uint8_t amount)
{
    if (c >= 'a' && c <= 'z') {
        // The modulo keeps the result a lower-case letter: 'y' with 3 is 24 + 3 = 27, and 27 % 26
        // = 1, which gives 'b'.
        return static_cast<char>('a' + (c - 'a' + amount) % 26);
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<char>('A' + (c - 'A' + amount) % 26);
    }
    return c;
}

void rotateLetters(std::string& text, std::uint8_t amount)
{
    if (amount == 0) {
        return;
    }
    for (char& c : text) {
        c = rotateLetter(c, amount);
    }
}

void rotateLettersInBuffer(std::uint8_t* bytes, std::size_t length, std::uint8_t amount)
{
    if (amount == 0 || bytes == nullptr) {
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(rotateLetter(static_cast<char>(bytes[i]), amount));
    }
}

void unrotateLetters(std::string& text, std::uint8_t amount)
{
    if (amount == 0) {
        return;
    }
    rotateLetters(text, inverse(amount));
}

void unrotateLettersInBuffer(std::uint8_t* bytes, std::size_t length, std::uint8_t amount)
{
    if (amount == 0) {
        return;
    }
    rotateLettersInBuffer(bytes, length, inverse(amount));
}

}  // namespace Tavro
