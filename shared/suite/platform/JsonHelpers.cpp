#include "platform/JsonHelpers.h"

#include <sstream>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>

namespace Tavro {

namespace {

using boost::property_tree::ptree;

// A quoted value right after '[', ':' or ',' (at most one blank between) or at the
// start of a line. The lookahead leaves object keys alone: a key is followed by ':'.
const boost::regex& quotedPlainValue()
{
    static const boost::regex pattern(
        R"re(([\[:,] ?|^\s*)"(true|false|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?)"(?!\s*:))re", boost::regex::perl);
    return pattern;
}

const boost::regex& quotedJsonValue()
{
    static const boost::regex pattern(
        R"re(([\[:,] ?|^\s*)"(true|false|-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?)"(?!\s*:))re",
        boost::regex::perl);
    return pattern;
}

// Replaces every "__STRING__<text>__ENDSTRING__" by "<text>", pairing each start marker with the
// first end marker after it. A plain scan: the lazy regular expression for this is quadratic and
// makes the regex engine give up on a long text with many unclosed start markers.
std::string unwrapForcedStrings(const std::string& text)
{
    static const std::string begin = "\"__STRING__";
    static const std::string end = "__ENDSTRING__\"";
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
        const std::string part = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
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

}  // namespace

namespace CLI {

std::string fixJsonText(const std::string& json)
{
    std::string text = boost::regex_replace(json, quotedPlainValue(), "$1$2");
    text = unwrapForcedStrings(text);
    return unescapeSlashes(text);
}

}  // namespace CLI

std::string writeJsonText(const ptree& tree, bool pretty)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, pretty);
    return boost::regex_replace(out.str(), quotedJsonValue(), "$1$2");
}

void mergeJson(ptree& destination, const ptree& source)
{
    if (!source.data().empty()) {
        destination.clear();
        destination.data() = source.data();
        return;
    }
    if (isArray(source)) {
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
            mergeJson(*existing, child.second);
            continue;
        }
        ptree added;
        mergeJson(added, child.second);
        putAtDottedPath(destination, child.first, std::move(added));
    }
}

std::string mergeJsonText(const std::string& base, const std::string& overlay)
{
    ptree baseTree;
    ptree overlayTree;
    std::istringstream baseIn(base);
    std::istringstream overlayIn(overlay);
    boost::property_tree::read_json(baseIn, baseTree);
    boost::property_tree::read_json(overlayIn, overlayTree);
    mergeJson(baseTree, overlayTree);
    return writeJsonText(baseTree, false);
}

}  // namespace Tavro
