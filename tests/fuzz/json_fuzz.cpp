// The JSON reader and the passes that write JSON. What the reader accepts, written again (by the
// property-tree writer and the fix-up pass, or by writeJsonText) and read back, is the tree it read,
// with its texts repaired to UTF-8. A merge of two texts never nests deeper than the reader
// accepts. Any text through the fix-up pass ends without a crash.

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "platform/text/JsonHelpers.h"

using boost::property_tree::ptree;
using Linkgauge::Fuzz::check;

namespace {

ptree repaired(const ptree& tree)
{
    ptree out(Tavro::repairUtf8(tree.data()));
    for (const auto& [key, child] : tree) {
        out.push_back({Tavro::repairUtf8(key), repaired(child)});
    }
    return out;
}

std::string writerText(const ptree& tree, bool pretty)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, pretty);
    return out.str();
}

bool readsBackAs(const std::string& text, const ptree& expected)
{
    try {
        return Tavro::readJsonText(text) == expected;
    } catch (const boost::property_tree::ptree_error&) {
        return false;
    }
}

void checkMerge(const std::string& text)
{
    // The text up to its first zero byte is the base, the rest the overlay.
    const std::size_t split = text.find('\0');
    const std::string base = split == std::string::npos ? "{}" : text.substr(0, split);
    const std::string overlay = split == std::string::npos ? text : text.substr(split + 1);
    std::string merged;
    try {
        merged = Tavro::mergeJsonText(base, overlay);
    } catch (const boost::property_tree::ptree_error&) {
        return;  // not JSON, too deep, or a tree without a JSON form: all reported to the caller
    }
    try {
        (void)Tavro::readJsonText(merged);
    } catch (const boost::property_tree::ptree_error&) {
        Linkgauge::Fuzz::fail("a merged text does not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)Tavro::CLI::fixJsonText(text);
    checkMerge(text);

    ptree tree;
    try {
        tree = Tavro::readJsonText(text);
    } catch (const boost::property_tree::ptree_error&) {
        return 0;
    }
    if (!tree.data().empty()) {
        return 0;  // a bare value at the top: the reader takes it, the writers have no form for it
    }
    const ptree expected = repaired(tree);
    for (const bool pretty : {false, true}) {
        check(readsBackAs(Tavro::writeJsonText(tree, pretty), expected), "writeJsonText does not read back");
        const std::string written = writerText(tree, pretty);
        // Marked texts are meant to change: they lose their markers.
        if (written.find("__STRING__") == std::string::npos) {
            check(readsBackAs(Tavro::CLI::fixJsonText(written), expected),
                  "the fix-up pass does not read back");
        }
    }
    return 0;
}
