#pragma once

#include <cstdint>
#include <string>

// Values that the readers accept but the engine cannot run with are replaced when the document is
// read, each with a warning that names the key.
namespace Tavro::Config {

// Logs that the given value of the key was replaced by the used one.
void warnMendedValue(const std::string& key, const std::string& given, const std::string& used);

// A count of 0 becomes 1 (a stage without connections would never finish).
uint8_t atLeastOne(const std::string& key, uint8_t value);

// A negative duration, delay or count becomes the fallback.
int64_t notNegative(const std::string& key, int64_t value, int64_t fallback);
int32_t notNegative(const std::string& key, int32_t value, int32_t fallback);

// A socket buffer size below -1 (the "system's size" marker) becomes the fallback.
int32_t bufferSizeOrDefault(const std::string& key, int32_t value, int32_t fallback);

// A byte count that would turn negative in the stages' signed 64-bit fields becomes the fallback.
uint64_t fitsSigned64(const std::string& key, uint64_t value, uint64_t fallback);

}  // namespace Tavro::Config
