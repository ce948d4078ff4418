#pragma once

#include <cstdint>
#include <string>

namespace Tavro::CLI {

enum UnitSystem : int {
    Decimal = 0,  // steps of 1000
    Binary = 1,   // steps of 1024
};

enum UnitBase : int {
    Bytes = 0,
    Bits = 1,
};

enum UnitScale : int {
    Auto = 0,  // the largest prefix up to Giga that keeps the number at least 1
    None = 1,
    Kilo = 2,
    Mega = 3,
    Giga = 4,
};

// The unit speeds and amounts are shown in; "Mbps" with two decimals unless the user chooses.
class UnitSpec {
public:
    UnitSpec() = default;
    UnitSpec(int system, int base, int scale, std::uint8_t precision)
        : m_system(system), m_base(base), m_scale(scale), m_precision(precision)
    {
    }

    int system() const { return m_system; }
    void setSystem(int system) { m_system = system; }
    int base() const { return m_base; }
    void setBase(int base) { m_base = base; }
    int scale() const { return m_scale; }
    void setScale(int scale) { m_scale = scale; }
    std::uint8_t precision() const { return m_precision; }
    void setPrecision(std::uint8_t precision) { m_precision = precision; }

    // Takes system, base and scale from a unit name ("Mbps", "kiB/s", "auto-binary-bits", ...;
    // case-sensitive) and keeps the precision. An unknown name returns false and changes nothing.
    bool setByName(const std::string& name);

private:
    int m_system = UnitSystem::Decimal;
    int m_base = UnitBase::Bits;
    int m_scale = UnitScale::Mega;
    std::uint8_t m_precision = 2;
};

// "k", "M", "G", followed by "i" for Binary; empty for Auto, None and unknown scales.
std::string unitPrefix(int system, int scale);
// "B/s" or "B" for Bytes, "bps" or "b" for Bits; empty for an unknown base.
std::string unitSuffix(int base, bool perSecond);

// A byte count (or bytes per second) in the unit, e.g. "95.12 Mbps". A fixed unit without prefix
// prints whole numbers; every other unit prints its precision.
std::string formatRate(std::int64_t value, const UnitSpec& unit, bool perSecond);
std::string formatSpeed(std::int64_t bytesPerSecond, const UnitSpec& unit);
std::string formatAmount(std::int64_t bytes, const UnitSpec& unit);

}  // namespace Tavro::CLI
