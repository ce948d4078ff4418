// The replies a latency stage reads from a server: "GETIP" and "PING" answers, plain or encrypted.
// Beyond not crashing: decoding never makes text longer than what came in; an address read from a
// "YOURIP" reply is the piece right after it and holds no separator; plain replies pass
// unchanged; and an encrypted "YOURIP" line of any visible address decodes and parses back to
// that address.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/CommandEncryptor.h"
#include "fuzz/FuzzSupport.h"
#include "stages/IpLookup.h"

namespace {

using Linkgauge::Fuzz::check;
using Linkgauge::Fuzz::cipher;
using Linkgauge::Fuzz::isVisible;
using Tavro::CommandEncryptor;

constexpr std::size_t kMaxReplyBytes = 4096;  // the largest single read of the stage

void checkParsed(const std::string& text)
{
    const std::optional<std::string> address = Tavro::parseYourIpReply(text);
    if (!address) {
        return;
    }
    check(text.size() > 6 && text.compare(0, 6, "YOURIP") == 0,
          "an address was read from a reply that does not start with \"YOURIP\"");
    check(text[6] == ' ' || text[6] == '\n', "\"YOURIP\" is not followed by a blank or a line end");
    check(text.compare(7, address->size(), *address) == 0, "the address is not the piece after \"YOURIP\"");
    check(address->find(' ') == std::string::npos && address->find('\n') == std::string::npos,
          "the address holds a separator");
}

void checkDecoded(const std::vector<std::uint8_t>& reply, bool encrypted)
{
    CommandEncryptor decoder(cipher(), nullptr, 1);
    decoder.setMode(encrypted, 0);
    const std::string text = decoder.decode(reply, true);
    check(text.size() <= reply.size(), "decoding made the text longer than the reply");
    if (!encrypted) {
        check(text == std::string(reply.begin(), reply.end()), "a plain reply did not pass unchanged");
    }
    checkParsed(text);
}

// What a server sends for an address: encrypted by one side, decoded and parsed by the other.
void checkEncryptedAddress(const std::string& address)
{
    if (address.empty() || !isVisible(address)) {
        return;
    }
    CommandEncryptor server(cipher(), nullptr, 2);
    server.setMode(true, 0);
    const std::string line = "YOURIP " + address + "\n";
    const std::vector<std::uint8_t> wire = server.encode(line.data(), line.size(), true);

    CommandEncryptor client(cipher(), nullptr, 3);
    client.setMode(true, 0);
    const std::string text = client.decode(wire, true);
    check(text == "YOURIP " + address, "an encrypted address line did not decode back");
    check(Tavro::parseYourIpReply(text) == address, "an encrypted address line did not parse back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > kMaxReplyBytes) {
        return 0;
    }
    const std::vector<std::uint8_t> reply(data, data + size);
    checkDecoded(reply, false);
    checkDecoded(reply, true);
    checkEncryptedAddress(std::string(reply.begin(), reply.end()));
    return 0;
}
