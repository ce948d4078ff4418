#pragma once

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace Tavro::Config {

using Tree = boost::property_tree::ptree;

// A configuration block that may be absent; absent means "every key at its default".
using OptionalNode = boost::optional<const Tree&>;

// Parses one whole value of T: no leading blanks, trailing blanks allowed, classic locale,
// range checked. Booleans take "true"/"false"/"1"/"0". Anything else gives no value.
template <typename T>
std::optional<T> parseValue(const std::string& text);

// True when the node is a JSON null (the reader stores it as the text "null").
bool isNull(const Tree& node);

// The child at a dotted path below the node; a JSON null counts as missing.
OptionalNode childNode(const OptionalNode& node, const std::string& path);

// True when the key is present with a value other than null.
bool hasKey(const OptionalNode& node, const std::string& key);

// Typed read of a dotted key below the node: a missing node, a missing key, a null or a text
// that is not one whole value of T gives the default. Defined for int64_t, uint16_t, uint8_t,
// uint64_t, int32_t, bool, double, float and std::string.
template <typename T>
T readOptional(const std::string& key, const OptionalNode& node, T defaultValue);

}  // namespace Tavro::Config
