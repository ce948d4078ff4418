#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "config/DynamicSettings.h"
#include "engine/StableStop.h"

namespace Tavro {
namespace {

constexpr int64_t kTenthMicros = 100'000;

Config::StableStopSettings enabledSettings()
{
    Config::StableStopSettings settings;
    settings.isEnabled = true;
    return settings;
}

// Feeds one sample per 100 ms (speed from speedAt(n), n = 1, 2, ...) and returns the number of the
// sample that made the verdict stable, or 0 when none of `limit` did.
int firstStableSample(StableStop& stop, int limit, const std::function<int64_t(int)>& speedAt)
{
    for (int n = 1; n <= limit; ++n) {
        stop.sample(speedAt(n), n * kTenthMicros);
        if (stop.isStable()) {
            return n;
        }
    }
    return 0;
}

TEST(StableStopTest, VerdictSampleByConfiguration)
{
    struct Case {
        const char* name;
        Config::StableStopSettings settings;
        std::function<int64_t(int)> speedAt;
        int expected;  // 0 = never stable
    };
    const auto constant = [](int) -> int64_t { return 12'500'000; };
    Config::StableStopSettings reportOnly;
    reportOnly.isReportEnabled = true;
    Config::StableStopSettings noDelta = enabledSettings();
    noDelta.stopDelta = 0;
    Config::StableStopSettings shortPeriods = enabledSettings();
    shortPeriods.fastEmaPeriod = 2;
    shortPeriods.slowEmaPeriod = 4;
    shortPeriods.stopCount = 3;
    const Case cases[] = {
        // First evaluation at sample 27 (both warm-ups done), nine agreeing ones, then one more.
        {"defaults, constant speed", enabledSettings(), constant, 36},
        {"report only still decides", reportOnly, constant, 36},
        {"off", Config::StableStopSettings{}, constant, 0},
        {"stopDelta 0 never agrees", noDelta, constant, 0},
        {"alternating speeds never agree", enabledSettings(),
         [](int n) -> int64_t { return n % 2 ? 10'000'000 : 30'000'000; }, 0},
        // The tolerance is 420 per megabit per second of the fast average (8 bits a byte): about
        // 42 kB/s at 12.5 MB/s, which two speeds 3% apart stay inside and 24% apart do not.
        {"speeds 3% apart agree", enabledSettings(),
         [](int n) -> int64_t { return n % 2 ? 12'300'000 : 12'700'000; }, 36},
        {"speeds 8% apart agree", enabledSettings(),
         [](int n) -> int64_t { return n % 2 ? 12'000'000 : 13'000'000; }, 36},
        {"speeds 24% apart never agree", enabledSettings(),
         [](int n) -> int64_t { return n % 2 ? 11'000'000 : 14'000'000; }, 0},
        // A step up after the warm-ups: the averages part, then come together within the tolerance.
        {"a step from 12.5 to 13.5 MB/s", enabledSettings(),
         [](int n) -> int64_t { return n < 30 ? 12'500'000 : 13'500'000; }, 78},
        // In general the earliest verdict is sample slowPeriod + stopCount + 1.
        {"short periods", shortPeriods, constant, 4 + 3 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StableStop stop(c.settings);
        EXPECT_EQ(firstStableSample(stop, 400, c.speedAt), c.expected);
    }
}

TEST(StableStopTest, TakesAtMostOneSamplePerTenthOfASecond)
{
    // Speeds 50 ms apart count once per 100 ms: the 36th sample is at 3.6 s, the 72nd call.
    StableStop halfSteps(enabledSettings());
    int calls = 0;
    while (!halfSteps.isStable() && calls < 1000) {
        ++calls;
        halfSteps.sample(1'000'000, calls * 50'000);
    }
    EXPECT_EQ(calls, 72);

    // An update after a 350 ms gap takes one sample, not three: the 36th then comes 200 ms later.
    StableStop gap(enabledSettings());
    gap.sample(1'000'000, 350'000);
    EXPECT_EQ(gap.nextSampleMicros(), 400'000);
    gap.sample(1'000'000, 399'999);  // still inside the sampled interval
    for (int64_t elapsed = 400'000; elapsed <= 3'700'000; elapsed += kTenthMicros) {
        gap.sample(1'000'000, elapsed);
    }
    EXPECT_FALSE(gap.isStable());
    gap.sample(1'000'000, 3'800'000);
    EXPECT_TRUE(gap.isStable());
}

TEST(StableStopTest, VerdictNeverResets)
{
    StableStop stop(enabledSettings());
    ASSERT_EQ(firstStableSample(stop, 100, [](int) -> int64_t { return 5'000'000; }), 36);
    for (int n = 37; n < 80; ++n) {
        stop.sample(n % 2 ? 1 : 900'000'000, n * kTenthMicros);
    }
    EXPECT_TRUE(stop.isStable());
}

}  // namespace
}  // namespace Tavro
