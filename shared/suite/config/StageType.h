#pragma once

#include <cstdint>

namespace Tavro {

// Kind of a measurement stage, shared by configuration, suite, stages and statistics.
enum class StageType : int32_t {
    None = 0,
    Primer = 1,
    Latency = 2,
    Download = 3,
    Upload = 4,
    Traceroute = 5,
    Metadata = 6,
    PacketLoss = 7,
    CpuMetrics = 8,
    LoadedLatencyTcp = 9,
    LoadedLatencyUdp = 10,
};

}  // namespace Tavro
