// Socket reading of the packet-loss exchange, apart from the parsers so that those stand alone.
#include <algorithm>
#include <string>

#include "platform/net/ISocket.h"
#include "stages/PacketLossProtocol.h"

namespace Tavro {

Outcome<std::vector<std::uint8_t>> readReplyLine(ISocket& socket, std::size_t maxBytes)
{
    std::vector<std::uint8_t> reply;
    // At most 1024 bytes are reserved up front, though the line may grow to maxBytes.
    reply.reserve(std::min<std::size_t>(maxBytes, 1024));
    std::vector<std::uint8_t> chunk(maxBytes);
    while (reply.size() < maxBytes) {
        // Each read asks only for the room left, so the reply never passes maxBytes. For example,
        // with maxBytes 1024 and 600 bytes held, the next read takes at most 424.
        const Outcome<std::int64_t> got = socket.read(chunk.data(), maxBytes - reply.size(), false, false);
        if (!got.ok) {
            return Outcome<std::vector<std::uint8_t>>::failure(got.error);
        }
        if (got.value <= 0) {
            if (reply.empty()) {
                return Outcome<std::vector<std::uint8_t>>::failure(
                    Error(ErrorCode::ReadFailed, "Connection closed by the server"));
            }
            return Outcome<std::vector<std::uint8_t>>::success(std::move(reply));
        }
        const auto count = static_cast<std::size_t>(got.value);
        const auto lineEnd =
            std::find(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count), '\n');
        reply.insert(reply.end(), chunk.begin(), lineEnd);
        // A line feed in this read ends the reply. It is appended by hand because the insert stops
        // just before it, and any bytes after it in the chunk are not kept.
        if (lineEnd != chunk.begin() + static_cast<std::ptrdiff_t>(count)) {
            reply.push_back('\n');
            return Outcome<std::vector<std::uint8_t>>::success(std::move(reply));
        }
    }
    return Outcome<std::vector<std::uint8_t>>::failure(
        Error(ErrorCode::ProtocolError, "Reply line longer than " + std::to_string(maxBytes) + " bytes"));
}

}  // namespace Tavro
