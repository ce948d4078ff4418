/*
 * Checks latency-method parsing and naming, letter rotation on strings and byte buffers, and two
 * conversions. parseLatencyMethod lower-cases its argument in place, matches the lowered text
 * against the method names and falls back to Mean. Rotation shifts only ASCII letters, each within
 * its own case, and the unrotate calls undo it for every amount.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/LatencyMethod.h"
#include "platform/text/Conversions.h"
#include "platform/text/LetterRotation.h"

using Tavro::LatencyMethod;

TEST(LatencyMethod, ParsesAnyCaseAndLowerCasesTheArgument)
{
    struct Case {
        std::string text;
        LatencyMethod method;
        std::string lowered;
    };
    // Matching is on the whole lowered text, so "average", "trimmed mean" and the empty text are
    // not names and fall back to Mean. Only ASCII letters are lowered.
    const std::vector<Case> cases = {
        {"min", LatencyMethod::Min, "min"},
        {"Mean", LatencyMethod::Mean, "mean"},
        {"TrimmedMean", LatencyMethod::TrimmedMean, "trimmedmean"},
        {"MEDIAN", LatencyMethod::Median, "median"},
        {"average", LatencyMethod::Mean, "average"},
        {"trimmed mean", LatencyMethod::Mean, "trimmed mean"},
        {"", LatencyMethod::Mean, ""},
        {"M\xC9"
         "DIAN",
         LatencyMethod::Mean,
         "m\xC9"
         "dian"},  // bytes above ASCII pass unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        EXPECT_EQ(Tavro::parseLatencyMethod(text), c.method);
        EXPECT_EQ(text, c.lowered);
    }
}

TEST(LatencyMethod, NamesWithAndWithoutTrimmedAsMean)
{
    EXPECT_EQ(Tavro::latencyMethodName(LatencyMethod::Mean, false), "mean");
    EXPECT_EQ(Tavro::latencyMethodName(LatencyMethod::TrimmedMean, false), "trimmedMean");
    // With the second argument true, TrimmedMean is named "mean"; the other methods keep their own
    // names.
    EXPECT_EQ(Tavro::latencyMethodName(LatencyMethod::TrimmedMean, true), "mean");
    EXPECT_EQ(Tavro::latencyMethodName(LatencyMethod::Min, true), "min");
    EXPECT_EQ(Tavro::latencyMethodName(LatencyMethod::Median, false), "median");
    // A value outside the enumerators is named "unknown".
    EXPECT_EQ(Tavro::latencyMethodName(static_cast<LatencyMethod>(7), false), "unknown");
}

TEST(LetterRotation, ShiftsLettersOnlyAndWrapsAtTheEndOfTheAlphabet)
{
    struct Case {
        std::string text;
        std::uint8_t amount;
        std::string rotated;
    };
    // The amount is taken mod 26, so 26 makes no change, and 255 moves a to v and wraps z round to
    // u. Digits, punctuation, the zero byte and 0xFF are left as they are.
    const std::vector<Case> cases = {
        {"zZ", 1, "aA"},
        {"abc XYZ 09 ,.-!\n", 1, "bcd YZA 09 ,.-!\n"},
        {"Hello", 13, "Uryyb"},
        {"Hello", 26, "Hello"},
        {"az", 255, "vu"},  // 255 mod 26 = 21
        {"PING 12345", 0, "PING 12345"},
        {std::string("a\0\xFFz", 4), 2,
         std::string("c\0\xFF"
                     "b",
                     4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.amount) + " " + c.text);
        std::string text = c.text;
        Tavro::rotateLetters(text, c.amount);
        EXPECT_EQ(text, c.rotated);

        // The buffer form must give the same result as the string form for every case.
        std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
        Tavro::rotateLettersInBuffer(bytes.data(), bytes.size(), c.amount);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.rotated);
    }
}

TEST(LetterRotation, UnrotateRestoresEveryAmountTheEncoderUses)
{
    const std::string original = "HI 1.0 ABCxyz {\"k\":\"v\"}";
    // Every amount from 0 to 26 round-trips; the text must change whenever the amount mod 26 is
    // nonzero, because the original holds letters.
    for (int amount = 0; amount <= 26; ++amount) {
        SCOPED_TRACE(amount);
        std::string text = original;
        Tavro::rotateLetters(text, static_cast<std::uint8_t>(amount));
        if (amount % 26 != 0) {
            EXPECT_NE(text, original);
        }
        Tavro::unrotateLetters(text, static_cast<std::uint8_t>(amount));
        EXPECT_EQ(text, original);

        std::vector<std::uint8_t> bytes(original.begin(), original.end());
        Tavro::rotateLettersInBuffer(bytes.data(), bytes.size(), static_cast<std::uint8_t>(amount));
        Tavro::unrotateLettersInBuffer(bytes.data(), bytes.size(), static_cast<std::uint8_t>(amount));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), original);
    }
}

TEST(Conversions, BytesToMegabits)
{
    // 125,000 bytes at eight bits each are 1,000,000 bits, which is one megabit; negative counts
    // convert the same way.
    EXPECT_DOUBLE_EQ(Tavro::bytesToMegabits(125000), 1.0);
    EXPECT_DOUBLE_EQ(Tavro::bytesToMegabits(0), 0.0);
    EXPECT_DOUBLE_EQ(Tavro::bytesToMegabits(-125000), -1.0);
    EXPECT_DOUBLE_EQ(Tavro::bytesToMegabits(INT64_C(1250000000000)), 10000000.0);
}

TEST(Conversions, ByteVectorCopyIsIndependent)
{
    std::vector<std::uint8_t> source = {0, 1, 0xFF, 7};
    // The copy has storage of its own, so changing the source afterwards leaves it untouched.
    std::vector<std::uint8_t> copy = Tavro::toByteVector(source);
    EXPECT_EQ(copy, source);
    source[0] = 9;
    EXPECT_EQ(copy[0], 0);
    // An empty input gives an empty vector.
    EXPECT_TRUE(Tavro::toByteVector({}).empty());
}
