/*
 * Checks how formatSpeed and formatAmount turn a byte count into text for each UnitSpec. The cases
 * cover fixed units, "auto" units that take the largest prefix up to Giga, bit and byte bases,
 * decimal and binary steps, and the precision setting. Two further tests check that setByName
 * accepts only exact names, and that unitPrefix and unitSuffix return empty text for unknown
 * values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/output/Units.h"

namespace Tavro::CLI {
namespace {

// Builds a spec from a unit name at the given precision; a name that setByName rejects fails the
// calling test with that name.
UnitSpec unit(const std::string& name, std::uint8_t precision)
{
    UnitSpec spec;
    spec.setPrecision(precision);
    EXPECT_TRUE(spec.setByName(name)) << name;
    return spec;
}

// A rate in bytes per second, with the text expected at precision 0 and at precision 8.
struct RateCase {
    const char* unit;
    std::int64_t bytesPerSecond;
    const char* precision0;
    const char* precision8;
};

// Bits are bytes times 8: 12'345 B/s is 98.76 kbps, which precision 0 rounds to 99. For halves,
// 1.5 shows as 2 and 2.5 also shows as 2. In auto mode the prefix is chosen before rounding:
// 999'999 B/s stays at kB and prints "1000 kB/s".
TEST(Units, EveryUnitFormatsSpeedsWithItsPrefixAndPrecision)
{
    const std::vector<RateCase> cases = {
        // A fixed unit without prefix prints whole numbers at any precision.
        {"bps", 12'345, "98760 bps", "98760 bps"},
        {"B/s", 12'345, "12345 B/s", "12345 B/s"},
        {"kbps", 12'345, "99 kbps", "98.76000000 kbps"},
        {"Mbps", 12'500'000, "100 Mbps", "100.00000000 Mbps"},
        {"Gbps", 125'000'000, "1 Gbps", "1.00000000 Gbps"},
        {"kibps", 192, "2 kibps", "1.50000000 kibps"},
        {"Mibps", 131'072, "1 Mibps", "1.00000000 Mibps"},
        {"Gibps", 134'217'728, "1 Gibps", "1.00000000 Gibps"},
        {"kB/s", 1'500, "2 kB/s", "1.50000000 kB/s"},
        {"MB/s", 2'500'000, "2 MB/s", "2.50000000 MB/s"},
        {"GB/s", 3'000'000'000, "3 GB/s", "3.00000000 GB/s"},
        {"kiB/s", 1'536, "2 kiB/s", "1.50000000 kiB/s"},
        {"MiB/s", 1'048'576, "1 MiB/s", "1.00000000 MiB/s"},
        {"GiB/s", 2'147'483'648, "2 GiB/s", "2.00000000 GiB/s"},
        // Auto climbs while the number stays at least one step, never above Giga.
        {"auto-decimal-bytes", 999, "999 B/s", "999.00000000 B/s"},
        {"auto-decimal-bytes", 1'000, "1 kB/s", "1.00000000 kB/s"},
        {"auto-decimal-bytes", 999'999, "1000 kB/s", "999.99900000 kB/s"},
        {"auto-decimal-bytes", 1'000'000, "1 MB/s", "1.00000000 MB/s"},
        {"auto-decimal-bytes", 999'999'999, "1000 MB/s", "999.99999900 MB/s"},
        {"auto-decimal-bytes", 1'000'000'000, "1 GB/s", "1.00000000 GB/s"},
        {"auto-decimal-bytes", 5'000'000'000'000, "5000 GB/s", "5000.00000000 GB/s"},
        {"auto-decimal-bits", 124, "992 bps", "992.00000000 bps"},
        {"auto-decimal-bits", 125, "1 kbps", "1.00000000 kbps"},
        {"auto-decimal-bits", 124'999'999, "1000 Mbps", "999.99999200 Mbps"},
        {"auto-decimal-bits", 125'000'000, "1 Gbps", "1.00000000 Gbps"},
        {"auto-binary-bytes", 1'023, "1023 B/s", "1023.00000000 B/s"},
        {"auto-binary-bytes", 1'024, "1 kiB/s", "1.00000000 kiB/s"},
        {"auto-binary-bytes", 1'048'575, "1024 kiB/s", "1023.99902344 kiB/s"},
        {"auto-binary-bytes", 1'048'576, "1 MiB/s", "1.00000000 MiB/s"},
        {"auto-binary-bytes", 1'073'741'824, "1 GiB/s", "1.00000000 GiB/s"},
        {"auto-binary-bytes", 1'099'511'627'776, "1024 GiB/s", "1024.00000000 GiB/s"},
        {"auto-binary-bits", 127, "1016 bps", "1016.00000000 bps"},
        {"auto-binary-bits", 128, "1 kibps", "1.00000000 kibps"},
        {"auto-binary-bits", 0, "0 bps", "0.00000000 bps"},
    };
    // SCOPED_TRACE names the unit and rate of a failing case.
    for (const RateCase& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + " " + std::to_string(c.bytesPerSecond));
        EXPECT_EQ(formatSpeed(c.bytesPerSecond, unit(c.unit, 0)), c.precision0);
        EXPECT_EQ(formatSpeed(c.bytesPerSecond, unit(c.unit, 8)), c.precision8);
    }
}

TEST(Units, DefaultIsMegabitsWithTwoDecimals)
{
    // A default-constructed spec: 12'500'000 B/s is 100 Mbps, printed with two decimals.
    const UnitSpec defaults;
    EXPECT_EQ(formatSpeed(12'500'000, defaults), "100.00 Mbps");
    // A fixed unit without a prefix ignores the precision, while an auto unit left at its base
    // unit keeps the decimals.
    EXPECT_EQ(formatSpeed(12'345, unit("B/s", 2)), "12345 B/s");
    EXPECT_EQ(formatSpeed(999, unit("auto-decimal-bytes", 2)), "999.00 B/s");
    // 124'999'999 bytes is 999.999992 Mbps; it stays at Mega and rounds to "1000.00".
    EXPECT_EQ(formatSpeed(124'999'999, unit("auto-decimal-bits", 2)), "1000.00 Mbps");
}

TEST(Units, AmountsDropThePerSecond)
{
    // The arguments are system, base, scale and precision; an amount is printed without "/s".
    EXPECT_EQ(formatAmount(1'048'576, UnitSpec(Binary, Bytes, Auto, 1)), "1.0 MiB");
    // 125 bytes is 1000 bits, so the amount shows as "1.00 kb".
    EXPECT_EQ(formatAmount(125, unit("auto-decimal-bits", 2)), "1.00 kb");
    EXPECT_EQ(formatAmount(3'000, unit("B/s", 2)), "3000 B");
}

TEST(Units, NamesAreExactAndKeepThePrecision)
{
    // A name that is rejected leaves system, base and scale as they were. Matching is exact for
    // case and spaces, and an empty name is refused.
    UnitSpec spec(Binary, Bytes, Kilo, 5);
    EXPECT_FALSE(spec.setByName("mbps"));
    EXPECT_FALSE(spec.setByName("Mbps "));
    EXPECT_FALSE(spec.setByName(""));
    EXPECT_EQ(spec.system(), Binary);
    EXPECT_EQ(spec.base(), Bytes);
    EXPECT_EQ(spec.scale(), Kilo);

    // An accepted name sets system, base and scale, and keeps the precision set earlier.
    EXPECT_TRUE(spec.setByName("Mbps"));
    EXPECT_EQ(spec.system(), Decimal);
    EXPECT_EQ(spec.base(), Bits);
    EXPECT_EQ(spec.scale(), Mega);
    EXPECT_EQ(spec.precision(), 5);
}

TEST(Units, PrefixAndSuffixOfUnknownValuesAreEmpty)
{
    // A prefix exists only for Kilo, Mega and Giga; None, Auto and an out-of-range scale such as 9
    // give empty text, and so does an unknown base such as 7 for the suffix.
    EXPECT_EQ(unitPrefix(Binary, Giga), "Gi");
    EXPECT_EQ(unitPrefix(Decimal, Kilo), "k");
    EXPECT_EQ(unitPrefix(Binary, None), "");
    EXPECT_EQ(unitPrefix(Binary, Auto), "");
    EXPECT_EQ(unitPrefix(Decimal, 9), "");
    EXPECT_EQ(unitSuffix(Bits, false), "b");
    EXPECT_EQ(unitSuffix(Bytes, false), "B");
    EXPECT_EQ(unitSuffix(7, true), "");
    // A scale above Giga divides by nothing: the number shows in the base unit with decimals.
    EXPECT_EQ(formatSpeed(1'500, UnitSpec(Decimal, Bytes, 9, 1)), "1500.0 B/s");
}

}  // namespace
}  // namespace Tavro::CLI
