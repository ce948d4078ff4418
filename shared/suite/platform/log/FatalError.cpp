/*
 * Logs one error line through the engine logger, then ends the process with status 2.
 */
#include "platform/log/FatalError.h"

#include "platform/log/Logger.h"
#include "platform/process/ProcessEnd.h"

namespace Tavro {

void reportFatalError(const char* code, const char* message, const char* category)
{
    TAVRO_LOG(LogLevel::Error, "%s - %s (%s)", category, message, code);
    endProcess(2);
}

}  // namespace Tavro
