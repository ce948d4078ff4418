// The reply to "TRACEROUTE" as the traceroute stage reads it, from the wire bytes of either mode:
// never a crash; an "ERROR" reply keeps its text and loses exactly one trailing "\r\n" when it has
// one, any other reply is taken as it is.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/protocol/CommandEncryptor.h"
#include "fuzz/FuzzSupport.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/threads/PosixThreadFactory.h"
#include "stages/StageTraceroute.h"

namespace {

using Linkgauge::Fuzz::check;

void checkReply(const std::string& decoded)
{
    const Tavro::TracerouteReply reply = Tavro::parseTracerouteReply(decoded);
    check(reply.isError == (decoded.rfind("ERROR", 0) == 0),
          "an error reply is not exactly one starting with ERROR");
    const bool endsInLineEnd = decoded.size() >= 2 && decoded.compare(decoded.size() - 2, 2, "\r\n") == 0;
    if (reply.isError && endsInLineEnd) {
        check(reply.text == decoded.substr(0, decoded.size() - 2),
              "an error reply did not lose its one line end");
    } else {
        check(reply.text == decoded, "a reply's text was changed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto threads = std::make_shared<Tavro::Posix::ThreadFactory>();
    const std::vector<std::uint8_t> wire(data, data + size);
    checkReply(std::string(wire.begin(), wire.end()));

    Tavro::CommandEncryptor encrypted(std::make_shared<Tavro::AESEncryptor>(), threads, 1);
    encrypted.setMode(true, 0);
    checkReply(encrypted.decode(wire, true));
    return 0;
}
