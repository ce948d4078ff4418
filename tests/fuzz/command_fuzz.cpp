// The command encoder and decoder of the control connection. A line encoded by one side and decoded
// by the other comes back as it was: encrypted (the receiving side settles its mode from the first
// line it sees, whatever the IV of that line), or plain with the same letter rotation on both
// sides; framed or not. Any bytes given to a decoder that has not settled its mode end without a
// crash.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "engine/protocol/CommandEncryptor.h"
#include "platform/crypto/AESEncryptor.h"
#include "platform/threads/PosixThreadFactory.h"

using Linkgauge::Fuzz::check;
using Tavro::CommandEncryptor;

namespace {

const std::shared_ptr<Tavro::IThreadFactory>& threads()
{
    static const auto& factory =
        *new std::shared_ptr<Tavro::IThreadFactory>(std::make_shared<Tavro::Posix::ThreadFactory>());
    return factory;
}

// A command line: printable text, as every command of the protocol is.
std::string commandLine(FuzzedDataProvider& input)
{
    std::string line = input.ConsumeRandomLengthString(300);
    for (char& c : line) {
        c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 95);
    }
    return line;
}

// The first encrypted line as the encoder sends it, but under an IV the input chooses: the IV is
// random on the wire, and the receiver must take every one of them for encryption. Fixes the
// sender's session key, as the first line does.
std::vector<std::uint8_t> firstLineUnderIv(CommandEncryptor& sender, const std::string& line,
                                           std::vector<std::uint8_t> iv, bool framed)
{
    const std::vector<std::uint8_t> key = sender.sessionKey(iv);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto cipherText = sender.cipher()->encrypt(bytes, line.size(), iv, key);
    std::vector<std::uint8_t> message = iv;
    message.insert(message.end(), cipherText->begin(), cipherText->end());
    if (!framed) {
        return message;
    }
    std::vector<std::uint8_t> wire;
    for (const std::uint8_t byte : message) {
        if (byte == 0x00 || byte == 0x0A || byte == 0x0D || byte == 0x16 ||
            byte == CommandEncryptor::kEscape) {
            wire.push_back(CommandEncryptor::kEscape);
            wire.push_back(static_cast<std::uint8_t>(byte + 1));
        } else {
            wire.push_back(byte);
        }
    }
    wire.push_back(0x0A);
    return wire;
}

// Wire bytes that are all printable text, up to line-end bytes (CR or LF) at the end, could as
// well be a plain greeting: nothing tells them apart. Any other byte marks a first line as
// encrypted.
bool couldBePlainText(const std::vector<std::uint8_t>& wire)
{
    auto textEnd = wire.end();
    while (textEnd != wire.begin() && (*(textEnd - 1) == 0x0A || *(textEnd - 1) == 0x0D)) {
        --textEnd;
    }
    return std::all_of(wire.begin(), textEnd, [](std::uint8_t b) { return b >= 0x20 && b < 0x7f; });
}

void roundTrips(FuzzedDataProvider& input, bool encrypted)
{
    const bool framed = input.ConsumeBool();
    const auto rotation = encrypted ? std::uint8_t{0} : input.ConsumeIntegralInRange<std::uint8_t>(0, 25);
    CommandEncryptor sender(std::make_shared<Tavro::AESEncryptor>(), threads(),
                            input.ConsumeIntegral<std::uint32_t>());
    CommandEncryptor receiver(std::make_shared<Tavro::AESEncryptor>(), threads(),
                              input.ConsumeIntegral<std::uint32_t>());
    sender.setMode(encrypted, rotation);
    bool settling = encrypted;  // an encrypted receiver settles its mode from the first line it sees
    if (!encrypted) {
        receiver.setMode(false, rotation);
    } else if (input.ConsumeBool()) {
        const std::vector<std::uint8_t> iv = input.ConsumeBytes<std::uint8_t>(CommandEncryptor::kIvSize);
        const std::string line = commandLine(input);
        if (iv.size() < CommandEncryptor::kIvSize) {
            return;
        }
        const std::vector<std::uint8_t> wire = firstLineUnderIv(sender, line, iv, framed);
        if (couldBePlainText(wire)) {
            return;
        }
        check(receiver.decode(wire, framed) == line, "a first line under a chosen IV came back changed");
        check(receiver.isEncrypted(), "the receiver took an encrypted first line for plain text");
        settling = false;
    }
    while (input.remaining_bytes() > 0) {
        const std::string line = commandLine(input);
        const std::vector<std::uint8_t> wire = sender.encode(line.data(), line.size(), framed);
        if (settling && couldBePlainText(wire)) {
            return;  // a random IV and ciphertext that happen to be text: at most 4e-10 of first lines
        }
        settling = false;
        check(receiver.decode(wire, framed) == line, "a line came back changed");
        check(receiver.isEncrypted() == encrypted, "the receiver settled on the wrong mode");
    }
}

void decodesAnything(FuzzedDataProvider& input)
{
    CommandEncryptor receiver(std::make_shared<Tavro::AESEncryptor>(), threads(), 1);
    while (input.remaining_bytes() > 0) {
        const bool framed = input.ConsumeBool();
        (void)receiver.decode(input.ConsumeRandomLengthString(2000), framed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Linkgauge::Fuzz::silenceEngineLog();
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0:
            roundTrips(input, true);
            break;
        case 1:
            roundTrips(input, false);
            break;
        default:
            decodesAnything(input);
            break;
    }
    return 0;
}
