/*
 * Tests the CPU usage query that turns two readings of cpu lines in the /proc/stat layout into
 * percentage shares. parseCpuLines makes one CpuTimes record per cpu line; sample reads new
 * records, compares them field by field with the previous reading and keeps the new reading as the
 * base for the next call. ScriptedQuery replaces only the reading step, so the real parser and
 * share arithmetic run on scripted texts with a fixed clock. Other tests cover refused samples
 * when the processor count changes and the property tree form of a sample.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <deque>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "platform/host/PerformanceQuery.h"
#include "support/CapturingLogger.h"
#include "support/FakeSystemClock.h"

using Tavro::Performance::CpuTimes;
using Tavro::Performance::CpuUsage;
using Tavro::Performance::Query;
using Tavro::Performance::Impl::QueryImpl;

namespace {

std::vector<CpuTimes> parse(const std::string& text)
{
    std::istringstream input(text);
    return QueryImpl::parseCpuLines(input);
}

// Reads scripted /proc/stat texts, one per sample, through the real parser, with a fake clock.
class ScriptedQuery : public Query {
public:
    explicit ScriptedQuery(std::deque<std::string> texts) : m_texts(std::move(texts))
    {
        auto clock = std::make_shared<Tavro::Testing::FakeSystemClock>();
        // A fixed wall clock in microseconds makes the timestamp of each good sample predictable;
        // only the milliseconds appear in it.
        clock->setWallClockMicros(1'700'000'000'123'456);
        m_clock = clock;
    }
    std::vector<CpuTimes> readCpuTimes() override
    {
        // Once the script runs out an empty reading is returned, which the tests use like an
        // unreadable file.
        if (m_texts.empty()) {
            return {};
        }
        const std::string text = m_texts.front();
        m_texts.pop_front();
        return parse(text);
    }

private:
    std::deque<std::string> m_texts;
};

void expectTimes(const CpuTimes& t, std::vector<double> expected, const std::string& label)
{
    const double actual[] = {t.total, t.user, t.nice, t.system, t.idle, t.iowait, t.irq, t.softirq, t.other};
    ASSERT_EQ(expected.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_DOUBLE_EQ(actual[i], expected[i]) << label << " field " << i;
    }
}

TEST(PerformanceQueryParse, FieldsByValueCount)
{
    // total, user, nice, system, idle, iowait, irq, softirq, other
    const std::pair<const char*, std::vector<double>> cases[] = {
        {"cpu 1 2 3 4", {10, 1, 2, 3, 4, 0, 0, 0, 0}},
        {"cpu 1 2 3 4 5", {15, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"cpu 1 2 3 4 5 6 7", {28, 1, 2, 3, 4, 5, 6, 7, 0}},
        {"cpu 1 2 3 4 5 6 7 8", {36, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"cpu 1 2 3 4 5 6 7 8 9 10", {55, 1, 2, 3, 4, 5, 6, 7, 27}},
        {"cpu 1 2 3 4 5 6 7 8 9 10 11", {66, 1, 2, 3, 4, 0, 0, 0, 0}},
        {"cpu 1 2", {3, 1, 2, 0, 0, 0, 0, 0, 0}},
        {"cpu", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"cpu\t1  \t 2 3    4", {10, 1, 2, 3, 4, 0, 0, 0, 0}},
        {"cpu 1.5 x 3 -4 7abc", {7.5, 1.5, 0, 3, -4, 7, 0, 0, 0}},
        {"cpu +5 2 3 4", {14, 5, 2, 3, 4, 0, 0, 0, 0}},
    };
    for (const auto& [line, expected] : cases) {
        const auto records = parse(line);
        ASSERT_EQ(records.size(), 1u) << line;
        expectTimes(records[0], expected, line);
    }
}

TEST(PerformanceQueryParse, NonNumbersAndTheLocale)
{
    // NaN and infinity spellings in any letter case are accepted, including nan with a bracketed
    // tag, as is exponent notation.
    const auto special = parse("cpu nan -INF Infinity nan(abc) 1e3");
    ASSERT_EQ(special.size(), 1u);
    EXPECT_TRUE(std::isnan(special[0].user));
    EXPECT_TRUE(std::isinf(special[0].nice) && special[0].nice < 0);
    EXPECT_TRUE(std::isinf(special[0].system) && special[0].system > 0);
    EXPECT_TRUE(std::isnan(special[0].idle));
    EXPECT_DOUBLE_EQ(special[0].iowait, 1000);

    // A decimal comma locale, where the C library would read "1.5" as 1, must not change the result.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
        EXPECT_DOUBLE_EQ(parse("cpu 1.5 0 0 0")[0].user, 1.5);
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(PerformanceQueryParse, OnlyCpuLinesInFileOrder)
{
    // cpufreq is skipped although it starts with cpu, and so is a line with a leading space; the
    // records keep file order with the aggregate first.
    const auto records = parse(
        "cpu  10 0 0 90\n"
        "cpu0 4 0 0 46\n"
        "intr 1 2 3\n"
        "cpufreq 1 2 3 4\n"
        "cpu1 6 0 0 44\n"
        " cpu2 1 1 1 1\n"
        "ctxt 55\n");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_DOUBLE_EQ(records[0].total, 100);
    EXPECT_DOUBLE_EQ(records[1].user, 4);
    EXPECT_DOUBLE_EQ(records[2].user, 6);
    EXPECT_TRUE(parse("").empty());
}

TEST(PerformanceQueryImpl, ReadsTheRealCounters)
{
    QueryImpl query;
    const auto records = query.readCpuTimes();
    ASSERT_GE(records.size(), 2u) << "the aggregate and at least one processor";
    EXPECT_GT(records[0].total, 0);
    EXPECT_GE(records[0].total, records[1].total);
}

class PerformanceQueryTest : public Tavro::Testing::CapturingLoggerTest {};

TEST_F(PerformanceQueryTest, SharesOfTheInterval)
{
    ScriptedQuery query({
        "cpu 100 0 100 800 0 0 0 0\ncpu0 50 0 50 400\n",
        // +200 ticks, 50 of them idle: 100 user, 20 system, 30 softirq; the processor idles.
        "cpu 200 0 120 850 0 0 30 0\ncpu0 50 0 50 500\n",
    });
    const CpuUsage first = query.sample();
    // The first sample compares the reading with itself.
    expectTimes(first.total, {0, 0, 0, 0, 100, 0, 0, 0, 0}, "first");
    ASSERT_EQ(first.cores.size(), 1u);

    const CpuUsage second = query.sample();
    // total here is the busy share, 100 minus idle. Worked: user +100 of 200 is 50, system +20 is
    // 10, idle +50 is 25 and softirq +30 is 15, so busy is 75. The core only gained idle ticks, so
    // it shows 0 busy and 100 idle.
    expectTimes(second.total, {75, 50, 0, 10, 25, 0, 0, 15, 0}, "second");
    ASSERT_EQ(second.cores.size(), 1u);
    expectTimes(second.cores[0], {0, 0, 0, 0, 100, 0, 0, 0, 0}, "core");
    EXPECT_EQ(second.timestamp, "2023-11-14 22:13:20.123");
}

TEST_F(PerformanceQueryTest, CountersThatGoBackwardsOrStallGiveZeroShares)
{
    ScriptedQuery query({
        "cpu 100 0 100 800\n",
        "cpu 100 0 100 800\n",  // no time passed
        "cpu 90 0 100 700\n",   // counters went backwards
        "cpu 110 0 80 900\n",   // system went backwards, idle forward
    });
    query.sample();
    expectTimes(query.sample().total, {0, 0, 0, 0, 100, 0, 0, 0, 0}, "stalled");
    expectTimes(query.sample().total, {0, 0, 0, 0, 100, 0, 0, 0, 0}, "backwards");
    // ΔT = 200, Δidle = 200: busy 0, user 20/200, system negative.
    expectTimes(query.sample().total, {0, 10, 0, 0, 100, 0, 0, 0, 0}, "mixed");
}

TEST_F(PerformanceQueryTest, ProcessorCountChangeFailsTheSample)
{
    ScriptedQuery query({
        "cpu 1 0 0 9\ncpu0 1 0 0 4\ncpu1 0 0 0 5\n",
        "cpu 2 0 0 18\ncpu0 2 0 0 8\n",
        "cpu 3 0 0 27\ncpu0 3 0 0 12\n",
        "cpu 4 0 0 36\ncpu0 4 0 0 16\ncpu1 0 0 0 20\n",
        "",
    });
    query.sample();
    // Two records against three: the sample is refused with an empty timestamp and no cores, and
    // the warning names the new and the previous record counts.
    const CpuUsage offline = query.sample();
    EXPECT_EQ(offline.timestamp, "");
    EXPECT_TRUE(offline.cores.empty());
    EXPECT_TRUE(m_log->contains("CPU metrics sized not matching. 2 != 3.", Tavro::LogLevel::Warning));
    // The previous reading is kept, so the failure repeats until the count agrees again.
    EXPECT_EQ(query.sample().timestamp, "");
    // The count matches the first reading again, which is still the base: total ticks go from 10
    // to 40 and idle from 9 to 36, so busy is 3 of 30 ticks, 10 percent.
    const CpuUsage back = query.sample();
    EXPECT_NE(back.timestamp, "");
    ASSERT_EQ(back.cores.size(), 2u);
    EXPECT_DOUBLE_EQ(back.total.total, 100.0 * 3 / 30);

    // An unreadable file gives an empty sample without a warning.
    m_log->clear();
    const CpuUsage unreadable = query.sample();
    EXPECT_EQ(unreadable.timestamp, "");
    EXPECT_EQ(m_log->count(), 0u);
}

TEST_F(PerformanceQueryTest, TreeFormOfASample)
{
    CpuUsage usage;
    usage.timestamp = "2026-03-01 08:15:42.007";
    usage.total = CpuTimes{75, 50, 0, 10, 25, 0.5, -3, NAN, 12.34567};
    usage.cores = {CpuTimes{}, CpuTimes{100, 100, 0, 0, 0, 0, 0, 0, 0}};

    std::ostringstream json;
    boost::property_tree::write_json(json, Query::toPtree(usage), false);
    // Every number is written as a string: positive values with four decimals, rounded as 12.34567
    // to 12.3457, while zero, the negative irq and the NaN softirq are all written as "0". total
    // comes first, then timestamp, then cores as an array.
    EXPECT_EQ(
        json.str(),
        "{\"total\":{\"total\":\"75.0000\",\"user\":\"50.0000\",\"nice\":\"0\",\"system\":\"10.0000\","
        "\"idle\":\"25.0000\",\"iowait\":\"0.5000\",\"irq\":\"0\",\"softirq\":\"0\",\"other\":\"12.3457\"},"
        "\"timestamp\":\"2026-03-01 08:15:42.007\",\"cores\":["
        "{\"total\":\"0\",\"user\":\"0\",\"nice\":\"0\",\"system\":\"0\",\"idle\":\"0\",\"iowait\":\"0\","
        "\"irq\":\"0\",\"softirq\":\"0\",\"other\":\"0\"},"
        "{\"total\":\"100.0000\",\"user\":\"100.0000\",\"nice\":\"0\",\"system\":\"0\",\"idle\":\"0\","
        "\"iowait\":\"0\",\"irq\":\"0\",\"softirq\":\"0\",\"other\":\"0\"}]}\n");
}

TEST_F(PerformanceQueryTest, CreateIsPrimed)
{
    // create must take a first reading itself: the first sample already has a timestamp and cores,
    // and its busy and idle shares add up to 100 within rounding.
    auto query = Query::create();
    ASSERT_NE(query, nullptr);
    const CpuUsage usage = query->sample();
    EXPECT_FALSE(usage.timestamp.empty());
    EXPECT_FALSE(usage.cores.empty());
    EXPECT_GE(usage.total.total + usage.total.idle, 99.999);
}

}  // namespace
