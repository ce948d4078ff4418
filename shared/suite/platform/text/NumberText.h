#pragma once

#include <string>

namespace Tavro {

// "%.3f" of the value: measurement texts that the JSON fix-ups later turn into bare numbers.
std::string fixed3(double value);

// "%.3f" of a value above 0, otherwise the one-character text "0" (NaN and negatives included).
std::string positiveFixed3(double value);

}  // namespace Tavro
