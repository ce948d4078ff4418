#include "config/JsonDocument.h"

// The JSON reader pulls in the old bind header; keep its placeholders where they were.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace Tavro::Config {

namespace {

// Throws when arrays and objects nest deeper than the limit; strings are skipped.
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

} // namespace

boost::property_tree::ptree parseJsonDocument(const std::string& json)
{
    checkNesting(json);
    std::istringstream stream(json);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

} // namespace Tavro::Config
