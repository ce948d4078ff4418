/*
 * Checks fixed3, which formats a double with three decimals, and positiveFixed3, which formats
 * only values above zero. Both give "0" for NaN and the infinities, and positiveFixed3 also gives
 * it for zero and negative values.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/text/NumberText.h"

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(NumberText, ThreeDecimalsOrZeroWhereNoJsonNumberWouldCome)
{
    struct Case {
        double value;
        std::string fixed;     // fixed3
        std::string positive;  // positiveFixed3
    };
    // 2.0004 and 2.0006 show the rounding at the third decimal.
    const std::vector<Case> cases = {
        {1.5, "1.500", "1.500"}, {2.0004, "2.000", "2.000"}, {2.0006, "2.001", "2.001"},
        {0.0, "0.000", "0"},     {-2.25, "-2.250", "0"},     {kNan, "0", "0"},
        {kInfinity, "0", "0"},   {-kInfinity, "0", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Tavro::fixed3(c.value), c.fixed);
        EXPECT_EQ(Tavro::positiveFixed3(c.value), c.positive);
    }
}

TEST(NumberText, TheLargestDoubleKeepsEveryDigit)
{
    // fixed3 writes the largest double in full positional form, with no exponent.
    const std::string text = Tavro::fixed3(std::numeric_limits<double>::max());
    EXPECT_EQ(text.size(), 309u + 4u);  // 309 integer digits and ".000"
    EXPECT_EQ(text.substr(0, 6), "179769");
    EXPECT_EQ(text.substr(text.size() - 4), ".000");
}

}  // namespace
