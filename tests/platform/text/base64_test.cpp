/*
 * Checks Tavro's Base64 functions and the streaming Base64Encoder. Known inputs are encoded
 * through the byte and text entry points and decoded back. The streamed output is compared with
 * one-shot encoding, and the streamed output buffer must grow without moving on every piece. Other
 * cases check that an encode replaces its output and rejects null data, and how the decoder treats
 * foreign characters and lengths that are not a multiple of four.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text/Base64.h"

namespace {

// Byte-for-byte copies between text and bytes, so results can be compared as strings.
std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string textOf(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(Base64, KnownEncodings)
{
    struct Case {
        std::string input;
        std::string encoded;
    };
    // The RFC 4648 examples, plus bytes that use "+", "/" and every padding form.
    const Case cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
    };
    // Each case runs both encoders and the decode round trip.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(textOf(Tavro::base64Encode(bytesOf(c.input))), c.encoded);
        EXPECT_EQ(Tavro::base64EncodeText(c.input), c.encoded);
        EXPECT_EQ(textOf(Tavro::base64Decode(c.encoded)), c.input);
    }
}

TEST(Base64, PieceWiseEncodingMatchesWhole)
{
    std::vector<std::uint8_t> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Values wrap modulo 256, e.g. i = 7 gives 270, stored as 14, so the input is varied
        // rather than uniform.
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    // Lengths 0 to 5 cover every remainder of three, and 99 and 100 cover longer runs.
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 99u, 100u}) {
        std::vector<std::uint8_t> whole;
        Tavro::base64Encode(bytes.data(), length, whole);
        // encodedLength includes padding, e.g. 5 bytes give 8 characters.
        EXPECT_EQ(whole.size(), Tavro::Base64Encoder::encodedLength(length));
        // Piece sizes that are not multiples of three leave partial groups that the encoder must
        // carry between update calls.
        for (std::size_t piece : {1u, 2u, 4u, 7u}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", pieces of " + std::to_string(piece));
            Tavro::Base64Encoder encoder;
            std::vector<std::uint8_t> out;
            for (std::size_t offset = 0; offset < length; offset += piece) {
                // The last piece is cut short, e.g. length 5 in pieces of 2 gives 2, 2, 1.
                encoder.update(bytes.data() + offset, std::min(piece, length - offset), out);
            }
            // finish writes the bytes still held and the padding.
            encoder.finish(out);
            EXPECT_EQ(out, whole);
        }
        EXPECT_EQ(Tavro::base64Decode(textOf(whole)),
                  std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + length));
    }
}

TEST(Base64, ManySmallPiecesDoNotRecopyTheOutputEachTime)
{
    // Output growth per piece must be amortised: a buffer moved for every piece makes piece-wise
    // encoding quadratic in the input size.
    const std::vector<std::uint8_t> bytes(100000, 0x5A);
    Tavro::Base64Encoder encoder;
    std::vector<std::uint8_t> out;
    // Counts how often out's storage moved during the 100000 one-byte updates.
    int moves = 0;
    const std::uint8_t* previous = out.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        encoder.update(&bytes[i], 1, out);
        if (out.data() != previous) {
            ++moves;
            previous = out.data();
        }
    }
    encoder.finish(out);
    // Growth by a constant factor needs only a few dozen moves to reach the 133336 output
    // characters; a move on every update would need about 100000.
    EXPECT_LT(moves, 64);
    std::vector<std::uint8_t> whole;
    Tavro::base64Encode(bytes.data(), bytes.size(), whole);
    EXPECT_EQ(out, whole);
}

TEST(Base64, EncodeIntoReplacesTheOutputAndRefusesNullData)
{
    // The stale contents show that encoding replaces the output instead of appending to it.
    std::vector<std::uint8_t> out = bytesOf("stale");
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    Tavro::base64Encode(abc, 3, out);
    EXPECT_EQ(textOf(out), "YWJj");
    // A null pointer throws when the length is nonzero, but with length 0 it is accepted and
    // empties the output.
    EXPECT_THROW(Tavro::base64Encode(nullptr, 3, out), std::invalid_argument);
    Tavro::base64Encode(nullptr, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(Base64, DecoderSkipsForeignCharactersAndRejectsOtherLengths)
{
    struct Case {
        const char* text;
        std::string decoded;
    };
    const Case cases[] = {
        {"YWJj", "abc"},
        {"Y\nWJ", "ab"},     // four characters, one foreign: at most three bytes, two
                             // decodable
        {"YW\nJjZA==", ""},  // 9 characters: not a multiple of four
        {"YWJ", ""},
        {"YWJjZ", ""},
        {"****", ""},
        {"Y===", ""},  // at most two "=" count; the lone sextet makes no byte
        {"YWJjZA==", "abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Invalid input decodes to an empty result, without throwing.
        EXPECT_EQ(textOf(Tavro::base64Decode(c.text)), c.decoded);
    }
}
