/*
 * Tests the typed reading of optional configuration values and the JSON reader under it. readText
 * puts one text under the key "k", reads it through readOptional, and checks that the result
 * matches parseValue's verdict with the default filled in. checkTable runs a table of texts for
 * one type through readText. Tables cover unsigned, signed, boolean and floating-point types. A
 * parsed document then checks null, object, array, missing and nested keys. The last test checks
 * that parseJsonDocument refuses malformed text and nesting beyond kMaxJsonNesting.
 */
#include "config/JsonDocument.h"
#include "config/ReadOptional.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace Tavro::Config {
namespace {

// Reads the value text under "k" with the given default; nullopt means "the default came back".
template <typename T>
std::optional<T> readText(const std::string& text, T defaultValue)
{
    // The root's own value is never read; only the child under "k" matters.
    Tree tree;
    tree.put_value("ignored");
    tree.put("k", text);
    // Gives defaultValue whenever the text is refused.
    const T value = readOptional<T>("k", OptionalNode(tree), defaultValue);
    // Gives nullopt when the text is refused.
    const std::optional<T> parsed = parseValue<T>(text);
    // The typed read and the parser agree: the default is used exactly when the text is refused.
    EXPECT_EQ(value, parsed.value_or(defaultValue)) << "text '" << text << "'";
    // Returns the parser's verdict, not the read value, so a table can tell an accepted text that
    // equals the default apart from a refused one.
    return parsed;
}

template <typename T>
struct Case {
    const char* text;
    std::optional<T> expected;
};

template <typename T>
void checkTable(const std::initializer_list<Case<T>>& cases, T defaultValue)
{
    for (const Case<T>& c : cases) {
        EXPECT_EQ(readText<T>(c.text, defaultValue), c.expected) << "text '" << c.text << "'";
    }
}

TEST(ReadOptional, UnsignedKeysRefuseSignsBlanksAndOverflowInsteadOfWrapping)
{
    // Leading whitespace is refused but trailing whitespace is accepted. One plus sign is allowed,
    // but any minus is refused, even "-0", so no negative text can wrap to a large unsigned value.
    // Hex, exponent and decimal forms are refused too.
    checkTable<uint16_t>({{"8080", 8080},
                          {"65535", 65535},
                          {"65536", std::nullopt},
                          {"-5", std::nullopt},
                          {"-0", std::nullopt},
                          {" 5", std::nullopt},
                          {"5 ", 5},
                          {"5\t\n", 5},
                          {"+5", 5},
                          {"++5", std::nullopt},
                          {"+-5", std::nullopt},
                          {"+", std::nullopt},
                          {"5x", std::nullopt},
                          {"5 5", std::nullopt},
                          {"", std::nullopt},
                          {"0x10", std::nullopt},
                          {"1e3", std::nullopt},
                          {"5.0", std::nullopt}},
                         uint16_t{7});
    // 256 and 300 are refused outright rather than reduced to 8 bits.
    checkTable<uint8_t>(
        {{"0", 0}, {"255", 255}, {"256", std::nullopt}, {"300", std::nullopt}, {"-1", std::nullopt}},
        uint8_t{22});
    // The first text is 2^64 - 1 and the second is one more, so the bound is exact at the top of
    // the widest unsigned type.
    checkTable<uint64_t>({{"18446744073709551615", std::numeric_limits<uint64_t>::max()},
                          {"18446744073709551616", std::nullopt},
                          {"-5", std::nullopt},
                          {"-1", std::nullopt}},
                         uint64_t{32000000});
}

TEST(ReadOptional, SignedKeysTakeOneWholeNumberInRange)
{
    // Both int32 bounds are accepted and one past each is refused. Leading blanks, a bare sign,
    // doubled signs, trailing letters and the word null are refused.
    checkTable<int32_t>({{"-5", -5},
                         {"2147483647", 2147483647},
                         {"-2147483648", std::numeric_limits<int32_t>::min()},
                         {"2147483648", std::nullopt},
                         {"-2147483649", std::nullopt},
                         {"  -5", std::nullopt},
                         {"-", std::nullopt},
                         {"--5", std::nullopt},
                         {"7abc", std::nullopt},
                         {"null", std::nullopt}},
                        int32_t{-1});
    // Trailing whitespace is accepted here too: "50000 " reads as 50000.
    checkTable<int64_t>({{"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                         {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                         {"9223372036854775808", std::nullopt},
                         {"50000 ", 50000}},
                        int64_t{50000});
}

TEST(ReadOptional, BooleansTakeWordsOrDigitsOnly)
{
    // Only the lowercase words and the digits 1 and 0 are taken. Trailing whitespace is accepted,
    // as for numbers.
    checkTable<bool>({{"true", true},
                      {"false", false},
                      {"1", true},
                      {"0", false},
                      {"true ", true},
                      {" true", std::nullopt},
                      {"TRUE", std::nullopt},
                      {"yes", std::nullopt},
                      {"2", std::nullopt},
                      {"", std::nullopt}},
                     true);
}

TEST(ReadOptional, FloatingPointRefusesNonFiniteAndOutOfRange)
{
    // nan, inf and 1e400, which lies beyond double range, are all refused, so only finite values
    // are read. A leading plus and an exponent are accepted.
    checkTable<double>({{"0.25", 0.25},
                        {"-0.5", -0.5},
                        {"1e-1", 0.1},
                        {"+2", 2.0},
                        {"nan", std::nullopt},
                        {"inf", std::nullopt},
                        {"1e400", std::nullopt},
                        {" 1", std::nullopt},
                        {"0.5x", std::nullopt}},
                       0.5);
    // 1e39 lies beyond float's range of about 3.4e38, so it is refused even though a double could
    // hold it.
    checkTable<float>({{"52.5", 52.5f}, {"1e39", std::nullopt}, {"-13.25", -13.25f}}, 0.0f);
}

TEST(ReadOptional, NullMissingKeysObjectsAndMissingNodesGiveTheDefault)
{
    const Tree tree = parseJsonDocument(
        R"({"n": null, "o": {"x": 1}, "a": [1], "s": "text", "nested": {"deep": {"v": "9"}}, "num": 12})");
    const OptionalNode node(tree);

    // A JSON null gives the default even when the target is a string.
    EXPECT_EQ(readOptional<std::string>("n", node, "dflt"), "dflt");
    EXPECT_EQ(readOptional<int32_t>("n", node, 3), 3);
    // An object or an array under the key gives the default rather than an error.
    EXPECT_EQ(readOptional<std::string>("o", node, "dflt"), "dflt");
    EXPECT_EQ(readOptional<int32_t>("a", node, 3), 3);
    EXPECT_EQ(readOptional<std::string>("missing", node, "dflt"), "dflt");
    EXPECT_EQ(readOptional<std::string>("s", node, "dflt"), "text");
    // A dotted key walks down nested objects, and the text "9" converts to 9.
    EXPECT_EQ(readOptional<int32_t>("nested.deep.v", node, 0), 9);
    // A JSON number is read through its text, so 12 reaches uint16_t as 12.
    EXPECT_EQ(readOptional<uint16_t>("num", node, 0), 12);
    // An empty OptionalNode gives the default for any key.
    EXPECT_EQ(readOptional<int32_t>("s", OptionalNode(), 4), 4);

    // hasKey and childNode treat a null value as absent, while an object counts as present.
    EXPECT_FALSE(hasKey(node, "n"));
    EXPECT_TRUE(hasKey(node, "o"));
    EXPECT_FALSE(childNode(node, "n"));
    EXPECT_TRUE(childNode(node, "nested.deep"));
    EXPECT_FALSE(childNode(OptionalNode(), "nested"));
}

TEST(JsonDocument, RefusesMalformedTextAndExcessiveNesting)
{
    // Truncated text and empty text both throw the parser's own error type.
    EXPECT_THROW(parseJsonDocument("{\"a\": "), boost::property_tree::json_parser::json_parser_error);
    EXPECT_THROW(parseJsonDocument(""), boost::property_tree::json_parser::json_parser_error);

    // Deep enough to exhaust the stack of a recursive reader.
    EXPECT_THROW(parseJsonDocument(std::string(1000000, '[')),
                 boost::property_tree::json_parser::json_parser_error);

    // Exactly kMaxJsonNesting brackets is accepted. Wrapping that in one more object goes one
    // level too deep and throws.
    const std::string atLimit = std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']');
    EXPECT_NO_THROW(parseJsonDocument(atLimit));
    const std::string overLimit = "{\"a\":" + atLimit + "}";
    EXPECT_THROW(parseJsonDocument(overLimit), boost::property_tree::json_parser::json_parser_error);

    // Brackets inside strings, escaped quotes included, do not count.
    const std::string quoted = "{\"a\": \"\\\"" + std::string(1000, '[') + "\"}";
    // The escape is decoded to a single quote character in the value that is read back.
    EXPECT_EQ(parseJsonDocument(quoted).get<std::string>("a"), "\"" + std::string(1000, '['));
}

}  // namespace
}  // namespace Tavro::Config
