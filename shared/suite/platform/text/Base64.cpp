/*
 * Encodes bytes to standard Base64 with '=' padding, either in one call or piece by piece through
 * Base64Encoder. Its m_step counts the bytes already seen in the current three-byte group, and
 * m_pending holds the high bits of the next symbol, so a partial group carries over from one
 * update to the next and finish must follow the last update. Decoding is a single pass over a
 * 256-entry reverse table: it gathers six bits per symbol and emits a byte whenever eight bits are
 * ready.
 */
#include "platform/text/Base64.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace Tavro {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeDecodeTable()
{
    // Every byte outside the alphabet, '=' included, maps to -1, which base64Decode skips.
    std::array<int, 256> table{};
    for (int& value : table) {
        value = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr std::array<int, 256> kDecodeTable = makeDecodeTable();

std::uint8_t symbol(unsigned value)
{
    return static_cast<std::uint8_t>(kAlphabet[value & 0x3F]);
}

}  // namespace

std::size_t Base64Encoder::encodedLength(std::size_t n)
{
    // Rounds up to whole groups of four: 5 bytes give 4*((5+2)/3) = 8 symbols, padding included.
    return 4 * ((n + 2) / 3);
}

void Base64Encoder::update(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& out)
{
    if (data == nullptr && length != 0) {
        throw std::invalid_argument("Base64Encoder: null data with non-zero length");
    }
    // Grow geometrically: reserving exactly the next piece's size would copy the whole output
    // again for every small piece.
    const std::size_t needed = out.size() + encodedLength(length);
    if (needed > out.capacity()) {
        // Example: with capacity 100 and 108 needed, 200 is reserved.
        out.reserve(std::max(needed, 2 * out.capacity()));
    }
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t byte = data[i];
        // Example: 'M' (0x4D) at step 0 emits symbol 0x4D>>2 = 19 ('T') and keeps (0x4D&3)<<4 = 16
        // as m_pending, which finish later emits as 'Q' followed by "==".
        switch (m_step) {
            case 0:
                out.push_back(symbol(byte >> 2));
                m_pending = static_cast<std::uint8_t>((byte & 0x03) << 4);
                m_step = 1;
                break;
            case 1:
                out.push_back(symbol(m_pending | (byte >> 4)));
                m_pending = static_cast<std::uint8_t>((byte & 0x0F) << 2);
                m_step = 2;
                break;
            default:
                out.push_back(symbol(m_pending | (byte >> 6)));
                out.push_back(symbol(byte));
                m_pending = 0;
                m_step = 0;
                break;
        }
    }
}

void Base64Encoder::finish(std::vector<std::uint8_t>& out)
{
    // Step 1 means one leftover byte (two symbols, two '='), step 2 two leftover bytes (three
    // symbols, one '='); the reset lets the same encoder start a new stream.
    if (m_step == 1) {
        out.push_back(symbol(m_pending));
        out.push_back('=');
        out.push_back('=');
    } else if (m_step == 2) {
        out.push_back(symbol(m_pending));
        out.push_back('=');
    }
    m_step = 0;
    m_pending = 0;
}

void base64Encode(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& out)
{
    // Replaces what out held instead of appending to it.
    out.clear();
    Base64Encoder encoder;
    encoder.update(data, length, out);
    encoder.finish(out);
}

std::vector<std::uint8_t> base64Encode(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::uint8_t> out;
    base64Encode(bytes.data(), bytes.size(), out);
    return out;
}

std::string base64EncodeText(std::string_view bytes)
{
    std::vector<std::uint8_t> out;
    base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
    return std::string(out.begin(), out.end());
}

std::vector<std::uint8_t> base64Decode(std::string_view text)
{
    // Any length that is not a multiple of four yields an empty result, the same as decoding empty
    // text.
    if (text.size() % 4 != 0) {
        return {};
    }
    std::size_t expected = text.size() / 4 * 3;
    // Each trailing '=' (at most two) removes one byte: "TQ==" gives 3-2 = 1 byte.
    for (std::size_t i = 0; i < 2 && i < text.size() && text[text.size() - 1 - i] == '='; ++i) {
        --expected;
    }

    std::vector<std::uint8_t> bytes;
    bytes.reserve(expected);
    unsigned bits = 0;
    int bitCount = 0;
    for (char c : text) {
        int value = kDecodeTable[static_cast<unsigned char>(c)];
        if (value < 0) {
            // Characters outside the alphabet are skipped rather than rejected, though they still
            // count toward the length check above.
            continue;
        }
        bits = (bits << 6) | static_cast<unsigned>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            // Stopping at the expected count keeps padding bits and any surplus symbols from
            // becoming bytes.
            if (bytes.size() == expected) {
                break;
            }
            bytes.push_back(static_cast<std::uint8_t>(bits >> bitCount));
            // Keeps only the bits not yet emitted, so bits holds at most 12 bits before the next
            // shift.
            bits &= (1u << bitCount) - 1;
        }
    }
    return bytes;
}

}  // namespace Tavro
