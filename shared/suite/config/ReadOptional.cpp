/*
 * Implements the typed readers declared in ReadOptional.h on top of boost property trees.
 * readOptional looks the key up with childNode, which treats a JSON null as missing. It then
 * refuses any node with children and hands the leaf text to parseValue. parseValue handles bool
 * and string itself and sends every other type to parseNumber, a strict wrapper over
 * std::from_chars. The templates are instantiated explicitly at the end, so only the listed types
 * link.
 */
#include "config/ReadOptional.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

namespace Tavro::Config {

namespace {

bool isBlank(char c)
{
    // The six C-locale whitespace characters, tested without consulting a locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view withoutTrailingBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text)
{
    // Only trailing blanks are removed. A leading blank makes the parse fail, so " 5" gives no
    // value.
    text = withoutTrailingBlanks(text);
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        // One sign only: "+-5" and "++5" are not numbers.
        if (text.empty() || !(isDigit(text.front()) || text.front() == '.')) {
            return std::nullopt;
        }
    } else if (text.front() == '-' && std::is_unsigned_v<T>) {
        // from_chars would refuse it too, but say so plainly: no wrap-around for unsigned keys.
        return std::nullopt;
    }
    T value{};
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    std::from_chars_result result{};
    // from_chars accepts "inf" and "nan" for floating types. These parse without error, so they
    // are refused here and a setting never becomes infinite or NaN.
    if constexpr (std::is_floating_point_v<T>) {
        result = std::from_chars(begin, end, value, std::chars_format::general);
        if (result.ec == std::errc() && !std::isfinite(value)) {
            return std::nullopt;
        }
    } else {
        // For integers the text must start with a digit or a minus; ".5", which passed the sign
        // check above, stops here.
        if (!isDigit(text.front()) && text.front() != '-') {
            return std::nullopt;
        }
        result = std::from_chars(begin, end, value, 10);
    }
    // Out-of-range text sets an error and trailing characters leave ptr short of end; both give no
    // value. For example, "300" fails for uint8_t and "12abc" fails for any type.
    if (result.ec != std::errc() || result.ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

template <typename T>
std::optional<T> parseValue(const std::string& text)
{
    if constexpr (std::is_same_v<T, bool>) {
        const std::string_view word = withoutTrailingBlanks(text);
        // Only these four exact words count; "TRUE", "yes" and " true" give no value.
        if (word == "true" || word == "1") {
            return true;
        }
        if (word == "false" || word == "0") {
            return false;
        }
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::string>) {
        // Strings are returned unchanged, trailing blanks included.
        return text;
    } else {
        return parseNumber<T>(text);
    }
}

bool isNull(const Tree& node)
{
    // Only a leaf can be null; a node with children never is, whatever its data.
    return node.empty() && node.data() == "null";
}

OptionalNode childNode(const OptionalNode& node, const std::string& path)
{
    if (!node) {
        return OptionalNode();
    }
    // The path is split at dots, so "suite.global.engine" descends three levels, and a key that
    // itself contains a dot cannot be reached.
    OptionalNode child = node->get_child_optional(Tree::path_type(path, '.'));
    if (child && isNull(*child)) {
        return OptionalNode();
    }
    return child;
}

bool hasKey(const OptionalNode& node, const std::string& key)
{
    return static_cast<bool>(childNode(node, key));
}

template <typename T>
T readOptional(const std::string& key, const OptionalNode& node, T defaultValue)
{
    const OptionalNode child = childNode(node, key);
    // An object or array where a value belongs is not a value of the key's type.
    if (!child || !child->empty()) {
        return defaultValue;
    }
    std::optional<T> value = parseValue<T>(child->data());
    return value ? *value : defaultValue;
}

// Each use instantiates both templates for one type; a type not listed here fails at link time.
#define LINKGAUGE_READ_OPTIONAL(T)                               \
    template std::optional<T> parseValue<T>(const std::string&); \
    template T readOptional<T>(const std::string&, const OptionalNode&, T);

LINKGAUGE_READ_OPTIONAL(int64_t)
LINKGAUGE_READ_OPTIONAL(uint16_t)
LINKGAUGE_READ_OPTIONAL(uint8_t)
LINKGAUGE_READ_OPTIONAL(uint64_t)
LINKGAUGE_READ_OPTIONAL(int32_t)
LINKGAUGE_READ_OPTIONAL(bool)
LINKGAUGE_READ_OPTIONAL(double)
LINKGAUGE_READ_OPTIONAL(float)
LINKGAUGE_READ_OPTIONAL(std::string)

#undef LINKGAUGE_READ_OPTIONAL

}  // namespace Tavro::Config
