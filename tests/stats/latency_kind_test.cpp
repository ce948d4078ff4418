/*
 * Pins the name, protocol and graph-sample path given to each latency kind 0 to 6, and the name of
 * each stage type 0 to 10. A kind outside its range comes back as invalidType: with the number in
 * all three strings, and a stage type outside its range as unknown.
 */
#include <gtest/gtest.h>

#include "stats/LatencyKind.h"

namespace Tavro::EngineStats {
namespace {

TEST(LatencyKindTest, NamesProtocolsAndGraphPathsOfEveryKind)
{
    struct Row {
        int kind;
        const char* name;
        const char* protocol;
        const char* path;
    };
    // Each path is a dot-separated route into the suite statistics JSON. The parallel UDP kind has
    // none, so its path is empty.
    const Row rows[] = {
        {0, "udpStandalone", "udp", "latency.udp.graphSamples"},
        {1, "udpParallel", "udp", ""},
        {2, "tcpDownload", "tcp", "download.latency.tcp.graphSamples"},
        {3, "tcpUpload", "tcp", "upload.latency.tcp.graphSamples"},
        {4, "tcpStandalone", "tcp", "latency.tcp.graphSamples"},
        {5, "udpDownload", "udp", "download.latency.udp.graphSamples"},
        {6, "udpUpload", "udp", "upload.latency.udp.graphSamples"},
        {7, "invalidType:7", "invalidType:7", "invalidType:7"},
        {-1, "invalidType:-1", "invalidType:-1", "invalidType:-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        EXPECT_EQ(latencyKindName(row.kind), row.name);
        EXPECT_EQ(latencyKindProtocol(row.kind), row.protocol);
        EXPECT_EQ(graphSamplesPath(row.kind), row.path);
    }
}

TEST(LatencyKindTest, StageTypeNames)
{
    const char* names[] = {"none",       "primer",           "latency",         "download",
                           "upload",     "traceroute",       "metadata",        "packetloss",
                           "cpumetrics", "loadedlatencyTcp", "loadedlatencyUdp"};
    // The bound of 11 matches the entries of names, ending at loadedlatencyUdp.
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(stageTypeName(i), names[i]);
    }
    EXPECT_EQ(stageTypeName(11), "unknown");
    EXPECT_EQ(stageTypeName(-1), "unknown");
}

}  // namespace
}  // namespace Tavro::EngineStats
