#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

namespace Tavro {

// Deepest nesting of arrays and objects accepted in JSON text from outside. The property-tree
// reader recurses once per level, so a peer must not choose the depth.
constexpr std::size_t kMaxJsonNesting = 256;

// Reads JSON text into a property tree. Throws boost::property_tree::json_parser::json_parser_error
// for malformed text and for nesting deeper than kMaxJsonNesting (checked before parsing).
boost::property_tree::ptree readJsonText(const std::string& json);

// Replaces every byte that does not belong to a well-formed UTF-8 sequence with U+FFFD. The
// property-tree writer copies bytes as they are, and texts from servers and documents need not be
// UTF-8; JSON must be.
std::string repairUtf8(std::string_view text);

namespace CLI {

// Turns the text of the property-tree JSON writer, where every value is quoted, into
// JSON with real numbers and booleans:
// 1. a quoted true, false or JSON number without exponent (no leading zero before
//    another digit, so "007" stays a string) loses its quotes when it is a value;
//    object keys keep theirs;
// 2. a text wrapped between "__STRING__" and "__ENDSTRING__" becomes an ordinary
//    quoted string, even when it looks like a number;
// 3. the writer's escaped slash "\/" becomes "/";
// 4. bytes that are not well-formed UTF-8 become U+FFFD, so the result stays valid JSON.
std::string fixJsonText(const std::string& json);

// Puts a text that must stay a JSON string whatever it holds (an id, a hash, a name or an address
// from outside) at key: wrapped in the markers of rule 2 above, so a tree holding such texts is
// written through fixJsonText, which removes them.
void putJsonText(boost::property_tree::ptree& tree, const std::string& key, const std::string& text);

}  // namespace CLI

// Writes the tree with the property-tree writer (indented when pretty) and unquotes
// values that are true, false or JSON numbers (exponents allowed); bytes that are not
// well-formed UTF-8 become U+FFFD. Throws the
// writer's error for a tree that has no JSON form (a node with a value and children).
std::string writeJsonText(const boost::property_tree::ptree& tree, bool pretty);

// Overlays source on destination, recursively: a value or an array in the source
// replaces the destination node; an object is merged key by key, and a new key
// holding '.' creates nested objects, one level a part. Throws
// boost::property_tree::json_parser::json_parser_error, with the destination partly merged, when
// the result would nest deeper than kMaxJsonNesting below the destination.
void mergeJson(boost::property_tree::ptree& destination, const boost::property_tree::ptree& source);

// Reads both texts, merges the overlay into the base and writes the result compactly.
// Throws the reader's error when a text is not JSON or the merged result would nest deeper than
// kMaxJsonNesting.
std::string mergeJsonText(const std::string& base, const std::string& overlay);

}  // namespace Tavro
