/*
 * Checks Aes256's single-block, counter-mode and CBC functions against the AES-256 example
 * vectors, including where each leaves the IV field of its context. Also checks AESEncryptor's
 * encrypt and decrypt, which wrap counter mode: their output, round trips at lengths around block
 * edges, argument checks, and shared use from several threads. fromHex and arrayFromHex turn the
 * hex constants into bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/AESEncryptor.h"
#include "platform/crypto/Aes256.h"
#include "platform/text/Hex.h"

namespace {

// Takes two hex digits per byte; a trailing odd digit is dropped by the i + 1 bound, e.g. "abc"
// gives {0xab}. std::stoul throws on a non-hex pair.
std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> arrayFromHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes = fromHex(hex);
    std::array<std::uint8_t, N> out{};
    // Copies exactly N bytes, so the hex must hold at least 2N digits.
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

// The NIST example key and plaintext shared by the CBC and CTR examples for AES-256.
const std::string kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kNistPlaintext =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// Its counter block ends in ...fdfeff, so the second block already carries into byte 14.
const std::string kNistCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kNistCtrCiphertext =
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";

}  // namespace

TEST(Aes256, SingleBlockExample)
{
    Tavro::Aes256 context;
    Tavro::Aes256::initWithKey(
        context, arrayFromHex<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    auto block = arrayFromHex<16>("00112233445566778899aabbccddeeff");
    Tavro::Aes256::encryptBlock(context, block);
    // Encrypting one block and then decrypting it with the same context must restore the input.
    EXPECT_EQ(Tavro::bytesToHex(block), "8ea2b7ca516745bfeafc49904b496089");
    Tavro::Aes256::decryptBlock(context, block);
    EXPECT_EQ(Tavro::bytesToHex(block), "00112233445566778899aabbccddeeff");
}

TEST(Aes256, CounterModeExampleAndCounterLeftAdvanced)
{
    // Whole buffer at once, and the same stream fed in uneven pieces from one context: each call
    // starts a fresh keystream block, so pieces must be block multiples except the last.
    Tavro::Aes256 context;
    Tavro::Aes256::initWithKeyAndIv(context, arrayFromHex<32>(kNistKey), arrayFromHex<16>(kNistCounter));
    std::vector<std::uint8_t> buffer = fromHex(kNistPlaintext);
    Tavro::Aes256::ctrTransform(context, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    EXPECT_EQ(Tavro::bytesToHex(buffer), kNistCtrCiphertext);
    // 64 bytes use four keystream blocks, so the counter moves from ...fdfeff by 4 to ...fdff03, a
    // carry into byte 14.
    EXPECT_EQ(Tavro::bytesToHex(context.iv), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");

    // setIv rewinds the counter, so the piecewise run starts from the same keystream. Pieces of
    // 16, 32 and 16 bytes keep every call but the last at a block multiple.
    Tavro::Aes256::setIv(context, arrayFromHex<16>(kNistCounter));
    std::vector<std::uint8_t> pieces = fromHex(kNistPlaintext);
    Tavro::Aes256::ctrTransform(context, pieces.data(), 16);
    Tavro::Aes256::ctrTransform(context, pieces.data() + 16, 32);
    Tavro::Aes256::ctrTransform(context, pieces.data() + 48, 16);
    EXPECT_EQ(Tavro::bytesToHex(pieces), kNistCtrCiphertext);
}

TEST(Aes256, CounterWrapsFromAllOnes)
{
    Tavro::Aes256 context;
    Tavro::Aes256::Key key = arrayFromHex<32>(kNistKey);
    Tavro::Aes256::Block allOnes;
    allOnes.fill(0xFF);
    Tavro::Aes256::initWithKeyAndIv(context, key, allOnes);
    // 40 bytes need three keystream blocks, so the counter steps past all-ones twice.
    std::vector<std::uint8_t> zeros(40, 0);  // two whole blocks and part of a third
    Tavro::Aes256::ctrTransform(context, zeros.data(), static_cast<std::uint32_t>(zeros.size()));

    // Keystream blocks are E(ff..ff), E(00..00), E(00..01).
    EXPECT_EQ(Tavro::bytesToHex(zeros),
              "3b3c2921c85a24de9ac606ce6d1d60cce568f68194cf76d6174d4cc04310a854"
              "91151e5d0b7a1f1b");
    Tavro::Aes256::Block zeroCounter{};
    Tavro::Aes256::encryptBlock(context, zeroCounter);
    // The second keystream block equals the encryption of an all-zero counter. So the 128-bit
    // counter wrapped to zero instead of carrying out.
    EXPECT_TRUE(std::equal(zeroCounter.begin(), zeroCounter.end(), zeros.begin() + 16));
    // Three increments from all-ones leave the counter at 2.
    EXPECT_EQ(Tavro::bytesToHex(context.iv), "00000000000000000000000000000002");
}

TEST(Aes256, CbcExampleAndPartialTailLeftUntouched)
{
    const std::string ciphertext =
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    const std::string iv = "000102030405060708090a0b0c0d0e0f";
    Tavro::Aes256 context;
    Tavro::Aes256::initWithKeyAndIv(context, arrayFromHex<32>(kNistKey), arrayFromHex<16>(iv));

    std::vector<std::uint8_t> buffer = fromHex(kNistPlaintext);
    // The three bytes after the last whole block are not enciphered, as the expected "aabbcc" tail
    // shows.
    buffer.insert(buffer.end(), {0xAA, 0xBB, 0xCC});  // partial block
    Tavro::Aes256::cbcEncrypt(context, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    EXPECT_EQ(Tavro::bytesToHex(buffer), ciphertext + "aabbcc");
    // Hex characters from 96 on are the fourth ciphertext block. After encryption the IV field
    // holds the last whole ciphertext block, so a following call continues the chain.
    EXPECT_EQ(Tavro::bytesToHex(context.iv), ciphertext.substr(96));

    Tavro::Aes256::setIv(context, arrayFromHex<16>(iv));
    Tavro::Aes256::cbcDecrypt(context, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    EXPECT_EQ(Tavro::bytesToHex(buffer), kNistPlaintext + "aabbcc");
    // Decryption leaves the IV at the same last ciphertext block, so chained decrypt calls line up
    // with chained encrypt calls.
    EXPECT_EQ(Tavro::bytesToHex(context.iv), ciphertext.substr(96));
}

TEST(Aes256, NullBufferWithLengthIsRefused)
{
    Tavro::Aes256 context;
    Tavro::Aes256::initWithKey(context, arrayFromHex<32>(kNistKey));
    EXPECT_THROW(Tavro::Aes256::ctrTransform(context, nullptr, 1), std::invalid_argument);
    EXPECT_THROW(Tavro::Aes256::cbcEncrypt(context, nullptr, 16), std::invalid_argument);
    EXPECT_THROW(Tavro::Aes256::cbcDecrypt(context, nullptr, 16), std::invalid_argument);
    // A null buffer is refused only when its length is non-zero; zero bytes are accepted without a
    // buffer.
    EXPECT_NO_THROW(Tavro::Aes256::ctrTransform(context, nullptr, 0));
}

TEST(AESEncryptor, MatchesCounterModeExampleInBothForms)
{
    Tavro::AESEncryptor encryptor;
    std::vector<std::uint8_t> plain = fromHex(kNistPlaintext);
    // encrypt returns a value that tests false when nothing was produced; the bytes are read
    // through *.
    auto cipher = encryptor.encrypt(plain.data(), plain.size(), fromHex(kNistCounter), fromHex(kNistKey));
    ASSERT_TRUE(cipher);
    EXPECT_EQ(Tavro::bytesToHex(*cipher), kNistCtrCiphertext);

    // decrypt is the same transform, returned as text.
    std::vector<std::uint8_t> cipherBytes = fromHex(kNistCtrCiphertext);
    std::string text =
        encryptor.decrypt(cipherBytes.data(), cipherBytes.size(), fromHex(kNistCounter), fromHex(kNistKey));
    EXPECT_EQ(text, std::string(plain.begin(), plain.end()));
    // Each call starts its counter at the IV again: no state carries between calls.
    auto again = encryptor.encrypt(plain.data(), plain.size(), fromHex(kNistCounter), fromHex(kNistKey));
    EXPECT_EQ(*again, *cipher);
}

// The IV ends in ...fffffe, so within two blocks the counter carries into byte 12. The lengths sit
// around 16-byte edges, starting at 0.
TEST(AESEncryptor, RoundTripsAnyLength)
{
    Tavro::AESEncryptor encryptor;
    std::vector<std::uint8_t> key = fromHex(kNistKey);
    std::vector<std::uint8_t> iv = fromHex("00000000000000000000000000fffffe");
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 1000u}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> plain(length);
        for (std::size_t i = 0; i < length; ++i) {
            // Every third byte is zero, so decrypt's string result must keep embedded zero bytes.
            plain[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : i * 31 + 1);  // zero bytes included
        }
        auto cipher = encryptor.encrypt(plain.data(), plain.size(), iv, key);
        ASSERT_TRUE(cipher);
        ASSERT_EQ(cipher->size(), length);
        // Cipher and plain text are compared only from a whole block up.
        if (length >= 16) {
            EXPECT_NE(*cipher, plain);
        }
        std::string back = encryptor.decrypt(cipher->data(), cipher->size(), iv, key);
        EXPECT_EQ(back, std::string(plain.begin(), plain.end()));
    }
}

TEST(AESEncryptor, ShortKeyOrIvIsRefusedAndExtraBytesAreIgnored)
{
    Tavro::AESEncryptor encryptor;
    const std::uint8_t data[4] = {1, 2, 3, 4};
    std::vector<std::uint8_t> key = fromHex(kNistKey);
    std::vector<std::uint8_t> iv = fromHex(kNistCounter);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> iv;
        std::vector<std::uint8_t> key;
    };
    // Keys shorter than 32 bytes and IVs shorter than 16 bytes must throw std::invalid_argument
    // from both encrypt and decrypt.
    const Case refused[] = {
        {"empty key", iv, {}},
        {"31-byte key", iv, std::vector<std::uint8_t>(key.begin(), key.end() - 1)},
        {"empty IV", {}, key},
        {"15-byte IV", std::vector<std::uint8_t>(iv.begin(), iv.end() - 1), key},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(encryptor.encrypt(data, sizeof data, c.iv, c.key), std::invalid_argument);
        EXPECT_THROW(encryptor.decrypt(data, sizeof data, c.iv, c.key), std::invalid_argument);
    }
    // Null data with a non-zero length is refused like a short key.
    EXPECT_THROW(encryptor.encrypt(nullptr, 4, iv, key), std::invalid_argument);

    // Only the first 32 key bytes and 16 IV bytes are read.
    std::vector<std::uint8_t> longKey = key;
    longKey.push_back(0x55);
    std::vector<std::uint8_t> longIv = iv;
    longIv.push_back(0x66);
    // Adding a byte to the key or IV must not change the output.
    EXPECT_EQ(*encryptor.encrypt(data, sizeof data, longIv, longKey),
              *encryptor.encrypt(data, sizeof data, iv, key));
}

TEST(AESEncryptor, OneInstanceServesManyThreads)
{
    auto encryptor = std::make_shared<Tavro::AESEncryptor>();
    std::vector<std::uint8_t> plain = fromHex(kNistPlaintext);
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so no counter is shared; the slots are read only after
    // every join.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        // 8 threads each run 200 encryptions on one shared instance. Every result must match the
        // single-threaded example.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto cipher =
                    encryptor->encrypt(plain.data(), plain.size(), fromHex(kNistCounter), fromHex(kNistKey));
                if (Tavro::bytesToHex(*cipher) != kNistCtrCiphertext) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}
