/*
 * Maps latency method names to the enum and back. Parsing lowers the caller's string in place, so
 * the argument is changed.
 */
#include "config/LatencyMethod.h"

#include <cctype>

namespace Tavro {

LatencyMethod parseLatencyMethod(std::string& text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (text == "min") {
        return LatencyMethod::Min;
    }
    if (text == "mean") {
        return LatencyMethod::Mean;
    }
    if (text == "trimmedmean") {
        return LatencyMethod::TrimmedMean;
    }
    if (text == "median") {
        return LatencyMethod::Median;
    }
    // Any unrecognised text, including an empty one, gives Mean.
    return LatencyMethod::Mean;
}

std::string latencyMethodName(LatencyMethod method, bool trimmedAsMean)
{
    switch (method) {
        case LatencyMethod::Mean:
            return "mean";
        case LatencyMethod::TrimmedMean:
            return trimmedAsMean ? "mean" : "trimmedMean";
        case LatencyMethod::Min:
            return "min";
        case LatencyMethod::Median:
            return "median";
    }
    // Reached only for a value cast from outside the four enumerators, since every named case
    // returns.
    return "unknown";
}

}  // namespace Tavro
