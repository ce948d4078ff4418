/*
 * Checks each figure LatencySampleSet computes from a list of samples against a table. This
 * includes the interquartile mean, which weights the samples that straddle the quartile edges.
 * Jitter is the mean absolute step between samples in arrival order: for 10, 12, 11, 15 it is (2 +
 * 1 + 4) / 3 = 7/3.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stats/LatencySampleSet.h"

using Tavro::EngineStats::LatencySampleSet;
using Tavro::EngineStats::LatencyStatistics;

namespace {

struct StatisticsCase {
    const char* name;
    std::vector<double> samples;
    LatencyStatistics expected;
};

// The last field of each expected row is the computed flag. Even with no samples every figure is 0
// and computed is true.
const StatisticsCase kCases[] = {
    // min, max, mean, median, iqm, jitter
    {"four samples", {10, 12, 11, 15}, {10, 15, 12, 11.5, 11.5, 7.0 / 3.0, true}},
    {"outlier", {1, 2, 3, 4, 100}, {1, 100, 22, 3, 3.0, 24.75, true}},
    {"one sample", {7}, {7, 7, 7, 7, 7, 0, true}},
    {"two samples", {4, 8}, {4, 8, 6, 6, 6, 4, true}},
    {"no samples", {}, {0, 0, 0, 0, 0, 0, true}},
    {"all equal", {5, 5, 5, 5, 5, 5}, {5, 5, 5, 5, 5, 0, true}},
    // Odd count of three: quartile edges weighted 0.25: (2 + 0.25 * (1 + 3)) / 1.5 = 2.
    {"three unsorted", {3, 1, 2}, {1, 3, 2, 2, 2, 1.5, true}},
    // Seven samples: (0.25 * 2 + 3 + 4 + 5 + 0.25 * 6) / 3.5 = 4; the outlier does not count.
    {"seven with outlier", {1, 2, 3, 4, 5, 6, 70}, {1, 70, 13, 4, 4, 11.5, true}},
};

TEST(LatencySampleSetTest, ComputesEveryFigureOnTheTable)
{
    for (const StatisticsCase& c : kCases) {
        SCOPED_TRACE(c.name);
        LatencySampleSet set(c.samples);
        const LatencyStatistics s = set.computeStatistics();
        EXPECT_TRUE(s.computed);
        EXPECT_DOUBLE_EQ(s.min, c.expected.min);
        EXPECT_DOUBLE_EQ(s.max, c.expected.max);
        EXPECT_DOUBLE_EQ(s.mean, c.expected.mean);
        EXPECT_DOUBLE_EQ(s.median, c.expected.median);
        EXPECT_DOUBLE_EQ(s.iqm, c.expected.iqm);
        EXPECT_DOUBLE_EQ(s.jitter, c.expected.jitter);
    }
}

TEST(LatencySampleSetTest, SecondComputationReturnsTheCachedFiguresAfterSorting)
{
    // The first call sorts the samples in place; jitter must still be that of arrival order.
    LatencySampleSet set({10, 12, 11, 15});
    const LatencyStatistics first = set.computeStatistics();
    // Recomputing jitter from the sorted order 10, 11, 12, 15 would give (1 + 1 + 3) / 3 = 5/3, so
    // a result of 7/3 shows the cached figure.
    const LatencyStatistics second = set.computeStatistics();
    EXPECT_DOUBLE_EQ(second.jitter, 7.0 / 3.0);
    EXPECT_DOUBLE_EQ(first.jitter, second.jitter);
    EXPECT_DOUBLE_EQ(first.median, second.median);
    EXPECT_DOUBLE_EQ(first.iqm, second.iqm);
    EXPECT_DOUBLE_EQ(first.mean, second.mean);
}

TEST(LatencySampleSetTest, InterquartileMeanOfSortedSamples)
{
    // Empty input gives 0, one sample gives itself and two samples give their mean.
    EXPECT_DOUBLE_EQ(LatencySampleSet::interquartileMean({}), 0.0);
    EXPECT_DOUBLE_EQ(LatencySampleSet::interquartileMean({9}), 9.0);
    EXPECT_DOUBLE_EQ(LatencySampleSet::interquartileMean({2, 4}), 3.0);
    // n = 5: (0.75 * s1 + s2 + 0.75 * s3) / 2.5
    EXPECT_DOUBLE_EQ(LatencySampleSet::interquartileMean({1, 10, 20, 30, 1000}), 20.0);
    // Here 0.75 × 2 = 1.5 and 0.75 × 8 = 6 weigh the edge samples on either side of the middle 4.
    EXPECT_DOUBLE_EQ(LatencySampleSet::interquartileMean({0, 2, 4, 8, 100}), (1.5 + 4 + 6) / 2.5);
}

}  // namespace
