#pragma once

#include <string>

#include "platform/errors/Error.h"

namespace Tavro::Http {

// The code name of an HTTP failure in fatal reports, by its libcurl result (the sub-code):
// 6 "HostNotFoundException", 7 "Network is unreachable", 28 "TimeoutException", otherwise
// "UnknownException".
std::string failureName(const Error& error);

}  // namespace Tavro::Http
