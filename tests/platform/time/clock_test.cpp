/*
 * Checks the time helpers against fixed readings: timestamp text from a fake system clock, the
 * real POSIX clock's readings and formats, SuiteClock's choice of reading, ISO text in UTC, the
 * minute and quarter-hour checks, conversion of microseconds to timeval, and the Stopwatch sleep
 * loop. Fixed instants are built with utc, so the expectations do not depend on the local zone.
 * The exception is the test that sets TZ through ScopedTimeZone and restores it afterwards. The
 * fake clock lets tests set the wall and monotonic readings directly and advance them from inside
 * a sleep function.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/time/PosixSystemClock.h"
#include "platform/time/Stopwatch.h"
#include "platform/time/SuiteClock.h"
#include "platform/time/TimeHelpers.h"
#include "support/FakeSystemClock.h"

namespace {

using Tavro::Testing::FakeSystemClock;

// Seconds since the epoch of a UTC calendar time.
std::int64_t utc(int year, int month, int day, int hour, int minute, int second)
{
    // The struct is zeroed first, so fields not set here, such as the daylight-saving flag, start
    // at 0.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC, unlike mktime, so the result does not depend on TZ.
    return static_cast<std::int64_t>(timegm(&t));
}

TEST(TimestampText, SplitsMicrosIntoLocalSecondsAndMilliseconds)
{
    const struct {
        std::int64_t micros;
        const char* withMillis;
        const char* withoutMillis;
    } cases[] = {
        // Second 1,500,000,999 with 999 ms needs 1,500,000,999,999,999 µs.
        {1500000999999999, "2017-07-14 02:56:39.999", "2017-07-14 02:56:39"},
        // 1,500,000,999,999 µs is only second 1,500,000.
        {1500000999999, "1970-01-18 08:40:00.999", "1970-01-18 08:40:00"},
        {1500000000007000, "2017-07-14 02:40:00.007", "2017-07-14 02:40:00"},
        {1500000000000999, "2017-07-14 02:40:00.000", "2017-07-14 02:40:00"},
        {0, "1970-01-01 00:00:00.000", "1970-01-01 00:00:00"},
    };
    FakeSystemClock clock;
    for (const auto& c : cases) {
        // The millisecond part is the leftover microseconds divided by 1000 and truncated. For
        // example, 1500000999999999 splits into second 1500000999 and 999999 µs, giving .999,
        // while 1500000000000999 leaves 999 µs and gives .000.
        clock.setWallClockMicros(c.micros);
        EXPECT_EQ(clock.timestampText(true), c.withMillis) << c.micros;
        EXPECT_EQ(clock.timestampText(false), c.withoutMillis) << c.micros;
    }
}

TEST(PosixSystemClock, ReadingsAgreeAndHaveTheirFormats)
{
    Tavro::Posix::SystemClock clock;
    const std::int64_t before = clock.wallClockMicros();
    const std::int64_t millis = clock.wallClockMillis();
    const std::int64_t after = clock.wallClockMicros();
    // The millisecond reading is bracketed by two microsecond readings and must fall between them
    // after dividing by 1000.
    EXPECT_LE(before / 1000, millis);
    EXPECT_LE(millis, after / 1000);
    // A rough check that the wall clock counts microseconds since the epoch.
    EXPECT_GT(before, utc(2020, 1, 1, 0, 0, 0) * 1000000);

    const std::int64_t mono1 = clock.monotonicMicros();
    const std::int64_t mono2 = clock.monotonicMicros();
    // Successive monotonic readings must never go backwards.
    EXPECT_LE(mono1, mono2);
    EXPECT_EQ(clock.monotonicSource(), "get_clock:monotonic");
    auto source = std::make_shared<std::string>();
    // readMonotonicMicros fills the shared string with the same source text that monotonicSource
    // reports.
    clock.readMonotonicMicros(source);
    EXPECT_EQ(*source, "get_clock:monotonic");

    EXPECT_TRUE(std::regex_match(clock.timestampText(true),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")));
    EXPECT_TRUE(
        std::regex_match(clock.timestampText(false), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

// Sets TZ for the test's lifetime and restores it; the time-zone string needs no zone database.
class ScopedTimeZone {
public:
    // The old TZ is kept only if one was set, so the destructor can tell an unset variable apart
    // from any set value.
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) {
            m_previous = old;
            m_hadPrevious = true;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // tzset after each change makes the C library reread TZ. Without it, local-time conversions
    // could keep using the old zone.
    ~ScopedTimeZone()
    {
        if (m_hadPrevious) {
            ::setenv("TZ", m_previous.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::string m_previous;
    // A separate flag is needed because m_previous alone cannot say whether TZ was unset.
    bool m_hadPrevious = false;
};

TEST(PosixSystemClock, LogStampsUseLocalTimeAndIsoTextsUtc)
{
    // In POSIX TZ syntax a negative offset lies east of UTC, so this zone is UTC plus 5:30 and
    // 02:56:39 UTC becomes 08:26:39 local time.
    const ScopedTimeZone zone("XYZ-05:30");
    Tavro::Posix::SystemClock clock;
    std::tm local{};
    clock.localTime(&local, 1500000999);
    EXPECT_EQ(local.tm_hour, 8);
    EXPECT_EQ(local.tm_min, 26);
    EXPECT_EQ(local.tm_sec, 39);
    // isoTimestamp ignores TZ and stays in UTC.
    EXPECT_EQ(Tavro::isoTimestamp(1500000999), "2017-07-14T02:56:39Z");
}

TEST(SuiteClock, KindChoosesTheReadingAndTheSourceText)
{
    auto system = std::make_shared<FakeSystemClock>();
    system->setWallClockMicros(1700000000123456);
    system->setMonotonicMicros(5000000);

    // Every kind other than WallClock takes the monotonic reading, and only Monotonic reports a
    // source text, so kinds 3 and 0 give 5000000 with an empty source.
    const struct {
        int kind;
        std::int64_t now;
        const char* source;
    } cases[] = {
        {Tavro::SuiteClock::WallClock, 1700000000123456, ""},
        {Tavro::SuiteClock::Monotonic, 5000000, "fake:monotonic"},
        {3, 5000000, ""},
        {0, 5000000, ""},
    };
    for (const auto& c : cases) {
        Tavro::SuiteClock clock(c.kind, system);
        EXPECT_EQ(clock.kind(), c.kind);
        EXPECT_EQ(clock.nowMicros(), c.now) << c.kind;
        EXPECT_EQ(clock.sourceText(), c.source) << c.kind;
        // The wall part is at millisecond resolution.
        const auto pair = clock.nowWithWallClock();
        EXPECT_EQ(pair.first, c.now);
        // 1700000000123456 µs is cut to whole milliseconds, 1700000000123000, whatever the kind.
        EXPECT_EQ(pair.second, 1700000000123000);
    }

    // With the real clock, the monotonic source text is the POSIX clock's own.
    Tavro::SuiteClock real(Tavro::SuiteClock::Monotonic, std::make_shared<Tavro::Posix::SystemClock>());
    EXPECT_EQ(real.sourceText(), "get_clock:monotonic");
}

TEST(IsoTimestamp, FormatsUtcWholeSeconds)
{
    const std::vector<std::pair<std::time_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {1500000999, "2017-07-14T02:56:39Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        // Beyond what the broken-down year can hold.
        {std::numeric_limits<std::time_t>::max(), ""},
    };
    // The -1 case shows that times before the epoch are written rather than rejected, and the last
    // case expects empty text.
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(Tavro::isoTimestamp(seconds), text) << seconds;
    }

    FakeSystemClock clock;
    clock.setWallClockMicros(1500000999999999);
    // Fractional seconds are dropped: 1500000999999999 µs gives :39 and is not rounded up to :40.
    EXPECT_EQ(Tavro::isoTimestampNow(clock), "2017-07-14T02:56:39Z");
    // Without an argument the real clock is used, so only the shape of the text is checked.
    EXPECT_TRUE(std::regex_match(Tavro::isoTimestampNow(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(MinuteHelpers, MinuteAndQuarterHourStarts)
{
    // The cases show that a minute start means second 0 or 1, and a quarter-hour start also needs
    // a minute divisible by 15. So 45:01 is both, 44:00 is only the first, and 15:02 is neither.
    const struct {
        int minute;
        int second;
        bool minuteStart;
        bool quarterStart;
    } cases[] = {
        {15, 2, false, false}, {45, 1, true, true},    {45, 0, true, true},
        {0, 1, true, true},    {30, 0, true, true},    {44, 0, true, false},
        {16, 1, true, false},  {30, 59, false, false}, {59, 59, false, false},
    };
    FakeSystemClock clock;
    for (const auto& c : cases) {
        // 999999 µs is added to each second, so the checks see a reading at the very end of that
        // second.
        clock.setWallClockMicros(utc(2026, 3, 1, 10, c.minute, c.second) * 1000000 + 999999);
        EXPECT_EQ(Tavro::atMinuteStart(clock), c.minuteStart) << "10:" << c.minute << ":" << c.second;
        EXPECT_EQ(Tavro::atQuarterHourStart(clock), c.quarterStart) << "10:" << c.minute << ":" << c.second;
    }
}

TEST(MicrosToTimeval, TruncatesTowardZero)
{
    // Both parts take the sign of the input. For example, -2500000 gives -2 s and -500000 µs, and
    // -1 gives 0 s and -1 µs, matching truncation toward zero.
    const struct {
        std::int64_t micros;
        long seconds;
        long micro;
    } cases[] = {
        {-1, 0, -1}, {2500000, 2, 500000}, {-2500000, -2, -500000},
        {0, 0, 0},   {999999, 0, 999999},  {1000000, 1, 0},
    };
    for (const auto& c : cases) {
        const timeval tv = Tavro::microsToTimeval(c.micros);
        EXPECT_EQ(tv.tv_sec, c.seconds) << c.micros;
        EXPECT_EQ(tv.tv_usec, c.micro) << c.micros;
    }
}

TEST(Stopwatch, SleepsTheWholeIntervalEveryTimeAndRecordsItsStart)
{
    auto system = std::make_shared<FakeSystemClock>();
    system->setMonotonicMicros(777);
    auto suiteClock = std::make_shared<Tavro::SuiteClock>(Tavro::SuiteClock::Monotonic, system);

    std::vector<std::uint32_t> slept;
    // The sleep function records each request and moves the fake monotonic clock forward by the
    // sleep plus 5000 µs of simulated work.
    Tavro::Stopwatch stopwatch(suiteClock, 16666, [&](std::uint32_t micros) {
        slept.push_back(micros);
        system->advanceMicros(micros + 5000);  // work between sleeps is not subtracted
    });
    // start returns the suite clock's reading at that moment, 777.
    EXPECT_EQ(stopwatch.start(), 777);
    EXPECT_EQ(stopwatch.sleep(), 16666);
    // The second sleep still asks for 16666 even though 21666 µs have passed since the first, so
    // elapsed work is never subtracted.
    EXPECT_EQ(stopwatch.sleep(), 16666);
    EXPECT_EQ(slept, (std::vector<std::uint32_t>{16666, 16666}));
}

TEST(Stopwatch, DefaultSleepWaitsAtLeastTheInterval)
{
    auto system = std::make_shared<Tavro::Posix::SystemClock>();
    auto suiteClock = std::make_shared<Tavro::SuiteClock>(Tavro::SuiteClock::Monotonic, system);
    // Without a sleep function the stopwatch sleeps for real.
    Tavro::Stopwatch stopwatch(suiteClock, 2000);
    const std::int64_t before = suiteClock->nowMicros();
    EXPECT_EQ(stopwatch.sleep(), 2000);
    // At least 2000 µs must pass on the monotonic clock. More is allowed, since a real sleep may
    // overrun.
    EXPECT_GE(suiteClock->nowMicros() - before, 2000);
}

}  // namespace
