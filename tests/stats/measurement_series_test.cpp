/*
 * Tests how MeasurementSeries groups the loaded-latency probes of one kind into windows by reply
 * time, which is the send time plus the latency. A window closes when a reply comes at least the
 * span after the window's first reply, and that closing reply is counted in it. The closed
 * window's aggregate goes to the callback as well as into aggregates(). WindowListener records
 * each callback and, through TrackingThreadFactory, whether any series lock was held at that
 * moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "TrackingThreadFactory.h"
#include "stats/LatencyKind.h"
#include "stats/MeasurementSeries.h"

namespace Tavro::EngineStats::LoadedLatency {
namespace {

using Testing::TrackingThreadFactory;

// Records each window it receives and whether any series lock was held at the time.
class WindowListener {
public:
    explicit WindowListener(std::shared_ptr<TrackingThreadFactory> factory) : m_factory(std::move(factory)) {}
    void onWindow(int kind, const AggregatedMeasurement& window)
    {
        kinds.push_back(kind);
        windows.push_back(window);
        lockHeld.push_back(m_factory->anyLockHeld());
    }
    std::vector<int> kinds;
    std::vector<AggregatedMeasurement> windows;
    std::vector<bool> lockHeld;

private:
    std::shared_ptr<TrackingThreadFactory> m_factory;
};

class MeasurementSeriesTest : public ::testing::Test {
protected:
    std::shared_ptr<TrackingThreadFactory> m_factory = std::make_shared<TrackingThreadFactory>();
    std::shared_ptr<WindowListener> m_listener = std::make_shared<WindowListener>(m_factory);
    // The series takes its locks from the tracking factory, forwards each closed window to the
    // listener and uses a span of 500 ms.
    MeasurementSeries m_series{
        m_factory,
        [listener = m_listener](int kind, const AggregatedMeasurement& w) { listener->onWindow(kind, w); },
        TcpDownload, 500};

    // A probe sent at base + sendOffset whose reply comes `latency` ms later.
    static Measurement probe(int id, int64_t sendOffset, double latency)
    {
        return Measurement(id, 1700000000000 + sendOffset, latency, 0.0);
    }
};

TEST_F(MeasurementSeriesTest, WindowClosesOnceRepliesAreASpanApart)
{
    // Replies at 0, 200 and 499 ms stay in the open window.
    m_series.add(probe(1, 0, 0.0));
    m_series.add(probe(2, 150, 50.9));  // truncated to 50: reply at 200
    m_series.add(probe(3, 480, 19.0));
    EXPECT_FALSE(m_series.hasAggregates());
    EXPECT_TRUE(m_listener->windows.empty());

    // A reply at 500 ms closes the window of all four.
    m_series.add(probe(4, 490, 10.0));
    ASSERT_TRUE(m_series.hasAggregates());
    ASSERT_EQ(m_listener->windows.size(), 1u);
    const AggregatedMeasurement& window = m_listener->windows[0];
    EXPECT_EQ(m_listener->kinds[0], TcpDownload);
    EXPECT_TRUE(window.valid);
    EXPECT_EQ(window.count, 4);
    // A window starts at its first probe's send time and ends at the closing reply's time.
    EXPECT_EQ(window.start, 1700000000000);
    EXPECT_EQ(window.end, 1700000000500);
    EXPECT_DOUBLE_EQ(window.min, 0.0);
    EXPECT_DOUBLE_EQ(window.max, 50.9);
    EXPECT_FALSE(m_listener->lockHeld[0]) << "listener must be called outside the series lock";

    // The fifth opens the next window; it closes only with a reply a span later.
    m_series.add(probe(5, 600, 1.0));
    // This reply at 1100 is only 499 after the first reply at 601; the reply at 1101 makes 500 and
    // closes the window.
    m_series.add(probe(6, 1000, 100.0));
    EXPECT_EQ(m_series.aggregates().size(), 1u);
    m_series.add(probe(7, 1101, 0.0));
    const auto windows = m_series.aggregates();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].count, 3);
    EXPECT_EQ(windows[1].start, 1700000000600);
    EXPECT_EQ(windows[1].end, 1700000001101);
    EXPECT_EQ(m_listener->windows.size(), 2u);
}

TEST_F(MeasurementSeriesTest, AggregateRangeNeedsTwoMeasurementsInside)
{
    m_series.add(probe(1, 0, 10.0));
    EXPECT_FALSE(m_series.aggregateAll().valid);
    m_series.add(probe(2, 10, 20.0));
    m_series.add(probe(3, 20, 30.0));

    // A range takes inclusive indices into the stored measurements. It yields nothing unless the
    // first index is below the last and both lie within the three measurements.
    EXPECT_FALSE(m_series.aggregateRange(1, 1));
    EXPECT_FALSE(m_series.aggregateRange(2, 1));
    EXPECT_FALSE(m_series.aggregateRange(0, 3));
    EXPECT_FALSE(m_series.aggregateRange(-1, 2));
    const auto range = m_series.aggregateRange(1, 2);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->count, 2);
    EXPECT_EQ(range->start, 1700000000010);
    // Probes 2 and 3 were sent at 10 and 20, with replies at 30 and 50, so the range spans 10 to
    // 50.
    EXPECT_EQ(range->end, 1700000000050);

    const AggregatedMeasurement all = m_series.aggregateAll();
    EXPECT_TRUE(all.valid);
    EXPECT_EQ(all.count, 3);
    EXPECT_DOUBLE_EQ(all.mean, 20.0);
    // Latencies 10, 20 and 30 step by 10 each time, so the jitter is 10 and the mean is 20.
    EXPECT_DOUBLE_EQ(all.jitter, 10.0);
}

TEST_F(MeasurementSeriesTest, FlushAndResetAndAnEndedListener)
{
    for (int i = 0; i < 4; ++i) {
        m_series.add(probe(i, i * 300, 1.0));  // closes [0..2] at 601, leaves one trailing
    }
    EXPECT_EQ(m_series.aggregates().size(), 1u);
    m_series.flush();
    EXPECT_EQ(m_series.aggregates().size(), 1u) << "flush keeps no window";
    EXPECT_EQ(m_series.kind(), TcpDownload);

    // Reset drops the measurements as well as the windows, so aggregateAll is invalid again.
    m_series.reset();
    EXPECT_FALSE(m_series.hasAggregates());
    EXPECT_FALSE(m_series.aggregateAll().valid);

    // Without a callback the series still closes windows.
    MeasurementSeries silent(m_factory, nullptr, TcpDownload, 500);
    // Replies at 1 and 601 are 600 apart, enough to close a window even with no callback set.
    silent.add(probe(1, 0, 1.0));
    silent.add(probe(2, 600, 1.0));
    EXPECT_EQ(silent.aggregates().size(), 1u);
}

TEST_F(MeasurementSeriesTest, ReceiverAddsWhileTheStageReads)
{
    // One receiver thread feeds the series while the stage thread reads it, as during a transfer.
    // Probes 10 ms apart close a window every 51 measurements: [0..50], [51..101], ...
    constexpr int kProbes = 2000;
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (int i = 0; i < kProbes; ++i) {
            // Probe i replies at i * 10 + 1, so a window's 51st reply comes 500 after its first
            // and closes it. 2000 / 51 gives 39 windows, with 11 probes left open.
            m_series.add(probe(i, int64_t{i} * 10, 1.0));
        }
        done = true;
    });
    size_t seen = 0;
    while (!done) {
        const auto windows = m_series.aggregates();
        EXPECT_GE(windows.size(), seen);
        seen = windows.size();
        (void)m_series.hasAggregates();
        (void)m_series.aggregateAll();
        // Flushing while the receiver adds must change neither the windows nor the total that the
        // checks below expect.
        m_series.flush();
    }
    receiver.join();

    const auto windows = m_series.aggregates();
    ASSERT_EQ(windows.size(), size_t{kProbes / 51});
    ASSERT_EQ(m_listener->windows.size(), windows.size());
    for (size_t w = 0; w < windows.size(); ++w) {
        SCOPED_TRACE(w);
        EXPECT_EQ(windows[w].count, 51);
        // Each window opens 51 probes after the previous one, which is 510 ms of send time later.
        EXPECT_EQ(windows[w].start, 1700000000000 + static_cast<int64_t>(w) * 510);
        EXPECT_EQ(m_listener->windows[w].start, windows[w].start);
    }
    // Every probe stays in the series total, including the 11 that fall outside any window.
    EXPECT_EQ(m_series.aggregateAll().count, kProbes);
}

}  // namespace
}  // namespace Tavro::EngineStats::LoadedLatency
