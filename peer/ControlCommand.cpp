/*
 * Turns one control line into a ControlCommand and writes a valid one back as a line.
 * parseControlCommand strips the line end, splits the line into words and looks up the first word
 * in kCommands. It then hands the words to that kind's parser, which range-checks each number and
 * fills only its own fields. A parser that fails leaves the command with valid false; unless the
 * parser already chose an error text, parseControlCommand adds a default one. formatControlCommand
 * goes the other way, one case per kind, and gives an empty string for anything invalid or
 * unknown.
 */
#include "peer/ControlCommand.h"

#include <algorithm>
#include <array>
#include <climits>
#include <utility>
#include <vector>

#include "peer/ProtocolText.h"

namespace Tavro::Peer {

namespace {

using Words = std::vector<std::string_view>;

// The names are matched exactly and case-sensitively. The array size must equal the number of
// entries.
constexpr std::array<std::pair<std::string_view, CommandKind>, 11> kCommands{{
    {"HI", CommandKind::Hi},
    {"CAPABILITIES", CommandKind::Capabilities},
    {"GETIP", CommandKind::GetIp},
    {"PING", CommandKind::Ping},
    {"DOWNLOAD", CommandKind::Download},
    {"UPLOAD", CommandKind::Upload},
    {"UPLOAD_STATS", CommandKind::UploadStats},
    {"INITPLOSS", CommandKind::InitPloss},
    {"ME", CommandKind::Me},
    {"PLOSS", CommandKind::Ploss},
    {"TRACEROUTE", CommandKind::Traceroute},
}};

// A linear scan over eleven names. A word such as "ping" in lower case is Unknown.
CommandKind kindOf(std::string_view word)
{
    for (const auto& [name, kind] : kCommands) {
        if (name == word) {
            return kind;
        }
    }
    return CommandKind::Unknown;
}

// Accepts names such as "example.com" and "::1"; a character such as "/" or "@" fails the whole
// host.
bool isHostCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '_';
}

// Only space through "~" pass. A tab or any byte of 0x80 and above fails, whether char is signed
// or unsigned.
bool isPrintableText(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 0x7F; });
}

bool parseHi(const Words& words, ControlCommand& command)
{
    // A bare "HI" is valid and leaves id empty; more than one word after HI fails.
    if (words.size() > 2) {
        return false;
    }
    std::string_view id = words.size() == 2 ? words[1] : std::string_view();
    if (id.size() > ControlCommand::kMaxIdLength || !isVisibleText(id)) {
        return false;
    }
    command.id = std::string(id);
    return true;
}

bool parsePing(const Words& words, ControlCommand& command)
{
    if (words.size() == 1) {
        return true;
    }
    if (words.size() == 2) {
        // A bare "PING" leaves stamp empty; a stamp may be any int64, negative ones included.
        command.stamp = parseNumber<std::int64_t>(words[1], INT64_MIN, INT64_MAX);
        return command.stamp.has_value();
    }
    return false;
}

bool parseDownload(const Words& words, ControlCommand& command)
{
    // Exactly one byte count, from 0 to 2^40. On failure bytes stays 0.
    auto bytes = words.size() == 2 ? parseNumber<std::int64_t>(words[1], 0, ControlCommand::kMaxTransferBytes)
                                   : std::nullopt;
    command.bytes = bytes.value_or(0);
    return bytes.has_value();
}

bool parseUpload(const Words& words, ControlCommand& command)
{
    if (words.size() != 4) {
        return false;
    }
    // All three numbers are checked before any field is set. The interval may be 0 here, unlike in
    // UPLOAD_STATS.
    auto bytes = parseNumber<std::int64_t>(words[1], 0, ControlCommand::kMaxTransferBytes);
    auto duration = parseNumber<std::int64_t>(words[2], 0, ControlCommand::kMaxDurationMs);
    auto interval = parseNumber<std::int64_t>(words[3], 0, ControlCommand::kMaxDurationMs);
    if (!bytes || !duration || !interval) {
        return false;
    }
    command.bytes = *bytes;
    command.durationMs = *duration;
    command.intervalMs = *interval;
    return true;
}

bool parseUploadStats(const Words& words, ControlCommand& command)
{
    if (words.size() != 4) {
        return false;
    }
    auto duration = parseNumber<std::int64_t>(words[1], 0, ControlCommand::kMaxDurationMs);
    // The interval is at least 1 ms and at most 60 s.
    auto interval = parseNumber<std::int64_t>(words[2], 1, ControlCommand::kMaxStatsIntervalMs);
    auto after = parseNumber<std::int64_t>(words[3], 0, INT64_MAX - 1);
    if (!duration || !interval || !after) {
        return false;
    }
    command.durationMs = *duration;
    command.intervalMs = *interval;
    command.after = *after;
    return true;
}

