// The first control line of a peer connection: how its mode is settled, how it is decoded in that
// mode and how the command is read. Beyond not crashing: a valid command formats to a line that
// reads back the same and whose numbers are in range; the plain line of any valid command is taken
// for plain text, its encrypted line for encrypted and decodes back to it; a rotated greeting is
// read as one, even when it also reads as an encrypted command.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/CommandEncryptor.h"
#include "fuzz/FuzzSupport.h"
#include "peer/ControlCommand.h"
#include "peer/LineMode.h"
#include "platform/text/LetterRotation.h"

namespace {

using Linkgauge::Fuzz::check;
using Linkgauge::Fuzz::cipher;
using Tavro::CommandEncryptor;
using Tavro::Peer::CommandKind;
using Tavro::Peer::ControlCommand;
using Tavro::Peer::LineMode;

constexpr std::size_t kMaxLineBytes = 8192;  // the session hands over no longer line

std::uint32_t hashOf(std::string_view bytes)
{
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) {
        hash = (hash ^ c) * 16777619u;
    }
    return hash;
}

std::string_view withoutLineEnd(std::string_view text)
{
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    return text;
}

bool isPrintable(std::string_view text)
{
    for (char c : text) {
        if (c < ' ' || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

std::string asText(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

void checkCommand(const ControlCommand& command)
{
    if (!command.valid) {
        check(!command.error.empty(), "an invalid command has no error text");
        check(Tavro::Peer::formatControlCommand(command).empty(), "an invalid command formats to a line");
        return;
    }
    check(command.error.empty(), "a valid command has an error text");
    check(Tavro::Peer::isKnownCommand(command.name), "a valid command has an unknown name");
    check(command.bytes >= 0 && command.bytes <= ControlCommand::kMaxTransferBytes,
          "the byte count is out of range");
    check(command.durationMs >= 0 && command.durationMs <= ControlCommand::kMaxDurationMs,
          "the duration is out of range");
    check(command.intervalMs >= 0 && command.intervalMs <= ControlCommand::kMaxDurationMs,
          "the interval is out of range");
    check(command.after >= 0, "the sequence number to start after is negative");
    check(command.id.size() <= ControlCommand::kMaxIdLength, "the id is too long");
    if (command.kind == CommandKind::UploadStats) {
        check(command.intervalMs >= 1 && command.intervalMs <= ControlCommand::kMaxStatsIntervalMs,
              "the statistics interval is out of range");
    }
    std::string line = Tavro::Peer::formatControlCommand(command);
    check(!line.empty() && line.back() == '\n', "a valid command formats to no whole line");
    check(Tavro::Peer::parseControlCommand(line) == command, "a formatted command reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > kMaxLineBytes) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The session's path.
    LineMode mode = Tavro::Peer::decideLineMode(input, cipher(), nullptr);
    std::string_view body = withoutLineEnd(input);
    if (mode.encrypted) {
        check(mode.rotation == 0, "an encrypted line has a letter rotation");
    } else {
        // Plain text is printable, or too short to be an IV and a ciphertext.
        check(isPrintable(body) || body.size() < CommandEncryptor::kIvSize,
              "a line long enough to be encrypted and not printable was taken for plain text");
        check(mode.rotation < 26, "the letter rotation is out of range");
    }
    CommandEncryptor session(cipher(), nullptr, 1);
    session.setMode(mode.encrypted, mode.rotation);
    checkCommand(Tavro::Peer::parseControlCommand(session.decode(input, true)));

    // The input read as a plain command, sent by clients of each mode.
    ControlCommand command = Tavro::Peer::parseControlCommand(input);
    checkCommand(command);
    if (!command.valid) {
        return 0;
    }
    const std::string line = Tavro::Peer::formatControlCommand(command);
    const std::uint32_t seed = hashOf(input);
    // A plain client's line is read as plain text, whatever its bytes would decrypt to.
    check((Tavro::Peer::decideLineMode(line, cipher(), nullptr) == LineMode{false, 0}),
          "a plain command line was not taken for plain text");

    CommandEncryptor client(cipher(), nullptr, seed);
    client.setMode(true, 0);
    std::string wire = asText(client.encode(line.data(), line.size(), true));
    check((Tavro::Peer::decideLineMode(wire, cipher(), nullptr) == LineMode{true, 0}),
          "a client's encrypted line was not taken for encrypted");
    CommandEncryptor peer(cipher(), nullptr, seed + 1);
    peer.setMode(true, 0);
    check(Tavro::Peer::parseControlCommand(peer.decode(wire, true)) == command,
          "a client's encrypted line did not decode back to its command");

    if (command.kind == CommandKind::Hi) {
        // Any rotation of a greeting is recognised and undone.
        auto rotation = static_cast<std::uint8_t>(seed % 26);
        std::string rotated = line;
        Tavro::rotateLetters(rotated, rotation);
        LineMode rotatedMode = Tavro::Peer::decideLineMode(rotated, cipher(), nullptr);
        check((rotatedMode == LineMode{false, rotation}), "a rotated greeting was not recognised");
        Tavro::unrotateLetters(rotated, rotation);
        check(Tavro::Peer::parseControlCommand(rotated) == command,
              "an undone rotation changed the greeting");
    }
    return 0;
}
