/*
 * Tests how a fetched HTTP response chooses a body parser from its content type and builds a
 * property tree from the body. The bare JSON type is parsed as JSON and anything else as a form of
 * key=value pairs. Each test serves a body through the fixture's test server with fetch, then
 * checks the tree from parseBody and the result of parseError. Malformed JSON, JSON nested deeper
 * than kMaxJsonDepth, and form keys with more dotted components than kMaxFormKeyDepth must each
 * give an empty tree and a ProtocolError rather than an exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/HttpClientFixture.h"

namespace {

using Linkgauge::Test::HttpClientTest;
using Tavro::Peer::Http::HttpReply;

class HttpResponseParsingTest : public HttpClientTest {
protected:
    // Serves body with the given content type at /doc and fetches it. A failed transfer is only a
    // non-fatal expectation failure, so the response is still returned and the caller's parse
    // checks still run.
    std::shared_ptr<Tavro::Http::IResponse> fetch(const std::string& contentType, const std::string& body)
    {
        m_server->route("/doc", HttpReply::text(200, body, contentType));
        auto response = get(m_server->url("/doc"));
        EXPECT_TRUE(response->isSuccess());
        return response;
    }
};

TEST_F(HttpResponseParsingTest, ContentTypeChoosesJsonOrFormParsing)
{
    // reportedType is what contentType() should return: the media type with its parameters
    // dropped, so "application/json; charset=utf-8" reports "application/json".
    struct Case {
        std::string contentType;
        std::string body;
        std::string reportedType;
        std::vector<std::pair<std::string, std::string>> expected;  // dotted path, value
    };
    const std::vector<Case> cases = {
        {"application/json",
         R"({"save":{"shareUrl":"https://h/r?id=5"},"n":42})",
         "application/json",
         {{"save.shareUrl", "https://h/r?id=5"}, {"n", "42"}}},
        {"application/json; charset=utf-8", R"({"guid":"abc"})", "application/json", {{"guid", "abc"}}},
        {"text/plain", "guid=abc&resultid=42", "text/plain", {{"guid", "abc"}, {"resultid", "42"}}},
        // Split at the first "=" only, so a URL keeps its query whole; values stay percent-encoded.
        {"application/x-www-form-urlencoded; charset=utf-8",
         "save.shareUrl=https://h/r?id=5&b&c=%41+",
         "application/x-www-form-urlencoded",
         {{"save.shareUrl", "https://h/r?id=5"}, {"b", ""}, {"c", "%41+"}}},
        // No content type: a form, where a repeated key keeps its last value.
        {"", "a=1&a=2\nz=last", "", {{"a", "2"}, {"z", "last"}}},
        // Only the bare JSON type counts; a JSON body under another type is read as a form.
        {"text/json", R"({"guid":"abc"})", "text/json", {{R"({"guid":"abc"})", ""}}},
    };
    // Every case runs through one fixture, and SCOPED_TRACE tags each failure with the input that
    // caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType + " | " + c.body);
        auto response = fetch(c.contentType, c.body);
        EXPECT_EQ(response->contentType(), c.reportedType);

        const auto& tree = response->parseBody();

        EXPECT_FALSE(response->parseError().isError());
        // Counts the leaves under the root so that extra keys fail the case, not just missing
        // ones.
        std::size_t leaves = 0;
        for (const auto& [path, value] : c.expected) {
            EXPECT_EQ(tree.get<std::string>(path, "<missing>"), value) << path;
        }
        for (const auto& child : tree) {
            // A top-level child with no children counts as 1, otherwise as its number of children.
            // In the first case "save" holds only "shareUrl" (1) and "n" is a leaf (1), which
            // gives 2, the number of expected pairs.
            leaves += child.second.empty() ? 1 : child.second.size();
        }
        EXPECT_EQ(leaves, c.expected.size());
    }
}

TEST_F(HttpResponseParsingTest, MalformedJsonIsAnErrorNotAnException)
{
    const std::vector<std::string> bodies = {
        R"({"a":)",
        "",
        "not json at all",
        std::string(200000, '['),
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.substr(0, 20));
        auto response = fetch("application/json", body);

        // The pointer starts out null, so if parseBody throws, the assignment is skipped and the
        // ASSERT_NE below stops the case.
        const boost::property_tree::ptree* tree = nullptr;
        EXPECT_NO_THROW(tree = &response->parseBody());

        ASSERT_NE(tree, nullptr);
        // On any JSON failure the returned tree is empty, and the failure is reported only through
        // parseError.
        EXPECT_TRUE(tree->empty());
        EXPECT_EQ(response->parseError().code, Tavro::ErrorCode::ProtocolError);
        EXPECT_NE(response->parseError().message.find("Malformed JSON body"), std::string::npos);
    }
}

TEST_F(HttpResponseParsingTest, JsonNestingIsBoundedBeforeParsing)
{
    const int limit = Tavro::Http::IResponse::kMaxJsonDepth;
    // Builds depth brackets around one string, so nested(2) is [["x"]] with a nesting depth of 2.
    auto nested = [](int depth) { return std::string(depth, '[') + "\"x\"" + std::string(depth, ']'); };

    auto atLimit = fetch("application/json", nested(limit));
    atLimit->parseBody();
    EXPECT_FALSE(atLimit->parseError().isError());

    // Brackets inside strings do not count.
    auto inString = fetch("application/json", "{\"s\":\"" + std::string(2000, '[') + "\\\"\"}");
    EXPECT_EQ(inString->parseBody().get<std::string>("s"), std::string(2000, '[') + "\"");
    EXPECT_FALSE(inString->parseError().isError());

    // One level past the limit is rejected, while the limit itself, tested above, is accepted.
    auto overLimit = fetch("application/json", nested(limit + 1));
    EXPECT_TRUE(overLimit->parseBody().empty());
    EXPECT_EQ(overLimit->parseError().code, Tavro::ErrorCode::ProtocolError);
}

// Every node that holds a value, as "dotted.path=value", in tree order.
void flatten(const boost::property_tree::ptree& tree, const std::string& prefix, bool root,
             std::vector<std::string>& out)
{
    // Records a node that holds data, and also any non-root leaf with empty data such as "b". The
    // root's own data prints with an empty path, as "=root".
    if (!tree.data().empty() || (tree.empty() && !root)) {
        out.push_back(prefix + "=" + tree.data());
    }
    for (const auto& [key, child] : tree) {
        // The root's children use the bare key so that paths carry no leading dot.
        flatten(child, root ? key : prefix + "." + key, false, out);
    }
}

TEST_F(HttpResponseParsingTest, FormKeysAreDottedPathsWithinTheNestingBound)
{
    const int limit = Tavro::Http::IResponse::kMaxFormKeyDepth;
    // dotted(3) gives "k.k.k", a key with three components.
    auto dotted = [](int components) {
        std::string key = "k";
        for (int i = 1; i < components; ++i) {
            key += ".k";
        }
        return key;
    };
    struct Case {
        std::string body;
        std::vector<std::string> flattened;  // empty: unreadable
    };
    const std::vector<Case> cases = {
        // Empty components are keys of their own, at the end of a key too.
        {"a.=1&.b=2&x..y=3&.=4", {"a.=1", ".b=2", ".=4", "x..y=3"}},
        {"s.t=1&s=2&s.u=3&s.t=4", {"s=2", "s.t=4", "s.u=3"}},
        {"=root", {"=root"}},
        {dotted(limit) + "=deep", {dotted(limit) + "=deep"}},
        {"a=1&" + dotted(limit + 1) + "=too&b=2", {}},
        {dotted(200000) + "=far too deep", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        auto response = fetch("application/x-www-form-urlencoded", c.body);

        const auto& tree = response->parseBody();

        std::vector<std::string> flattened;
        flatten(tree, "", true, flattened);
        EXPECT_EQ(flattened, c.flattened);
        // A parse error is expected exactly when the expected tree is empty.
        EXPECT_EQ(response->parseError().isError(), c.flattened.empty());
    }
}

}  // namespace
