#pragma once

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include <string>

#include "platform/text/JsonHelpers.h"

namespace Tavro::Config {

using Tavro::kMaxJsonNesting;

// Parses a configuration document. Throws boost::property_tree::json_parser::json_parser_error for
// malformed text and for nesting deeper than kMaxJsonNesting.
inline boost::property_tree::ptree parseJsonDocument(const std::string& json)
{
    return readJsonText(json);
}

}  // namespace Tavro::Config
