#pragma once

#include <string>
#include <vector>

namespace Tavro::Http {

// Where CA certificate bundles live on common systems, in the order they are tried.
const std::vector<std::string>& caBundleCandidates();

// The first candidate that can be opened for reading. When none can, logs a warning, writes each
// candidate followed by " - NOT FOUND" to standard error and returns the empty text.
std::string findCaBundle();
std::string findCaBundle(const std::vector<std::string>& candidates);

}  // namespace Tavro::Http
