#pragma once

namespace Tavro {

// Logs "%s - %s (%s)" (category, message, code) at error level through the engine logger,
// then ends the process with status 2 (endProcess). Writes nothing when no engine
// logger is installed.
[[noreturn]] void reportFatalError(const char* code, const char* message, const char* category);

}  // namespace Tavro
