// The reply to "PLOSS" as the packet-loss stages read it: any bytes give a status, never a crash,
// and an accepted reply means exactly its numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "stages/PacketLossProtocol.h"

using Linkgauge::Fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Tavro::PlossReply reply = Tavro::parsePlossReply(text);
    check((reply.status == Tavro::PlossReply::NotPloss) == (text.substr(0, 6) != "PLOSS "),
          "only a reply without the PLOSS prefix is not a PLOSS reply");
    if (reply.status != Tavro::PlossReply::Ok) {
        check(reply.counts.received == -1 && reply.counts.duplicates == -1 && reply.counts.highestId == -1,
              "a refused reply carries no counts");
        return 0;
    }
    // Written back in the server's form, the counts read the same.
    std::string again = "PLOSS " + std::to_string(reply.counts.received);
    if (reply.counts.duplicates != -1 || reply.counts.highestId != -1) {
        again += " " + std::to_string(reply.counts.duplicates) + " " + std::to_string(reply.counts.highestId);
    }
    const Tavro::PlossReply reread = Tavro::parsePlossReply(again + "\n");
    check(reread.status == Tavro::PlossReply::Ok && reread.counts.received == reply.counts.received &&
              reread.counts.duplicates == reply.counts.duplicates &&
              reread.counts.highestId == reply.counts.highestId,
          "accepted counts read back the same");
    return 0;
}
