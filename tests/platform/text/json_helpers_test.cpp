/*
 * Checks the JSON helpers by writing property trees with Boost's writer, running a helper on the
 * text and reparsing the result with nlohmann::json, so values are compared rather than
 * whitespace. fixJsonText is the pass over writer output: it unquotes texts that read as numbers
 * without exponent or as booleans, strips the marker pair that keeps a text a string, and
 * unescapes slashes. writeJsonText also unquotes exponent forms but keeps markers and escaped
 * slashes. mergeJson and mergeJsonText overlay trees under the same nesting limit that
 * readJsonText enforces. repairUtf8 and JsonSerializable are checked through the same
 * write-and-reparse path.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "platform/text/JsonHelpers.h"
#include "platform/text/JsonSerializable.h"

using boost::property_tree::ptree;
using nlohmann::json;

namespace {

// Returns Boost's raw writer output, in which every leaf is a quoted string; that is the input the
// pass expects. pretty selects indented over compact text.
std::string writerText(const ptree& tree, bool pretty)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, pretty);
    return out.str();
}

// Builds an array the way a property tree holds one: children with empty keys, each carrying its
// text as data.
ptree arrayOf(const std::vector<std::string>& values)
{
    ptree array;
    for (const std::string& value : values) {
        ptree element;
        element.put_value(value);
        array.push_back(ptree::value_type("", element));
    }
    return array;
}

// How a text written as a property-tree value must come out of the fix-up pass.
enum class Kind { Number, Boolean, String };

// One row of the value table: the text put into the tree and the JSON type it must read back as.
struct ValueCase {
    std::string text;
    Kind kind;
};

// Shared by the fix-up pass and writeJsonText: exponents are the one difference.
const std::vector<ValueCase> kCommonValueCases = {
    {"12", Kind::Number},
    {"0", Kind::Number},
    {"-0", Kind::Number},
    {"-0.5", Kind::Number},
    {"1.50", Kind::Number},
    {"0.007", Kind::Number},
    {"123456789012345678", Kind::Number},
    {"true", Kind::Boolean},
    {"false", Kind::Boolean},
    {"007", Kind::String},
    {"00", Kind::String},
    {"-01", Kind::String},
    {".5", Kind::String},
    {"5.", Kind::String},
    {"+5", Kind::String},
    {"-", Kind::String},
    {"1.2.3", Kind::String},
    {" 12", Kind::String},
    {"12 ", Kind::String},
    {"True", Kind::String},
    {"null", Kind::String},
    {"", Kind::String},
    {"0x1F", Kind::String},
    {"1,5", Kind::String},
};

// ASSERT_TRUE returns only from this function, so a wrong type stops the checks on this one value
// while the caller goes on.
void expectValue(const json& value, const ValueCase& c)
{
    switch (c.kind) {
        case Kind::Number:
            ASSERT_TRUE(value.is_number()) << value.dump();
            // Numbers are compared as doubles, so "1.50" matches 1.5 and "-0" matches 0. The
            // 18-digit case passes even though no double holds it exactly, because both sides
            // round it the same way.
            EXPECT_DOUBLE_EQ(value.get<double>(), std::stod(c.text));
            break;
        case Kind::Boolean:
            ASSERT_TRUE(value.is_boolean()) << value.dump();
            EXPECT_EQ(value.get<bool>(), c.text == "true");
            break;
        case Kind::String:
            ASSERT_TRUE(value.is_string()) << value.dump();
            EXPECT_EQ(value.get<std::string>(), c.text);
            break;
    }
}

// Every value case as an object member and as an array element, compact and indented.
template <typename Fix>
void checkValueCases(const std::vector<ValueCase>& cases, Fix fix)
{
    // Both forms are needed because indented text puts array elements at the start of their own
    // lines, which the pass treats separately from elements after a comma.
    for (bool pretty : {false, true}) {
        for (const ValueCase& c : cases) {
            SCOPED_TRACE("\"" + c.text + "\"" + (pretty ? " indented" : " compact"));
            ptree tree;
            // The same text goes in as a top-level member, a nested member and twice in an array
            // around a plain "x", so every position a value can take is covered and the neighbour
            // is shown untouched.
            tree.put("first", c.text);
            tree.put("nested.value", c.text);
            tree.add_child("list", arrayOf({c.text, "x", c.text}));
            // fix is any callable that takes the tree and the pretty flag and returns the text to
            // parse.
            const std::string text = fix(tree, pretty);
            json parsed;
            // A parse failure leaves the whole helper, so one unparsable case ends the table run.
            ASSERT_NO_THROW(parsed = json::parse(text)) << text;
            expectValue(parsed["first"], c);
            expectValue(parsed["nested"]["value"], c);
            expectValue(parsed["list"][0], c);
            EXPECT_EQ(parsed["list"][1], "x");
            expectValue(parsed["list"][2], c);
        }
    }
}

}  // namespace

// In compact form the output is compared exactly: 12 and 1.50 lose their quotes, 1.50 keeps its
// trailing zero, and the writer's final newline survives.
TEST(FixJsonText, UnquotesNumbersAndBooleansInCompactAndIndentedText)
{
    ptree tree;
    tree.put("a", "12");
    tree.put("b", "x");
    tree.add_child("c", arrayOf({"true", "1.50"}));

    const std::string compact = Tavro::CLI::fixJsonText(writerText(tree, false));
    EXPECT_EQ(compact, "{\"a\":12,\"b\":\"x\",\"c\":[true,1.50]}\n");

    // Indented, the array elements sit on lines of their own.
    const std::string indented = Tavro::CLI::fixJsonText(writerText(tree, true));
    // The indented text is compared only as parsed values, since its whitespace comes from the
    // writer.
    EXPECT_EQ(json::parse(indented), json::parse(compact));
    // 1.50 on a line of its own must lose its quotes too.
    EXPECT_EQ(indented.find("\"1.50\""), std::string::npos);
}

TEST(FixJsonText, OnlyJsonNumbersWithoutExponentAndBooleansLoseTheirQuotes)
{
    // The pass leaves exponent forms quoted, unlike writeJsonText, so they are added here as
    // strings.
    std::vector<ValueCase> cases = kCommonValueCases;
    cases.push_back({"1e5", Kind::String});
    cases.push_back({"1E-3", Kind::String});
    checkValueCases(cases, [](const ptree& tree, bool pretty) {
        return Tavro::CLI::fixJsonText(writerText(tree, pretty));
    });
}

// Keys are quoted texts like values; only values may be unquoted, so "12" and "true" as keys stay
// strings while their values become numbers.
TEST(FixJsonText, KeysThatLookLikeValuesStayQuoted)
{
    for (bool pretty : {false, true}) {
        SCOPED_TRACE(pretty ? "indented" : "compact");
        ptree tree;
        tree.put("name", "x");
        tree.put("12", "a");
        tree.put("true", "1");
        // put treats the dot as a path, so this makes an object "inner" holding the key "false".
        tree.put("inner.false", "2");
        const std::string text = Tavro::CLI::fixJsonText(writerText(tree, pretty));
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(text)) << text;
        EXPECT_EQ(parsed["12"], "a");
        EXPECT_EQ(parsed["true"], 1);
        EXPECT_EQ(parsed["inner"]["false"], 2);
    }
}

TEST(FixJsonText, MarkedTextsStayStringsAndSlashesAreUnescaped)
{
    ptree tree;
    // The marker pair forces a string: it is removed and its content stays quoted, so 0012 keeps
    // its leading zeros and true stays text.
    tree.put("id", "__STRING__0012__ENDSTRING__");
    tree.put("flag", "__STRING__true__ENDSTRING__");
    tree.put("url", "https://example.test/a/b?c=1");
    // Written out, the backslash becomes an escaped backslash followed by the escaped slash; only
    // the slash escape may be dropped.
    tree.put("path", "C:\\dir\\/file");  // a backslash right before a slash
    // The writer escapes the inner quotes, so "12" and "true" here are part of one value and must
    // not be unquoted.
    tree.put("quoted", "say \"12\", then [\"true\"]");
    tree.add_child("ids", arrayOf({"__STRING__7__ENDSTRING__", "8"}));

    for (bool pretty : {false, true}) {
        SCOPED_TRACE(pretty ? "indented" : "compact");
        const std::string text = Tavro::CLI::fixJsonText(writerText(tree, pretty));
        // No start marker may remain anywhere in the text.
        EXPECT_EQ(text.find("__STRING__"), std::string::npos);
        // The raw text, not only the parsed value, must hold the slashes unescaped.
        EXPECT_NE(text.find("https://example.test/a/b?c=1"), std::string::npos);
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(text)) << text;
        EXPECT_EQ(parsed["id"], "0012");
        EXPECT_EQ(parsed["flag"], "true");
        EXPECT_EQ(parsed["url"], "https://example.test/a/b?c=1");
        EXPECT_EQ(parsed["path"], "C:\\dir\\/file");
        EXPECT_EQ(parsed["quoted"], "say \"12\", then [\"true\"]");
        // Inside one array the marked element stays a string while its plain neighbour becomes a
        // number.
        EXPECT_EQ(parsed["ids"], json::parse("[\"7\", 8]"));
    }
}

// Writers that put one blank after ':' and ',' are handled as well; the short raw inputs below
// check slash unescaping right at backslash runs.
TEST(FixJsonText, TextsOfOtherWritersWithOneBlankAfterSeparators)
{
    EXPECT_EQ(Tavro::CLI::fixJsonText("{\"a\": \"1\", \"b\": [\"2\", \"false\"]}"),
              "{\"a\": 1, \"b\": [2, false]}");
    EXPECT_EQ(Tavro::CLI::fixJsonText("{\"a\":  \"1\"}"), "{\"a\":  \"1\"}");  // two blanks: left alone
    EXPECT_EQ(Tavro::CLI::fixJsonText("a\\\\/b"), "a\\\\/b");  // escaped backslash, bare slash
    // Three backslashes: the first two are one escaped backslash, the third escapes the slash, so
    // only that third one is dropped.
    EXPECT_EQ(Tavro::CLI::fixJsonText("a\\\\\\/b"), "a\\\\/b");
    // Escaped slashes at the very start and at the very end of the text.
    EXPECT_EQ(Tavro::CLI::fixJsonText("\\/\\/x\\/"), "//x/");
    // A backslash as the last character escapes nothing and is kept.
    EXPECT_EQ(Tavro::CLI::fixJsonText("end\\"), "end\\");
}

TEST(FixJsonText, LongBackslashRunsInOutsideTextAreHandled)
{
    // A configuration text made of backslashes ends up in written documents; the pass must neither
    // fail on it nor change it.
    ptree tree;
    // Written out, the value becomes 400,000 backslashes and then an escaped slash; that slash
    // escape is real only because the run before it has even length.
    const std::string value = std::string(200000, '\\') + "/x";
    tree.put("isp", value);
    tree.put("n", "5");
    std::string text;
    // The pass must not throw on the long run, and the plain "5" beside it must still be unquoted.
    ASSERT_NO_THROW(text = Tavro::CLI::fixJsonText(writerText(tree, false)));
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(text));
    EXPECT_EQ(parsed["isp"], value);
    EXPECT_EQ(parsed["n"], 5);
}

TEST(FixJsonText, ManyLineBreaksAreOneScan)
{
    // Values after long runs of line breaks: every form of the start-of-line rule holds across them.
    const std::string breaks(100000, '\n');
    // Values start lines after plain breaks, right after "[\n", and after a blank and a tab, and a
    // run of breaks follows the closing bracket.
    const std::string text =
        "[\n\"1\"," + breaks + "\"true\"," + breaks + " \t\"-2.5\"," + breaks + "\"x\"]" + breaks;
    std::string fixed;
    ASSERT_NO_THROW(fixed = Tavro::CLI::fixJsonText(text));
    // The output differs from the input only by the dropped quotes, so every break and blank is
    // kept byte for byte.
    EXPECT_EQ(fixed, "[\n1," + breaks + "true," + breaks + " \t-2.5," + breaks + "\"x\"]" + breaks);
    EXPECT_EQ(json::parse(fixed), json::parse(R"([1, true, -2.5, "x"])"));
}

TEST(FixJsonText, MarkersPairWithTheNextEndAndManyUnclosedOnesAreHarmless)
{
    // Each start marker pairs with the next end marker, so two closed elements both become plain
    // strings.
    EXPECT_EQ(Tavro::CLI::fixJsonText(R"(["__STRING__1__ENDSTRING__","__STRING__2__ENDSTRING__"])"),
              R"(["1","2"])");
    // The first start marker pairs with the only end marker, across the element boundary: both are
    // removed and everything between them is kept as it stands, the second start marker included.
    EXPECT_EQ(Tavro::CLI::fixJsonText(R"(["__STRING__a","__STRING__b__ENDSTRING__"])"),
              R"(["a","__STRING__b"])");
    // A start marker with no end after it is left untouched.
    EXPECT_EQ(Tavro::CLI::fixJsonText(R"(["__STRING__x"])"), R"(["__STRING__x"])");

    // Texts from the configuration service that open markers and never close them.
    ptree tree;
    // 30,000 elements, each opening a marker that is never closed.
    for (int i = 0; i < 30000; ++i) {
        tree.push_back({"", ptree("__STRING__" + std::to_string(i))});
    }
    ptree root;
    root.add_child("texts", tree);
    std::string text;
    ASSERT_NO_THROW(text = Tavro::CLI::fixJsonText(writerText(root, false)));
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(text));
    // The last element comes back unchanged, so no marker was stripped or paired.
    EXPECT_EQ(parsed["texts"][29999], "__STRING__29999");
}

TEST(WriteJsonText, UnquotesJsonNumbersIncludingExponents)
{
    std::vector<ValueCase> cases = kCommonValueCases;
    // Unlike the pass, writeJsonText unquotes exponent forms; an "e" with no digits after it still
    // stays a string.
    cases.push_back({"1e5", Kind::Number});
    cases.push_back({"-2.5E-3", Kind::Number});
    cases.push_back({"1e", Kind::String});
    // Same table and positions as for the pass, through writeJsonText, which writes the tree
    // itself.
    checkValueCases(cases, [](const ptree& tree, bool pretty) { return Tavro::writeJsonText(tree, pretty); });
}

// writeJsonText neither strips markers nor unescapes slashes, and it keeps the numeric-looking key
// "5" quoted.
TEST(WriteJsonText, LeavesMarkersAndEscapedSlashesAndKeys)
{
    ptree tree;
    tree.put("5", "__STRING__5__ENDSTRING__");
    tree.put("u", "a/b");
    const std::string text = Tavro::writeJsonText(tree, false);
    // The exact text shows the marker kept, the slash written as \/ and the writer's final
    // newline.
    EXPECT_EQ(text, "{\"5\":\"__STRING__5__ENDSTRING__\",\"u\":\"a\\/b\"}\n");
    // The escaped slash is valid JSON and reads back as a/b.
    EXPECT_EQ(json::parse(text)["u"], "a/b");
}

TEST(MergeJson, OverlaysObjectsKeyByKeyAndReplacesValuesAndArrays)
{
    // Each merged text must end with a newline and is compared as parsed values.
    const auto merged = [](const std::string& base, const std::string& overlay) {
        const std::string text = Tavro::mergeJsonText(base, overlay);
        EXPECT_EQ(text.back(), '\n');
        return json::parse(text);
    };
    struct Case {
        const char* base;
        const char* overlay;
        const char* expected;
    };
    // Objects merge key by key, and any other overlay value replaces the base value whole, so
    // arrays are not merged by index. An object over a number or array replaces it. An empty
    // overlay object leaves a base object as it is but turns a number or array into an empty
    // string. Dotted overlay keys become nested objects.
    const std::vector<Case> cases = {
        {R"({"x":{"y":1,"z":2}})", R"({"x":{"y":3}})", R"({"x":{"y":3,"z":2}})"},
        {R"({"x":{"y":1,"z":2}})", R"({"x":[4,5]})", R"({"x":[4,5]})"},
        {R"({"x":[1,2,3]})", R"({"x":[9]})", R"({"x":[9]})"},
        {R"({"x":[1,2]})", R"({"x":{"k":"v"}})", R"({"x":{"k":"v"}})"},
        {R"({"x":7})", R"({"x":{"k":true}})", R"({"x":{"k":true}})"},
        {R"({"x":{"k":1}})", R"({"x":"now a text"})", R"({"x":"now a text"})"},
        {R"({"x":{"k":1},"v":5,"a":[1]})", R"({"x":{},"v":{},"a":{}})", R"({"x":{"k":1},"v":"","a":""})"},
        {R"({"a":1})", R"({"b.c":2,"b.d":[true]})", R"({"a":1,"b":{"c":2,"d":[true]}})"},
        {R"({"list":[{"a":1}]})", R"({"list":[{"b":2},{"c":3}]})", R"({"list":[{"b":2},{"c":3}]})"},
        {R"({})", R"({"deep":{"er":{"est":"x"}}})", R"({"deep":{"er":{"est":"x"}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.overlay);
        EXPECT_EQ(merged(c.base, c.overlay), json::parse(c.expected));
    }
}

TEST(MergeJson, KeysWithEmptyPathSegmentsAreSafe)
{
    // The tree's own path walk asserts on such keys; each empty segment is a key "".
    const auto child = [](const ptree& node, const std::string& key) -> const ptree& {
        for (const auto& entry : node) {
            if (entry.first == key) {
                return entry.second;
            }
        }
        throw std::runtime_error("no child " + key);
    };
    ptree destination;
    ptree source;
    // A trailing, a doubled and a leading dot each leave an empty segment beside them.
    source.push_back(ptree::value_type("a.", ptree("2")));
    source.push_back(ptree::value_type("b..c", ptree("3")));
    source.push_back(ptree::value_type(".d", ptree("4")));
    Tavro::mergeJson(destination, source);
    // "a." nests a then "", "b..c" nests b, "" and c, and ".d" nests "" then d.
    EXPECT_EQ(child(child(destination, "a"), "").data(), "2");
    EXPECT_EQ(child(child(child(destination, "b"), ""), "c").data(), "3");
    EXPECT_EQ(child(child(destination, ""), "d").data(), "4");
}

// With the key twice in the destination, the overlay's value lands in the first one, the second is
// kept and no third is added.
TEST(MergeJson, MergesIntoTheFirstOfDuplicateKeys)
{
    ptree destination;
    destination.add("k", "first");
    destination.add("k", "second");
    ptree source;
    source.put("k", "new");
    Tavro::mergeJson(destination, source);
    // Still two children, so the merge did not append a new "k".
    ASSERT_EQ(destination.size(), 2u);
    EXPECT_EQ(destination.front().second.data(), "new");
    EXPECT_EQ(destination.back().second.data(), "second");
}

// Each part of a dotted overlay key adds one level of nesting, as does each array level of its
// value. A merge whose result readJsonText could not read back throws json_parser_error.
TEST(MergeJson, DottedKeysNestNoDeeperThanTextsMayBeRead)
{
    using boost::property_tree::json_parser::json_parser_error;
    const std::size_t limit = Tavro::kMaxJsonNesting;
    const auto dottedKey = [](std::size_t parts) {
        std::string key = "k";
        for (std::size_t i = 1; i < parts; ++i) {
            key += ".k";
        }
        return key;
    };
    struct Case {
        std::size_t parts;       // of the overlay's key
        std::size_t arrayDepth;  // of the value under it (0: a number)
        bool merges;
    };
    // Counting the root object, limit parts give the root plus limit-1 inner objects, which is
    // exactly the limit. limit-10 parts with ten array levels also reach the limit, while eleven
    // go one past it.
    const Case cases[] = {
        {limit, 0, true},       {limit + 1, 0, false},   {100000, 0, false},
        {limit - 10, 10, true}, {limit - 10, 11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.parts) + " parts, array depth " + std::to_string(c.arrayDepth));
        // arrayDepth opening brackets, the number 1, then as many closing brackets.
        const std::string value = std::string(c.arrayDepth, '[') + "1" + std::string(c.arrayDepth, ']');
        // The dotted path is one key in the overlay text; the merge splits it into parts.
        const std::string overlay = "{\"" + dottedKey(c.parts) + "\":" + value + "}";
        if (!c.merges) {
            // A refused merge has nothing to read back, so the loop moves on.
            EXPECT_THROW(Tavro::mergeJsonText("{}", overlay), json_parser_error);
            continue;
        }
        std::string merged;
        ASSERT_NO_THROW(merged = Tavro::mergeJsonText("{}", overlay));
        // What was merged reads back under the same limit, and holds the value at the end of the path.
        ptree back;
        ASSERT_NO_THROW(back = Tavro::readJsonText(merged));
        // Walks down one "k" per part, then through each single-element array, to the leaf that
        // must hold "1".
        const ptree* node = &back;
        for (std::size_t i = 0; i < c.parts; ++i) {
            node = &node->get_child("k");
        }
        for (std::size_t i = 0; i < c.arrayDepth; ++i) {
            ASSERT_EQ(node->size(), 1u);
            node = &node->front().second;
        }
        EXPECT_EQ(node->data(), "1");
    }

    // Nesting below a key that already exists counts from where that key stands.
    const std::string base = "{\"a\":{\"b\":{}}}";
    // The root, a and b already take three levels. limit-2 parts add limit-3 more objects and
    // reach exactly the limit, while limit-1 parts go one past it.
    EXPECT_NO_THROW(Tavro::mergeJsonText(base, "{\"a\":{\"b\":{\"" + dottedKey(limit - 2) + "\":1}}}"));
    EXPECT_THROW(Tavro::mergeJsonText(base, "{\"a\":{\"b\":{\"" + dottedKey(limit - 1) + "\":1}}}"),
                 json_parser_error);
}

// A parse failure on either side reaches the caller as Boost's json_parser_error.
TEST(MergeJson, MalformedTextIsThrownToTheCaller)
{
    EXPECT_THROW(Tavro::mergeJsonText("{\"a\":", "{}"), boost::property_tree::json_parser_error);
    EXPECT_THROW(Tavro::mergeJsonText("{}", "not json"), boost::property_tree::json_parser_error);
}

// The base toJson gives an empty tree. An override reached through a base reference is the one
// called, and its "12.345" text becomes a number after the pass.
TEST(JsonSerializable, DefaultFormIsAnEmptyTreeAndOverridesAreCalledThroughTheBase)
{
    struct Record : Tavro::JsonSerializable {
        ptree toJson() const override
        {
            ptree tree;
            tree.put("latency", "12.345");
            return tree;
        }
    };
    const Tavro::JsonSerializable plain;
    EXPECT_TRUE(plain.toJson().empty());
    const Record record;
    const Tavro::JsonSerializable& base = record;
    // The value is compared as the number 12.345, so the pass has unquoted it.
    EXPECT_EQ(json::parse(Tavro::CLI::fixJsonText(writerText(base.toJson(), false)))["latency"], 12.345);
}

// Well-formed sequences, including a zero byte, pass unchanged. Each byte of an ill-formed
// sequence becomes one `bad`, so the overlong, surrogate and out-of-range sequences of n bytes
// yield n replacements each.
TEST(RepairUtf8, KeepsWellFormedSequencesAndReplacesEveryOtherByte)
{
    // The sequence that each rejected byte is replaced with.
    const std::string bad = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::string out;
    };
    // A lead byte cut off at the end of the text gives one replacement, and a continuation byte
    // with no lead byte gives one before the "x".
    const std::vector<Case> cases = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", bad},
        {"a\xC3", "a" + bad},                         // cut short at the end
        {"\xC0\xAF", bad + bad},                      // overlong "/"
        {"\xE0\x80\xAF", bad + bad + bad},            // overlong, three bytes
        {"\xED\xA0\x80", bad + bad + bad},            // a surrogate
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
        {"\x80x", bad + "x"},                         // a lone continuation byte
        {std::string("\0z", 2), std::string("\0z", 2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tavro::repairUtf8(c.in), c.out);
    }
}

// Both writers must produce parseable JSON even when a value holds invalid bytes, while still
// unquoting the number.
TEST(RepairUtf8, WrittenJsonStaysValidWhateverTheTexts)
{
    ptree tree;
    tree.put("isp", "Net\xFF\xC3 GmbH");
    tree.put("city", "K\xC3\xB6ln");
    tree.put("n", "5");
    for (bool pretty : {false, true}) {
        for (const std::string& text :
             {Tavro::writeJsonText(tree, pretty), Tavro::CLI::fixJsonText(writerText(tree, pretty))}) {
            json parsed;
            ASSERT_NO_THROW(parsed = json::parse(text)) << text;
            // Each of the two invalid bytes becomes one replacement sequence, and the well-formed
            // non-ASCII text beside them is kept.
            EXPECT_EQ(parsed["isp"], "Net\xEF\xBF\xBD\xEF\xBF\xBD GmbH");
            EXPECT_EQ(parsed["city"], "K\xC3\xB6ln");
            EXPECT_EQ(parsed["n"], 5);
        }
    }
}

// readJsonText accepts exactly kMaxJsonNesting levels and throws json_parser_error one level past
// it, on truncated text, and on text that only opens.
TEST(ReadJsonText, RefusesMalformedTextAndNestingPastTheLimit)
{
    using boost::property_tree::json_parser::json_parser_error;
    const std::size_t limit = Tavro::kMaxJsonNesting;
    // limit opening brackets and limit closing brackets are exactly the largest nesting that is
    // allowed.
    EXPECT_NO_THROW(Tavro::readJsonText(std::string(limit, '[') + std::string(limit, ']')));
    EXPECT_THROW(Tavro::readJsonText(std::string(limit + 1, '[') + std::string(limit + 1, ']')),
                 json_parser_error);
    // A million opening braces with nothing closed are refused with the parser error.
    EXPECT_THROW(Tavro::readJsonText(std::string(1000000, '{')), json_parser_error);
    EXPECT_THROW(Tavro::readJsonText("{\"a\":"), json_parser_error);
    // Brackets inside strings, escaped quotes included, do not count.
    const ptree tree = Tavro::readJsonText("{\"s\":\"\\\"" + std::string(5000, '[') + "\"}");
    EXPECT_EQ(tree.get<std::string>("s"), "\"" + std::string(5000, '['));
}
