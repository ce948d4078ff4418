#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tavro {

// A Caesar shift of ASCII letters; every other byte passes unchanged.
char rotateLetter(char c, std::uint8_t amount);

// Amount 0 changes nothing.
void rotateLetters(std::string& text, std::uint8_t amount);
void rotateLettersInBuffer(std::uint8_t* bytes, std::size_t length, std::uint8_t amount);

// Undo a rotation by amount (1 to 26) by rotating with 26 - amount.
void unrotateLetters(std::string& text, std::uint8_t amount);
void unrotateLettersInBuffer(std::uint8_t* bytes, std::size_t length, std::uint8_t amount);

}  // namespace Tavro
