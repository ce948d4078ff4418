/*
 * Renders a property tree as compact JSON (the false argument to write_json turns off pretty
 * printing), applies the program's fix-up, and strictJson parses that text with nlohmann.
 */
#include "support/JsonNode.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

#include "platform/text/JsonHelpers.h"

namespace Tavro::Testing {

std::string fixedJsonText(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return CLI::fixJsonText(out.str());
}

nlohmann::json strictJson(const boost::property_tree::ptree& tree)
{
    return nlohmann::json::parse(fixedJsonText(tree));
}

}  // namespace Tavro::Testing
