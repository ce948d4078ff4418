#include "http/IResponse.h"

#include "platform/text/JsonHelpers.h"

// Boost 1.74 warns about its global bind placeholders when this define is missing.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace Tavro::Http {

namespace {

// Sets the dotted path `key` to `value`. The tree's own put is not used: it asserts on a key that
// ends in "." and recurses once per component, and both the key and its depth come from the peer.
void putPath(boost::property_tree::ptree& tree, const std::string& key, const std::string& value)
{
    if (key.empty()) {
        tree.data() = value;  // as the tree's own put does for the empty path
        return;
    }
    boost::property_tree::ptree* node = &tree;
    std::size_t start = 0;
    for (;;) {
        const auto dot = key.find('.', start);
        const std::string part =
            key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        auto found = node->find(part);
        node = found == node->not_found() ? &node->push_back({part, boost::property_tree::ptree()})->second
                                          : &found->second;
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    node->data() = value;
}

// False when the key has more components than the tree may nest.
bool putFormPair(boost::property_tree::ptree& tree, const std::string& token)
{
    const auto equals = token.find('=');
    const std::string key = token.substr(0, equals);
    if (std::count(key.begin(), key.end(), '.') >= IResponse::kMaxFormKeyDepth) {
        return false;
    }
    putPath(tree, key, equals == std::string::npos ? std::string() : token.substr(equals + 1));
    return true;
}

}  // namespace

const boost::property_tree::ptree& IResponse::parseBody()
{
    m_tree.clear();
    m_tree.data().clear();
    m_parseError = Error();
    const std::string& text = body();

    if (contentType() == "application/json") {
        try {
            boost::property_tree::ptree parsed = readJsonText(text);
            m_tree.swap(parsed);
        } catch (const boost::property_tree::ptree_error& error) {
            m_parseError =
                Error(ErrorCode::ProtocolError, std::string("Malformed JSON body: ") + error.what());
        }
        return m_tree;
    }

    // Pairs are separated by "&" or white space; values stay percent-encoded.
    std::string token;
    bool readable = true;
    for (char c : text) {
        if (c == '&' || std::isspace(static_cast<unsigned char>(c))) {
            if (!token.empty()) {
                readable = readable && putFormPair(m_tree, token);
                token.clear();
            }
        } else {
            token += c;
        }
    }
    if (!token.empty()) {
        readable = readable && putFormPair(m_tree, token);
    }
    if (!readable) {
        m_tree.clear();
        m_tree.data().clear();
        m_parseError = Error(ErrorCode::ProtocolError, "Malformed form body: key nested too deeply");
    }
    return m_tree;
}

}  // namespace Tavro::Http
