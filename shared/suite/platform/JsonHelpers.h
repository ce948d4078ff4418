#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Tavro {

namespace CLI {

// Turns the text of the property-tree JSON writer, where every value is quoted, into
// JSON with real numbers and booleans:
// 1. a quoted true, false or JSON number without exponent (no leading zero before
//    another digit, so "007" stays a string) loses its quotes when it is a value;
//    object keys keep theirs;
// 2. a text wrapped between "__STRING__" and "__ENDSTRING__" becomes an ordinary
//    quoted string, even when it looks like a number;
// 3. the writer's escaped slash "\/" becomes "/".
std::string fixJsonText(const std::string& json);

}  // namespace CLI

// Writes the tree with the property-tree writer (indented when pretty) and unquotes
// values that are true, false or JSON numbers (exponents allowed). Throws the
// writer's error for a tree that has no JSON form (a node with a value and children).
std::string writeJsonText(const boost::property_tree::ptree& tree, bool pretty);

// Overlays source on destination, recursively: a value or an array in the source
// replaces the destination node; an object is merged key by key, and a new key
// holding '.' creates nested objects.
void mergeJson(boost::property_tree::ptree& destination, const boost::property_tree::ptree& source);

// Reads both texts, merges the overlay into the base and writes the result compactly.
// Throws the reader's error when a text is not JSON.
std::string mergeJsonText(const std::string& base, const std::string& overlay);

}  // namespace Tavro
