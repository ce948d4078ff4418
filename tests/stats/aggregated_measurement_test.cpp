/*
 * Checks the JSON written for a window of loaded-latency measurements and for a single probe. Each
 * case compares fixedJsonText output with an exact string and confirms that nlohmann's parser
 * accepts it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stats/AggregatedMeasurement.h"
#include "stats/LoadedLatencyMeasurement.h"
#include "support/JsonNode.h"

namespace Tavro::EngineStats::LoadedLatency {
namespace {

using Tavro::Testing::fixedJsonText;

TEST(AggregatedMeasurementTest, ValidOnlyWithSamples)
{
    LatencyStatistics stats;
    stats.min = 3;
    // A count of zero makes the window invalid and its JSON empty, even though the statistics
    // carry a min of 3.
    EXPECT_FALSE(AggregatedMeasurement(0, 1, 2, stats).valid);
    EXPECT_TRUE(AggregatedMeasurement(0, 1, 2, stats).toJson().empty());
    EXPECT_FALSE(AggregatedMeasurement().valid);
    EXPECT_TRUE(AggregatedMeasurement().toJson().empty());

    const AggregatedMeasurement one(1, 1, 2, stats);
    EXPECT_TRUE(one.valid);
    AggregatedMeasurement copy;
    // Copy assignment and self-assignment both keep the valid flag, the min and the count.
    copy = one;
    EXPECT_TRUE(copy.valid);
    EXPECT_EQ(copy.min, 3);
    const AggregatedMeasurement& same = copy;  // self-assignment, past the compilers' warning about it
    copy = same;
    EXPECT_EQ(copy.count, 1);
}

TEST(AggregatedMeasurementTest, JsonWritesThreeDecimalsAndZeroWithout)
{
    LatencyStatistics stats;
    stats.iqm = 11.5;
    stats.mean = 12;
    stats.median = 11.5;
    stats.min = 0;  // written as the bare 0
    stats.max = 15.0004;
    stats.jitter = 2.3333333;
    // The arguments are count, start and end: the JSON gives elapsed as 612, the end minus the
    // start, and timestamp as the start.
    const AggregatedMeasurement m(4, 1700000000000, 1700000000612, stats);
    const std::string text = fixedJsonText(m.toJson());
    EXPECT_EQ(text, R"({"rtt":{"iqm":11.500,"mean":12.000,"median":11.500,"min":0,"max":15.000},)"
                    R"("jitter":2.333,"count":4,"elapsed":612,"timestamp":1700000000000})"
                    "\n");
    EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST(LoadedLatencyMeasurementTest, SendDelayOnlyWhenMeasured)
{
    // A send delay of 0.0 leaves sendDelay out of the JSON, and a latency of 25.4567 rounds to
    // 25.457.
    EXPECT_EQ(fixedJsonText(Measurement(7, 1700000000123, 25.4567, 0.0).toJson()),
              "{\"sendTime\":1700000000123,\"id\":7,\"latency\":25.457}\n");
    const std::string withDelay = fixedJsonText(Measurement(8, 5, 0.5, 1.25).toJson());
    EXPECT_EQ(withDelay, "{\"sendTime\":5,\"id\":8,\"latency\":0.500,\"sendDelay\":1.250}\n");
    EXPECT_TRUE(nlohmann::json::accept(withDelay));
}

}  // namespace
}  // namespace Tavro::EngineStats::LoadedLatency
