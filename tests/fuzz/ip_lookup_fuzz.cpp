// The reply of an IP lookup: the first input byte is the letter rotation, the rest the reply as
// read. Beyond not crashing: an address found is a piece of the unrotated reply right after
// "YOURIP" and holds no separator; and the rotated reply of any visible address gives that
// address back for every rotation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/text/LetterRotation.h"
#include "stages/IpLookup.h"

namespace {

using Linkgauge::Fuzz::check;
using Linkgauge::Fuzz::isVisible;

constexpr std::size_t kMaxReplyBytes = 1024;  // the lookup's one read

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > kMaxReplyBytes + 1) {
        return 0;
    }
    const auto rotation = static_cast<std::uint8_t>(data[0] % 26);
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (const std::optional<std::string> address = Tavro::IpLookup::externalIpFromReply(reply, rotation)) {
        std::string plain = reply;
        Tavro::unrotateLetters(plain, rotation);
        check(plain.compare(0, 7, "YOURIP ") == 0 || plain.compare(0, 7, "YOURIP\n") == 0,
              "an address was found in a reply that does not start with \"YOURIP\"");
        check(plain.compare(7, address->size(), *address) == 0,
              "the address is not the piece after \"YOURIP\"");
        check(address->find(' ') == std::string::npos && address->find('\n') == std::string::npos,
              "the address holds a separator");
    }

    if (!reply.empty() && isVisible(reply)) {
        std::string sent = "YOURIP " + reply + "\n";
        Tavro::rotateLetters(sent, rotation);
        check(Tavro::IpLookup::externalIpFromReply(sent, rotation) == reply,
              "a rotated reply does not give its visible address back");
    }
    return 0;
}
