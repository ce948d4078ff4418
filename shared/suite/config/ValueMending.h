#pragma once

#include "config/ReadOptional.h"

#include <cstdint>
#include <string>

// Values that the readers accept but the engine cannot run with are replaced when the document is
// read, each with a warning that names the key.
namespace Tavro::Config {

// Logs that the given value of the key was replaced by the used one.
void warnMendedValue(const std::string& key, const std::string& given, const std::string& used);

// One configuration block and the dotted path it sits at in the document ("suite.global.engine").
// Each mended key is read and mended in one call, so a warning always names the key that was read:
// the block's path, a dot, and the key.
class MendedBlock {
public:
    MendedBlock(const OptionalNode& node, std::string path);

    // A count of 0 becomes 1 (a stage without connections would never finish).
    uint8_t atLeastOne(const std::string& key, uint8_t defaultValue) const;

    // A negative duration, delay or count becomes the default. Defined for int32_t and int64_t;
    // the key is read as that type.
    template <typename T>
    T notNegative(const std::string& key, T defaultValue) const;

    // A socket buffer size below -1 (the "system's size" marker) becomes the default.
    int32_t bufferSize(const std::string& key, int32_t defaultValue) const;

    // A byte count that would turn negative in the stages' signed 64-bit fields becomes the
    // default.
    uint64_t fitsSigned64(const std::string& key, uint64_t defaultValue) const;

private:
    std::string pathOf(const std::string& key) const;

    OptionalNode m_node;
    std::string m_path;
};

}  // namespace Tavro::Config
