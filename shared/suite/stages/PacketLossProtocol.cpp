/*
 * Parses the two server texts of the packet-loss exchange from plain string views. A PLOSS reply
 * gets a prefix check and a trim, and is then split on single blanks into pieces. A RECV echo is
 * consumed field by field by small helpers, each of which moves the view past what it matched.
 * Numbers go through std::from_chars, so only plain decimal digits with an optional leading minus
 * are read, and a value that does not fit the target type fails.
 */
#include "stages/PacketLossProtocol.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace Tavro {

namespace {

bool isBlankOrLineEnd(char c)
{
    // The set of characters trimmed includes the carriage return and line feed a reply line ends
    // with.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlankOrLineEnd(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isBlankOrLineEnd(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A whole decimal number of the given type: nothing before or after it.
template <typename T>
bool parseWhole(std::string_view text, T& value)
{
    if (text.empty()) {
        return false;
    }
    const char* end = text.data() + text.size();
    // An out-of-range value fails through the error code, and requiring stop == end rejects
    // trailing text such as "12x".
    auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

// Reads a decimal number at the front of `text` and removes it; false when there is none or it
// does not fit.
template <typename T>
bool takeNumber(std::string_view& text, T& value)
{
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    // When no digit is read, the view is left untouched and the whole parse fails.
    if (error != std::errc() || stop == text.data()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
    return true;
}

bool takeText(std::string_view& text, std::string_view expected)
{
    if (text.substr(0, expected.size()) != expected) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

}  // namespace

PlossReply parsePlossReply(std::string_view text)
{
    PlossReply reply;
    // The prefix is checked before trimming, so a reply with leading blanks is NotPloss.
    if (text.substr(0, 6) != "PLOSS ") {
        reply.status = PlossReply::NotPloss;
        return reply;
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = trimmed(text);
    for (;;) {
        const std::size_t blank = rest.find(' ');
        // Splitting on each single blank keeps empty pieces. For example, "PLOSS 12 0 12\r\n"
        // trims to four pieces, giving received 12, duplicates 0 and highest id 12. "PLOSS  5",
        // with two blanks, gives three pieces and so PieceCount.
        pieces.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(blank + 1);
    }
    if (pieces.size() != 2 && pieces.size() != 4) {
        reply.status = PlossReply::PieceCount;
        return reply;
    }
    PacketLossCounts counts;
    // pieces[0] is always "PLOSS" here and is not checked again. A two-piece reply leaves
    // duplicates and highestId at -1.
    bool valid = parseWhole(pieces[1], counts.received);
    if (pieces.size() == 4) {
        valid = valid && parseWhole(pieces[2], counts.duplicates) && parseWhole(pieces[3], counts.highestId);
    }
    if (!valid) {
        reply.status = PlossReply::InvalidValue;
        return reply;
    }
    reply.status = PlossReply::Ok;
    reply.counts = counts;
    return reply;
}

std::optional<RecvEcho> parseRecvEcho(std::string_view datagram)
{
    RecvEcho echo;
    std::string_view rest = datagram;
    // The echo lists highest id before duplicates, the reverse of the PLOSS order. For example,
    // "RECV 7 1234 [7 7 0]" gives id 7, stamp 1234, received 7, highest id 7 and duplicates 0.
    if (!takeText(rest, "RECV ") || !takeNumber(rest, echo.id) || !takeText(rest, " ") ||
        !takeNumber(rest, echo.stamp) || !takeText(rest, " [") || !takeNumber(rest, echo.received) ||
        !takeText(rest, " ") || !takeNumber(rest, echo.highestId) || !takeText(rest, " ") ||
        !takeNumber(rest, echo.duplicates) || !takeText(rest, "]")) {
        return std::nullopt;
    }
    if (rest != "" && rest != "\n" && rest != "\r\n") {
        return std::nullopt;
    }
    return echo;
}

}  // namespace Tavro
