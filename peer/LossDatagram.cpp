/*
 * Reads and writes the text of LOSS datagrams and writes the RECV and PLOSS replies built from
 * LossCounts. Parsing strips the line end and splits on blanks. It then checks the word count, the
 * "LOSS" keyword and the token, and then the numbers in range. Any failure gives std::nullopt,
 * never a partial datagram. The formatters cap each count to the signed 32-bit range, so a count
 * of 3,000,000,000 is written as 2147483647.
 */
#include "peer/LossDatagram.h"

#include <algorithm>
#include <climits>

#include "peer/ProtocolText.h"

namespace Tavro::Peer {

namespace {

constexpr std::size_t kMaxTokenLength = 128;

std::string count32(std::int64_t value)
{
    return std::to_string(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

std::optional<LossDatagram> parseLossDatagram(std::string_view bytes)
{
    auto pieces = splitBlanks(withoutLineEnd(bytes));
    if ((pieces.size() != 4 && pieces.size() != 5) || pieces[0] != "LOSS" ||
        pieces[3].size() > kMaxTokenLength || !isVisibleText(pieces[3])) {
        return std::nullopt;
    }
    LossDatagram datagram;
    auto clientId = parseNumber<std::int32_t>(pieces[1], INT32_MIN, INT32_MAX);
    // The sequence must be 0 or more, so "LOSS 1 -1 t" is rejected here, just as LossTable::record
    // ignores negative sequences.
    auto sequence = parseNumber<std::int32_t>(pieces[2], 0, INT32_MAX);
    if (!clientId || !sequence) {
        return std::nullopt;
    }
    datagram.clientId = *clientId;
    datagram.sequence = *sequence;
    datagram.token = std::string(pieces[3]);
    // A fifth word must be a valid number. A bad stamp rejects the whole datagram rather than
    // dropping only the stamp.
    if (pieces.size() == 5) {
        datagram.stamp = parseNumber<std::int64_t>(pieces[4], INT64_MIN, INT64_MAX);
        if (!datagram.stamp) {
            return std::nullopt;
        }
    }
    return datagram;
}

std::string formatLossDatagram(const LossDatagram& datagram)
{
    std::string text = "LOSS " + std::to_string(datagram.clientId) + " " + std::to_string(datagram.sequence) +
                       " " + datagram.token;
    if (datagram.stamp) {
        text.push_back(' ');
        text += std::to_string(*datagram.stamp);
    }
    // The line end is added last; parseLossDatagram strips it again, so formatting then parsing
    // gives the same datagram.
    return text + "\n";
}

std::string formatRecv(std::int32_t sequence, std::int64_t stamp, const LossCounts& counts)
{
    return "RECV " + std::to_string(sequence) + " " + std::to_string(stamp) + " [" +
           count32(counts.received) + " " + count32(counts.highest) + " " + count32(counts.duplicates) +
           "]\n";
}

std::string formatPloss(const LossCounts& counts)
{
    return "PLOSS " + count32(counts.received) + " " + count32(counts.duplicates) + " " +
           count32(counts.highest) + "\n";
}

}  // namespace Tavro::Peer
