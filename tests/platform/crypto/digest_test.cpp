/*
 * Checks the SHA-256 and MD5 digest classes against published test vectors and against fixed
 * digests of patterned inputs whose lengths sit on the 64-byte padding edges. Each input is hashed
 * in one call and also split into pieces of several sizes, so the buffering of partial blocks
 * between calls must give the same digest as a single call. Further tests pin down the argument
 * checks: a null buffer with a positive length is refused, empty or non-positive lengths add
 * nothing, and a SHA-256 context takes no data after finish. The hex helper that every comparison
 * goes through is tested last.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/Md5.h"
#include "platform/crypto/Sha256.h"
#include "platform/text/Hex.h"

namespace {

// One message with its expected SHA-256 and MD5 digests, written in the lower-case hex that
// bytesToHex produces.
struct DigestVector {
    std::string message;
    const char* sha256;
    const char* md5;
};

// The published examples: empty, "abc", the 56-character two-block message, one million "a".
const std::vector<DigestVector>& publishedVectors()
{
    // Built once on first call and then shared, so the million-byte string is made only once;
    // tests index entry 1 for "abc" and entry 3 for the million bytes.
    static const std::vector<DigestVector> vectors{
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "8215ef0796a20bcaaae116d3876c664a"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "7707d6ae4e027c70eea2a935c2296f21"},
    };
    return vectors;
}

// Bytes (7i + 3) mod 256: every byte value shows up, so a byte-order slip changes the digest.
std::vector<std::uint8_t> patternBytes(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Example: i = 0, 1, 2 give 3, 10, 17, and i = 37 gives 262 mod 256 = 6.
        bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) % 256);
    }
    return bytes;
}

// Lengths around the padding boundaries: 55 fits length and 0x80 in one block, 56 needs a
// second block, 64 and 65 cross a whole block.
struct BoundaryVector {
    std::size_t length;
    const char* sha256;
    const char* md5;
};

// Rows 119, 120 and 128 repeat the 55, 56 and 64 cases one block later: 119 + 1 + 8 = 128 fills
// two blocks exactly, while 120 needs a third. The digests hold only for patternBytes input of
// that length.
const BoundaryVector kBoundaryVectors[] = {
    {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b",
     "52c0e574e1198de5fe3f8f11440dcb1b"},
    {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27",
     "46c9907fc908ee68b1e7b8e71286a518"},
    {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055",
     "a62f6d59e837867693f042f5b8f5a236"},
    {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241",
     "7160b8fb5e9e4023d549c3971fbaeead"},
    {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e",
     "70bd662e7aefbda85a0f7244167b7897"},
    {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e",
     "e84905d4214f4d1ca56c2cdcc152b143"},
    {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5",
     "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
    {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6",
     "10b2da1a82f16d99a81a7203fe9f02cb"},
};

// Piece sizes for split feeding; 0 means "the rest in one call".
const std::size_t kPieceSizes[] = {1, 3, 7, 55, 56, 63, 64, 65, 0};

// Feeds the bytes in chunks of piece bytes, the last one shorter, then finishes and hex-encodes.
// Example: 65 bytes in pieces of 7 give nine calls of 7 and one of 2; piece 0 gives one call, and
// empty input reaches finish with no update at all.
std::string sha256OfPieces(const std::vector<std::uint8_t>& bytes, std::size_t piece)
{
    Tavro::Sha256 context;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t n = piece == 0 ? bytes.size() - offset : std::min(piece, bytes.size() - offset);
        context.update(bytes.data() + offset, n);
        offset += n;
    }
    context.finish();
    return Tavro::bytesToHex(context.digest());
}

// Same chunking through the Md5 init, append and finish interface. Example: one million bytes in
// pieces of 999 take 1001 appends of 999 bytes and a final append of 1.
std::string md5OfPieces(const std::vector<std::uint8_t>& bytes, std::size_t piece)
{
    Tavro::Md5 context;
    Tavro::Md5::init(context);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t n = piece == 0 ? bytes.size() - offset : std::min(piece, bytes.size() - offset);
        Tavro::Md5::append(context, bytes.data() + offset, static_cast<std::int32_t>(n));
        offset += n;
    }
    Tavro::Md5::Digest digest;
    Tavro::Md5::finish(context, digest);
    return Tavro::bytesToHex(digest);
}

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

TEST(Sha256, PublishedVectors)
{
    for (const DigestVector& v : publishedVectors()) {
        // Only the first 60 characters go into the trace, with the full size appended, so a
        // failure on the million-byte message stays readable.
        SCOPED_TRACE(v.message.substr(0, 60) + " (" + std::to_string(v.message.size()) + " bytes)");
        EXPECT_EQ(Tavro::CLI::sha256Hex(v.message), v.sha256);
    }
}

TEST(Sha256, SplitUpdatesMatchAcrossPaddingBoundaries)
{
    for (const BoundaryVector& v : kBoundaryVectors) {
        std::vector<std::uint8_t> bytes = patternBytes(v.length);
        for (std::size_t piece : kPieceSizes) {
            SCOPED_TRACE("length " + std::to_string(v.length) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(sha256OfPieces(bytes, piece), v.sha256);
        }
    }
    // The million-byte message fed in odd pieces crosses many block edges mid-piece, and its
    // byte count passes the first 16-bit limb of the counter.
    EXPECT_EQ(sha256OfPieces(bytesOf(publishedVectors()[3].message), 999), publishedVectors()[3].sha256);
}

TEST(Sha256, OverloadsAndEmptyUpdatesAgree)
{
    Tavro::Sha256 context;
    // The string_view, pointer-and-length and span overloads must feed one stream: "a", two empty
    // updates, then "bc" has to equal the digest of "abc".
    context.update(std::string_view("a"));
    context.update(nullptr, 0);  // empty input with no buffer is fine
    context.update(std::span<const std::uint8_t>());
    const std::uint8_t bc[] = {'b', 'c'};
    context.update(std::span<const std::uint8_t>(bc));
    context.finish();
    EXPECT_EQ(Tavro::bytesToHex(context.digest()), publishedVectors()[1].sha256);
}

TEST(Sha256, MisuseIsRefused)
{
    Tavro::Sha256 context;
    // The refused call must leave the state untouched, which the later comparison with the "abc"
    // digest confirms.
    EXPECT_THROW(context.update(nullptr, 5), std::invalid_argument);
    context.update(std::string_view("abc"));
    context.finish();
    context.finish();  // a second finish must not pad again
    EXPECT_EQ(Tavro::bytesToHex(context.digest()), publishedVectors()[1].sha256);
    // After finish, update throws instead of changing the state, and the digest read afterwards is
    // unchanged.
    EXPECT_THROW(context.update(std::string_view("more")), std::logic_error);
    EXPECT_EQ(Tavro::bytesToHex(context.digest()), publishedVectors()[1].sha256);
}

TEST(Md5, PublishedVectors)
{
    struct Case {
        const char* message;
        const char* md5;
    };
    // The RFC 1321 test suite.
    const Case suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : suite) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(md5OfPieces(bytesOf(c.message), 0), c.md5);
    }
    for (const DigestVector& v : publishedVectors()) {
        SCOPED_TRACE(std::to_string(v.message.size()) + " bytes");
        EXPECT_EQ(md5OfPieces(bytesOf(v.message), 0), v.md5);
    }
}

TEST(Md5, SplitAppendsMatchAcrossPaddingBoundaries)
{
    for (const BoundaryVector& v : kBoundaryVectors) {
        std::vector<std::uint8_t> bytes = patternBytes(v.length);
        for (std::size_t piece : kPieceSizes) {
            SCOPED_TRACE("length " + std::to_string(v.length) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(md5OfPieces(bytes, piece), v.md5);
        }
    }
    EXPECT_EQ(md5OfPieces(bytesOf(publishedVectors()[3].message), 999), publishedVectors()[3].md5);
}

TEST(Md5, NonPositiveLengthsAddNothingAndNullDataIsRefused)
{
    Tavro::Md5 context;
    Tavro::Md5::init(context);
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // Zero and negative counts are ignored, and a null pointer passes when the count is not
    // positive; only null with a positive count throws, and it appends nothing, since the result
    // still equals the digest of "abc".
    Tavro::Md5::append(context, abc, 0);
    Tavro::Md5::append(context, abc, -5);
    Tavro::Md5::append(context, nullptr, -1);
    EXPECT_THROW(Tavro::Md5::append(context, nullptr, 3), std::invalid_argument);
    Tavro::Md5::append(context, abc, 3);
    Tavro::Md5::Digest digest;
    Tavro::Md5::finish(context, digest);
    EXPECT_EQ(Tavro::bytesToHex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(BytesToHex, TwoLowerCaseDigitsPerByte)
{
    const std::uint8_t bytes[] = {0x00, 0x0f, 0x10, 0xab, 0xff};
    // Example: 0x0f becomes "0f", keeping the leading zero, and 0xab becomes lower-case "ab".
    EXPECT_EQ(Tavro::bytesToHex(bytes), "000f10abff");
    EXPECT_EQ(Tavro::bytesToHex({}), "");
}
