#include <gtest/gtest.h>

#include <vector>

#include "config/EngineSettings.h"
#include "stages/legacy/LegacySpeed.h"

namespace {

using Tavro::Http::bytesAtTime;
using Tavro::Http::computeSpeed;
using Tavro::Http::LegacySample;
using Tavro::Http::LegacySampleTable;
using Tavro::Http::peakPairSpeed;
using Tavro::Http::trimmedSpeed;

struct Point {
    std::int64_t bytes;
    std::int64_t elapsedMs;
};

void fillRow(LegacySampleTable& table, std::size_t worker, const std::vector<Point>& points)
{
    for (std::size_t i = 0; i < points.size(); ++i) {
        table.sample(worker, i).bytes = points[i].bytes;
        table.sample(worker, i).elapsedMs = points[i].elapsedMs;
    }
    table.counts[worker] = static_cast<std::int32_t>(points.size());
}

std::vector<LegacySample> series(const std::vector<Point>& points)
{
    std::vector<LegacySample> samples;
    for (const Point& point : points) {
        LegacySample sample;
        sample.bytes = point.bytes;
        sample.elapsedMs = point.elapsedMs;
        samples.push_back(sample);
    }
    return samples;
}

TEST(LegacySpeed, BytesAtTimeInterpolatesBetweenSamplesAndHoldsBeyondThem)
{
    auto table = std::make_unique<LegacySampleTable>();
    fillRow(*table, 0, {{0, 100}, {1000, 600}, {3000, 1100}, {3000, 1600}});
    fillRow(*table, 1, {{0, 0}, {10, 3}});
    struct Case {
        std::size_t worker;
        std::int64_t t;
        std::int64_t bytes;
    };
    const Case cases[] = {
        {0, 50, 0},                        // before the first sample
        {0, 100, 0},                       // on the first sample
        {0, 350, 500},                     // halfway to the second
        {0, 600, 1000},                    // on a later sample
        {0, 850, 2000},  {0, 1599, 3000},  // a flat stretch
        {0, 5000, 3000},                   // after the last sample
        {1, 1, 3},                         // 3.33 truncated
        {2, 700, 0},                       // a worker without samples
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "worker " << c.worker << " at " << c.t);
        EXPECT_EQ(bytesAtTime(*table, c.worker, c.t), c.bytes);
    }
}

TEST(LegacySpeed, TrimmedSpeedDropsTheTwoFastestIntervalsAndAveragesTwoThirds)
{
    struct Case {
        const char* name;
        std::vector<Point> points;
        std::uint64_t speed;
    };
    const Case cases[] = {
        // Speeds 1000..4000 and the zero slot: m = 3, k = 3, (2000 + 1000 + 0) / 3.
        {"five points", {{0, 0}, {1000, 1000}, {3000, 2000}, {6000, 3000}, {10000, 4000}}, 1000},
        {"four points", {{0, 0}, {1000, 1000}, {3000, 2000}, {6000, 3000}}, 0},
        {"one point", {{5000, 500}}, 0},
        // Speeds 200..1400 and 0 sorted; m = 6, k = 5: (1000 + 800 + 600 + 400 + 200) / 5.
        {"eight points",
         {{0, 0},
          {100, 500},
          {800, 1000},
          {1100, 1500},
          {1600, 2000},
          {1800, 2500},
          {2400, 3000},
          {2800, 3500}},
         600},
        // 100 bytes in 300 ms is 333.33, truncated in its slot: (333 * 2 + 0) / 3.
        {"truncated slots", {{0, 0}, {100, 300}, {200, 600}, {300, 900}, {400, 1200}}, 222},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto points = series(c.points);
        EXPECT_EQ(trimmedSpeed(points), c.speed);
    }
}

TEST(LegacySpeed, PeakPairSpeedTakesTheBestWindowOfAtLeastHalfTheSpan)
{
    // The fastest stretch (7500 to 8000 ms, 2,000,000 B/s) is shorter than half of 15 s and does
    // not count; from 0 to 8000 ms is the best qualifying window.
    const auto points = series({{0, 0}, {100000, 500}, {150000, 7500}, {1150000, 8000}, {1200000, 15000}});
    EXPECT_EQ(peakPairSpeed(points, 15000), 143750u);
    EXPECT_EQ(peakPairSpeed(points, 30000), 80000u);  // only 0 to 15000 ms spans half of 30 s
    EXPECT_EQ(peakPairSpeed(points, 40000), 0u);      // no pair spans 20 s
    EXPECT_EQ(peakPairSpeed(points, 0), 0u);
    EXPECT_EQ(peakPairSpeed(series({{100, 500}}), 1000), 0u);
}

TEST(LegacySpeed, ComputeSpeedTakesTheLargerOfAverageAndSampledSpeed)
{
    auto table = std::make_unique<LegacySampleTable>();
    fillRow(*table, 0, {{1000, 500}, {2000, 1000}, {4000, 2000}});
    fillRow(*table, 1, {{500, 500}, {3000, 2500}});
    fillRow(*table, 2, {{0, 400}});  // transferred nothing: adds no bytes
    // Worker 3 has no samples at all. T = 2500 ms, B = 7000: the average is 2800 B/s. The series
    // at 500..2000 ms is 1500, 3125, 4750, 6375 bytes: its best pair 1 s apart makes 3250 B/s,
    // and four points are too few for the trimmed speed.
    Tavro::Config::EngineSettings engine;
    engine.testDurationSeconds = 2;
    engine.isSuperSpeedEnabled = true;
    EXPECT_EQ(computeSpeed(*table, 4, engine), 3250u);
    engine.isSuperSpeedEnabled = false;
    EXPECT_EQ(computeSpeed(*table, 4, engine), 2800u);
}

TEST(LegacySpeed, ComputeSpeedOfALongPhaseUsesTheFirst256PointsOnly)
{
    // 1 MB/s for 128 s, then 2 MB/s up to 200 s. The series stops at 256 points (128 s), all at
    // 1 MB/s, so the average over the whole phase wins: 272 MB in 200 s.
    auto table = std::make_unique<LegacySampleTable>();
    fillRow(*table, 0, {{0, 0}, {128'000'000, 128'000}, {272'000'000, 200'000}});
    Tavro::Config::EngineSettings engine;
    engine.isSuperSpeedEnabled = false;
    EXPECT_EQ(computeSpeed(*table, 1, engine), 1'360'000u);
}

TEST(LegacySpeed, ComputeSpeedOfAPhaseWithoutTimeIsZero)
{
    auto table = std::make_unique<LegacySampleTable>();
    fillRow(*table, 0, {{100, 0}});
    Tavro::Config::EngineSettings engine;
    EXPECT_EQ(computeSpeed(*table, 1, engine), 0u);
    EXPECT_EQ(computeSpeed(*table, 0, engine), 0u);
}

}  // namespace
