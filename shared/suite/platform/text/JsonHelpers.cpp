#include "platform/text/JsonHelpers.h"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>

#include <boost/property_tree/json_parser.hpp>

namespace Tavro {

namespace {

using boost::property_tree::ptree;

// True for a JSON number: no leading zero before another digit, a fraction of one or more digits,
// and (when allowed) an exponent.
bool isJsonNumber(std::string_view text, bool exponentAllowed)
{
    const auto digitAt = [&text](std::size_t i) {
        return i < text.size() && text[i] >= '0' && text[i] <= '9';
    };
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    if (!digitAt(i)) {
        return false;
    }
    if (text[i++] != '0') {
        while (digitAt(i)) {
            ++i;
        }
    }
    if (i < text.size() && text[i] == '.') {
        if (!digitAt(++i)) {
            return false;
        }
        while (digitAt(i)) {
            ++i;
        }
    }
    if (exponentAllowed && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (!digitAt(i)) {
            return false;
        }
        while (digitAt(i)) {
            ++i;
        }
    }
    return i == text.size();
}

// White space and line breaks as the fix-up passes have always understood them.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isLineBreak(char c)
{
    return c == '\n' || c == '\r' || c == '\f';
}

// Whether the quote at `quote` stands where a value may lose its quotes: right after '[', ':' or
// ',' (at most one blank between), or at the start of a line after nothing but white space. The
// place must lie at or after `from`, the end of the last value unquoted.
bool isValuePosition(const std::string& text, std::size_t from, std::size_t quote)
{
    const auto opens = [](char c) { return c == '[' || c == ':' || c == ','; };
    if (quote >= from + 1 && opens(text[quote - 1])) {
        return true;
    }
    if (quote >= from + 2 && text[quote - 1] == ' ' && opens(text[quote - 2])) {
        return true;
    }
    for (std::size_t start = quote;; --start) {
        if (start == 0 || isLineBreak(text[start - 1])) {
            return true;
        }
        if (start == from || !isBlank(text[start - 1])) {
            return false;
        }
    }
}

// Whether the text after a closing quote makes it an object key: white space, then ':'.
bool isFollowedByColon(const std::string& text, std::size_t after)
{
    while (after < text.size() && isBlank(text[after])) {
        ++after;
    }
    return after < text.size() && text[after] == ':';
}

// Removes the quotes of every value that is exactly true, false or a JSON number (with an exponent
// only when allowed) where isValuePosition holds; object keys keep theirs. One pass over the text:
// each quote is looked at once, as the opening quote of the next candidate.
std::string unquotePlainValues(const std::string& text, bool exponentAllowed)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t quote = text.find('"');
    while (quote != std::string::npos) {
        const std::size_t close = text.find('"', quote + 1);
        if (close == std::string::npos) {
            break;
        }
        const std::string_view content(text.data() + quote + 1, close - quote - 1);
        const bool unquote =
            (content == "true" || content == "false" || isJsonNumber(content, exponentAllowed)) &&
            !isFollowedByColon(text, close + 1) && isValuePosition(text, copied, quote);
        if (unquote) {
            out.append(text, copied, quote - copied);
            out.append(content);
            copied = close + 1;
            quote = text.find('"', copied);
        } else {
            quote = close;  // a closing quote may open the next candidate
        }
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// Replaces every "__STRING__<text>__ENDSTRING__" by "<text>", pairing each start marker with the
// first end marker after it. A plain scan: the lazy regular expression for this is quadratic and
// makes the regex engine give up on a long text with many unclosed start markers.
std::string unwrapForcedStrings(const std::string& text)
{
    // Constants, never destroyed: exit() may run while an engine thread writes JSON.
    constexpr std::string_view begin = "\"__STRING__";
    constexpr std::string_view end = "__ENDSTRING__\"";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t start = text.find(begin, pos);
        if (start == std::string::npos) {
            break;
        }
        const std::size_t stop = text.find(end, start + begin.size());
        if (stop == std::string::npos) {
            break;  // no later start marker can be closed either
        }
        out.append(text, pos, start - pos);
        out += '"';
        out.append(text, start + begin.size(), stop - start - begin.size());
        out += '"';
        pos = stop + end.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Turns every escaped slash "\/" into "/". A run of backslashes is read as escape pairs, so in
// "\\/" (an escaped backslash, then a bare slash) nothing changes. A plain scan rather than a
// regular expression: matching long backslash runs exhausts the regex engine's stack.
std::string unescapeSlashes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        std::size_t run = 0;
        while (i + run < text.size() && text[i + run] == '\\') {
            ++run;
        }
        const bool escapesSlash = run % 2 == 1 && i + run < text.size() && text[i + run] == '/';
        out.append(escapesSlash ? run - 1 : run, '\\');
        i += run;
    }
    return out;
}

// Throws when arrays and objects nest deeper than the limit; brackets inside strings do not count.
void checkNesting(const std::string& json)
{
    std::size_t depth = 0;
    unsigned long line = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        if (c == '\n') {
            ++line;
        }
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonNesting) {
                throw boost::property_tree::json_parser::json_parser_error("nesting too deep", "", line);
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the byte there starts none
// (overlong forms, surrogates and code points above U+10FFFF are not well-formed).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool isArray(const ptree& node)
{
    return node.data().empty() && !node.empty() && node.front().first.empty();
}

ptree* firstChild(ptree& node, const std::string& key)
{
    for (auto& child : node) {
        if (child.first == key) {
            return &child.second;
        }
    }
    return nullptr;
}

// Puts value at the path that key names with '.' as separator, creating the objects on
// the way and replacing the first child already at the end of the path. Walked by hand:
// the tree's own path walk asserts on empty segments ("a.", "a..b").
void putAtDottedPath(ptree& root, const std::string& key, ptree value)
{
    ptree* node = &root;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type dot = key.find('.', start);
        const std::string part =
            key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        ptree* child = firstChild(*node, part);
        if (dot == std::string::npos) {
            if (child) {
                *child = std::move(value);
            } else {
                node->push_back(ptree::value_type(part, std::move(value)));
            }
            return;
        }
        if (!child) {
            child = &node->push_back(ptree::value_type(part, ptree()))->second;
        }
        node = child;
        start = dot + 1;
    }
}

[[noreturn]] void throwNestingTooDeep()
{
    throw boost::property_tree::json_parser::json_parser_error("nesting too deep", "", 0);
}

// How deeply the writer nests brackets for this node: 0 for a value, one more than its deepest
// child for an object or an array.
std::size_t nestingOf(const ptree& node)
{
    std::size_t deepest = 0;
    for (const auto& child : node) {
        deepest = std::max(deepest, nestingOf(child.second));
    }
    return node.empty() ? 0 : deepest + 1;
}

// mergeJson for a destination node that `level` objects and arrays enclose. A dotted key adds one
// level a part, so the result is held to the nesting that texts read from outside may have: the
// writer recurses once per level.
void mergeJsonAt(ptree& destination, const ptree& source, std::size_t level)
{
    if (!source.data().empty()) {
        destination.clear();
        destination.data() = source.data();
        return;
    }
    if (isArray(source)) {
        if (level + nestingOf(source) > kMaxJsonNesting) {
            throwNestingTooDeep();
        }
        destination.clear();
        for (const auto& child : source) {
            destination.push_back(ptree::value_type("", child.second));
        }
        return;
    }
    if (!destination.data().empty() || isArray(destination)) {
        destination.clear();
    }
    for (const auto& child : source) {
        if (ptree* existing = firstChild(destination, child.first)) {
            mergeJsonAt(*existing, child.second, level + 1);
            continue;
        }
        const std::size_t parts =
            static_cast<std::size_t>(std::count(child.first.begin(), child.first.end(), '.')) + 1;
        if (level + parts > kMaxJsonNesting) {
            throwNestingTooDeep();
        }
        ptree added;
        mergeJsonAt(added, child.second, level + parts);
        putAtDottedPath(destination, child.first, std::move(added));
    }
}

}  // namespace

namespace CLI {

std::string fixJsonText(const std::string& json)
{
    std::string text = unquotePlainValues(repairUtf8(json), false);
    text = unwrapForcedStrings(text);
    return unescapeSlashes(text);
}

void putJsonText(ptree& tree, const std::string& key, const std::string& text)
{
    tree.put(key, "__STRING__" + text + "__ENDSTRING__");
}

}  // namespace CLI

std::string writeJsonText(const ptree& tree, bool pretty)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, pretty);
    return unquotePlainValues(repairUtf8(out.str()), true);
}

ptree readJsonText(const std::string& json)
{
    checkNesting(json);
    std::istringstream stream(json);
    ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

std::string repairUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

void mergeJson(ptree& destination, const ptree& source)
{
    mergeJsonAt(destination, source, 0);
}

std::string mergeJsonText(const std::string& base, const std::string& overlay)
{
    ptree baseTree = readJsonText(base);
    mergeJson(baseTree, readJsonText(overlay));
    return writeJsonText(baseTree, false);
}

}  // namespace Tavro
