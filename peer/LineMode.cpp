#include "peer/LineMode.h"

#include <algorithm>
#include <vector>

#include "engine/protocol/CommandEncryptor.h"
#include "peer/ControlCommand.h"
#include "peer/ProtocolText.h"

namespace Tavro::Peer {

namespace {

bool isPrintable(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7F; });
}

bool isCapital(char c)
{
    return c >= 'A' && c <= 'Z';
}

// Starts like a greeting with its letters rotated by any distance: "HI", "IJ", ... "ZA", then a
// blank or nothing.
bool isGreetingShaped(std::string_view text)
{
    return text.size() >= 2 && isCapital(text[0]) && isCapital(text[1]) &&
           (text[0] + 1 == text[1] || (text[0] == 'Z' && text[1] == 'A')) &&
           (text.size() == 2 || text[2] == ' ');
}

// Printable text whose first word is a command the peer serves.
bool isCommandText(std::string_view text)
{
    std::string_view line = withoutLineEnd(text);
    return !line.empty() && isPrintable(line) && isKnownCommand(line.substr(0, line.find(' ')));
}

bool decryptsToCommand(std::string_view line, const std::shared_ptr<IEncryptor>& cipher,
                       const std::shared_ptr<IThreadFactory>& threadFactory)
{
    if (!cipher || line.size() <= CommandEncryptor::kIvSize) {
        return false;
    }
    // A trial encryptor of its own: the session's key must come from the line only once the
    // mode is settled.
    CommandEncryptor trial(cipher, threadFactory, 0);
    trial.setMode(true, 0);
    return isCommandText(trial.decode(std::vector<std::uint8_t>(line.begin(), line.end()), true));
}

}  // namespace

LineMode decideLineMode(std::string_view firstLine, const std::shared_ptr<IEncryptor>& cipher,
                        const std::shared_ptr<IThreadFactory>& threadFactory)
{
    std::string_view text = withoutLineEnd(firstLine);
    const bool printable = isPrintable(text);
    // Printable text is settled before any trial decryption: a client's encrypted line is
    // printable only by a negligible chance, while a plain line decrypts to a command now and
    // then (see the header).
    if (printable && isGreetingShaped(text)) {
        return {false, static_cast<std::uint8_t>((text[0] - 'H' + 26) % 26)};
    }
    if (isCommandText(firstLine)) {
        return {false, 0};
    }
    if (decryptsToCommand(firstLine, cipher, threadFactory)) {
        return {true, 0};
    }
    if (printable) {
        return {false, 0};
    }
    return {cipher != nullptr && text.size() >= CommandEncryptor::kIvSize, 0};
}

}  // namespace Tavro::Peer
