#pragma once

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>

namespace Tavro::Config {

// Deepest nesting of arrays and objects accepted in a configuration document. The JSON reader
// recurses once per level, so an outside document must not choose the depth.
constexpr std::size_t kMaxJsonNesting = 256;

// Parses a JSON text into a property tree. Throws boost::property_tree::json_parser::json_parser_error for
// malformed text and for nesting deeper than kMaxJsonNesting.
boost::property_tree::ptree parseJsonDocument(const std::string& json);

} // namespace Tavro::Config
