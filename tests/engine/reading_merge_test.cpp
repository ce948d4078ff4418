/*
 * Tests mergeReadings, which combines a client Reading with an optional server Reading into one
 * result. A table of cases varies whether the server reading exists, whether it has progress,
 * bytes, elapsed time and speed, and whether the server is primary. Each row states the expected
 * side and bytes of the result, and the side of the reading kept in m_snapshot, if any. Every case
 * also checks that the fields only the client fills survive the merge.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/ReadingMerge.h"

namespace Tavro {
namespace {

// Every field the merge must keep from the client is set to a nonzero value, so any field lost in
// the merge shows up as a mismatch.
Reading clientReading()
{
    Reading client;
    client.m_side = static_cast<std::int32_t>(ReadingSide::Client);
    client.m_stageType = static_cast<std::int32_t>(StageType::Upload);
    client.m_progress = 0.5;
    client.m_bytes = 7'000;
    client.m_speed = 700;
    client.m_packetsSent = 40;
    client.m_packetsReceived = 38;
    client.m_packetsDuplicated = 1;
    client.m_packetMaxId = 39;
    client.m_latency.valid = true;
    client.m_servers = std::vector<Server>(2);
    return client;
}

// By default a measured figure: 6,500 bytes in 10 s.
Reading serverReading(double progress, std::int64_t bytes = 6'500, std::int64_t elapsedMicros = 10'000'000,
                      std::int64_t speed = 650)
{
    Reading server;
    server.m_side = static_cast<std::int32_t>(ReadingSide::Server);
    // Metadata differs from the client's Upload, so the check that the result stays Upload also
    // holds when the server leads.
    server.m_stageType = static_cast<std::int32_t>(StageType::Metadata);
    server.m_progress = progress;
    server.m_bytes = bytes;
    server.m_elapsedMicros = elapsedMicros;
    server.m_speed = speed;
    return server;
}

TEST(ReadingMergeTest, TheServersReadingCountsOnlyWhenMeasuredAndTakesWhatOnlyTheClientKnows)
{
    struct Case {
        const char* what;
        std::optional<Reading> server;
        bool serverPrimary;
        ReadingSide side;                     // of the result
        std::int64_t bytes;                   // of the result
        std::optional<ReadingSide> snapshot;  // side of the reading it carries, if any
    };
    // With the server primary and a full figure, the result is the server's reading and the
    // client's is its snapshot. With the client primary, the roles swap. A zero in progress,
    // bytes, elapsed time or speed leaves the client's 7,000 bytes and no snapshot.
    const std::vector<Case> cases = {
        {"no server reading", std::nullopt, true, ReadingSide::Client, 7'000, std::nullopt},
        {"a server reading without progress", serverReading(0.0), true, ReadingSide::Client, 7'000,
         std::nullopt},
        {"the server's figure first", serverReading(0.4), true, ReadingSide::Server, 6'500,
         ReadingSide::Client},
        {"the client's figure first", serverReading(0.4), false, ReadingSide::Client, 7'000,
         ReadingSide::Server},
        {"the client's figure first, server without progress", serverReading(0.0), false, ReadingSide::Client,
         7'000, std::nullopt},
        // A server that counts bytes but reports no time since the start: its speed is 0.
        {"a server count without elapsed time", serverReading(0.4, 6'500, 0, 0), true, ReadingSide::Client,
         7'000, std::nullopt},
        {"the client's figure first, server count without elapsed time", serverReading(0.4, 6'500, 0, 0),
         false, ReadingSide::Client, 7'000, std::nullopt},
        {"a server time without bytes", serverReading(0.4, 0, 10'000'000, 0), true, ReadingSide::Client,
         7'000, std::nullopt},
        {"a server count and time, yet no speed", serverReading(0.4, 6'500, 10'000'000, 0), true,
         ReadingSide::Client, 7'000, std::nullopt},
        // A server total that rose and then fell back to 0 leaves a speed without bytes; a speed
        // is no figure without the bytes and the time it came from.
        {"a server speed without bytes", serverReading(0.4, 0, 10'000'000, 650), true, ReadingSide::Client,
         7'000, std::nullopt},
        {"a server speed without elapsed time", serverReading(0.4, 6'500, 0, 650), true, ReadingSide::Client,
         7'000, std::nullopt},
        {"the client's figure first, server speed without bytes", serverReading(0.4, 0, 10'000'000, 650),
         false, ReadingSide::Client, 7'000, std::nullopt},
    };
    const Reading client = clientReading();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reading merged = mergeReadings(client, c.server, c.serverPrimary);
        EXPECT_EQ(merged.m_side, static_cast<std::int32_t>(c.side));
        EXPECT_EQ(merged.m_bytes, c.bytes);
        // The snapshot checks below run only when both sides agree that a snapshot exists. A
        // missing snapshot therefore fails here once, and a null pointer is never dereferenced.
        EXPECT_EQ(merged.m_snapshot != nullptr, c.snapshot.has_value());
        if (c.snapshot && merged.m_snapshot) {
            EXPECT_EQ(merged.m_snapshot->m_side, static_cast<std::int32_t>(*c.snapshot));
            // The bytes tell which original reading the snapshot is: 7,000 for the client, 6,500
            // for the server.
            EXPECT_EQ(merged.m_snapshot->m_bytes, *c.snapshot == ReadingSide::Client ? 7'000 : 6'500);
        }
        // Whichever side leads, the result keeps what only the client measured.
        EXPECT_EQ(merged.m_stageType, static_cast<std::int32_t>(StageType::Upload));
        EXPECT_EQ(merged.m_packetsSent, 40);
        EXPECT_EQ(merged.m_packetsReceived, 38);
        EXPECT_EQ(merged.m_packetsDuplicated, 1);
        EXPECT_EQ(merged.m_packetMaxId, 39);
        EXPECT_TRUE(merged.m_latency.valid);
        // ASSERT returns from the whole test, so an empty optional is never dereferenced on the
        // next line.
        ASSERT_TRUE(merged.m_servers.has_value());
        EXPECT_EQ(merged.m_servers->size(), 2u);
    }
}

}  // namespace
}  // namespace Tavro
