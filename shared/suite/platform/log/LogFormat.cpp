/*
 * Expands printf-style formats into strings by retrying vsnprintf on a buffer sized from its
 * previous result.
 */
#include "platform/log/LogFormat.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace Tavro {

bool formatLogText(std::string& out, const char* format, va_list args)
{
    std::vector<char> buffer(std::strlen(format) * 2, '\0');
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int written = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (written < 0) {
            return false;
        }
        if (static_cast<std::size_t>(written) < buffer.size()) {
            out.assign(buffer.data(), static_cast<std::size_t>(written));
            return true;
        }
        // vsnprintf reported the full length, and the extra byte holds the terminator. For the
        // format "%s" with "hello", the buffer starts at 4, written is 5, the buffer is resized to
        // 6 and the second pass fits.
        buffer.assign(static_cast<std::size_t>(written) + 1, '\0');
    }
}

std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text;
    formatLogText(text, format, args);
    va_end(args);
    return text;
}

}  // namespace Tavro
