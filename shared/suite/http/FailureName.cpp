/*
 * Names a failed transfer in fatal reports by its libcurl result code; three codes get their own
 * name and the rest share one.
 */
#include "http/FailureName.h"

#include <curl/curl.h>

namespace Tavro::Http {

std::string failureName(const Error& error)
{
    switch (error.subCode) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "HostNotFoundException";
        case CURLE_COULDNT_CONNECT:
            return "Network is unreachable";
        case CURLE_OPERATION_TIMEDOUT:
            return "TimeoutException";
        default:
            return "UnknownException";
    }
}

}  // namespace Tavro::Http
