#include <gtest/gtest.h>

#include <cstdint>

#include "config/DynamicSettings.h"
#include "engine/ConnectionScalingModel.h"

namespace Tavro {
namespace {

TEST(ConnectionScalingModelTest, SuggestsConnectionsForSpeedAndLatency)
{
    struct Case {
        bool enabled;
        uint64_t windowBytes;
        int64_t speed;
        int64_t latencyMicros;
        int expected;
    };
    // One connection with a 100,000-byte window at 20 ms moves 5,000,000 bytes per second.
    const Case cases[] = {
        {true, 100'000, 50'000'000, 20'000, 10},
        {true, 100'000, 54'999'999, 20'000, 10},     // truncated, not rounded
        {true, 100'000, 1'000'000'000, 20'000, 22},  // capped at the maximum
        {true, 100'000, 50'000'000, 0, 0},           // no latency: not usable
        {true, 100'000, 50'000'000, -5, 0},
        {false, 100'000, 50'000'000, 20'000, 0},  // scaling off
        {true, 0, 50'000'000, 20'000, 22},        // a zero window needs every connection
        {true, 100'000, 0, 20'000, 0},
        {true, 100'000, -50'000'000, 20'000, 0},  // never wraps to a large count
        {true, 100'000, INT64_MAX, 20'000, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.enabled << " " << c.windowBytes << " " << c.speed << " " << c.latencyMicros);
        Config::ScalingSettings settings;
        settings.isScalingEnabled = c.enabled;
        settings.scalingFactor = c.windowBytes;
        const ConnectionScalingModel model(settings);
        EXPECT_EQ(model.isUsable(c.latencyMicros), c.enabled && c.latencyMicros > 0);
        EXPECT_EQ(static_cast<int>(model.suggestConnections(c.speed, c.latencyMicros)), c.expected);
    }
}

}  // namespace
}  // namespace Tavro
