#pragma once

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

// Cuts scheme://host[:port]/dir/file[?query]. A URL of another shape, or one whose host or path
// holds blanks or control characters, gives empty texts and the default port. A URL without a
// usable port gives 80.
UrlParts parseUrl(const std::string& url, int32_t defaultPort);

}  // namespace Tavro
