#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Tavro {

// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks).
//
// The encoder keeps the step (0, 1 or 2 bytes of the current group seen) and the pending bits,
// so input may be given in pieces; finish writes the last partial group and its padding.
class Base64Encoder {
public:
    // Appends the characters for the bytes given so far to `out`.
    void update(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& out);
    // Appends the last group (with one or two "=") and resets the encoder.
    void finish(std::vector<std::uint8_t>& out);

    // Characters produced for n input bytes: 4 * ceil(n / 3).
    static std::size_t encodedLength(std::size_t n);

private:
    int m_step = 0;
    std::uint8_t m_pending = 0;
};

std::vector<std::uint8_t> base64Encode(const std::vector<std::uint8_t>& bytes);
// Replaces the contents of `out` with the encoding of the bytes.
void base64Encode(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& out);
// The encoding of the text's bytes, as text.
std::string base64EncodeText(std::string_view bytes);

// Decodes a text whose length is a multiple of four (any other length gives no bytes).
// Characters outside the alphabet are skipped; at most 3/4 of the length, less one per
// trailing "=" (up to two), bytes come out.
std::vector<std::uint8_t> base64Decode(std::string_view text);

}  // namespace Tavro
