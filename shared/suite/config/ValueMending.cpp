/*
 * Reads single keys of one configuration block and replaces values the engine cannot run with.
 * Each reader reads its key with readOptional and checks one range. It then either returns the
 * value, or logs the key's full dotted path with the rejected value and the substitute, and
 * returns the substitute.
 */
#include "config/ValueMending.h"

#include "platform/log/Logger.h"

#include <limits>
#include <utility>

namespace Tavro::Config {

void warnMendedValue(const std::string& key, const std::string& given, const std::string& used)
{
    TAVRO_LOG(LogLevel::Warning, "Configuration value %s of \"%s\" cannot be used; using %s instead.",
              given.c_str(), key.c_str(), used.c_str());
}

MendedBlock::MendedBlock(const OptionalNode& node, std::string path) : m_node(node), m_path(std::move(path))
{
}

std::string MendedBlock::pathOf(const std::string& key) const
{
    // An empty block path gives the bare key; the path "suite.global.engine" and the key "count"
    // give "suite.global.engine.count".
    return m_path.empty() ? key : m_path + "." + key;
}

uint8_t MendedBlock::atLeastOne(const std::string& key, uint8_t defaultValue) const
{
    const uint8_t value = readOptional(key, m_node, defaultValue);
    if (value != 0) {
        return value;
    }
    // The substitute is always 1, not defaultValue, because the default could itself be 0.
    warnMendedValue(pathOf(key), "0", "1");
    return 1;
}

template <typename T>
T MendedBlock::notNegative(const std::string& key, T defaultValue) const
{
    const T value = readOptional(key, m_node, defaultValue);
    if (value >= 0) {
        return value;
    }
    // Example: reading -5 with a default of 10 returns 10 and warns "-5 … using 10 instead".
    warnMendedValue(pathOf(key), std::to_string(value), std::to_string(defaultValue));
    return defaultValue;
}

// Explicit instantiations make the template defined here usable elsewhere; any other type would
// fail to link.
template int32_t MendedBlock::notNegative(const std::string& key, int32_t defaultValue) const;
template int64_t MendedBlock::notNegative(const std::string& key, int64_t defaultValue) const;

int32_t MendedBlock::bufferSize(const std::string& key, int32_t defaultValue) const
{
    const int32_t value = readOptional(key, m_node, defaultValue);
    // -1 passes through unchanged; -2 or lower becomes the default.
    if (value >= -1) {
        return value;
    }
    warnMendedValue(pathOf(key), std::to_string(value), std::to_string(defaultValue));
    return defaultValue;
}

uint64_t MendedBlock::fitsSigned64(const std::string& key, uint64_t defaultValue) const
{
    const uint64_t value = readOptional(key, m_node, defaultValue);
    // Values above INT64_MAX would turn negative when stored in the stages' int64_t fields.
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return value;
    }
    warnMendedValue(pathOf(key), std::to_string(value), std::to_string(defaultValue));
    return defaultValue;
}

}  // namespace Tavro::Config
