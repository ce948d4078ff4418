#pragma once

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace Tavro::Testing {

// A record's tree as the program writes it: the property-tree writer, compact, then the fix-up
// pass that every written JSON text goes through.
std::string fixedJsonText(const boost::property_tree::ptree& tree);

// The same text parsed back strictly; a text that is not JSON fails the parse with an exception.
nlohmann::json strictJson(const boost::property_tree::ptree& tree);

}  // namespace Tavro::Testing
