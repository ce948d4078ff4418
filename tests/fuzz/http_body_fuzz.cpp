// Parsing a response body into a tree. A JSON body gives exactly the tree the JSON reader gives, or
// an empty tree and a parse error; a form body gives, for every key, the value of its last pair at
// the key's dotted path, or an empty tree and a parse error when a key nests too deeply. Never a
// crash or an escaping exception, and parsing twice gives the same.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "http/IResponse.h"
#include "platform/text/JsonHelpers.h"

using boost::property_tree::ptree;
using Linkgauge::Fuzz::check;

namespace {

// A finished response as the HTTP client hands it over, with the body and type of the input.
class Response : public Tavro::Http::IResponse {
public:
    Response(std::string body, std::string contentType)
        : m_body(std::move(body)), m_type(std::move(contentType))
    {
    }
    bool isSuccess() const override { return true; }
    std::int64_t statusCode() const override { return 200; }
    const std::string& body() const override { return m_body; }
    std::string contentType() const override { return m_type; }
    Tavro::Error error() const override { return Tavro::Error(); }

private:
    std::string m_body;
    std::string m_type;
};

// The node at a dotted key: each part names a child; the empty key is the root itself.
const ptree* nodeAt(const ptree& tree, const std::string& key)
{
    if (key.empty()) {
        return &tree;
    }
    const ptree* node = &tree;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = key.find('.', start);
        const std::string part =
            key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto found = node->find(part);
        if (found == node->not_found()) {
            return nullptr;
        }
        node = &found->second;
        if (dot == std::string::npos) {
            return node;
        }
        start = dot + 1;
    }
}

void checkJson(const std::string& body, const ptree& tree, const Tavro::Error& parseError)
{
    ptree expected;
    bool readable = true;
    try {
        expected = Tavro::readJsonText(body);
    } catch (const boost::property_tree::ptree_error&) {
        readable = false;
    }
    check(readable == !parseError.isError(), "a JSON body's parse error differs from the reader's verdict");
    check(tree == (readable ? expected : ptree()), "a JSON body's tree differs from the reader's");
}

void checkForm(const std::string& body, const ptree& tree, const Tavro::Error& parseError)
{
    // Pairs split at "&" and white space; each key split from its value at its first "=".
    std::map<std::string, std::string> last;
    bool tooDeep = false;
    std::string token;
    const auto take = [&] {
        if (token.empty()) {
            return;
        }
        const std::size_t equals = token.find('=');
        const std::string key = token.substr(0, equals);
        tooDeep =
            tooDeep || std::count(key.begin(), key.end(), '.') >= Tavro::Http::IResponse::kMaxFormKeyDepth;
        last[key] = equals == std::string::npos ? std::string() : token.substr(equals + 1);
        token.clear();
    };
    for (const char c : body) {
        if (c == '&' || std::isspace(static_cast<unsigned char>(c))) {
            take();
        } else {
            token += c;
        }
    }
    take();

    check(tooDeep == parseError.isError(), "a form body's parse error differs from its nesting");
    if (tooDeep) {
        check(tree.empty() && tree.data().empty(), "a form nested too deeply left a tree");
        return;
    }
    for (const auto& [key, value] : last) {
        const ptree* node = nodeAt(tree, key);
        check(node != nullptr && node->data() == value, "a form key does not hold its last value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool json = input.ConsumeBool();
    Response response(input.ConsumeRemainingBytesAsString(), json ? "application/json" : "text/plain");

    const ptree first = response.parseBody();
    const Tavro::Error firstError = response.parseError();
    if (json) {
        checkJson(response.body(), first, firstError);
    } else {
        checkForm(response.body(), first, firstError);
    }
    check(response.parseBody() == first && response.parseError().message == firstError.message,
          "parsing the same body twice differs");
    return 0;
}
