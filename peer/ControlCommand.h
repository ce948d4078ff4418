#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tavro::Peer {

enum class CommandKind {
    Unknown,
    Hi,
    Capabilities,
    GetIp,
    Ping,
    Download,
    Upload,
    UploadStats,
    InitPloss,
    Me,
    Ploss,
    Traceroute,
};

// One decoded control line, its numbers range-checked. Only the fields of its kind are set.
// A command whose arguments are malformed keeps its kind, with valid false and the text of the
// error reply in error; words beyond what a command takes are ignored where the client never
// sends any (CAPABILITIES, GETIP, INITPLOSS, PLOSS).
struct ControlCommand {
    static constexpr std::int64_t kMaxTransferBytes = std::int64_t{1} << 40;
    static constexpr std::int64_t kMaxDurationMs = 24LL * 3600 * 1000;
    static constexpr std::int64_t kMaxStatsIntervalMs = 60'000;  // and at least 1: 0 would spin
    static constexpr std::size_t kMaxIdLength = 256;

    CommandKind kind = CommandKind::Unknown;
    std::string name;  // the first word as it came
    bool valid = false;
    std::string error;  // when not valid: "unknown command", "invalid PING", ...

    std::string id;                     // HI: test id or packet-loss token; may be empty
    std::optional<std::int64_t> stamp;  // PING
    std::int64_t bytes = 0;             // DOWNLOAD, UPLOAD
    std::int64_t durationMs = 0;        // UPLOAD, UPLOAD_STATS
    std::int64_t intervalMs = 0;        // UPLOAD, UPLOAD_STATS
    std::int64_t after = 0;             // UPLOAD_STATS: the last sample index the client has
    std::int32_t clientId = 0;          // ME
    std::string host;                   // TRACEROUTE
    std::string config;                 // TRACEROUTE: the text after " CONFIG "

    bool operator==(const ControlCommand&) const = default;
};

// One line as the session decoded it, with or without its line end.
ControlCommand parseControlCommand(std::string_view text);

// The line of a valid command, ending in "\n", in the form the client writes it; parsing it gives
// the command back. Numbers come out in their shortest form, so the text may differ from what was
// parsed ("PING 007" gives "PING 7").
std::string formatControlCommand(const ControlCommand& command);

// The command words the peer serves.
bool isKnownCommand(std::string_view word);

}  // namespace Tavro::Peer
