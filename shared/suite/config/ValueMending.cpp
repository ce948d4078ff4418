#include "config/ValueMending.h"

#include "platform/log/Logger.h"

#include <limits>

namespace Tavro::Config {

void warnMendedValue(const std::string& key, const std::string& given, const std::string& used)
{
    TAVRO_LOG(LogLevel::Warning, "Configuration value %s of \"%s\" cannot be used; using %s instead.",
              given.c_str(), key.c_str(), used.c_str());
}

uint8_t atLeastOne(const std::string& key, uint8_t value)
{
    if (value != 0) {
        return value;
    }
    warnMendedValue(key, "0", "1");
    return 1;
}

int64_t notNegative(const std::string& key, int64_t value, int64_t fallback)
{
    if (value >= 0) {
        return value;
    }
    warnMendedValue(key, std::to_string(value), std::to_string(fallback));
    return fallback;
}

int32_t notNegative(const std::string& key, int32_t value, int32_t fallback)
{
    return static_cast<int32_t>(
        notNegative(key, static_cast<int64_t>(value), static_cast<int64_t>(fallback)));
}

int32_t bufferSizeOrDefault(const std::string& key, int32_t value, int32_t fallback)
{
    if (value >= -1) {
        return value;
    }
    warnMendedValue(key, std::to_string(value), std::to_string(fallback));
    return fallback;
}

uint64_t fitsSigned64(const std::string& key, uint64_t value, uint64_t fallback)
{
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return value;
    }
    warnMendedValue(key, std::to_string(value), std::to_string(fallback));
    return fallback;
}

}  // namespace Tavro::Config
