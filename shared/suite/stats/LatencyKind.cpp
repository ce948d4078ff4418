/*
 * Turns latency-kind and stage-type numbers into the strings used as names and JSON keys. The name
 * and protocol lookups for a latency kind report an out-of-range number as "invalidType:<n>". The
 * stage-type lookup reports it as "unknown". graphSamplesPath maps each kind to the dotted path
 * that SuiteStats uses to nest that kind's windows in the suite JSON.
 */
#include "stats/LatencyKind.h"

#include <array>

namespace Tavro::EngineStats {

namespace {

std::string invalidType(int kind)
{
    // Example: kind 9 gives "invalidType:9"; a negative kind keeps its sign, so -1 gives
    // "invalidType:-1".
    return "invalidType:" + std::to_string(kind);
}

}  // namespace

std::string latencyKindName(int kind)
{
    // The array position equals the LatencyKind value, so this order must follow the enum exactly.
    static constexpr std::array<const char*, 7> kNames = {"udpStandalone", "udpParallel",   "tcpDownload",
                                                          "tcpUpload",     "tcpStandalone", "udpDownload",
                                                          "udpUpload"};
    if (kind < 0 || kind >= static_cast<int>(kNames.size())) {
        return invalidType(kind);
    }
    return kNames[static_cast<size_t>(kind)];
}

std::string latencyKindProtocol(int kind)
{
    switch (kind) {
        case TcpDownload:
        case TcpUpload:
        case TcpStandalone:
            return "tcp";
        case UdpStandalone:
        case UdpParallel:
        case UdpDownload:
        case UdpUpload:
            return "udp";
        default:
            return invalidType(kind);
    }
}

std::string graphSamplesPath(int kind)
{
    switch (kind) {
        case UdpStandalone:
            return "latency.udp.graphSamples";
        case UdpParallel:
            // An empty path makes SuiteStats::toJson skip this kind, though graphSamplesJson still
            // writes it under "udpParallel".
            return "";
        case TcpDownload:
            return "download.latency.tcp.graphSamples";
        case TcpUpload:
            return "upload.latency.tcp.graphSamples";
        case TcpStandalone:
            return "latency.tcp.graphSamples";
        case UdpDownload:
            return "download.latency.udp.graphSamples";
        case UdpUpload:
            return "upload.latency.udp.graphSamples";
        default:
            return invalidType(kind);
    }
}

std::string stageTypeName(int stageType)
{
    // The array position is the stage type number, so the entries must stay in the order of those
    // numbers.
    static constexpr std::array<const char*, 11> kNames = {
        "none",     "primer",     "latency",    "download",         "upload",          "traceroute",
        "metadata", "packetloss", "cpumetrics", "loadedlatencyTcp", "loadedlatencyUdp"};
    if (stageType < 0 || stageType >= static_cast<int>(kNames.size())) {
        return "unknown";
    }
    return kNames[static_cast<size_t>(stageType)];
}

}  // namespace Tavro::EngineStats
