// A "RECV" echo datagram as the UDP latency receiver reads it: any bytes are taken or refused,
// never a crash, and a taken echo holds exactly its five numbers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "stages/PacketLossProtocol.h"

using Linkgauge::Fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const std::optional<Tavro::RecvEcho> echo = Tavro::parseRecvEcho(datagram);
    if (!echo) {
        return 0;
    }
    check(datagram.substr(0, 5) == "RECV ", "an echo starts with RECV");
    const std::string again = "RECV " + std::to_string(echo->id) + " " + std::to_string(echo->stamp) + " [" +
                              std::to_string(echo->received) + " " + std::to_string(echo->highestId) + " " +
                              std::to_string(echo->duplicates) + "]\n";
    const std::optional<Tavro::RecvEcho> reread = Tavro::parseRecvEcho(again);
    check(reread && reread->id == echo->id && reread->stamp == echo->stamp &&
              reread->received == echo->received && reread->highestId == echo->highestId &&
              reread->duplicates == echo->duplicates,
          "an accepted echo reads back the same");
    return 0;
}
