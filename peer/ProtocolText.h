#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tavro::Peer {

// Splits at every single blank; adjacent blanks give empty pieces, as the client splits.
inline std::vector<std::string_view> splitBlanks(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t blank = text.find(' ', start);
        if (blank == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, blank - start));
        start = blank + 1;
    }
}

// Drops the line end ("\n" or "\r\n") from a received line.
inline std::string_view withoutLineEnd(std::string_view text)
{
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    return text;
}

// Ids and tokens are UUID texts or numbers: anything visible is taken, but no blank, control
// byte or line end.
inline bool isVisibleText(std::string_view text)
{
    for (char c : text) {
        if (c <= ' ' || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

// A whole decimal number within [low, high], or nothing.
template <typename T>
std::optional<T> parseNumber(std::string_view text, T low, T high)
{
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace Tavro::Peer
