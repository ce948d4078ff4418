/*
 * Tests a pool of random bytes filled from a seed that hands out windows into that fill, then
 * tests UUID text built from random bytes. take returns a pointer into the pool at a seeded random
 * offset, takeVector copies such a window, and both refuse zero-length and oversized requests,
 * logging through the capturing logger fixture. The pool's lock comes from the thread factory;
 * without one the pool still works but logs a warning. Equal seeds must give equal bytes and equal
 * offset sequences.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/RandomBytePool.h"
#include "platform/crypto/Uuid.h"
#include "platform/threads/PosixThreadFactory.h"
#include "support/CapturingLogger.h"

namespace {

class RandomBytePoolTest : public Tavro::Testing::CapturingLoggerTest {
protected:
    std::shared_ptr<Tavro::IThreadFactory> m_factory = std::make_shared<Tavro::Posix::ThreadFactory>();
};

TEST_F(RandomBytePoolTest, WholePoolHasNoZeroAndEveryOtherValueAppears)
{
    Tavro::RandomBytePool pool(1 << 16, 12345, m_factory);
    // A request for the whole pool has one possible offset: the start.
    const std::uint8_t* bytes = pool.take(1 << 16);
    ASSERT_NE(bytes, nullptr);
    std::array<int, 256> histogram{};
    for (std::size_t i = 0; i < (1u << 16); ++i) {
        ++histogram[bytes[i]];
    }
    // No byte of the fill is zero, so the 65,536 draws spread over the other 255 values only.
    EXPECT_EQ(histogram[0], 0);
    for (int value = 1; value < 256; ++value) {
        // 65,536 draws over 255 values: about 257 each; a value outside 150..400 means a skewed mapping.
        EXPECT_GT(histogram[value], 150) << value;
        EXPECT_LT(histogram[value], 400) << value;
    }
    EXPECT_EQ(m_log->count(), 0u);
}

TEST_F(RandomBytePoolTest, RequestsAtAndBeyondTheEdges)
{
    Tavro::RandomBytePool pool(1024, 7, m_factory);
    const std::uint8_t* start = pool.take(1024);
    ASSERT_NE(start, nullptr);
    // A full-size request has exactly one valid offset, so repeated calls return the same start
    // pointer.
    EXPECT_EQ(pool.take(1024), start);

    EXPECT_EQ(pool.take(1025), nullptr);
    EXPECT_EQ(pool.take(0), nullptr);
    EXPECT_TRUE(pool.takeVector(1025).empty());
    EXPECT_TRUE(pool.takeVector(0).empty());

    auto entries = m_log->entries();
    // Four requests were refused, one log line each; the two checked show that oversize is a
    // warning while a zero-length request is only informational.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].level, Tavro::LogLevel::Warning);
    EXPECT_EQ(entries[0].text, "Buffer is too small to fulfill request - requested 1025, have 1024");
    EXPECT_EQ(entries[1].level, Tavro::LogLevel::Info);
    EXPECT_EQ(entries[1].text, "Unprocessable request for 0 bytes from buffer");

    // Windows stay inside the pool, and the vector form copies the window.
    for (int i = 0; i < 2000; ++i) {
        const std::uint8_t* window = pool.take(16);
        ASSERT_GE(window, start);
        ASSERT_LE(window + 16, start + 1024);
    }
    std::vector<std::uint8_t> copy = pool.takeVector(1024);
    EXPECT_EQ(copy, std::vector<std::uint8_t>(start, start + 1024));
}

TEST_F(RandomBytePoolTest, SameSeedSameBytesAndOffsets)
{
    Tavro::RandomBytePool first(4096, 99, m_factory);
    Tavro::RandomBytePool second(4096, 99, m_factory);
    Tavro::RandomBytePool other(4096, 100, m_factory);
    const std::uint8_t* firstStart = first.take(4096);
    const std::uint8_t* secondStart = second.take(4096);
    EXPECT_EQ(std::vector<std::uint8_t>(firstStart, firstStart + 4096),
              std::vector<std::uint8_t>(secondStart, secondStart + 4096));
    EXPECT_NE(first.takeVector(4096), other.takeVector(4096));
    // first made one extra full-size call through takeVector; this matching call on second keeps
    // both pools at the same point of their offset sequences before the comparison.
    second.take(4096);

    std::set<std::ptrdiff_t> offsets;
    // A window of 4095 in 4096 bytes allows only offsets 0 and 1, while 1 byte allows any of 4096,
    // so the set should gather more than two distinct offsets.
    for (std::uint64_t n : {1u, 16u, 100u, 4095u, 16u, 16u, 1u}) {
        std::ptrdiff_t a = first.take(n) - firstStart;
        std::ptrdiff_t b = second.take(n) - secondStart;
        EXPECT_EQ(a, b) << n;
        offsets.insert(a);
    }
    EXPECT_GT(offsets.size(), 2u);  // offsets really vary
}

TEST_F(RandomBytePoolTest, WithoutFactoryWorksUnguardedAndSaysSo)
{
    Tavro::RandomBytePool guarded(256, 5, m_factory);
    Tavro::RandomBytePool unguarded(256, 5, nullptr);
    // Leaving out the factory changes only the locking, not the seeded bytes.
    EXPECT_EQ(unguarded.takeVector(256), guarded.takeVector(256));
    EXPECT_TRUE(m_log->contains("Attempting to lock a non-initialized lock.", Tavro::LogLevel::Warning));
}

TEST_F(RandomBytePoolTest, ConcurrentTakesStayInsideThePool)
{
    Tavro::RandomBytePool pool(1024, 3, m_factory);
    const std::uint8_t* start = pool.take(1024);
    std::vector<std::thread> threads;
    std::array<int, 4> outside{};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                const std::uint8_t* window = pool.take(16);
                // A null window counts as a failure too, so a request refused under contention
                // would show up.
                if (window == nullptr || window < start || window + 16 > start + 1024) {
                    ++outside[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(outside, (std::array<int, 4>{}));
}

TEST(Uuid, ShapeVersionAndVariant)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string uuid = Tavro::makeUuid();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t p = 0; p < uuid.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(uuid[p], '-') << uuid;
            } else {
                EXPECT_TRUE((uuid[p] >= '0' && uuid[p] <= '9') || (uuid[p] >= 'A' && uuid[p] <= 'F')) << uuid;
            }
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        // The variant character has its top two bits set to 10, leaving 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, VersionAndVariantBitsOverwriteTheirFields)
{
    struct Case {
        std::uint8_t fill;
        const char* text;
    };
    // The constant fills show the version nibble replacing the high half of byte 6 and the top two
    // bits of byte 8 forced to 10. Example: 0x5A is 0101 1010; keeping its low six bits under 10
    // gives 1001 1010, 0x9A, shown as 9A5A.
    const Case cases[] = {
        {0x00, "00000000-0000-4000-8000-000000000000"},
        {0xFF, "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF"},
        {0x5A, "5A5A5A5A-5A5A-4A5A-9A5A-5A5A5A5A5A5A"},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 16> bytes;
        bytes.fill(c.fill);
        EXPECT_EQ(Tavro::uuidText(bytes), c.text);
    }
}

}  // namespace
