/*
 * Collects the loaded-latency probes of one kind and cuts them into consecutive windows by reply
 * time. add appends under the series lock. Once a window spans the configured time, add hands its
 * index range to closeWindow. closeWindow aggregates the range through aggregateRange, appends the
 * result to m_aggregates and then invokes the window callback. aggregateRange copies the latencies
 * under the lock and computes the LatencySampleSet statistics outside it. m_windowStart indexes
 * the first measurement of the open window, and reset returns everything to empty.
 */
#include "stats/MeasurementSeries.h"

#include "platform/threads/IThreadFactory.h"
#include "platform/threads/ScopedLock.h"

namespace Tavro::EngineStats::LoadedLatency {

MeasurementSeries::MeasurementSeries(const std::shared_ptr<IThreadFactory>& threadFactory,
                                     WindowCallback onWindow, int kind, int64_t windowSpan)
    : m_kind(kind),
      m_windowSpan(windowSpan),
      m_lock(threadFactory->createLock(LockLevel::Record)),
      m_onWindow(std::move(onWindow))
{
}

void MeasurementSeries::add(const Measurement& measurement)
{
    int64_t first = 0;
    int64_t last = 0;
    {
        ScopedLock guard(m_lock);
        m_measurements.push_back(measurement);
        last = static_cast<int64_t>(m_measurements.size()) - 1;
        // A window needs two measurements: the one that opens it can never close it by itself.
        if (m_windowStart == last) {
            return;
        }
        const int64_t opened = m_measurements[static_cast<size_t>(m_windowStart)].replyTime();
        // Example: with span 1000 and an opening reply time of 5000, a reply at 5999 keeps the
        // window open, and one at 6000 closes it with itself included.
        if (measurement.replyTime() - opened < m_windowSpan) {
            return;
        }
        first = m_windowStart;
        // The next window opens at the next measurement to arrive, so windows never share a
        // measurement.
        m_windowStart = static_cast<int64_t>(m_measurements.size());
    }
    // The lock is released first; aggregateRange and the append in closeWindow take it again.
    closeWindow(first, last);
}

void MeasurementSeries::closeWindow(int64_t first, int64_t last)
{
    std::optional<AggregatedMeasurement> window = aggregateRange(first, last);
    if (!window) {
        return;
    }
    {
        ScopedLock guard(m_lock);
        m_aggregates.push_back(*window);
    }
    // Called outside the lock: the receiver may call back into the series.
    if (m_onWindow) {
        m_onWindow(m_kind, *window);
    }
}

std::optional<AggregatedMeasurement> MeasurementSeries::aggregateRange(int64_t first, int64_t last)
{
    std::vector<double> latencies;
    int64_t start = 0;
    int64_t end = 0;
    {
        ScopedLock guard(m_lock);
        const auto size = static_cast<int64_t>(m_measurements.size());
        // Rejects an empty series, a negative start, a range of fewer than two measurements and an
        // end past the last index.
        if (size == 0 || first < 0 || !(first < last) || !(last < size)) {
            return std::nullopt;
        }
        latencies.reserve(static_cast<size_t>(last - first + 1));
        for (int64_t i = first; i <= last; ++i) {
            latencies.push_back(m_measurements[static_cast<size_t>(i)].latency);
        }
        // A window runs from its first send time to its last reply time.
        start = m_measurements[static_cast<size_t>(first)].sendTime;
        end = m_measurements[static_cast<size_t>(last)].replyTime();
    }
    LatencySampleSet samples(latencies);
    return AggregatedMeasurement(static_cast<int64_t>(latencies.size()), start, end,
                                 samples.computeStatistics());
}

AggregatedMeasurement MeasurementSeries::aggregateAll()
{
    int64_t size = 0;
    {
        ScopedLock guard(m_lock);
        size = static_cast<int64_t>(m_measurements.size());
    }
    // An empty series asks for 0..-1 and a single measurement for 0..0; both fail the range check
    // and give a default AggregatedMeasurement.
    std::optional<AggregatedMeasurement> all = aggregateRange(0, size - 1);
    return all ? *all : AggregatedMeasurement();
}

void MeasurementSeries::flush()
{
    ScopedLock guard(m_lock);
    const auto size = static_cast<int64_t>(m_measurements.size());
    // Measurements from m_windowStart on belong to the still-open window; there are none right
    // after a window closes.
    if (m_windowStart < size) {
        (void)aggregateRange(m_windowStart, size - 1);
    }
}

std::deque<AggregatedMeasurement> MeasurementSeries::aggregates()
{
    ScopedLock guard(m_lock);
    // Returns a copy, so the caller reads it without holding the lock.
    return m_aggregates;
}

bool MeasurementSeries::hasAggregates()
{
    ScopedLock guard(m_lock);
    return !m_aggregates.empty();
}

void MeasurementSeries::reset()
{
    ScopedLock guard(m_lock);
    m_measurements.clear();
    m_aggregates.clear();
    m_windowStart = 0;
}

}  // namespace Tavro::EngineStats::LoadedLatency
