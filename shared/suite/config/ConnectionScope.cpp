/*
 * Converts between ConnectionScope values and the lowercase names that key the configuration's
 * strategy entries.
 */
#include "config/ConnectionScope.h"

namespace Tavro::Config {

std::string connectionScopeName(ConnectionScope scope)
{
    switch (scope) {
        case ConnectionScope::Scaled:
            return "scaled";
        case ConnectionScope::Reconnect:
            return "reconnect";
        // Initial and any value outside the three named ones fall here, so parsing the name back
        // always yields Initial.
        default:
            return "initial";
    }
}

std::optional<ConnectionScope> parseConnectionScope(const std::string& text)
{
    if (text == "initial") {
        return ConnectionScope::Initial;
    }
    if (text == "scaled") {
        return ConnectionScope::Scaled;
    }
    if (text == "reconnect") {
        return ConnectionScope::Reconnect;
    }
    return std::nullopt;
}

}  // namespace Tavro::Config
