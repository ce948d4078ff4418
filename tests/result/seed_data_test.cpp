/*
 * Tests seed keys and the seeded payload. StaticSeedData takes its key as bytes or as hex.
 * CalculatedSeedData derives a 32-byte key: the SHA-256 of the payload followed by keyedDigest of
 * version and device joined by a colon. SeededPayload XORs each payload byte with the matching key
 * byte and the previous output byte, then Base64-encodes the result. The unchain helper inverts
 * this, so round trips can be checked. The encoding tests capture the log to see the compression
 * warning.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/Sha256.h"
#include "platform/host/Identity.h"
#include "platform/text/Base64.h"
#include "result/SeedData.h"
#include "result/SeededPayload.h"
#include "support/CapturingLogger.h"

using Tavro::Result::CalculatedSeedData;
using Tavro::Result::SeededPayload;
using Tavro::Result::StaticSeedData;

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    // Each character becomes one byte, with no encoding step.
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Undoes the chain the way the result service does: XOR successive output bytes, then the key.
std::vector<std::uint8_t> unchain(const std::vector<std::uint8_t>& chained,
                                  const std::vector<std::uint8_t>& key)
{
    std::vector<std::uint8_t> payload(chained.size());
    // Starting at 0 makes the first byte depend on the key byte alone.
    std::uint8_t previous = 0;
    for (std::size_t i = 0; i < chained.size(); ++i) {
        std::uint8_t b = chained[i] ^ previous;
        // Bytes past the key's length undo only the chaining.
        if (i < key.size()) {
            b ^= key[i];
        }
        payload[i] = b;
        // The chain runs on output bytes, so the encoded byte is kept here, not the recovered one.
        previous = chained[i];
    }
    return payload;
}

class SeededPayloadTest : public Tavro::Testing::CapturingLoggerTest {};

TEST(StaticSeedData, KeyFromBytesAndFromHex)
{
    EXPECT_EQ(StaticSeedData(std::vector<std::uint8_t>{1, 2, 3}).key(), (std::vector<std::uint8_t>{1, 2, 3}));
    struct Case {
        std::string hex;
        std::vector<std::uint8_t> key;
    };
    // Hex digits may be in either case; an empty string gives an empty key.
    const Case cases[] = {
        {"", {}},
        {"0a", {0x0a}},
        {"0aFf", {0x0a, 0xff}},
        {"0aFf7", {0x0a, 0xff}},  // a trailing odd character is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(StaticSeedData(c.hex).key(), c.key);
    }
    // A character outside the hex digits throws rather than being skipped.
    EXPECT_THROW(StaticSeedData(std::string("0z")), std::invalid_argument);
}

TEST(CalculatedSeedData, KeyedDigestIsFixedHexAndSensitive)
{
    std::string digest = CalculatedSeedData::keyedDigest("1.2.0.84-1.ea6b6773cf:device");
    // 64 lowercase hex characters, the size of a hex SHA-256.
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The same text always gives the same digest.
    EXPECT_EQ(CalculatedSeedData::keyedDigest("1.2.0.84-1.ea6b6773cf:device"), digest);

    // Changing one character or the length changes the digest (the product over characters
    // does not see their order, which the SHA-256 of the key derivation makes up for).
    std::set<std::string> digests;
    for (const char* text : {"", "a", "b", "ab", "abc", "abd", "1.2.0.84-1.ea6b6773cf:device"}) {
        digests.insert(CalculatedSeedData::keyedDigest(text));
    }
    // Seven distinct inputs must give seven distinct digests.
    EXPECT_EQ(digests.size(), 7u);
}

TEST(CalculatedSeedData, KeyIsSha256OfPayloadThenKeyedDigest)
{
    std::vector<std::uint8_t> payload = bytesOf("{\"a\":1}\n");
    const std::string version = Tavro::CLI::versionText();
    const std::string device = "0123abcd";
    const std::string combined = version + ":" + device;

    // The reference hashes the payload bytes and then the digest's hex text, in that order.
    Tavro::Sha256 reference;
    reference.update(payload);
    reference.update(CalculatedSeedData::keyedDigest(combined));
    reference.finish();
    Tavro::Sha256::Digest digest = reference.digest();
    const std::vector<std::uint8_t> expected(digest.begin(), digest.end());

    EXPECT_EQ(CalculatedSeedData(payload, version, device).key(), expected);
    // The two-argument form takes the version and device already joined.
    EXPECT_EQ(CalculatedSeedData(payload, combined).key(), expected);
    EXPECT_NE(CalculatedSeedData(payload, version, "0123abce").key(), expected);
    EXPECT_NE(CalculatedSeedData(bytesOf("{\"a\":2}\n"), version, device).key(), expected);
    // An empty payload still gives a full 32-byte key.
    EXPECT_EQ(CalculatedSeedData({}, combined).key().size(), 32u);
}

TEST_F(SeededPayloadTest, ChainsPayloadWithKeyAndEncodesBase64)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::vector<std::uint8_t> key;
        std::string text;
    };
    // Worked chaining for the longer payload: 01^F0=F1, 02^F1=F3, 04^F3=F7, 08^F7=FF. With an
    // empty key it is 01, then 02^01=03.
    const Case cases[] = {
        {"empty payload", {}, {0x11, 0x22}, ""},
        {"one byte", {0x61}, {0x03}, "Yg=="},                                       // 0x61 ^ 0x03 = 0x62
        {"three bytes", {0x01, 0x02, 0x04}, {0x10, 0x20, 0x40}, "ETN3"},            // 0x11, 0x33, 0x77
        {"payload longer than key", {0x01, 0x02, 0x04, 0x08}, {0xF0}, "8fP3/w=="},  // f1 f3 f7 ff
        {"empty key", {0x01, 0x02}, {}, "AQM="},                                    // 01, 03
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The false argument asks for no compression, so no warning is expected.
        SeededPayload encoded(c.payload, StaticSeedData(c.key), false);
        EXPECT_EQ(encoded.text(), c.text);
    }
    EXPECT_EQ(m_log->count(), 0u);
}

TEST_F(SeededPayloadTest, DerivedKeyRoundTripsALongDocument)
{
    // Longer than the 32-byte key, so bytes from 32 on fold in payload bytes only.
    std::string document = "{\"download\":{\"bandwidth\":12345678},\"isp\":\"007\",\"result\":{\"id\":\"";
    document += std::string(200, 'x') + "\"}}\n";
    std::vector<std::uint8_t> payload = bytesOf(document);
    // A derived key is 32 bytes, so this 200-plus-byte document runs well past it.
    CalculatedSeedData seed(payload, "1.2.0.84-1.ea6b6773cf", "device-id");
    SeededPayload encoded(payload, seed, true);

    std::vector<std::uint8_t> chained = Tavro::base64Decode(encoded.text());
    ASSERT_EQ(chained.size(), payload.size());
    // Decoding and unchaining with the same key must give back the exact payload.
    EXPECT_EQ(unchain(chained, seed.key()), payload);
    // Past the key, output byte i is output byte i-1 XOR payload byte i.
    for (std::size_t i = 32; i < chained.size(); ++i) {
        ASSERT_EQ(chained[i], chained[i - 1] ^ payload[i]) << i;
    }

    std::string hex = encoded.keyHex();
    EXPECT_EQ(hex.size(), 64u);
    // keyHex parses back into the same key, so the key can be handed on as text.
    EXPECT_EQ(StaticSeedData(hex).key(), seed.key());

    // Compression was asked for: one warning, data still encoded uncompressed.
    ASSERT_EQ(m_log->count(), 1u);
    EXPECT_EQ(m_log->entries()[0].level, Tavro::LogLevel::Warning);
    EXPECT_EQ(m_log->entries()[0].text, "No libz support available, not compressing data.");
}

TEST_F(SeededPayloadTest, KeyHexPadsSmallBytesAndEmptyPayloadLogsNothing)
{
    SeededPayload encoded({}, StaticSeedData(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), true);
    // Each byte is written as two digits, so 0x00 gives 00 and 0x0f gives 0f.
    EXPECT_EQ(encoded.keyHex(), "000fa0ff");
    EXPECT_EQ(encoded.text(), "");
    // Even with compression asked for, an empty payload logs no warning.
    EXPECT_EQ(m_log->count(), 0u);
}

}  // namespace
