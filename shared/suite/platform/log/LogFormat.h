#pragma once

#include <cstdarg>
#include <string>

namespace Tavro {

// Expands a printf-style format. Starts with a buffer of twice the format's length and grows it
// until the text fits. Returns false (and leaves out untouched) when the C library cannot expand
// the format. The va_list is only copied, never consumed.
bool formatLogText(std::string& out, const char* format, va_list args);

// The same from variadic arguments; an unexpandable format gives an empty text.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Tavro
