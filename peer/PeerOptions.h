#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "peer/http/PeerServices.h"

namespace Tavro::Peer {

// The ways the peer can break its HELLO reply, one per check the client makes on it.
enum class MalformedHello {
    None,
    ThreeTokens,        // "HELLO 1.0 (1.0.0)" with no build and no line end
    TwoPartVersion,     // "(1.0)"
    NonNumericVersion,  // "(1.x.0)"
};

// Everything the command line can set. The fault switches exist so that every error path of
// the client can be driven against a real server.
struct PeerOptions {
    std::vector<std::string> listen;  // "host:port"; port 0 picks a free port

    bool refuseEncryption = false;             // answer an encrypted greeting with a plain "ERROR"
    bool noUploadStats = false;                // leave "UPLOAD_STATS" out of the capabilities
    std::int64_t pingDelayMs = 0;              // extra delay before each PING reply
    double udpDropRate = 0.0;                  // share of LOSS datagrams ignored, per sender
    double udpDuplicateRate = 0.0;             // share of LOSS datagrams taken twice, per sender
    std::int64_t closeAfterDownloadBytes = 0;  // 0: never; else close once that many were sent
    MalformedHello malformedHello = MalformedHello::None;
    std::set<std::string> errorCommands;  // commands answered with "ERROR"
    bool silent = false;                  // accept connections, never answer

    // The legacy HTTP services (none unless asked for) and their fault switches.
    std::vector<std::string> httpListen;  // "host:port"
    int httpStatus = 200;                 // status of every service answer
    bool httpNoLength = false;            // the download body without Content-Length
    bool httpCloseMidBody = false;        // the download body cut halfway, then the connection closed

    // The configuration and result services of a whole local run (none unless asked for).
    Http::ServiceSettings services;
    // Limits, so that no one client can hold the server from the others. Tests shorten the times.
    // Each connection has a thread and a receive buffer of 16 KiB that grows, up to 512 KiB, only
    // while reads fill it (an upload). When all places are taken, a newcomer gets the place of a
    // connection that waits quietly for its next line, from the address that holds the most.
    std::size_t maxConnections = 256;
    std::size_t maxConnectionsPerAddress = 64;  // open connections from one client address
    int idleTimeoutMs = 120'000;                // quiet between lines or in an UPLOAD payload: closed
    // A started line must be complete this long after its first byte; the first line this long
    // after the accept, whether any byte of it came or not.
    int lineDeadlineMs = 10'000;
    int writeTimeoutMs = 30'000;  // a reader that takes nothing this long is dropped
    int errorDrainMs = 1'000;     // after a closing ERROR: unread input is taken this long
    // After an accept or a connection start that failed for want of descriptors, memory or
    // threads: the listener's wait before it tries again, so it does not spin on the shortage.
    int resourcePauseMs = 50;
};

struct ParsedOptions {
    PeerOptions options;
    bool help = false;
    std::string error;  // not empty: the command line was refused
};

// Reads argv[1..]; the default listen address is 127.0.0.1:8080.
ParsedOptions parsePeerOptions(int argc, const char* const* argv);

std::string peerUsage();

}  // namespace Tavro::Peer
