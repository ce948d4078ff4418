/*
 * Tests CommandEncryptor, which turns command lines into wire bytes either as plain text,
 * optionally with letters rotated, or as a 16-byte IV followed by AES-256 counter-mode ciphertext,
 * byte-stuffed and ended by 0x0A. The helpers rebuild both directions independently: keyFor
 * derives the session key from an IV and the build constant, referenceCtr encrypts with OpenSSL,
 * and stuff, unstuffChecked and lineByHand implement the framing from the wire format. The tests
 * check byte-for-byte agreement and that the first IV either side sees fixes the key for the whole
 * connection. They also check that an encryptor with no mode set detects it from its first decoded
 * line, and that malformed input decodes to empty or short text. Equal seeds must repeat the
 * output exactly, and one encryptor must be usable from several threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "BuildSettings.h"
#include "engine/protocol/CommandEncryptor.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/threads/PosixThreadFactory.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Tavro::CommandEncryptor;

// Fixed seeds make IVs and padding repeatable; withCipher false passes a null cipher to reach the
// no-cipher path.
std::unique_ptr<CommandEncryptor> makeEncryptor(std::uint32_t seed, bool withCipher = true)
{
    return std::make_unique<CommandEncryptor>(withCipher ? std::make_shared<Tavro::AESEncryptor>() : nullptr,
                                              std::make_shared<Tavro::Posix::ThreadFactory>(), seed);
}

// framed selects the stuffed, padded, 0x0A-terminated line; unframed gives the IV and ciphertext
// alone.
Bytes encode(CommandEncryptor& encryptor, const std::string& text, bool framed = true)
{
    return encryptor.encode(text.data(), text.size(), framed);
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The key the peer must arrive at on its own: IV bytes repeated over the build's constant.
Bytes keyFor(const Bytes& iv)
{
    Bytes key(32);
    for (std::size_t j = 0; j < 32; ++j) {
        // For example key byte 20 uses IV byte 4, and key bytes 0 and 16 both use IV byte 0.
        key[j] = iv[j % 16] ^ Tavro::BuildSettings::kSessionKey[j];
    }
    return key;
}

// The test's own framing, written from the wire format rather than from the encoder.
Bytes stuff(const Bytes& message)
{
    Bytes wire;
    for (std::uint8_t b : message) {
        // Each of the five reserved values becomes 0xEF and the value plus one, e.g. 0x0A becomes
        // 0xEF 0x0B, so the only raw 0x0A left is the terminator.
        if (b == 0x00 || b == 0x0A || b == 0x0D || b == 0x16 || b == 0xEF) {
            wire.push_back(0xEF);
            wire.push_back(static_cast<std::uint8_t>(b + 1));
        } else {
            wire.push_back(b);
        }
    }
    wire.push_back(0x0A);
    return wire;
}

// Reverses stuff while failing the test on any raw reserved byte, an escape with no follower, or
// an escape followed by anything but one of the five shifted values.
Bytes unstuffChecked(const Bytes& wire)
{
    EXPECT_FALSE(wire.empty());
    EXPECT_EQ(wire.back(), 0x0A);
    Bytes message;
    // Stops before the last byte, already checked to be the terminator.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        std::uint8_t b = wire[i];
        EXPECT_TRUE(b != 0x00 && b != 0x0A && b != 0x0D && b != 0x16) << "unstuffed byte " << int(b);
        if (b == 0xEF) {
            // i + 2 < size means the follower exists and is not the terminator itself.
            EXPECT_LT(i + 2, wire.size()) << "escape without a follower";
            std::uint8_t next = wire[++i];
            EXPECT_TRUE(next == 0x01 || next == 0x0B || next == 0x0E || next == 0x17 || next == 0xF0)
                << "escape followed by " << int(next);
            message.push_back(static_cast<std::uint8_t>(next - 1));
        } else {
            message.push_back(b);
        }
    }
    return message;
}

std::string decryptBody(const Bytes& message, const Bytes& key)
{
    // The first 16 bytes are the IV; the rest is decrypted with AESEncryptor under the given key.
    Bytes iv(message.begin(), message.begin() + 16);
    return Tavro::AESEncryptor().decrypt(message.data() + 16, message.size() - 16, iv, key);
}

// AES-256-CTR from OpenSSL, a cipher written by other hands than the one the encryptor uses:
// the counter block starts at the IV and counts as one 128-bit big-endian number.
Bytes referenceCtr(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    // The 16 spare bytes cover whatever the final step might write; counter mode writes nothing
    // there, so the resize brings the length back to data.size().
    Bytes out(data.size() + 16);
    int length = 0;
    int tail = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // Each EVP call returns 1 on success; a failure is reported through EXPECT but the function
    // still returns its buffer.
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(context, out.data(), &length, data.data(), static_cast<int>(data.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(context, out.data() + length, &tail), 1);
    EVP_CIPHER_CTX_free(context);
    out.resize(static_cast<std::size_t>(length + tail));
    return out;
}

// One encrypted line put together from the wire description alone: IV, then the counter-mode
// ciphertext of the text (and of 0xEF and the padding, when there is padding), every 0x00, 0x0A,
// 0x0D, 0x16 and 0xEF written as 0xEF and the byte plus one, and one 0x0A at the end.
Bytes lineByHand(const Bytes& key, const Bytes& iv, const std::string& text, const Bytes& padding)
{
    // The 0xEF separator and padding sit inside the encrypted part, so they are ciphertext on the
    // wire and only escaped if the ciphertext byte happens to be reserved.
    Bytes plain(text.begin(), text.end());
    if (!padding.empty()) {
        plain.push_back(0xEF);
        plain.insert(plain.end(), padding.begin(), padding.end());
    }
    Bytes message(iv);
    Bytes cipherText = referenceCtr(key, iv, plain);
    message.insert(message.end(), cipherText.begin(), cipherText.end());
    Bytes wire;
    for (std::uint8_t b : message) {
        switch (b) {
            case 0x00:
                wire.insert(wire.end(), {0xEF, 0x01});
                break;
            case 0x0A:
                wire.insert(wire.end(), {0xEF, 0x0B});
                break;
            case 0x0D:
                wire.insert(wire.end(), {0xEF, 0x0E});
                break;
            case 0x16:
                wire.insert(wire.end(), {0xEF, 0x17});
                break;
            case 0xEF:
                wire.insert(wire.end(), {0xEF, 0xF0});
                break;
            default:
                wire.push_back(b);
        }
    }
    // Exactly one terminator, never escaped.
    wire.push_back(0x0A);
    return wire;
}

TEST(CommandEncryptor, ReadsLinesBuiltByHandAndWritesLinesThatRebuildByHand)
{
    // Decoding: IVs full of bytes that must be escaped, and IVs whose low bytes are 0xFF so that
    // the counter carries into the bytes before them within a three-block text.
    const std::string longText = "HELLO 2.9 (2.9.31) build-with-a-longer-name-to-span-three-blocks";
    struct Case {
        const char* name;
        Bytes iv;
        std::string text;
        Bytes padding;
    };
    // With IV low bytes FE FF FF FF, block 1's counter already ends FF 00 00 00, carried out of
    // the last three bytes; the all-FF IV wraps to all zeros in block 1.
    const Case cases[] = {
        {"escapes in the IV",
         {0x00, 0x0A, 0x0D, 0x16, 0xEF, 0x01, 0x0B, 0x0E, 0x17, 0xF0, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46},
         "PONG 1700000000000000",
         {}},
        {"counter carry",
         {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xFE, 0xFF, 0xFF, 0xFF},
         longText,
         {0x31, 0x32, 0x33}},
        {"carry through every byte", Bytes(16, 0xFF), longText, Bytes(20, 0x7E)},
        {"empty text, padding only", Bytes(16, 0x61), "", {0x05}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = keyFor(c.iv);  // byte j: IV byte (j mod 16) XOR constant byte j
        Bytes wire = lineByHand(key, c.iv, c.text, c.padding);

        // settled is told the mode (encrypted, rotation 0); detecting must work it out from this
        // line alone.
        auto settled = makeEncryptor(61);
        settled->setMode(true, 0);
        // decode is expected to drop the 0xEF separator and the padding after it.
        EXPECT_EQ(settled->decode(wire, true), c.text);
        EXPECT_EQ(settled->storedSessionKey(), key);

        auto detecting = makeEncryptor(62);
        EXPECT_EQ(detecting->decode(wire, true), c.text);
        EXPECT_TRUE(detecting->isEncrypted());

        // A later line carries its own IV but keeps the key of the first.
        Bytes nextIv(c.iv.rbegin(), c.iv.rend());
        // Reversing the IV and flipping bits of byte 0 guarantees an IV different from the first,
        // even for the all-FF case, so a decoder that rebuilt its key from each line's IV would
        // fail.
        nextIv[0] ^= 0x5A;
        EXPECT_EQ(settled->decode(lineByHand(key, nextIv, "PONG 2", {0x44}), true), "PONG 2");
        EXPECT_EQ(settled->storedSessionKey(), key);
    }

    // Encoding: every line the encryptor writes must be the hand-built line of its own IV, text
    // and padding, byte for byte.
    std::set<std::size_t> paddingLengths;
    // Sixty seeds with three texts each are meant to give enough lines for all 21 padding lengths,
    // 0 to 20, to appear.
    for (std::uint32_t seed = 100; seed < 160; ++seed) {
        auto client = makeEncryptor(seed);
        client->setMode(true, 0);
        Bytes key;
        for (const std::string& text : {std::string("HI 3F2504E0-4F89-41D3-9A0C-0305E82C3301\n"),
                                        std::string("UPLOAD 25000000 15000 16\n"), longText}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << text);
            Bytes wire = encode(*client, text);
            Bytes message = unstuffChecked(wire);
            ASSERT_GE(message.size(), 16u);
            Bytes iv(message.begin(), message.begin() + 16);
            // The key comes from the first line's IV only, since that IV fixes it for the
            // connection.
            if (key.empty()) {
                key = keyFor(iv);
            }
            Bytes plain = referenceCtr(key, iv, Bytes(message.begin() + 16, message.end()));
            // A final newline is not encrypted; the 0x0A terminator stands in its place on the
            // wire.
            std::string expected = text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
            ASSERT_GE(plain.size(), expected.size());
            ASSERT_EQ(std::string(plain.begin(), plain.begin() + expected.size()), expected);
            Bytes padding;
            // Anything after the text must be 0xEF followed by 1 to 20 non-zero padding bytes.
            if (plain.size() > expected.size()) {
                ASSERT_EQ(plain[expected.size()], 0xEF);
                padding.assign(plain.begin() + expected.size() + 1, plain.end());
                EXPECT_GE(padding.size(), 1u);
                EXPECT_LE(padding.size(), 20u);
                EXPECT_EQ(std::count(padding.begin(), padding.end(), 0), 0);
            }
            paddingLengths.insert(padding.size());
            // Byte-for-byte equality also pins where the padding goes and that only the message,
            // not the terminator, is stuffed.
            EXPECT_EQ(wire, lineByHand(key, iv, expected, padding));
        }
    }
    EXPECT_EQ(paddingLengths.size(), 21u) << "padding lengths 0 to 20 all occur";
}

// With encryption off, encode ignores framing and shifts letters by the rotation: with 3, P
// becomes S and z wraps to c; with 25, H becomes G and a becomes z; digits, spaces and the line
// end pass through.
TEST(CommandEncryptor, PlainModeSendsTheTextAsItIsOrRotated)
{
    struct Case {
        std::uint8_t rotation;
        std::string text;
        std::string wire;
    };
    const Case cases[] = {
        {0, "PING 1700000000000000\n", "PING 1700000000000000\n"},
        {0, "GETIP", "GETIP"},
        {3, "PING 12 zebra\n", "SLQJ 12 cheud\n"},
        {25, "HI abc-Z\n", "GH zab-Y\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto encryptor = makeEncryptor(1);
        encryptor->setMode(false, c.rotation);
        for (bool framed : {true, false}) {
            EXPECT_EQ(encode(*encryptor, c.text, framed), bytesOf(c.wire));
        }
        EXPECT_EQ(encryptor->decode(c.wire, true), c.text);  // the line end stays
        // Plain mode never builds a session key.
        EXPECT_TRUE(encryptor->storedSessionKey().empty());
    }
}

TEST(CommandEncryptor, EncryptedLinesAreStuffedFramedPaddedAndKeyedByTheFirstIv)
{
    // The last text keeps its inner newline inside the ciphertext; only a final newline is
    // dropped.
    const std::string texts[] = {"HI\n",
                                 "PING 1700000000000000\n",
                                 "CAPABILITIES",
                                 "UPLOAD 25000000 15000 16\n",
                                 std::string(1000, 'A') + "\n",
                                 "A\nB\n"};
    std::set<int> paddings;
    std::set<std::uint8_t> escapedInIv;
    std::set<std::uint8_t> escapedInCipherText;

    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        auto client = makeEncryptor(seed);
        client->setMode(true, 0);
        // The peer has no mode set, so its first decode must detect encryption and take the key
        // from the client's first IV.
        auto peer = makeEncryptor(seed + 1000);  // mode left open: it detects the client
        Bytes key;
        for (const std::string& text : texts) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " text " << text.substr(0, 30));
            Bytes wire = encode(*client, text);
            Bytes message = unstuffChecked(wire);
            ASSERT_GE(message.size(), 16u);
            Bytes iv(message.begin(), message.begin() + 16);
            if (key.empty()) {
                key = keyFor(iv);  // the first IV fixes the key for the connection
            }
            EXPECT_EQ(client->storedSessionKey(), key);

            std::string expected = text;
            if (!expected.empty() && expected.back() == '\n') {
                expected.pop_back();
            }
            std::string plain = decryptBody(message, key);
            ASSERT_EQ(plain.compare(0, expected.size(), expected), 0);
            std::string tail = plain.substr(expected.size());
            if (tail.empty()) {
                paddings.insert(0);
            } else {
                EXPECT_EQ(static_cast<std::uint8_t>(tail[0]), 0xEF);
                EXPECT_GE(tail.size(), 2u);
                // tail includes the separator, so 2 to 21 bytes mean 1 to 20 padding bytes.
                EXPECT_LE(tail.size(), 21u);
                EXPECT_EQ(tail.find('\0'), std::string::npos);
                paddings.insert(static_cast<int>(tail.size()) - 1);
            }
            // Records which reserved values occurred in the IV and in the ciphertext before
            // stuffing, to show below that the framing handled each.
            for (std::size_t i = 0; i < message.size(); ++i) {
                std::uint8_t b = message[i];
                if (b == 0x00 || b == 0x0A || b == 0x0D || b == 0x16 || b == 0xEF) {
                    (i < 16 ? escapedInIv : escapedInCipherText).insert(b);
                }
            }

            EXPECT_EQ(peer->decode(wire, true), expected);
            EXPECT_TRUE(peer->isEncrypted());
            EXPECT_EQ(peer->storedSessionKey(), key);
        }
    }
    // The padding length covers 0 to 20, and every escaped value went through the framing in the
    // IV (pool bytes are never 0) and in the ciphertext.
    EXPECT_EQ(*paddings.begin(), 0);
    EXPECT_EQ(*paddings.rbegin(), 20);
    EXPECT_EQ(escapedInIv, (std::set<std::uint8_t>{0x0A, 0x0D, 0x16, 0xEF}));
    EXPECT_EQ(escapedInCipherText, (std::set<std::uint8_t>{0x00, 0x0A, 0x0D, 0x16, 0xEF}));
}

// Encrypts by hand a text that already holds 0xEF and padding, under an IV containing every
// reserved value, and checks that decode unstuffs the IV as well and cuts the text at the 0xEF.
TEST(CommandEncryptor, DecodesEscapesAnywhereIncludingTheIvAndCutsThePadding)
{
    const Bytes iv{0x00, 0x0A, 0x0D, 0x16, 0xEF, 0x01, 0x0B, 0x0E,
                   0x17, 0xF0, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50};
    const Bytes key = keyFor(iv);
    std::string text = "HELLO 1.0 (1.0.0) build";
    text += '\xEF';
    text += "padding";
    auto cipherText = Tavro::AESEncryptor().encrypt(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                    text.size(), iv, key);
    Bytes message(iv);
    message.insert(message.end(), cipherText->begin(), cipherText->end());

    auto peer = makeEncryptor(5);
    peer->setMode(true, 0);
    EXPECT_EQ(peer->decode(stuff(message), true), "HELLO 1.0 (1.0.0) build");
    EXPECT_EQ(peer->storedSessionKey(), key);
    EXPECT_EQ(peer->decode(message, false), "HELLO 1.0 (1.0.0) build");  // unframed: as it is
}

TEST(CommandEncryptor, MalformedRepliesDecodeToEmptyOrShortText)
{
    auto valid = makeEncryptor(8);
    valid->setMode(true, 0);
    Bytes good = encode(*valid, "PONG 1\n");

    struct Case {
        const char* name;
        Bytes wire;
        bool empty;
        bool keyBuilt;
    };
    Bytes fifteen(15, 0x41);
    fifteen.push_back(0x0A);
    Bytes escapedFifteen;  // 29 wire bytes, 15 after unstuffing
    // Fourteen 0xEF 0x01 pairs and one 0x42 unstuff to 15 bytes, one short of an IV.
    for (int i = 0; i < 14; ++i) {
        escapedFifteen.insert(escapedFifteen.end(), {0xEF, 0x01});
    }
    escapedFifteen.insert(escapedFifteen.end(), {0x42, 0x0A});
    Bytes ivOnly(16, 0x41);
    ivOnly.push_back(0x0A);
    // A valid line with its terminator replaced by 0xEF and a new terminator, leaving an escape
    // with no follower.
    Bytes danglingEscape(good.begin(), good.end() - 1);
    danglingEscape.insert(danglingEscape.end(), {0xEF, 0x0A});

    const Case cases[] = {
        {"nothing", {}, true, false},
        {"15 bytes", fifteen, true, false},
        {"15 bytes after unstuffing", escapedFifteen, true, false},
        {"16 bytes: an IV and no text", ivOnly, true, true},
        {"a lone escape before the terminator", danglingEscape, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = makeEncryptor(9);
        peer->setMode(true, 0);
        std::string text = peer->decode(c.wire, true);
        if (c.empty) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text.rfind("PONG 1", 0), 0u) << "a lone escape contributes nothing";
        }
        // A key is built only once a full 16-byte IV has been read.
        EXPECT_EQ(peer->storedSessionKey().empty(), !c.keyBuilt);
    }
}

// Equal seeds must produce identical wire bytes line by line; a different seed must differ in at
// least one of the five lines.
TEST(CommandEncryptor, SameSeedGivesTheSameIvsAndPadding)
{
    auto a = makeEncryptor(4242);
    auto b = makeEncryptor(4242);
    auto other = makeEncryptor(4243);
    for (auto* e : {a.get(), b.get(), other.get()}) {
        e->setMode(true, 0);
    }
    bool differs = false;
    for (const char* text : {"HI\n", "PING 1\n", "PING 2\n", "GETIP\n", "DOWNLOAD 25000000\n"}) {
        Bytes first = encode(*a, text);
        EXPECT_EQ(first, encode(*b, text));
        differs = differs || first != encode(*other, text);
    }
    // After the same five encodes, the next IV also matches, and it is 16 bytes long.
    EXPECT_EQ(a->newIv(), b->newIv());
    EXPECT_EQ(a->newIv().size(), 16u);
    EXPECT_TRUE(differs);
}

TEST(CommandEncryptor, TheFirstIvEitherSideSeesFixesTheKeyForGood)
{
    auto client = makeEncryptor(1);
    client->setMode(true, 0);
    auto peer = makeEncryptor(2);  // detects
    EXPECT_TRUE(client->storedSessionKey().empty());

    // The client's key is built on its first encode, from that line's IV.
    Bytes hi = encode(*client, "HI 77\n");
    const Bytes key = client->storedSessionKey();
    Bytes hiMessage = unstuffChecked(hi);
    ASSERT_EQ(key, keyFor(Bytes(hiMessage.begin(), hiMessage.begin() + 16)));
    EXPECT_EQ(peer->decode(hi, true), "HI 77");
    EXPECT_EQ(peer->storedSessionKey(), key);

    // Replies carry the peer's own fresh IVs but stay under the connection's key.
    Bytes hello = encode(*peer, "HELLO 1.0 (1.0.0) b\n");
    EXPECT_EQ(client->decode(hello, true), "HELLO 1.0 (1.0.0) b");
    for (int i = 0; i < 5; ++i) {
        std::string ping = "PING " + std::to_string(i) + "\n";
        EXPECT_EQ(peer->decode(encode(*client, ping), true), ping.substr(0, ping.size() - 1));
    }
    EXPECT_EQ(client->storedSessionKey(), key);
    EXPECT_EQ(peer->storedSessionKey(), key);

    // An encryptor that decodes before it ever sent takes its key from that reply's IV, so it
    // cannot read a conversation keyed elsewhere.
    auto late = makeEncryptor(3);
    late->setMode(true, 0);
    Bytes reply = unstuffChecked(hello);
    // late builds its key from the reply's IV rather than the client's first IV, so it cannot
    // recover the text.
    EXPECT_NE(late->decode(hello, true), "HELLO 1.0 (1.0.0) b");
    EXPECT_EQ(late->storedSessionKey(), keyFor(Bytes(reply.begin(), reply.begin() + 16)));
}

TEST(CommandEncryptor, DetectsThePeersModeFromItsFirstBytesOnly)
{
    // "AB " matches HI rotated by 19, followed by 24 bytes from 0x80 to 0x97 and a line end.
    auto ivLikeAGreeting = [] {
        Bytes line = bytesOf("AB ");
        for (std::uint8_t b = 0x80; b <= 0x97; ++b) {
            line.push_back(b);
        }
        line.push_back('\n');
        return line;
    };
    auto reference = makeEncryptor(11);
    reference->setMode(true, 0);
    Bytes encrypted = encode(*reference, "HI 5\n");

    struct Case {
        const char* name;
        Bytes first;
        bool encrypted;
        std::uint8_t rotation;
    };
    const Case cases[] = {
        {"plain greeting", bytesOf("HI 123\n"), false, 0},
        {"greeting rotated by 1", bytesOf("IJ 123\n"), false, 1},
        {"greeting rotated by 25", bytesOf("GH 1\n"), false, 25},
        {"Z then A", bytesOf("ZA 1\n"), false, 18},
        {"bare greeting", bytesOf("HI\n"), false, 0},
        {"long plain word", bytesOf("ABCDEFGHIJ-KLM.NOP_QRS"), false, 0},
        {"long line: its line end counts", bytesOf("DOWNLOAD 1000000\n"), true, 0},
        {"short binary", Bytes{0x01, 0x02, 0x03}, false, 0},
        {"encrypted greeting", encrypted, true, 0},
        {"long rotated greeting", bytesOf("IJ 12345678901234\r\n"), false, 1},
        // An IV that begins like a rotated greeting: the binary rest makes it encrypted.
        {"IV that begins with \"AB \"", ivLikeAGreeting(), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = makeEncryptor(12);
        peer->decode(c.first, true);
        EXPECT_EQ(peer->isEncrypted(), c.encrypted);
        EXPECT_EQ(peer->rotation(), c.rotation);
        // Settled: later bytes of the other kind change nothing.
        peer->decode(c.encrypted ? bytesOf("HI 9\n") : encrypted, true);
        EXPECT_EQ(peer->isEncrypted(), c.encrypted);
        EXPECT_EQ(peer->rotation(), c.rotation);
    }

    // Without a cipher an encrypted-looking reply leaves the question open for the next one.
    auto noCipher = makeEncryptor(13, false);
    EXPECT_EQ(noCipher->decode(encrypted, true).size(), encrypted.size());  // handed back as text
    // JK is HI rotated by 2, the rotation detected once the encrypted-looking reply was skipped.
    noCipher->decode(bytesOf("JK 1\n"), true);
    EXPECT_FALSE(noCipher->isEncrypted());
    EXPECT_EQ(noCipher->rotation(), 2);

    // A mode that was set is never detected over.
    auto fixed = makeEncryptor(14);
    fixed->setMode(false, 0);
    fixed->decode(encrypted, true);
    EXPECT_FALSE(fixed->isEncrypted());
    EXPECT_FALSE(fixed->isActive());
}

// Unframed encode yields the 16-byte IV plus one ciphertext byte per character of the text without
// its newline: 16 + 17 = 33.
TEST(CommandEncryptor, UnframedMessagesAreTheIvAndTheCipherTextAlone)
{
    auto client = makeEncryptor(21);
    client->setMode(true, 0);
    Bytes message = encode(*client, "DOWNLOAD 25000000\n", false);
    EXPECT_EQ(message.size(), 16u + 17u);  // no padding, no stuffing, no terminator
    auto peer = makeEncryptor(22);
    peer->setMode(true, 0);
    EXPECT_EQ(peer->decode(message, false), "DOWNLOAD 25000000");
}

// Each line carries its own IV and the key is fixed by the first line, so the peer can decode the
// threads' lines in thread order rather than the order they were made.
TEST(CommandEncryptor, OneEncryptorServesSeveralThreadsAtOnce)
{
    auto shared = makeEncryptor(31);
    shared->setMode(true, 0);
    Bytes first = encode(*shared, "HI\n");  // fixes the key before the threads start
    std::vector<std::vector<Bytes>> wires(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wires.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                wires[t].push_back(encode(*shared, "PING " + std::to_string(t * 1000 + i) + "\n"));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto peer = makeEncryptor(32);
    // Decoding the first line makes the peer detect encrypted mode and take the key before it
    // reads the threaded lines.
    ASSERT_EQ(peer->decode(first, true), "HI");
    for (std::size_t t = 0; t < wires.size(); ++t) {
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(peer->decode(wires[t][i], true), "PING " + std::to_string(t * 1000 + i));
        }
    }
}

}  // namespace
