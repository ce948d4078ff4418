#include "platform/log/FatalError.h"

#include <cstdio>
#include <cstdlib>

#include "platform/log/Logger.h"

namespace Tavro {

void reportFatalError(const char* code, const char* message, const char* category)
{
    TAVRO_LOG(LogLevel::Error, "%s - %s (%s)", category, message, code);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(2);
}

}  // namespace Tavro