bool parseMe(const Words& words, ControlCommand& command)
{
    // Both words must be int32 values, but only the first is stored. formatControlCommand writes
    // clientId in both places.
    if (words.size() != 3 || !parseNumber<std::int32_t>(words[2], INT32_MIN, INT32_MAX)) {
        return false;
    }
    auto id = parseNumber<std::int32_t>(words[1], INT32_MIN, INT32_MAX);
    command.clientId = id.value_or(0);
    return id.has_value();
}

bool parseTraceroute(std::string_view line, const Words& words, ControlCommand& command)
{
    if (words.size() < 2 || words[1].empty()) {
        // This is the only parser that sets its own error text, and parseControlCommand keeps it.
        command.error = "missing host";
        return false;
    }
    std::string_view host = words[1];
    if (!std::all_of(host.begin(), host.end(), isHostCharacter) ||
        (words.size() > 2 && words[2] != "CONFIG")) {
        return false;
    }
    if (words.size() > 3) {
        // The configuration text is the rest of the line, blanks and all.
        std::string_view config = line.substr(static_cast<std::size_t>(words[3].data() - line.data()));
        if (!isPrintableText(config)) {
            return false;
        }
        command.config = std::string(config);
    }
    command.host = std::string(host);
    return true;
}

}  // namespace

bool isKnownCommand(std::string_view word)
{
    return kindOf(word) != CommandKind::Unknown;
}

ControlCommand parseControlCommand(std::string_view text)
{
    const std::string_view line = withoutLineEnd(text);
    const Words words = splitBlanks(line);
    ControlCommand command;
    // name keeps the word as it came and feeds the default error text, e.g. "invalid UPLOAD".
    command.name = std::string(words.front());
    command.kind = kindOf(words.front());

    bool valid = false;
    switch (command.kind) {
        case CommandKind::Unknown:
            command.error = "unknown command";
            // Unknown returns at once with valid false, so no parser runs.
            return command;
        case CommandKind::Capabilities:
        case CommandKind::GetIp:
        case CommandKind::InitPloss:
        case CommandKind::Ploss:
            valid = true;
            break;
        case CommandKind::Hi:
            valid = parseHi(words, command);
            break;
        case CommandKind::Ping:
            valid = parsePing(words, command);
            break;
        case CommandKind::Download:
            valid = parseDownload(words, command);
            break;
        case CommandKind::Upload:
            valid = parseUpload(words, command);
            break;
        case CommandKind::UploadStats:
            valid = parseUploadStats(words, command);
            break;
        case CommandKind::Me:
            valid = parseMe(words, command);
            break;
        case CommandKind::Traceroute:
            valid = parseTraceroute(line, words, command);
            break;
    }
    command.valid = valid;
    if (!valid && command.error.empty()) {
        // Every failed HI reads "invalid greeting"; every other kind reads "invalid " plus its
        // name.
        command.error = command.kind == CommandKind::Hi ? "invalid greeting" : "invalid " + command.name;
    }
    return command;
}

std::string formatControlCommand(const ControlCommand& command)
{
    // Any command with valid false gives an empty string, so a caller can tell "nothing to send"
    // from a line.
    if (!command.valid) {
        return {};
    }
    std::string line = command.name;
    switch (command.kind) {
        case CommandKind::Unknown:
            return {};
        case CommandKind::Capabilities:
        case CommandKind::GetIp:
        case CommandKind::InitPloss:
        case CommandKind::Ploss:
            break;
        case CommandKind::Hi:
            if (!command.id.empty()) {
                // An empty id writes a bare "HI", which parses back to an empty id.
                line += " " + command.id;
            }
            break;
        case CommandKind::Ping:
            if (command.stamp) {
                line += " " + std::to_string(*command.stamp);
            }
            break;
        case CommandKind::Download:
            line += " " + std::to_string(command.bytes);
            break;
        case CommandKind::Upload:
            line += " " + std::to_string(command.bytes) + " " + std::to_string(command.durationMs) + " " +
                    std::to_string(command.intervalMs);
            break;
        case CommandKind::UploadStats:
            line += " " + std::to_string(command.durationMs) + " " + std::to_string(command.intervalMs) +
                    " " + std::to_string(command.after);
            break;
        case CommandKind::Me:
            line += " " + std::to_string(command.clientId) + " " + std::to_string(command.clientId);
            break;
        case CommandKind::Traceroute:
            line += " " + command.host;
            if (!command.config.empty()) {
                // Written only when config is non-empty, so "TRACEROUTE h CONFIG" with no text
                // formats as "TRACEROUTE h".
                line += " CONFIG " + command.config;
            }
            break;
    }
    return line + "\n";
}

}  // namespace Tavro::Peer
