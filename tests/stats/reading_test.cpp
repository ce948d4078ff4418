/*
 * Checks the Reading record of one stage: its defaults, where -1 marks a packet count never
 * measured; the loss percentage that packetLossPercent derives from the packet counters and
 * progress; and completion, either by full progress or by markComplete, which freezes the transfer
 * figures into m_completion. Further tests cover the wall-clock texts, the megabit conversion, the
 * latency constructor, and how copies treat the server list and the shared snapshot.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "stats/Reading.h"

namespace Tavro {
namespace {

TEST(ReadingTest, DefaultReadingHasNoFigures)
{
    // A default Reading counts as a client stage with no measured packets, so no loss figure can
    // be given and -1.0 stands in its place.
    const Reading r;
    EXPECT_EQ(r.m_progress, 0.0);
    EXPECT_EQ(r.m_packetsSent, -1);
    EXPECT_EQ(r.m_packetsReceived, -1);
    EXPECT_EQ(r.m_packetsDuplicated, -1);
    EXPECT_EQ(r.m_packetMaxId, -1);
    EXPECT_EQ(r.m_side, 1);
    EXPECT_EQ(r.m_stageType, 0);
    EXPECT_FALSE(r.m_error.isError());
    EXPECT_FALSE(r.isComplete());
    EXPECT_EQ(r.packetLossPercent(), -1.0);
    EXPECT_EQ(r.sideName(), "client");
    EXPECT_FALSE(r.m_servers.has_value());
    EXPECT_FALSE(r.m_latency.valid);
}

TEST(ReadingTest, PacketLossPercentage)
{
    struct Case {
        int32_t sent;
        int32_t received;
        int32_t maxId;
        double progress;
        double expected;
    };
    // Each case is sent, received, highest id, progress and expected percent. In flight, sent
    // becomes 49 + 1 = 50, so loss is (50 - 40) / 50 = 20 percent; with no id, or at progress 1.0,
    // the full 100 sent gives (100 - 40) / 100 = 60. The last case expects (2147483648 - 1) /
    // 2147483648 of 100.
    const Case cases[] = {
        {10, 0, -1, 1.0, -1.0},   // the server received nothing: no figure, not 100
        {0, 5, -1, 1.0, -1.0},    // nothing sent
        {-1, -1, -1, 1.0, -1.0},  // never measured
        {10, 10, -1, 1.0, 0.0},
        {10, 12, -1, 1.0, 0.0},  // duplicates counted: clamped
        {10, 7, -1, 1.0, 30.0},
        {100, 40, 49, 0.5, 20.0},  // in flight: sent taken as highest id + 1
        {100, 40, -1, 0.5, 60.0},
        {100, 40, 49, 1.0, 60.0},  // finished: the highest id no longer counts
        {100, 60, 49, 0.5, 0.0},   // more received than id + 1: clamped
        // The highest id of a 32-bit count plus one must not wrap to a negative count.
        {100, 1, std::numeric_limits<int32_t>::max(), 0.5, 100.0 - 100.0 / 2147483648.0},
    };
    for (const Case& c : cases) {
        // Tags any failure with the case's inputs, since every case in the loop reports at the
        // same line.
        SCOPED_TRACE(testing::Message()
                     << c.sent << "/" << c.received << "/" << c.maxId << "/" << c.progress);
        Reading r;
        r.m_packetsSent = c.sent;
        r.m_packetsReceived = c.received;
        r.m_packetMaxId = c.maxId;
        r.m_progress = c.progress;
        EXPECT_DOUBLE_EQ(r.packetLossPercent(), c.expected);
    }
}

TEST(ReadingTest, CompletionByProgressOrMark)
{
    Reading r;
    r.m_progress = 1.0;
    EXPECT_TRUE(r.isComplete());
    // Full progress alone makes the reading complete without filling the completion snapshot.
    EXPECT_FALSE(r.m_completion.complete);

    Reading early;
    early.m_progress = 0.7;
    early.m_elapsedMicros = 7;
    early.m_bytes = 1000;
    early.m_speed = 50;
    early.m_peakWindowSpeed = 60;
    early.m_sampleSpeed = 55;
    early.m_averageSpeed = 45;
    EXPECT_FALSE(early.isComplete());
    // markComplete copies the current figures into m_completion, so later changes to the live
    // fields, as with m_bytes = 5000 below, leave the snapshot as it was.
    early.markComplete();
    EXPECT_TRUE(early.isComplete());
    const ReadingCompletion& c = early.m_completion;
    EXPECT_EQ(c.elapsedMicros, 7);
    EXPECT_EQ(c.bytes, 1000);
    EXPECT_EQ(c.speed, 50);
    EXPECT_EQ(c.peakWindowSpeed, 60);
    EXPECT_EQ(c.sampleSpeed, 55);
    EXPECT_EQ(c.averageSpeed, 45);
    // The snapshot stays as the transfer runs on.
    early.m_bytes = 5000;
    EXPECT_EQ(early.m_completion.bytes, 1000);
}

TEST(ReadingTest, TimeTextsAndUnits)
{
    Reading r;
    // The start lies 999999 microseconds past a whole second; the texts drop the fraction, and one
    // elapsed microsecond carries the end into the next second.
    r.m_startWallMicros = 1700000000999999;
    r.m_elapsedMicros = 1;
    EXPECT_EQ(r.startTimeText(), "2023-11-14T22:13:20Z");
    EXPECT_EQ(r.endTimeText(), "2023-11-14T22:13:21Z");
    r.m_speed = 125000;
    // The expected 1.0 matches 125000 times 8 bits over one million.
    EXPECT_DOUBLE_EQ(r.speedMegabits(), 1.0);
    r.m_side = static_cast<int32_t>(ReadingSide::Server);
    EXPECT_EQ(r.sideName(), "server");
}

TEST(ReadingTest, LatencyConstructorSetsLatencyFieldsOnly)
{
    const Error error(24, "Protocol error");
    const Reading r(15000, 14000, 100, 1700000000000000, 2000000, 0.5, 1200, 1, error);
    EXPECT_EQ(r.m_latencyMicros, 15000);
    EXPECT_EQ(r.m_lastPingMicros, 14000);
    EXPECT_EQ(r.m_startMicros, 100);
    EXPECT_EQ(r.m_startWallMicros, 1700000000000000);
    EXPECT_EQ(r.m_elapsedMicros, 2000000);
    EXPECT_EQ(r.m_progress, 0.5);
    EXPECT_EQ(r.m_jitterMicros, 1200);
    EXPECT_EQ(r.m_transport, 1);
    EXPECT_EQ(r.m_error, error);
    EXPECT_EQ(r.m_stageType, 2);
    EXPECT_EQ(r.m_speed, 0);
    EXPECT_EQ(r.m_bytes, 0);
    EXPECT_EQ(r.m_packetsSent, -1);
    EXPECT_EQ(r.m_side, 1);
}

TEST(ReadingTest, CopiesOwnTheirServersAndShareTheSnapshot)
{
    Reading without;
    const Reading copyWithout = without;
    EXPECT_FALSE(copyWithout.m_servers.has_value());

    Reading with;
    Server server;
    server.id = 7;
    with.m_servers = std::vector<Server>{server};
    Reading other;
    other.m_bytes = 42;
    with.setSnapshot(other);
    other.m_bytes = 43;  // the snapshot is a copy taken at the call

    Reading copy = with;
    (*with.m_servers)[0].id = 8;
    ASSERT_TRUE(copy.m_servers.has_value());
    // The copy holds its own server vector, so setting the source's id to 8 leaves the copy at 7,
    // while both point at the one snapshot, which still holds bytes 42.
    EXPECT_EQ((*copy.m_servers)[0].id, 7);
    ASSERT_TRUE(copy.m_snapshot);
    EXPECT_EQ(copy.m_snapshot.get(), with.m_snapshot.get());
    EXPECT_EQ(copy.m_snapshot->m_bytes, 42);

    Reading moved = std::move(copy);
    ASSERT_TRUE(moved.m_servers.has_value());
    EXPECT_EQ(moved.m_servers->at(0).id, 7);
}

}  // namespace
}  // namespace Tavro
