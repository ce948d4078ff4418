#pragma once

#include <string>

namespace Tavro::EngineStats {

// Names a latency series in progress events and in the statistics JSON.
enum LatencyKind : int {
    UdpStandalone = 0,
    UdpParallel = 1,
    TcpDownload = 2,
    TcpUpload = 3,
    TcpStandalone = 4,
    UdpDownload = 5,
    UdpUpload = 6,
};

// "udpStandalone" ... "udpUpload"; "invalidType:<n>" for any other value.
std::string latencyKindName(int kind);

// "tcp" or "udp"; "invalidType:<n>" for any other value.
std::string latencyKindProtocol(int kind);

// Dotted path of a kind's graph samples in the suite JSON; empty for kinds that are not written.
std::string graphSamplesPath(int kind);

// JSON key of a stage type ("none", "primer", ... "loadedlatencyUdp"); "unknown" otherwise.
std::string stageTypeName(int stageType);

}  // namespace Tavro::EngineStats
