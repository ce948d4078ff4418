#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tavro {

// A server URL cut into its pieces; baseUrl is the URL up to and including its last '/'.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string path;
    std::string file;
    std::string baseUrl;
    int32_t port = 0;
};

// Longest URL parseUrl reads; a longer one is refused before the pattern runs, as matching takes
// time that grows faster than the text.
constexpr std::size_t kMaxUrlLength = 8 * 1024;

// Cuts scheme://host[:port]/dir/file[?query]. A URL of another shape, one longer than
// kMaxUrlLength, or one whose host or path holds blanks or control characters, gives empty texts
// and the default port. A URL without a usable port gives 80.
UrlParts parseUrl(const std::string& url, int32_t defaultPort);

}  // namespace Tavro
