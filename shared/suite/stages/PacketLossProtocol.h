#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/errors/Outcome.h"

namespace Tavro {

class ISocket;

// The server texts of the packet-loss exchange, read without a socket so that each parser can be
// driven alone. Counts are signed 32-bit; -1 means no figure.

// What the server says it received of one sender's LOSS datagrams.
struct PacketLossCounts {
    std::int32_t received = -1;
    std::int32_t duplicates = -1;
    std::int32_t highestId = -1;
};

// A reply to "PLOSS": "PLOSS <received>" or "PLOSS <received> <duplicates> <highest id>".
struct PlossReply {
    enum Status {
        Ok,
        NotPloss,      // does not start with "PLOSS "
        PieceCount,    // after trimming, not 2 or 4 blank-separated pieces (empty pieces count)
        InvalidValue,  // a piece that is not a whole signed 32-bit decimal
    };
    Status status = NotPloss;
    PacketLossCounts counts;  // all -1 unless Ok
};

PlossReply parsePlossReply(std::string_view text);

// A "RECV <id> <stamp> [<received> <highest id> <duplicates>]" echo of a stamped LOSS datagram.
struct RecvEcho {
    std::int32_t id = 0;
    std::int64_t stamp = 0;
    std::int32_t received = -1;
    std::int32_t highestId = -1;
    std::int32_t duplicates = -1;
};

// Empty for anything else; a line end after the closing bracket is allowed.
std::optional<RecvEcho> parseRecvEcho(std::string_view datagram);

// One reply line of the control connection: reads until a line feed arrives (the reply is the
// bytes up to and including it) or maxBytes have come without one, which is a protocol error. A
// connection closed before any byte is a read failure; closed after some bytes, those are the
// reply. (Defined in PacketLossReplyLine.cpp: the parsers above need no socket.)
Outcome<std::vector<std::uint8_t>> readReplyLine(ISocket& socket, std::size_t maxBytes);

}  // namespace Tavro
