/*
 * Turns byte counts into display strings. UnitSpec holds system, base, scale and precision, and
 * setByName fills the first three from a fixed name table. formatRate derives a divisor from base,
 * system and scale, takes the prefix and suffix from unitPrefix and unitSuffix, and prints with
 * the chosen precision. formatSpeed and formatAmount differ only in whether the suffix is per
 * second.
 */
#include "cli/output/Units.h"

#include "platform/log/LogFormat.h"

#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

namespace Tavro::CLI {

bool UnitSpec::setByName(const std::string& name)
{
    using Row = std::tuple<int, int, int>;
    // The table is built on every call, and lookup is an exact string match, so "mbps" or "MBPS"
    // returns false.
    const std::map<std::string, Row> units = {
        {"bps", {Decimal, Bits, None}},
        {"kbps", {Decimal, Bits, Kilo}},
        {"Mbps", {Decimal, Bits, Mega}},
        {"Gbps", {Decimal, Bits, Giga}},
        {"kibps", {Binary, Bits, Kilo}},
        {"Mibps", {Binary, Bits, Mega}},
        {"Gibps", {Binary, Bits, Giga}},
        {"B/s", {Decimal, Bytes, None}},
        {"kB/s", {Decimal, Bytes, Kilo}},
        {"MB/s", {Decimal, Bytes, Mega}},
        {"GB/s", {Decimal, Bytes, Giga}},
        {"kiB/s", {Binary, Bytes, Kilo}},
        {"MiB/s", {Binary, Bytes, Mega}},
        {"GiB/s", {Binary, Bytes, Giga}},
        {"auto-binary-bytes", {Binary, Bytes, Auto}},
        {"auto-decimal-bytes", {Decimal, Bytes, Auto}},
        {"auto-binary-bits", {Binary, Bits, Auto}},
        {"auto-decimal-bits", {Decimal, Bits, Auto}},
    };
    const auto found = units.find(name);
    if (found == units.end()) {
        return false;
    }
    // Only the three tuple fields are assigned, so the precision set earlier survives a name
    // change.
    std::tie(m_system, m_base, m_scale) = found->second;
    return true;
}

std::string unitPrefix(int system, int scale)
{
    // Built a character at a time: GCC 12 at -O3 warns falsely about assigning a literal here.
    std::string prefix;
    switch (scale) {
        case Kilo:
            prefix.push_back('k');
            break;
        case Mega:
            prefix.push_back('M');
            break;
        case Giga:
            prefix.push_back('G');
            break;
        default:
            // Returning here skips the "i", so a binary unit without prefix shows only the suffix,
            // e.g. "B/s".
            return prefix;
    }
    if (system == Binary) {
        prefix.push_back('i');
    }
    return prefix;
}

std::string unitSuffix(int base, bool perSecond)
{
    switch (base) {
        case Bytes:
            return perSecond ? "B/s" : "B";
        case Bits:
            return perSecond ? "bps" : "b";
        default:
            return "";
    }
}

std::string formatRate(std::int64_t value, const UnitSpec& unit, bool perSecond)
{
    // A divisor of 0.125 multiplies bytes by 8: for 1,000,000 bytes per second in Mbps, the
    // divisor becomes 0.125 * 1,000,000 = 125,000, giving "8.00 Mbps".
    double divisor = unit.base() == Bits ? 0.125 : 1.0;
    const double step = unit.system() == Binary ? 1024.0 : 1000.0;
    int reached = unit.scale();
    switch (unit.scale()) {
        case Kilo:
            divisor *= step;
            break;
        case Mega:
            divisor *= step * step;
            break;
        case Giga:
            divisor *= step * step * step;
            break;
        case Auto:
            reached = None;
            // Relies on None < Kilo < Mega < Giga. For 3,000,000 bytes, decimal, Auto: 3,000,000 ≥
            // 1000 gives Kilo, 3000 ≥ 1000 gives Mega, and 3 stops the loop, giving "3.00 MB".
            while (static_cast<double>(value) / divisor >= step && reached < Giga) {
                divisor *= step;
                ++reached;
            }
            break;
        default:
            break;
    }
    const double number = static_cast<double>(value) / divisor;
    // Only a fixed None scale drops decimals; Auto staying at None still uses the precision, so
    // 500 bytes prints "500.00 B".
    const int precision = unit.scale() == None ? 0 : unit.precision();
    const std::string prefix = unitPrefix(unit.system(), reached);
    const std::string suffix = unitSuffix(unit.base(), perSecond);
    return formatText("%.*f %s%s", precision, number, prefix.c_str(), suffix.c_str());
}

std::string formatSpeed(std::int64_t bytesPerSecond, const UnitSpec& unit)
{
    return formatRate(bytesPerSecond, unit, true);
}

std::string formatAmount(std::int64_t bytes, const UnitSpec& unit)
{
    return formatRate(bytes, unit, false);
}

}  // namespace Tavro::CLI
