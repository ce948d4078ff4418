// The reply to "PLOSS" as the packet-loss stages read it: any bytes give a status, never a crash,
// and an accepted reply means exactly its numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stages/PacketLossProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Tavro::PlossReply reply = Tavro::parsePlossReply(text);
    if ((reply.status == Tavro::PlossReply::NotPloss) != (text.substr(0, 6) != "PLOSS ")) {
        __builtin_trap();
    }
    if (reply.status != Tavro::PlossReply::Ok) {
        if (reply.counts.received != -1 || reply.counts.duplicates != -1 || reply.counts.highestId != -1) {
            __builtin_trap();
        }
        return 0;
    }
    // Written back in the server's form, the counts read the same.
    std::string again = "PLOSS " + std::to_string(reply.counts.received);
    if (reply.counts.duplicates != -1 || reply.counts.highestId != -1) {
        again += " " + std::to_string(reply.counts.duplicates) + " " + std::to_string(reply.counts.highestId);
    }
    const Tavro::PlossReply reread = Tavro::parsePlossReply(again + "\n");
    if (reread.status != Tavro::PlossReply::Ok || reread.counts.received != reply.counts.received ||
        reread.counts.duplicates != reply.counts.duplicates ||
        reread.counts.highestId != reply.counts.highestId) {
        __builtin_trap();
    }
    return 0;
}
