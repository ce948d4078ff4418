#include "platform/text/NumberText.h"

#include <cmath>
#include <cstdio>

namespace Tavro {

std::string fixed3(double value)
{
    // A non-finite value would print as "nan"/"inf", which is not a JSON number.
    if (!std::isfinite(value)) {
        return "0";
    }
    char buffer[512];  // room for any finite double in fixed notation
    const int n = std::snprintf(buffer, sizeof buffer, "%.3f", value);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) {
        return "0";
    }
    return std::string(buffer, static_cast<size_t>(n));
}

std::string positiveFixed3(double value)
{
    return value > 0.0 ? fixed3(value) : std::string("0");
}

}  // namespace Tavro
